#pragma once

// A scene with a GLFW window of its own (shown or hidden), or one that
// borrows the window and GL context of a parent scene. The application
// drives it from its own loop: `update` handles the pending window events
// (mouse and wheel move the main camera, Escape asks every scene window to
// close, bound keys run their callbacks), then draws one frame and shows it.
//
// Windows: a scene co-owns its window with the child scenes that borrow it;
// the window is destroyed with its last user. `terminate` ends GLFW for the
// process: every window dies with it, and a scene made before throws
// std::logic_error when used afterwards. The window's handlers reach only a
// living scene: a destroyed scene unregisters before anything else.
//
// Errors: a handler or a key binding that throws while the events are
// polled does not pass through GLFW: the first such error is kept and
// `update` throws it right after the poll, before anything is drawn.
//
// Threads: GLFW, the frames, the handlers and the blocks run on the one
// thread that drives GLFW. `rw_lock` is offered to the scene's items: a
// frame's drawing and `renderCamera` hold its read side, so a writer on
// another thread (a robot's joints) never changes items halfway through a
// frame. The handlers run outside it.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/functions/rwlock.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/sensor.h"

struct GLFWwindow;

namespace tavixsdk::vistane::scene {

using items::ItemPtr;

namespace detail {
struct SceneWindow;
struct InputProbe;
struct SceneAccess;
}  // namespace detail

/// The constructor's settings. A hidden scene's window is 1 x 1 whatever
/// size is asked for; a scene with a parent ignores size and title.
struct SceneOptions {
  int win_width = 800;
  int win_height = 600;
  bool visible = true;
  /// The scene whose window and context to borrow; it must outlive the
  /// construction only (the window is co-owned).
  class Scene* parent = nullptr;
  std::string title;
};

class TAVIX_EXPORT Scene : public items::OffscreenHost {
 public:
  using Color = std::array<float, 4>;
  using Position = std::array<double, 2>;
  using KeyCallback = std::function<void()>;

  /// \throws std::runtime_error "GLFW can't be initialized" (no display);
  /// "GLFW Pbuffer can't be created" when the window cannot be made (GLFW is
  /// then ended, but only when no other scene window lives).
  /// \throws std::logic_error for a parent whose window is gone.
  explicit Scene(const SceneOptions& options = {});
  /// Unregisters from its window, clears the view of the items it holds and
  /// drops its share of the window (the last user destroys it).
  ~Scene() override;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  Scene(Scene&&) = delete;
  Scene& operator=(Scene&&) = delete;

  // --- window and frame --------------------------------------------------------

  /// The visibility last asked for (this scene's own, also with a parent).
  bool visible() const { return _visible; }
  /// Shows or hides the window; its size stays.
  void setVisible(bool val);
  /// Red, green, blue, alpha, stored as they are (no scaling, no clamping).
  void setBackgroundColor(const Color& color);
  /// The window's close flag.
  bool windowShouldClose() const;
  /// Polls the events of every scene window, throws the first error a
  /// handler raised meanwhile, then draws one frame and swaps the buffers.
  /// The close flag is not looked at.
  void update();
  /// Ends GLFW for the process: every scene window is destroyed, and every
  /// scene made so far refuses further use.
  static void terminate();
  /// The windows of the scenes that made one, in creation order: living
  /// windows only.
  static std::vector<GLFWwindow*> windows();

  /// Makes the scene's context current on this thread, plainly.
  void makeCurrent() override;
  /// Leaves no context current on this thread.
  void doneCurrent() override;
  std::shared_ptr<GLContext> kitContext() override;

  // --- contents and cameras ------------------------------------------------------

  /// Each item joins the item group; every node of its tree gets this scene
  /// as its view and gives its lights to the light group.
  /// \throws std::invalid_argument for a null item (items before it stay).
  template <typename... Items>
  void addItem(const Items&... items) {
    (addOneItem(items), ...);
  }
  /// Registers render cameras (each once) and attaches them to the scene.
  template <typename... Cameras>
  void addCamera(const Cameras&... cameras) {
    (addOneCamera(cameras), ...);
  }
  /// The image of the render camera at `idx` (negative from the end), drawn
  /// with the scene's context current and under the read side of `rw_lock`.
  /// \throws std::out_of_range "list index out of range".
  cv::Mat renderCamera(int idx = 0);
  /// Places the main camera at `eye` looking at `center`, `up` upwards.
  void cameraLookAt(const std::array<double, 3>& eye, const std::array<double, 3>& center,
                    const std::array<double, 3>& up);
  /// The member rule: stores `value` under `name` (an earlier value stays in
  /// the scene), then registers it: an off-screen camera as a render camera,
  /// any other item but a light through addItem. "_camera" names the main
  /// camera and takes only a camera.
  /// \throws std::invalid_argument for "_camera" without a camera.
  void setMember(const std::string& name, ItemPtr value);
  /// The value stored under `name`, or nullptr.
  ItemPtr member(const std::string& name) const;

  /// The main camera (the member "_camera").
  items::Camera& camera() const { return *_camera; }
  const std::vector<std::shared_ptr<items::OffscreenCamera>>& renderCameras() const {
    return _render_cameras;
  }

  // items::OffscreenHost
  items::RenderGroup& item_group() override { return item_group_; }
  items::RenderGroup& light_group() override { return light_group_; }
  ReadWriteLock* drawLock() override { return &rw_lock; }
  /// `bg_color`: the depth item makes it black at its first frame.
  std::array<float, 4>* backgroundColor() override { return &bg_color; }

  // --- input ----------------------------------------------------------------------

  /// GLFW's callbacks: the window first, then GLFW's arguments.
  void mousePressEvent(GLFWwindow* window, int button, int action, int mods);
  void mouseMoveEvent(GLFWwindow* window, double xpos, double ypos);
  void wheelEvent(GLFWwindow* window, double xoffset, double yoffset);
  void keyPressEvent(GLFWwindow* window, int key, int scancode, int action, int mods);
  /// Sets this scene's close flag; the arguments are ignored.
  void closeEvent();
  /// Sets the viewport to the new size, in a block.
  void resizeEvent(GLFWwindow* window, int width, int height);
  /// Binds `callback` to a key code (a Key member or any GLFW key code);
  /// binding a key again replaces its callback.
  void addKeyBinding(int key, KeyCallback callback);

  /// The scene's window (the parent's for a child scene).
  /// \throws std::logic_error once GLFW has ended.
  GLFWwindow* window() const;

  std::optional<Position> last_pos;
  std::optional<Position> press_pos;
  std::optional<Matrix4x4> cam_pressed_matrix;
  ReadWriteLock rw_lock;
  Color bg_color{0.7f, 0.7f, 0.7f, 1.0f};
  std::map<int, KeyCallback> key_bindings;

 protected:
  void enterBlock() override;
  void leaveBlock() override;

 private:
  friend struct detail::SceneAccess;

  void addOneItem(const ItemPtr& item);
  void addOneCamera(const std::shared_ptr<items::OffscreenCamera>& camera);
  void clearViews() noexcept;

  bool _visible;
  std::shared_ptr<detail::SceneWindow> window_;
  items::RenderGroup item_group_;
  items::RenderGroup light_group_;
  std::vector<std::shared_ptr<items::OffscreenCamera>> _render_cameras;
  std::shared_ptr<items::Camera> _camera;
  std::map<std::string, ItemPtr> members_;
  std::shared_ptr<detail::InputProbe> input_;
};

/// The key codes of the keys scripts bind most, GLFW's own values.
struct Key {
  Key() = delete;
  static constexpr int LEFT_SHIFT = 340;
  static constexpr int LEFT_CONTROL = 341;
  static constexpr int LEFT_ALT = 342;
  static constexpr int RIGHT_SHIFT = 344;
  static constexpr int RIGHT_CONTROL = 345;
  static constexpr int RIGHT_ALT = 346;
  static constexpr int SPACE = 32;
  static constexpr int ESCAPE = 256;
  static constexpr int ENTER = 257;
  static constexpr int TAB = 258;
  static constexpr int BACKSPACE = 259;
  static constexpr int DELETE = 261;
  static constexpr int UP = 265;
  static constexpr int DOWN = 264;
  static constexpr int LEFT = 263;
  static constexpr int RIGHT = 262;
  static constexpr int A = 65;
  static constexpr int B = 66;
  static constexpr int C = 67;
  static constexpr int D = 68;
  static constexpr int E = 69;
  static constexpr int F = 70;
  static constexpr int G = 71;
  static constexpr int H = 72;
  static constexpr int I = 73;
  static constexpr int J = 74;
  static constexpr int K = 75;
  static constexpr int L = 76;
  static constexpr int M = 77;
  static constexpr int N = 78;
  static constexpr int O = 79;
  static constexpr int P = 80;
  static constexpr int Q = 81;
  static constexpr int R = 82;
  static constexpr int S = 83;
  static constexpr int T = 84;
  static constexpr int U = 85;
  static constexpr int V = 86;
  static constexpr int W = 87;
  static constexpr int X = 88;
  static constexpr int Y = 89;
  static constexpr int Z = 90;
  static constexpr int F1 = 290;
  static constexpr int F2 = 291;
  static constexpr int F3 = 292;
  static constexpr int F4 = 293;
  static constexpr int F5 = 294;
  static constexpr int F6 = 295;
  static constexpr int F7 = 296;
  static constexpr int F8 = 297;
  static constexpr int F9 = 298;
  static constexpr int NUM_0 = 48;
  static constexpr int NUM_1 = 49;
  static constexpr int NUM_2 = 50;
  static constexpr int NUM_3 = 51;
  static constexpr int NUM_4 = 52;
  static constexpr int NUM_5 = 53;
  static constexpr int NUM_6 = 54;
  static constexpr int NUM_7 = 55;
  static constexpr int NUM_8 = 56;
  static constexpr int NUM_9 = 57;
};

}  // namespace tavixsdk::vistane::scene
