/*
 * Reads each scene frame back before its swap and sends windows synthetic X events, so tests can
 * check pixels and input handling end to end. SetUp installs the error callback and the pre-swap
 * hook and TearDown removes them, so scenes belong inside the test body between the two. The
 * sending methods queue an event and sync with the server; a handler sees it only when GLFW next
 * polls. FakeInput takes the other path: its probes answer from state the test edits, with no X
 * event involved.
 */
#include "tests/vistane/scene/scene_fixture.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace tavixsdk::test {

using vistane::scene::Scene;

namespace {

// GLFW's own words for what it refused, shown when a test fails: the
// scene's exceptions name the step, not GLFW's reason.
std::vector<std::string>& glfwErrors() {
  // A function-local static, because GLFW's error callback is a plain function pointer and its
  // lambda can capture nothing.
  static std::vector<std::string> errors;
  return errors;
}

}  // namespace

void SceneTest::SetUp() {
  glfwErrors().clear();
  glfwSetErrorCallback([](int code, const char* text) {
    glfwErrors().push_back(std::to_string(code) + ": " + (text != nullptr ? text : ""));
  });
  // The hook holds this fixture's address, so TearDown must clear it before the fixture is
  // destroyed.
  vistane::scene::detail::setBeforeSwap([this](Scene& scene) {
    int size[2] = {0, 0};
    glfwGetFramebufferSize(scene.window(), &size[0], &size[1]);
    cv::Mat rgba(size[1], size[0], CV_8UC4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, size[0], size[1], GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    // OpenGL's first row is the bottom one, hence the flip. A frame of the same size reuses
    // last_frame_'s buffer, so clone a Mat from lastFrame() to keep it past the next frame.
    cv::flip(rgba, last_frame_, 0);
    ++frames_;
  });
}

void SceneTest::TearDown() {
  vistane::scene::detail::setBeforeSwap(nullptr);
  if (HasFailure()) {
    for (const auto& error : glfwErrors()) std::fprintf(stderr, "GLFW error %s\n", error.c_str());
  }
  glfwSetErrorCallback(nullptr);
}

namespace {

Window xWindow(GLFWwindow* window) { return glfwGetX11Window(window); }

}  // namespace

void SceneTest::sendButton(GLFWwindow* window, unsigned button, bool press) {
  Display* display = glfwGetX11Display();
  double x = 0;
  double y = 0;
  glfwGetCursorPos(window, &x, &y);
  XEvent event{};
  event.type = press ? ButtonPress : ButtonRelease;
  event.xbutton.display = display;
  event.xbutton.window = xWindow(window);
  event.xbutton.root = DefaultRootWindow(display);
  event.xbutton.button = button;
  event.xbutton.x = static_cast<int>(x);
  event.xbutton.y = static_cast<int>(y);
  event.xbutton.same_screen = True;
  event.xbutton.time = CurrentTime;
  XSendEvent(display, xWindow(window), True, press ? ButtonPressMask : ButtonReleaseMask, &event);
  // A round trip: the event is back in the queue before GLFW polls.
  XSync(display, False);
}

void SceneTest::sendKey(GLFWwindow* window, XKey key, bool press) {
  Display* display = glfwGetX11Display();
  const KeySym sym = XStringToKeysym(key.keysym);
  // An unknown name stops the test here instead of sending a key event without a valid keycode.
  if (sym == NoSymbol) throw std::invalid_argument(std::string("no key symbol ") + key.keysym);
  XEvent event{};
  event.type = press ? KeyPress : KeyRelease;
  event.xkey.display = display;
  event.xkey.window = xWindow(window);
  event.xkey.root = DefaultRootWindow(display);
  event.xkey.keycode = XKeysymToKeycode(display, sym);
  event.xkey.same_screen = True;
  event.xkey.time = CurrentTime;
  XSendEvent(display, xWindow(window), True, press ? KeyPressMask : KeyReleaseMask, &event);
  // A round trip: the event is back in the queue before GLFW polls.
  XSync(display, False);
}

void SceneTest::placePointer(GLFWwindow* window, double x, double y) {
  glfwSetCursorPos(window, x, y);
}

void SceneTest::syncServer() { XSync(glfwGetX11Display(), False); }

// Only the event carries the new position; the server's pointer stays, so a later sendButton still
// reads the place set by placePointer.
void SceneTest::movePointer(GLFWwindow* window, double x, double y) {
  Display* display = glfwGetX11Display();
  XEvent event{};
  event.type = MotionNotify;
  event.xmotion.display = display;
  event.xmotion.window = xWindow(window);
  event.xmotion.root = DefaultRootWindow(display);
  event.xmotion.x = static_cast<int>(x);
  event.xmotion.y = static_cast<int>(y);
  event.xmotion.same_screen = True;
  event.xmotion.time = CurrentTime;
  XSendEvent(display, xWindow(window), True, PointerMotionMask, &event);
  // A round trip: the event is back in the queue before GLFW polls.
  XSync(display, False);
}

std::optional<double> lockedAspect(GLFWwindow* window) {
  XSizeHints* hints = XAllocSizeHints();
  long supplied = 0;
  std::optional<double> aspect;
  // Both terms must match exactly: 4:3 as min and max gives 1.333, while 4:3 with 8:6 counts as no
  // lock.
  if (XGetWMNormalHints(glfwGetX11Display(), glfwGetX11Window(window), hints, &supplied) &&
      (hints->flags & PAspect) && hints->min_aspect.x == hints->max_aspect.x &&
      hints->min_aspect.y == hints->max_aspect.y) {
    aspect = static_cast<double>(hints->min_aspect.x) / hints->min_aspect.y;
  }
  XFree(hints);
  return aspect;
}

void FakeInput::install(Scene& scene) {
  // The probes keep a pointer to this object and read it at each call: later edits take effect at
  // once, and it must stay in place while the scene may ask.
  vistane::scene::detail::SceneAccess::setInputProbe(
      scene, {.mouseButtonDown = [this](GLFWwindow*, int b) { return buttons.count(b) > 0; },
              .keyDown = [this](GLFWwindow*, int k) { return keys.count(k) > 0; },
              .cursorPos = [this](GLFWwindow*) { return cursor; }});
}

}  // namespace tavixsdk::test
