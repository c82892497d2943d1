#pragma once

// The scene tests' fixture (under the executable's Xvfb): frames read
// through the pre-swap hook, the windows' X side for input sent as the X
// server would send it, and the input probe that replaces GLFW's button,
// key and cursor state.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/scene/detail/sceneHooks.h"
#include "tavixsdk/vistane/scene/scene.h"

namespace tavixsdk::test {

/// GLFW's key code for an X key symbol name ("Control_L", "Escape", "a").
struct XKey {
  const char* keysym;
};

class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// The next frames' back buffer (RGBA8, row 0 at the top), read before
  /// each swap; `frames` counts the frames drawn.
  cv::Mat lastFrame() const { return last_frame_; }
  int frames() const { return frames_; }

  /// Input through the X server: a button or key event sent to the scene's
  /// window at the pointer; the server's pointer placed by GLFW's warp (a
  /// press reads it); a motion event (GLFW ignores the one its warp causes).
  void sendButton(GLFWwindow* window, unsigned button, bool press);
  void sendKey(GLFWwindow* window, XKey key, bool press);
  void placePointer(GLFWwindow* window, double x, double y);
  /// A round trip to the X server: the events it made for the requests
  /// sent so far (a window's new size) are queued for the next poll.
  void syncServer();
  void movePointer(GLFWwindow* window, double x, double y);

 private:
  cv::Mat last_frame_;
  int frames_ = 0;
};

/// The aspect lock as the window manager sees it: equal min and max aspect
/// in WM_NORMAL_HINTS; nothing without a lock.
std::optional<double> lockedAspect(GLFWwindow* window);

/// Button and key state the handlers read, set by a test.
struct FakeInput {
  std::set<int> buttons;
  std::set<int> keys;
  std::array<double, 2> cursor{0, 0};

  void install(vistane::scene::Scene& scene);
};

/// Each element of `a` within `tol` of `b`'s.
inline void expectMatrixNear(const vistane::Matrix4x4& a, const vistane::Matrix4x4& b, double tol = 1e-5) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), tol) << "at " << r << ", " << c;
  }
}

}  // namespace tavixsdk::test
