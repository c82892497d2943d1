#pragma once

// What tests change of a scene's machinery: where the input handlers read
// the buttons, keys and cursor (GLFW by default), and a hook run in every
// frame right before the buffers are swapped (the context current: after
// the swap the front buffer of a hidden window reads black).

#include <array>
#include <functional>

#include "tavixsdk/vistane/scene/scene.h"

namespace tavixsdk::vistane::scene::detail {

/// The state queries of the input handlers. An empty function asks GLFW.
struct InputProbe {
  std::function<bool(GLFWwindow*, int button)> mouseButtonDown;
  std::function<bool(GLFWwindow*, int key)> keyDown;
  std::function<std::array<double, 2>(GLFWwindow*)> cursorPos;
};

struct SceneAccess {
  static void setInputProbe(Scene& scene, InputProbe probe);
};

/// Runs `hook` in every frame of every scene before the swap; an empty
/// function removes it.
void setBeforeSwap(std::function<void(Scene&)> hook);

}  // namespace tavixsdk::vistane::scene::detail
