/*
 * Opens GLFW windows, draws a scene's lights and items through its main camera, and turns mouse,
 * wheel and key events into camera moves and key callbacks. A scene without a parent makes and
 * owns a window; child scenes share that window and its context, while events reach the owner
 * alone. update polls events, rethrows the first error a handler raised, then draws and swaps.
 * enterBlock and leaveBlock keep a per-thread stack, so nested blocks hand the context back
 * outward. Once GLFW is terminated the window pointers are null and window() throws.
 */
#include "tavixsdk/vistane/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

// The GL loader first; GLFW must not bring a GL header of its own.
#include "tavixsdk/vistane/detail/gl.h"
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/scoped.h"
#include "tavixsdk/vistane/scene/detail/sceneHooks.h"

namespace tavixsdk::vistane::scene {

namespace glcall = vistane::detail::glcall;

// The key names are GLFW's codes; scripts compare them with what the key
// handler receives.
static_assert(Key::LEFT_SHIFT == GLFW_KEY_LEFT_SHIFT && Key::LEFT_CONTROL == GLFW_KEY_LEFT_CONTROL &&
              Key::LEFT_ALT == GLFW_KEY_LEFT_ALT && Key::RIGHT_SHIFT == GLFW_KEY_RIGHT_SHIFT &&
              Key::RIGHT_CONTROL == GLFW_KEY_RIGHT_CONTROL && Key::RIGHT_ALT == GLFW_KEY_RIGHT_ALT);
static_assert(Key::SPACE == GLFW_KEY_SPACE && Key::ESCAPE == GLFW_KEY_ESCAPE &&
              Key::ENTER == GLFW_KEY_ENTER && Key::TAB == GLFW_KEY_TAB &&
              Key::BACKSPACE == GLFW_KEY_BACKSPACE && Key::DELETE == GLFW_KEY_DELETE &&
              Key::UP == GLFW_KEY_UP && Key::DOWN == GLFW_KEY_DOWN && Key::LEFT == GLFW_KEY_LEFT &&
              Key::RIGHT == GLFW_KEY_RIGHT);
static_assert(Key::A == GLFW_KEY_A && Key::B == GLFW_KEY_B && Key::C == GLFW_KEY_C &&
              Key::D == GLFW_KEY_D && Key::E == GLFW_KEY_E && Key::F == GLFW_KEY_F &&
              Key::G == GLFW_KEY_G && Key::H == GLFW_KEY_H && Key::I == GLFW_KEY_I &&
              Key::J == GLFW_KEY_J && Key::K == GLFW_KEY_K && Key::L == GLFW_KEY_L &&
              Key::M == GLFW_KEY_M && Key::N == GLFW_KEY_N && Key::O == GLFW_KEY_O &&
              Key::P == GLFW_KEY_P && Key::Q == GLFW_KEY_Q && Key::R == GLFW_KEY_R &&
              Key::S == GLFW_KEY_S && Key::T == GLFW_KEY_T && Key::U == GLFW_KEY_U &&
              Key::V == GLFW_KEY_V && Key::W == GLFW_KEY_W && Key::X == GLFW_KEY_X &&
              Key::Y == GLFW_KEY_Y && Key::Z == GLFW_KEY_Z);
static_assert(Key::F1 == GLFW_KEY_F1 && Key::F2 == GLFW_KEY_F2 && Key::F3 == GLFW_KEY_F3 &&
              Key::F4 == GLFW_KEY_F4 && Key::F5 == GLFW_KEY_F5 && Key::F6 == GLFW_KEY_F6 &&
              Key::F7 == GLFW_KEY_F7 && Key::F8 == GLFW_KEY_F8 && Key::F9 == GLFW_KEY_F9);
static_assert(Key::NUM_0 == GLFW_KEY_0 && Key::NUM_1 == GLFW_KEY_1 && Key::NUM_2 == GLFW_KEY_2 &&
              Key::NUM_3 == GLFW_KEY_3 && Key::NUM_4 == GLFW_KEY_4 && Key::NUM_5 == GLFW_KEY_5 &&
              Key::NUM_6 == GLFW_KEY_6 && Key::NUM_7 == GLFW_KEY_7 && Key::NUM_8 == GLFW_KEY_8 &&
              Key::NUM_9 == GLFW_KEY_9);

namespace detail {

// One GLFW window with the kit's state of its context, shared by the scene
// that made it and the child scenes that borrow it.
struct SceneWindow {
  GLFWwindow* window = nullptr;  // null once GLFW has ended
  std::shared_ptr<GLContext> context;
  Scene* owner = nullptr;        // whose handlers the window's events reach
  ~SceneWindow();
};

}  // namespace detail

namespace {

// GLFW runs on one thread; everything here is touched only there.

// The windows of the present GLFW session, in creation order.
std::vector<detail::SceneWindow*>& liveWindows() {
  // Non-owning pointers: the Scene constructor adds an entry, and the SceneWindow destructor or
  // endGlfw takes it out.
  static std::vector<detail::SceneWindow*> windows;
  return windows;
}

// The first error a handler raised during a poll, for update to throw.
thread_local std::exception_ptr pending_error;

// The windows of the blocks open on this thread, outermost first.
thread_local std::vector<std::shared_ptr<detail::SceneWindow>> open_blocks;

std::function<void(Scene&)>& beforeSwapHook() {
  static std::function<void(Scene&)> hook;
  return hook;
}

// Nulls every window pointer and drops every context before glfwTerminate destroys the windows.
// Scenes may still hold these SceneWindows: with the pointer null, window() throws and the
// destructor returns early instead of calling GLFW on a dead handle.
void endGlfw() {
  for (auto* w : liveWindows()) {
    w->window = nullptr;
    w->context.reset();
  }
  liveWindows().clear();
  glfwTerminate();
}

void keepHandlerError() noexcept {
  // An exception must not unwind through GLFW's C code: the first waits for
  // update; any later one in the same poll is reported, not dropped unseen.
  if (!pending_error) {
    // std::current_exception yields the error only while it is being handled, so this function
    // must be called from inside a catch block.
    pending_error = std::current_exception();
  } else {
    items::printScopeException();
  }
}

// Gives null once the owning scene has died while a child scene still holds the window; the event
// is then dropped.
Scene* ownerOf(GLFWwindow* window) {
  auto* w = static_cast<detail::SceneWindow*>(glfwGetWindowUserPointer(window));
  return w ? w->owner : nullptr;
}

// Adapts a Scene member function to a GLFW callback. The handler is a template argument, so each
// instance is a plain function pointer without captures, and the scene is found through the
// window's user pointer.
template <auto Handler, typename... Args>
void trampoline(GLFWwindow* window, Args... args) {
  try {
    if (Scene* scene = ownerOf(window)) (scene->*Handler)(window, args...);
  } catch (...) {
    keepHandlerError();
  }
}

void closeTrampoline(GLFWwindow* window) {
  try {
    if (Scene* scene = ownerOf(window)) scene->closeEvent();
  } catch (...) {
    keepHandlerError();
  }
}

}  // namespace

namespace detail {

// Runs when the last scene or open block holding the window lets go. The context state is released
// while the window still exists, and the user pointer is cleared before the destruction so that an
// event raised by it finds no owner.
SceneWindow::~SceneWindow() {
  if (!window) return;
  auto& live = liveWindows();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  context.reset();
  glfwSetWindowUserPointer(window, nullptr);
  glfwDestroyWindow(window);
}

// Each query falls back to GLFW on its own, when there is no probe or when the probe's function
// for that query is empty. A probe may thus replace the cursor and leave the buttons real.
struct InputProbeAccess {
  static bool buttonDown(const InputProbe* probe, GLFWwindow* window, int button) {
    if (probe && probe->mouseButtonDown) return probe->mouseButtonDown(window, button);
    return glfwGetMouseButton(window, button) == GLFW_PRESS;
  }
  static bool keyDown(const InputProbe* probe, GLFWwindow* window, int key) {
    if (probe && probe->keyDown) return probe->keyDown(window, key);
    return glfwGetKey(window, key) == GLFW_PRESS;
  }
  static std::array<double, 2> cursorPos(const InputProbe* probe, GLFWwindow* window) {
    if (probe && probe->cursorPos) return probe->cursorPos(window);
    std::array<double, 2> pos{};
    glfwGetCursorPos(window, &pos[0], &pos[1]);
    return pos;
  }
};

void SceneAccess::setInputProbe(Scene& scene, InputProbe probe) {
  scene.input_ = std::make_shared<InputProbe>(std::move(probe));
}

void setBeforeSwap(std::function<void(Scene&)> hook) { beforeSwapHook() = std::move(hook); }

}  // namespace detail

using Probe = detail::InputProbeAccess;

Scene::Scene(const SceneOptions& options) : _visible(options.visible) {
  // Only a visible scene with a window of its own needs a valid size: a child borrows its parent's
  // window, and a hidden window is made 1 x 1 whatever was asked.
  if (!options.parent && options.visible && (options.win_width <= 0 || options.win_height <= 0)) {
    throw std::invalid_argument("a scene window needs a positive size, got " +
                                std::to_string(options.win_width) + " x " +
                                std::to_string(options.win_height));
  }
  // glfwInit returns at once when GLFW is already running, so every scene may call it; after
  // terminate it starts a new session.
  if (glfwInit() != GLFW_TRUE) throw std::runtime_error("GLFW can't be initialized");
  const int width = options.visible ? options.win_width : 1;
  const int height = options.visible ? options.win_height : 1;
  // GLFW keeps hints from one window to the next, so visibility is set both ways; otherwise a
  // hidden scene would hide the windows made after it.
  glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_COMPAT_PROFILE);
  glfwWindowHint(GLFW_SAMPLES, 4);

  if (options.parent) {
    options.parent->window();  // refuses a parent whose window is gone
    // The owner stays as it was, so a child scene draws into the window but receives none of its
    // events.
    window_ = options.parent->window_;
  } else {
    GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
    if (!window) {
      // Ending GLFW would take the other scenes' windows with it.
      if (liveWindows().empty()) endGlfw();
      throw std::runtime_error("GLFW Pbuffer can't be created");
    }
    window_ = std::make_shared<detail::SceneWindow>();
    window_->window = window;
    window_->context = GLContext::create();
    window_->owner = this;
    liveWindows().push_back(window_.get());
    glfwSetWindowAspectRatio(window, width, height);
    // Must point at the SceneWindow, not the Scene: ownerOf casts it back to that type and reads
    // the owner from there.
    glfwSetWindowUserPointer(window, window_.get());
    glfwSetMouseButtonCallback(window, &trampoline<&Scene::mousePressEvent, int, int, int>);
    glfwSetCursorPosCallback(window, &trampoline<&Scene::mouseMoveEvent, double, double>);
    glfwSetScrollCallback(window, &trampoline<&Scene::wheelEvent, double, double>);
    glfwSetKeyCallback(window, &trampoline<&Scene::keyPressEvent, int, int, int, int>);
    glfwSetWindowCloseCallback(window, &closeTrampoline);
    glfwSetWindowSizeCallback(window, &trampoline<&Scene::resizeEvent, int, int>);
  }

  items::CameraOptions camera;
  camera.eye = {0, 0, 5};
  camera.center = {0, 0, 0};
  camera.up = {0, 1, 0};
  camera.fov = 45;
  // Goes through setMember so that _camera is set from the start; update and the input handlers
  // dereference it without a check.
  setMember("_camera", GLGraphicsItem::create<items::Camera>({}, camera));
}

Scene::~Scene() {
  // Child scenes can keep the window alive after its owner, so the link is cut here. A dying child
  // leaves the owner's link alone.
  if (window_ && window_->owner == this) window_->owner = nullptr;
  clearViews();
}

void Scene::clearViews() noexcept {
  // Items outlive the scene; their link to it must not. The base's own
  // setView: an off-screen camera's keeps its host when given none.
  auto clear = [this](const items::RenderGroup& group) {
    for (const auto& item : group.recursiveItems()) {
      // An item that has since been given to another scene keeps its link to that one.
      if (item->view() == this) item->GLGraphicsItem::setView(nullptr);
    }
  };
  clear(item_group_);
  clear(light_group_);
  for (const auto& camera : _render_cameras) {
    if (camera->view() == this) camera->GLGraphicsItem::setView(nullptr);
  }
}

GLFWwindow* Scene::window() const {
  if (!window_->window) {
    throw std::logic_error("the scene's window is gone: GLFW was terminated");
  }
  return window_->window;
}

// Lists hidden windows too; a child scene adds no entry, as it shares its parent's.
std::vector<GLFWwindow*> Scene::windows() {
  std::vector<GLFWwindow*> out;
  for (const auto* w : liveWindows()) out.push_back(w->window);
  return out;
}

void Scene::setVisible(bool val) {
  // Fetched first, so that a throw for a terminated window leaves _visible unchanged.
  GLFWwindow* win = window();
  _visible = val;
  if (val) {
    glfwShowWindow(win);
  } else {
    glfwHideWindow(win);
  }
}

void Scene::setBackgroundColor(const Color& color) { bg_color = color; }

bool Scene::windowShouldClose() const { return glfwWindowShouldClose(window()) == GLFW_TRUE; }

void Scene::update() {
  window();
  // Polls for all windows, so handlers of other scenes may run here too, and an error of theirs is
  // thrown from this update.
  glfwPollEvents();
  // The exchange empties the slot before throwing, so the next update starts without the old
  // error. The frame of this update is not drawn.
  if (pending_error) std::rethrow_exception(std::exchange(pending_error, nullptr));
  scoped([this] {
    ReadLocker lock(rw_lock);
    glcall::ClearColor(bg_color[0], bg_color[1], bg_color[2], bg_color[3]);
    // Clearing obeys the depth mask, which an item may have left off.
    glcall::DepthMask(GL_TRUE);
    glcall::Clear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
    // The shadow passes of all point lights come before the main camera's draws; other kinds of
    // light are passed over.
    for (const auto& item : light_group_) {
      if (auto* light = dynamic_cast<items::PointLight*>(item.get())) light->renderShadow();
    }
    light_group_.render(*_camera);
    item_group_.render(*_camera);
    if (const auto& hook = beforeSwapHook()) hook(*this);
    glfwSwapBuffers(window_->window);
  });
}

void Scene::terminate() {
  // Emptied so that a leaveBlock still to come on this thread finds no stale window; with no live
  // window left it returns before calling GLFW.
  open_blocks.clear();
  endGlfw();
}

void Scene::makeCurrent() { glfwMakeContextCurrent(window()); }

void Scene::doneCurrent() {
  window();
  glfwMakeContextCurrent(nullptr);
}

std::shared_ptr<GLContext> Scene::kitContext() {
  window();
  return window_->context;
}

void Scene::enterBlock() {
  // Comes before the push: if window() throws, the stack is unchanged.
  glfwMakeContextCurrent(window());
  open_blocks.push_back(window_);
}

// With blocks A and then B open, leaving B makes A's window current again, and leaving A makes
// none current. Blocks whose window died with GLFW are skipped on the way out.
void Scene::leaveBlock() {
  // An inner block gives the context back to the block around it; the
  // outermost leaves none current.
  if (!open_blocks.empty()) open_blocks.pop_back();
  while (!open_blocks.empty() && !open_blocks.back()->window) open_blocks.pop_back();
  if (liveWindows().empty()) return;  // GLFW has ended: nothing is current
  glfwMakeContextCurrent(open_blocks.empty() ? nullptr : open_blocks.back()->window);
}

// --- contents and cameras -----------------------------------------------------

void Scene::addOneItem(const ItemPtr& item) {
  if (!item) throw std::invalid_argument("addItem takes scene items, got None");
  item_group_.addItem(item);
  // The whole tree is linked to this scene, not just its root, and lights carried by any node join
  // the light group that update draws shadows from.
  for (const auto& node : item->treeItems()) {
    node->setView(this);
    if (!node->lights.empty()) {
      light_group_ |= std::vector<ItemPtr>(node->lights.begin(), node->lights.end());
    }
  }
}

void Scene::addOneCamera(const std::shared_ptr<items::OffscreenCamera>& camera) {
  if (!camera) throw std::invalid_argument("addCamera takes render cameras, got None");
  // Adding a camera twice is a no-op, so the indexes renderCamera takes stay stable.
  if (std::find(_render_cameras.begin(), _render_cameras.end(), camera) != _render_cameras.end()) {
    return;
  }
  _render_cameras.push_back(camera);
  camera->setView(this);
}

cv::Mat Scene::renderCamera(int idx) {
  const int count = static_cast<int>(_render_cameras.size());
  // Negative indexes count from the end: with 3 cameras, -1 gives 2, while -4 gives -1 and throws.
  const int at = idx < 0 ? idx + count : idx;
  if (at < 0 || at >= count) throw std::out_of_range("list index out of range");
  window();
  // A shared copy keeps the camera alive through its render, even if the list changes meanwhile.
  const auto camera = _render_cameras[static_cast<std::size_t>(at)];
  ReadLocker lock(rw_lock);
  if (auto* rgb = dynamic_cast<items::RGBCamera*>(camera.get())) return rgb->render();
  if (auto* depth = dynamic_cast<items::DepthCamera*>(camera.get())) return depth->render();
  throw std::invalid_argument("render camera " + camera->repr() + " has no render");
}

void Scene::cameraLookAt(const std::array<double, 3>& eye, const std::array<double, 3>& center,
                         const std::array<double, 3>& up) {
  _camera->set_view_matrix(Matrix4x4::lookAt(eye, center, up));
}

void Scene::setMember(const std::string& name, ItemPtr value) {
  std::shared_ptr<items::Camera> main;
  // The type is checked before anything is stored, so a wrong _camera leaves the scene as it was.
  if (name == "_camera") {
    main = std::dynamic_pointer_cast<items::Camera>(value);
    if (!main) throw std::invalid_argument("the scene's _camera must be a Camera");
  }
  members_[name] = value;
  if (main) _camera = main;
  if (!value) return;
  // The kind of item decides where it goes: off-screen cameras join the render cameras, a point
  // light is only stored under its name, and everything else becomes a scene item. A null value is
  // stored and added nowhere.
  if (auto offscreen = std::dynamic_pointer_cast<items::OffscreenCamera>(value)) {
    addCamera(offscreen);
  } else if (!dynamic_cast<items::PointLight*>(value.get())) {
    addItem(value);
  }
}

ItemPtr Scene::member(const std::string& name) const {
  const auto it = members_.find(name);
  return it == members_.end() ? nullptr : it->second;
}

// --- input -------------------------------------------------------------------------

void Scene::mousePressEvent(GLFWwindow* window, int button, int action, int mods) {
  (void)mods;
  if (button != GLFW_MOUSE_BUTTON_LEFT && button != GLFW_MOUSE_BUTTON_MIDDLE) return;
  if (action != GLFW_PRESS) return;
  const auto lpos = Probe::cursorPos(input_.get(), window ? window : this->window());
  press_pos = lpos;
  last_pos = lpos;
  // The view at the press is what a shift drag starts from on each move.
  cam_pressed_matrix = _camera->get_view_matrix();
}

void Scene::mouseMoveEvent(GLFWwindow* window, double xpos, double ypos) {
  if (!window) window = this->window();
  const bool left = Probe::buttonDown(input_.get(), window, GLFW_MOUSE_BUTTON_LEFT);
  const bool middle = Probe::buttonDown(input_.get(), window, GLFW_MOUSE_BUTTON_MIDDLE);
  if (!left && !middle) return;
  // A button can be down without its press having reached this scene (held
  // when the window appeared): no drag has started.
  if (!press_pos || !last_pos || !cam_pressed_matrix) return;
  const bool ctrl = Probe::keyDown(input_.get(), window, GLFW_KEY_LEFT_CONTROL);
  const bool shift = Probe::keyDown(input_.get(), window, GLFW_KEY_LEFT_SHIFT);
  const bool alt = Probe::keyDown(input_.get(), window, GLFW_KEY_LEFT_ALT);
  Matrix4x4 cam_matrix = _camera->get_view_matrix();
  double dx = xpos - (*last_pos)[0];
  double dy = ypos - (*last_pos)[1];
  last_pos = Position{xpos, ypos};
  // Shift locks the drag to its dominant axis, measured from the press and applied to the view
  // held then, so the axis may switch midway without leaving a trace of the other. Pressed at
  // (100, 100) and now at (130, 110), dx is 30 and dy 10, so dy becomes 0. With alt also down the
  // lock is off.
  if (shift && !alt) {
    cam_matrix = *cam_pressed_matrix;
    dx = xpos - (*press_pos)[0];
    dy = ypos - (*press_pos)[1];
    if (std::abs(dx) > std::abs(dy)) {
      dy = 0;
    } else {
      dx = 0;
    }
  }
  // Ctrl slows the drag to a tenth: 30 pixels count as 3.
  if (ctrl) {
    dx *= 0.1;
    dy *= 0.1;
  }
  // Left wins when both buttons are down. With alt, only horizontal motion counts, at a fifth: 50
  // pixels pass 10 as the third angle.
  if (left && alt) {
    _camera->orbit(0, 0, dx / 5, cam_matrix);
  } else if (left) {
    _camera->orbit(dy, dx, 0, cam_matrix);
  } else {
    // Cursor y grows downward, hence the sign change for the pan.
    _camera->pan(dx, -dy, 0, 0.001, cam_matrix);
  }
}

void Scene::wheelEvent(GLFWwindow* window, double xoffset, double yoffset) {
  (void)xoffset;
  if (!window) window = this->window();
  if (Probe::keyDown(input_.get(), window, GLFW_KEY_LEFT_CONTROL)) yoffset *= 0.1;
  // Alt changes the field of view instead of moving the camera, by a factor of 0.999 per scroll
  // unit: 45 degrees and an offset of 1 give 44.955. Ctrl's tenth applies here as well.
  if (Probe::keyDown(input_.get(), window, GLFW_KEY_LEFT_ALT)) {
    // Beyond 1..179 degrees the projection turns degenerate or inside out.
    _camera->_fov = std::min(std::max(_camera->_fov * std::pow(0.999, yoffset), 1.0), 179.0);
  } else {
    _camera->pan(0, 0, yoffset, 0.1);
  }
}

void Scene::keyPressEvent(GLFWwindow* window, int key, int scancode, int action, int mods) {
  (void)window;
  (void)scancode;
  (void)mods;
  // Key repeats and releases are ignored, so holding a key runs its callback once.
  if (action != GLFW_PRESS) return;
  if (key == GLFW_KEY_ESCAPE) {
    // Escape asks every window of the process to close, not only this one. There is no return
    // here, so a callback bound to Escape runs as well.
    for (const auto* w : liveWindows()) glfwSetWindowShouldClose(w->window, GLFW_TRUE);
  }
  const auto it = key_bindings.find(key);
  if (it == key_bindings.end()) return;
  // A copy: the callback may bind its key again.
  const KeyCallback callback = it->second;
  callback();
}

// GLFW has already set the flag when its close callback arrives; setting it again makes a direct
// call have the same effect.
void Scene::closeEvent() { glfwSetWindowShouldClose(window(), GLFW_TRUE); }

void Scene::resizeEvent(GLFWwindow* window, int width, int height) {
  (void)window;
  // glViewport needs a current context, and update polls events before it enters its own scoped
  // block.
  scoped([&] { glcall::Viewport(0, 0, width, height); });
}

void Scene::addKeyBinding(int key, KeyCallback callback) {
  if (!callback) throw std::invalid_argument("addKeyBinding needs a callback");
  // Replaces an earlier callback for the same key.
  key_bindings[key] = std::move(callback);
}

}  // namespace tavixsdk::vistane::scene
