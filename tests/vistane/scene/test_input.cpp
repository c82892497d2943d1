// The scene's input: the handlers' camera moves as tables over a probe of
// button and key state, Escape and key bindings, the key names, and input
// end to end through the X server and GLFW's event poll.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/scene/scene.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"
#include "tests/vistane/scene/scene_fixture.h"

namespace tavixsdk::vistane::scene {
namespace {

using items::Camera;
using test::FakeInput;
using test::SceneTest;

using test::expectMatrixNear;

/// What a camera op does to a camera at `start`: the handlers' expected
/// effect, computed on a camera of their own.
Matrix4x4 afterOp(const Matrix4x4& start, const std::function<void(Camera&)>& op) {
  // The expectation goes through Camera's own orbit and pan, so these tests pin down which call
  // the handlers make and with what amounts, not the matrix arithmetic behind it.
  auto cam = GLGraphicsItem::create<Camera>();
  cam->set_view_matrix(start);
  op(*cam);
  return cam->get_view_matrix();
}

constexpr int kLeft = GLFW_MOUSE_BUTTON_LEFT;
constexpr int kMiddle = GLFW_MOUSE_BUTTON_MIDDLE;
constexpr int kRight = GLFW_MOUSE_BUTTON_RIGHT;

// Each row presses at (100, 100), makes one move to `to` and compares the view with the one camera
// call the row names.
TEST_F(SceneTest, DragsOrbitRollAndPanAsTheButtonsAndKeysSay) {
  struct Case {
    const char* what;
    std::set<int> buttons;
    std::set<int> keys;
    std::array<double, 2> to;  // the press is at (100, 100)
    // The view at the press is passed along because a Shift drag is measured from it, not from the
    // current view.
    std::function<void(Camera&, const Matrix4x4& at_press)> expected;  // nullptr: unchanged
  };
  using K = Key;
  // With dx and dy as the distance from the press, a left drag is orbit(dy, dx, 0) and a middle
  // drag is pan(dx, -dy), so (110, 95) pans by (10, 5). Left Ctrl takes a tenth: 10 becomes 1.
  // Left Alt turns dx into roll at 0.2 per pixel: 10 gives 2, 15 gives 3, and 10 with Ctrl gives
  // 0.2. Shift keeps only the larger distance: 31 against 30 is horizontal, while 30 against 30
  // goes to vertical.
  const Case cases[] = {
      {"left", {kLeft}, {}, {110, 100}, [](Camera& c, auto&) { c.orbit(0, 10, 0); }},
      {"left down", {kLeft}, {}, {100, 107}, [](Camera& c, auto&) { c.orbit(7, 0, 0); }},
      {"left + ctrl", {kLeft}, {K::LEFT_CONTROL}, {110, 100}, [](Camera& c, auto&) { c.orbit(0, 1, 0); }},
      {"left + alt", {kLeft}, {K::LEFT_ALT}, {110, 100}, [](Camera& c, auto&) { c.orbit(0, 0, 2); }},
      {"left + ctrl + alt", {kLeft}, {K::LEFT_CONTROL, K::LEFT_ALT}, {110, 100},
       [](Camera& c, auto&) { c.orbit(0, 0, 0.2); }},
      {"right button", {kRight}, {}, {110, 100}, nullptr},
      {"no button", {}, {}, {110, 100}, nullptr},
      {"left and middle orbit", {kLeft, kMiddle}, {}, {110, 100},
       [](Camera& c, auto&) { c.orbit(0, 10, 0); }},
      {"shift, a tie locks vertically", {kLeft}, {K::LEFT_SHIFT}, {130, 130},
       [](Camera& c, auto& p) { c.orbit(30, 0, 0, p); }},
      {"shift, horizontal wins", {kLeft}, {K::LEFT_SHIFT}, {131, 130},
       [](Camera& c, auto& p) { c.orbit(0, 31, 0, p); }},
      {"shift + alt: no lock, a roll", {kLeft}, {K::LEFT_SHIFT, K::LEFT_ALT}, {115, 130},
       [](Camera& c, auto&) { c.orbit(0, 0, 3); }},
      {"middle pans", {kMiddle}, {}, {110, 95}, [](Camera& c, auto&) { c.pan(10, 5, 0, 0.001); }},
      {"middle + ctrl", {kMiddle}, {K::LEFT_CONTROL}, {110, 95},
       [](Camera& c, auto&) { c.pan(1, 0.5, 0, 0.001); }},
      {"middle + alt: alt does nothing", {kMiddle}, {K::LEFT_ALT}, {110, 95},
       [](Camera& c, auto&) { c.pan(10, 5, 0, 0.001); }},
      {"middle + shift + alt: incremental pan", {kMiddle}, {K::LEFT_SHIFT, K::LEFT_ALT}, {110, 130},
       [](Camera& c, auto&) { c.pan(10, -30, 0, 0.001); }},
      {"right-hand modifiers do nothing", {kLeft},
       {K::RIGHT_CONTROL, K::RIGHT_ALT, K::RIGHT_SHIFT}, {110, 100},
       [](Camera& c, auto&) { c.orbit(0, 10, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scene for each row, so no drag or view carries over from the row before.
    Scene scene({.visible = false});
    FakeInput input;
    input.install(scene);
    scene.cameraLookAt({1, 2, 6}, {0, 0, 0}, {0, 1, 0});
    // A drag that moved already, so a step since the last move differs
    // from the displacement since the press.
    input.cursor = {100, 100};
    const bool starts = c.buttons.count(kLeft) || c.buttons.count(kMiddle);
    // The set is ordered by button code, so the row with left and middle presses left. Rows
    // without either press the right button first, which starts no drag.
    scene.mousePressEvent(scene.window(), starts ? *c.buttons.begin() : kRight, GLFW_PRESS, 0);
    if (!starts) {
      // A drag of the left button earlier, then this button alone.
      scene.mousePressEvent(scene.window(), kLeft, GLFW_PRESS, 0);
    }
    const Matrix4x4 at_press = scene.camera().get_view_matrix();
    const auto last_before = scene.last_pos;
    // The probe is filled only after the press, since the move handler asks for buttons and keys
    // at the time of the move.
    input.buttons = c.buttons;
    input.keys = c.keys;
    scene.mouseMoveEvent(scene.window(), c.to[0], c.to[1]);
    if (!c.expected) {
      // Zero tolerance: an ignored move must leave the view bit for bit as it was, and must not
      // advance last_pos either.
      expectMatrixNear(scene.camera().get_view_matrix(), at_press, 0);
      EXPECT_EQ(scene.last_pos, last_before);
      continue;
    }
    expectMatrixNear(scene.camera().get_view_matrix(),
                     afterOp(at_press, [&](Camera& cam) { c.expected(cam, at_press); }));
    // A move advances last_pos, while press_pos stays for the whole drag because a later Shift
    // lock needs it.
    EXPECT_EQ(scene.last_pos, (Scene::Position{c.to[0], c.to[1]}));
    EXPECT_EQ(scene.press_pos, (Scene::Position{100, 100}));
  }
}

// Follows one drag through three phases: free steps, a lock measured from the press, and free
// steps again from wherever the lock left the view.
TEST_F(SceneTest, ShiftDuringADragLocksToThePressAndReleasingContinues) {
  Scene scene({.visible = false});
  FakeInput input;
  input.install(scene);
  input.cursor = {50, 50};
  input.buttons = {kLeft};
  scene.mousePressEvent(scene.window(), kLeft, GLFW_PRESS, 0);
  const Matrix4x4 at_press = *scene.cam_pressed_matrix;
  scene.mouseMoveEvent(scene.window(), 60, 50);
  scene.mouseMoveEvent(scene.window(), 70, 52);
  // Without Shift each move adds the step since the last one: (50, 50) to (60, 50) is orbit(0, 10,
  // 0), then (70, 52) adds orbit(2, 10, 0).
  Matrix4x4 expected = afterOp(at_press, [](Camera& c) {
    c.orbit(0, 10, 0);
    c.orbit(2, 10, 0);
  });
  expectMatrixNear(scene.camera().get_view_matrix(), expected);

  input.keys = {Key::LEFT_SHIFT};
  scene.mouseMoveEvent(scene.window(), 65, 80);
  // (65, 80) is 15 across and 30 down from the press, so vertical wins with 30. The result starts
  // from the view at the press, so the two free steps before it leave no trace.
  expected = afterOp(at_press, [&](Camera& c) { c.orbit(30, 0, 0, at_press); });
  expectMatrixNear(scene.camera().get_view_matrix(), expected);

  input.keys.clear();
  scene.mouseMoveEvent(scene.window(), 69, 80);
  // From (65, 80) to (69, 80) is a step of 4 on top of the locked view. This holds only if locked
  // moves update last_pos too; otherwise the view would jump when Shift is let go.
  expected = afterOp(expected, [](Camera& c) { c.orbit(0, 4, 0); });
  expectMatrixNear(scene.camera().get_view_matrix(), expected);

  // A new press starts a new drag, also with a second button held.
  input.cursor = {7, 9};
  scene.mousePressEvent(scene.window(), kMiddle, GLFW_PRESS, 0);
  EXPECT_EQ(scene.press_pos, (Scene::Position{7, 9}));
  EXPECT_EQ(scene.last_pos, (Scene::Position{7, 9}));
  expectMatrixNear(*scene.cam_pressed_matrix, scene.camera().get_view_matrix(), 0);
  // Releases and other buttons start nothing.
  input.cursor = {500, 500};
  // With the cursor now at (500, 500), a release or right press wrongly taken as a new drag would
  // show up in press_pos.
  scene.mousePressEvent(scene.window(), kLeft, GLFW_RELEASE, 0);
  scene.mousePressEvent(scene.window(), kRight, GLFW_PRESS, 0);
  EXPECT_EQ(scene.press_pos, (Scene::Position{7, 9}));
}

// The probe reports a held button although the scene saw no press, so there is no earlier position
// to step from. The move must not supply one either: last_pos stays empty.
TEST_F(SceneTest, MovesBeforeAnyPressDoNothing) {
  Scene scene({.visible = false});
  FakeInput input;
  input.install(scene);
  input.buttons = {kLeft};  // held when the window appeared
  const Matrix4x4 before = scene.camera().get_view_matrix();
  scene.mouseMoveEvent(scene.window(), 30, 40);
  expectMatrixNear(scene.camera().get_view_matrix(), before, 0);
  EXPECT_FALSE(scene.last_pos);
}

TEST_F(SceneTest, TheWheelPansOrZoomsWithinItsLimits) {
  struct Case {
    const char* what;
    std::set<int> keys;
    double xoffset, yoffset;
    double fov_before;
    // NaN asks for exact equality with fov_before; a number, even the same 45, is compared within
    // 1e-9. An empty pan_dz means the view must not move.
    double fov_after;                        // NaN: unchanged
    std::optional<double> pan_dz;            // with scale 0.1
  };
  const double nan = std::nan("");
  // Without Alt the wheel pans in depth by yoffset, a tenth of it with Ctrl. With Alt the field of
  // view is multiplied by 0.999 to the power of yoffset and held within 1 to 179: one notch takes
  // 45 to 44.955, three back widen it to about 45.135. At 10000 notches the product falls near
  // 0.002 and stops at 1; a start of 300 gives 299.7 and comes back to 179.
  const Case cases[] = {
      {"pan in", {}, 0, 1, 45, nan, 1.0},
      {"pan out", {}, 0, -2.5, 45, nan, -2.5},
      {"ctrl pans a tenth", {Key::LEFT_CONTROL}, 0, 1, 45, nan, 0.1},
      {"horizontal only", {}, 3, 0, 45, nan, 0.0},
      {"alt narrows", {Key::LEFT_ALT}, 0, 1, 45, 45 * 0.999, std::nullopt},
      {"alt widens", {Key::LEFT_ALT}, 0, -3, 45, 45 * std::pow(0.999, -3), std::nullopt},
      {"ctrl + alt", {Key::LEFT_CONTROL, Key::LEFT_ALT}, 0, 1, 45, 45 * std::pow(0.999, 0.1),
       std::nullopt},
      {"alt, horizontal only", {Key::LEFT_ALT}, 5, 0, 45, 45, std::nullopt},
      {"alt stops at 1 degree", {Key::LEFT_ALT}, 0, 1e4, 45, 1, std::nullopt},
      {"alt stops at 179 degrees", {Key::LEFT_ALT}, 0, -1e4, 45, 179, std::nullopt},
      {"alt from beyond the limit", {Key::LEFT_ALT}, 0, 1, 300, 179, std::nullopt},
      {"right alt is no alt", {Key::RIGHT_ALT, Key::RIGHT_CONTROL}, 0, 1, 45, nan, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene({.visible = false});
    FakeInput input;
    input.install(scene);
    input.keys = c.keys;
    // Written straight into the field, so a row can start from a value outside the limits the
    // wheel keeps.
    scene.camera()._fov = c.fov_before;
    const Matrix4x4 before = scene.camera().get_view_matrix();
    scene.wheelEvent(scene.window(), c.xoffset, c.yoffset);
    if (std::isnan(c.fov_after)) {
      EXPECT_EQ(scene.camera()._fov, c.fov_before);
    } else {
      EXPECT_NEAR(scene.camera()._fov, c.fov_after, 1e-9);
    }
    const Matrix4x4 expected =
        c.pan_dz ? afterOp(before, [&](Camera& cam) { cam.pan(0, 0, *c.pan_dz, 0.1); }) : before;
    expectMatrixNear(scene.camera().get_view_matrix(), expected);
  }
}

TEST_F(SceneTest, EscapeFlagsEveryWindowAndBindingsRunOnPressOnly) {
  Scene a({.visible = false});
  Scene b({.visible = false});
  // Declared after b, so it is destroyed before its parent when the test ends.
  Scene child({.visible = false, .parent = &b});
  std::vector<std::string> calls;
  // The binding records the flags as it finds them, which shows whether the windows were flagged
  // before the user's callback ran.
  a.addKeyBinding(Key::ESCAPE, [&] {
    calls.push_back(a.windowShouldClose() && b.windowShouldClose() ? "escape after flags"
                                                                    : "escape before flags");
  });
  a.keyPressEvent(a.window(), GLFW_KEY_ESCAPE, 0, GLFW_REPEAT, 0);
  a.keyPressEvent(a.window(), GLFW_KEY_ESCAPE, 0, GLFW_RELEASE, 0);
  EXPECT_FALSE(a.windowShouldClose());
  EXPECT_FALSE(b.windowShouldClose());
  a.keyPressEvent(a.window(), GLFW_KEY_ESCAPE, 0, GLFW_PRESS, 0);
  EXPECT_TRUE(a.windowShouldClose());
  EXPECT_TRUE(b.windowShouldClose());
  EXPECT_TRUE(child.windowShouldClose());
  // A single entry also proves that the repeat and the release above did not run the binding.
  EXPECT_EQ(calls, std::vector<std::string>{"escape after flags"});

  // Keys match by code: the keypad's Enter is not Enter, right Shift not
  // left Shift; a second binding replaces the first; F10 binds by code.
  struct Press {
    int key;
    int action;
  };
  calls.clear();
  a.addKeyBinding(Key::ENTER, [&] { calls.push_back("enter 1"); });
  a.addKeyBinding(Key::ENTER, [&] { calls.push_back("enter 2"); });
  a.addKeyBinding(Key::LEFT_SHIFT, [&] { calls.push_back("left shift"); });
  a.addKeyBinding(Key::NUM_5, [&] { calls.push_back("5"); });
  a.addKeyBinding(GLFW_KEY_F10, [&] { calls.push_back("F10"); });
  // Only four of these ten events have a binding for their code and are presses. Enter's repeat
  // and release stay silent, and the unbound Q must pass without effect.
  for (const Press p : {Press{GLFW_KEY_KP_ENTER, GLFW_PRESS}, Press{GLFW_KEY_ENTER, GLFW_PRESS},
                        Press{GLFW_KEY_ENTER, GLFW_REPEAT}, Press{GLFW_KEY_ENTER, GLFW_RELEASE},
                        Press{GLFW_KEY_RIGHT_SHIFT, GLFW_PRESS}, Press{GLFW_KEY_KP_5, GLFW_PRESS},
                        Press{GLFW_KEY_5, GLFW_PRESS}, Press{GLFW_KEY_LEFT_SHIFT, GLFW_PRESS},
                        Press{GLFW_KEY_F10, GLFW_PRESS}, Press{GLFW_KEY_Q, GLFW_PRESS}}) {
    a.keyPressEvent(a.window(), p.key, 0, p.action, 0);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"enter 2", "5", "left shift", "F10"}));

  // A callback may bind its own key again while it runs.
  int rebinds = 0;
  // Binding the key again replaces the callback that is still running, so the scene must keep the
  // running one alive until it returns. The first press adds 1 and the second runs the
  // replacement, adding 10; 21 would mean the replacement had already run during the first press.
  a.addKeyBinding(Key::R, [&] {
    ++rebinds;
    a.addKeyBinding(Key::R, [&] { rebinds += 10; });
  });
  a.keyPressEvent(a.window(), Key::R, 0, GLFW_PRESS, 0);
  a.keyPressEvent(a.window(), Key::R, 0, GLFW_PRESS, 0);
  EXPECT_EQ(rebinds, 11);
  // An empty callback is refused when it is bound, not when the key is pressed.
  EXPECT_THROW_MSG(a.addKeyBinding(Key::A, nullptr), std::invalid_argument,
                   "addKeyBinding needs a callback");
}

TEST(SceneKey, NamesAreDistinctGlfwCodes) {
  const std::vector<int> all = {
      Key::LEFT_SHIFT, Key::LEFT_CONTROL, Key::LEFT_ALT, Key::RIGHT_SHIFT, Key::RIGHT_CONTROL,
      Key::RIGHT_ALT, Key::SPACE, Key::ESCAPE, Key::ENTER, Key::TAB, Key::BACKSPACE, Key::DELETE,
      Key::UP, Key::DOWN, Key::LEFT, Key::RIGHT, Key::A, Key::B, Key::C, Key::D, Key::E, Key::F,
      Key::G, Key::H, Key::I, Key::J, Key::K, Key::L, Key::M, Key::N, Key::O, Key::P, Key::Q,
      Key::R, Key::S, Key::T, Key::U, Key::V, Key::W, Key::X, Key::Y, Key::Z, Key::F1, Key::F2,
      Key::F3, Key::F4, Key::F5, Key::F6, Key::F7, Key::F8, Key::F9, Key::NUM_0, Key::NUM_1,
      Key::NUM_2, Key::NUM_3, Key::NUM_4, Key::NUM_5, Key::NUM_6, Key::NUM_7, Key::NUM_8,
      Key::NUM_9};
  EXPECT_EQ(all.size(), 61u);
  // A set drops duplicates, so the same size as the list means that no two names share a code.
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), 61u);
  struct Case {
    int name;
    int code;
  };
  for (const Case c : {Case{Key::NUM_5, GLFW_KEY_5}, Case{Key::ENTER, GLFW_KEY_ENTER},
                       Case{Key::F9, GLFW_KEY_F9}, Case{Key::A, GLFW_KEY_A},
                       Case{Key::Z, GLFW_KEY_Z}, Case{Key::ESCAPE, GLFW_KEY_ESCAPE}}) {
    EXPECT_EQ(c.name, c.code);
  }
  // These codes have no name in Key, but addKeyBinding takes plain codes, so they can still be
  // bound as F10 is above.
  for (const int keypad : {GLFW_KEY_KP_5, GLFW_KEY_KP_ENTER, GLFW_KEY_F10, GLFW_KEY_F11,
                           GLFW_KEY_F12, GLFW_KEY_KP_0}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), keypad), 0) << keypad;
  }
}

// --- end to end: X events through GLFW's poll ----------------------------------------

TEST_F(SceneTest, InputThroughTheServerMovesTheCamera) {
  Scene scene({.win_width = 321, .win_height = 241, .title = "输入"});
  scene.update();
  GLFWwindow* window = scene.window();
  const Matrix4x4 start = scene.camera().get_view_matrix();

  placePointer(window, 100, 100);
  sendButton(window, 1, true);  // left
  scene.update();
  ASSERT_EQ(scene.press_pos, (Scene::Position{100, 100})) << "the press read the server's pointer";
  // No FakeInput is installed here, so the handlers depend on GLFW's own button state; the sent
  // event must have set it or the next move would not count as a drag.
  EXPECT_EQ(glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT), GLFW_PRESS);

  movePointer(window, 110, 100);
  scene.update();
  expectMatrixNear(scene.camera().get_view_matrix(), afterOp(start, [](Camera& c) { c.orbit(0, 10, 0); }));

  sendKey(window, {"Control_L"}, true);
  scene.update();
  EXPECT_EQ(glfwGetKey(window, GLFW_KEY_LEFT_CONTROL), GLFW_PRESS);
  const Matrix4x4 mid = scene.camera().get_view_matrix();
  movePointer(window, 110, 120);
  scene.update();
  // 20 pixels down with Ctrl held is a tenth of the plain orbit, hence 2.
  expectMatrixNear(scene.camera().get_view_matrix(), afterOp(mid, [](Camera& c) { c.orbit(2, 0, 0); }));
  sendKey(window, {"Control_L"}, false);
  sendButton(window, 1, false);
  scene.update();

  const Matrix4x4 released = scene.camera().get_view_matrix();
  // With the button released, the same kind of motion event must leave the view exactly as it is.
  movePointer(window, 200, 200);
  scene.update();
  expectMatrixNear(scene.camera().get_view_matrix(), released, 0);
}

TEST_F(SceneTest, EscapeInOneOfTwoScenesClosesBoth) {
  Scene a({.win_width = 211, .win_height = 97});
  Scene b({.win_width = 97, .win_height = 211});
  a.update();
  // Only a is updated after this, so both flags have to come from b's handler running inside a's
  // poll and reaching every scene.
  sendKey(b.window(), {"Escape"}, true);
  a.update();  // one poll handles every window's events
  EXPECT_TRUE(a.windowShouldClose());
  EXPECT_TRUE(b.windowShouldClose());
}

TEST_F(SceneTest, AThrowingBindingSurfacesFromUpdateBeforeTheFrame) {
  Scene scene({.win_width = 160, .win_height = 120});
  int second = 0;
  // An exception cannot safely unwind through GLFW's C code, so update has to hold the first one
  // until the poll is over and then throw it. A later one in the same poll is printed instead.
  scene.addKeyBinding(Key::G, [] { throw std::runtime_error("gripper jammed"); });
  scene.addKeyBinding(Key::H, [] { throw std::domain_error("second fault"); });
  scene.addKeyBinding(Key::J, [&] { ++second; });
  scene.update();
  const int drawn = frames();
  // All three events are queued before the next update, so one poll delivers them in this order.
  sendKey(scene.window(), {"g"}, true);
  sendKey(scene.window(), {"h"}, true);
  sendKey(scene.window(), {"j"}, true);
  test::StdoutCapture out;
  EXPECT_THROW_MSG(scene.update(), std::runtime_error, "gripper jammed");
  EXPECT_EQ(frames(), drawn) << "nothing drawn after a handler's error";
  EXPECT_EQ(second, 1) << "later handlers of the poll still ran";
  EXPECT_EQ(out.text(), "An exception occurred: std::domain_error: second fault\n");
  // The held error must be cleared when it is thrown, or this update would throw again and draw
  // nothing.
  scene.update();
  EXPECT_EQ(frames(), drawn + 1) << "the error was thrown once";
}

TEST_F(SceneTest, ADestroyedScenesWindowReachesNoHandler) {
  // Held by pointer so that the parent can be destroyed while its child lives on.
  auto owner = std::make_unique<Scene>(SceneOptions{.win_width = 120, .win_height = 90});
  Scene child({.parent = owner.get()});
  int called = 0;
  owner->addKeyBinding(Key::K, [&] { ++called; });
  owner.reset();
  // Both keys go to the window the child still reports. Neither the parent's binding nor the
  // Escape flag may react, since the handlers behind that window belonged to the destroyed scene.
  sendKey(child.window(), {"k"}, true);
  sendKey(child.window(), {"Escape"}, true);
  child.update();
  EXPECT_EQ(called, 0);
  EXPECT_FALSE(child.windowShouldClose());
}

}  // namespace
}  // namespace tavixsdk::vistane::scene
