// The stand-alone scene window under the executable's Xvfb: windows shown
// and hidden, child scenes, the frame, blocks, the end of GLFW, contents and
// cameras, the member rule.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tavixsdk/vistane/glcontext.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tavixsdk/vistane/scene/scene.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"
#include "tests/vistane/scene/scene_fixture.h"

namespace tavixsdk::vistane::scene {
namespace {

using items::Camera;
using items::DepthCamera;
using items::GLMeshItem;
using items::PointLight;
using items::RGBCamera;
using test::SceneTest;

// Colours run from 0 to 1 per channel. Only the material of the helper's options is replaced, so
// planes differ by size, depth and colour, and a pixel tells which one was drawn.
ItemPtr plane(double w, double h, cv::Vec3d colour, double z = 0) {
  auto o = test::planeOptions(w, h, z);
  o.material = test::colourMaterial(colour);
  return GLGraphicsItem::create<GLMeshItem>({}, o);
}

// GLFW reports screen coordinates here, not pixels. The tests also compare frame sizes with these
// numbers, which holds while one screen unit is one pixel, as under Xvfb.
std::array<int, 2> windowSize(GLFWwindow* window) {
  std::array<int, 2> size{};
  glfwGetWindowSize(window, &size[0], &size[1]);
  return size;
}

using test::expectMatrixNear;

// --- window and frame -------------------------------------------------------------

TEST_F(SceneTest, WindowsShownAndHidden) {
  // The size is what the window must report, which for a hidden scene is not the size asked for.
  struct Case {
    SceneOptions options;
    std::array<int, 2> size;
    double aspect;
    bool shown;
  };
  // The aspect follows the reported size: 1000 / 500 gives 2.0, while the hidden row asks for 641
  // x 479 but gets 1 x 1 and so 1.0.
  const Case cases[] = {
      {{}, {800, 600}, 800.0 / 600.0, true},
      {{.win_width = 1000, .win_height = 500, .title = "机械臂 scene"}, {1000, 500}, 2.0, true},
      {{.win_width = 641, .win_height = 479, .visible = false}, {1, 1}, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size[0] << " x " << c.size[1]);
    // Built inside the loop body, so each scene dies before the next row. The check below for
    // exactly one window depends on that.
    Scene scene(c.options);
    EXPECT_EQ(scene.visible(), c.shown);
    EXPECT_EQ(windowSize(scene.window()), c.size);
    EXPECT_EQ(glfwGetWindowAttrib(scene.window(), GLFW_VISIBLE), c.shown ? GLFW_TRUE : GLFW_FALSE);
    EXPECT_EQ(test::lockedAspect(scene.window()), c.aspect);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr) << "construction makes no context current";
    EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{scene.window()});
    // A new scene already holds its main camera as an item, so group counts in the other tests
    // start at one, not zero.
    EXPECT_EQ(scene.item_group().items(), std::vector<ItemPtr>{scene.member("_camera")});
    EXPECT_EQ(scene.camera()._fov, 45);
    EXPECT_EQ(scene.camera()._aspect, 4.0 / 3.0) << "whatever the window's size";
    EXPECT_EQ(scene.light_group().items().size(), 0u);
    EXPECT_TRUE(scene.renderCameras().empty());
    EXPECT_EQ(scene.bg_color, (Scene::Color{0.7f, 0.7f, 0.7f, 1.0f}));

    // The context the window got: 3.3 compatibility or later, 4 samples.
    scene.scoped([&] {
      // Folds the version into one number: 3.3 becomes 33 and 4.6 becomes 46, so a single
      // comparison covers major and minor.
      EXPECT_GE(glfwGetWindowAttrib(scene.window(), GLFW_CONTEXT_VERSION_MAJOR) * 10 +
                    glfwGetWindowAttrib(scene.window(), GLFW_CONTEXT_VERSION_MINOR),
                33);
      EXPECT_EQ(glfwGetWindowAttrib(scene.window(), GLFW_OPENGL_PROFILE), GLFW_OPENGL_COMPAT_PROFILE);
      // The sample count is GL state, readable only with a current context, hence the query inside
      // the block.
      GLint samples = 0;
      glGetIntegerv(GL_SAMPLES, &samples);
      EXPECT_EQ(samples, 4);
    });

    // Frames of earlier rows were drawn in this same test, so the check is on the difference and
    // not on a total.
    const int before = frames();
    scene.update();
    EXPECT_EQ(frames(), before + 1) << "the whole frame also for a hidden window";
    EXPECT_EQ(lastFrame().size(), cv::Size(c.size[0], c.size[1]));
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);

    // Flips the state each row started with: the first two windows are hidden, the third is shown
    // and must stay 1 x 1 although it is now visible.
    scene.setVisible(!c.shown);
    EXPECT_EQ(scene.visible(), !c.shown);
    EXPECT_EQ(glfwGetWindowAttrib(scene.window(), GLFW_VISIBLE), c.shown ? GLFW_FALSE : GLFW_TRUE);
    EXPECT_EQ(windowSize(scene.window()), c.size) << "showing or hiding keeps the size";
  }
  EXPECT_TRUE(Scene::windows().empty()) << "a scene's window dies with it";
}

TEST_F(SceneTest, BadSizesAreRefusedBeforeAnyWindow) {
  // The unset height appears in the message as its default, 600. One bad dimension is enough to be
  // refused.
  EXPECT_THROW_MSG(Scene({.win_width = 0}), std::invalid_argument,
                   "a scene window needs a positive size, got 0 x 600");
  EXPECT_THROW_MSG(Scene({.win_width = 10, .win_height = -3}), std::invalid_argument,
                   "a scene window needs a positive size, got 10 x -3");
  // Must come before the hidden scene below, which adds a window of its own to the list.
  EXPECT_TRUE(Scene::windows().empty());
  // The same zero sizes pass once the scene is hidden, because the requested size is not used
  // then.
  Scene hidden({.win_width = 0, .win_height = 0, .visible = false});
  EXPECT_EQ(windowSize(hidden.window()), (std::array<int, 2>{1, 1})) << "a hidden size is ignored";
}

TEST_F(SceneTest, TheFrameClearsWithTheBackgroundAsGiven) {
  Scene scene({.visible = false});
  // The colour is in floats as the scene takes it, the pixel in RGBA bytes as the frame returns
  // it.
  struct Case {
    Scene::Color color;
    cv::Vec4b pixel;
  };
  // Bytes are the float times 255: 0.25 gives 63.75, so 64, and 0.2 gives 51. A half gives 127.5,
  // which may round either way; the tolerance of 1 below allows for that. Alpha is checked like
  // the other channels.
  for (const Case& c : {Case{{1, 0, 0, 1}, {255, 0, 0, 255}},
                        Case{{0.5f, 0.25f, 0, 1}, {128, 64, 0, 255}},
                        Case{{0, 0.2f, 1, 0.5f}, {0, 51, 255, 128}}}) {
    scene.setBackgroundColor(c.color);
    EXPECT_EQ(scene.bg_color, c.color) << "stored unscaled";
    scene.update();
    // A hidden window is 1 x 1, so this is the only pixel of the frame.
    const cv::Vec4b got = lastFrame().at<cv::Vec4b>(0, 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.pixel[i], 1) << i;
  }
}

TEST_F(SceneTest, UpdateDrawsItemsWithTheMainCameraAndIgnoresTheCloseFlag) {
  // Odd sizes give the frame an exact middle pixel: column (203 - 1) / 2 = 101 and row (151 - 1) /
  // 2 = 75.
  Scene scene({.win_width = 203, .win_height = 151});
  scene.setBackgroundColor({0, 0, 0, 1});
  scene.addItem(plane(2, 2, {0, 1, 0}));
  scene.update();
  const cv::Mat frame = lastFrame();
  ASSERT_EQ(frame.size(), cv::Size(203, 151));
  // OpenCV takes the row first, then the column, the reverse of the width and height order in
  // cv::Size.
  const cv::Vec4b centre = frame.at<cv::Vec4b>(75, 101);
  EXPECT_EQ(centre[0], 0);
  // 0.6 times 255 is 153.
  EXPECT_NEAR(centre[1], 153, 2) << "a green plane facing the camera, unlit: 0.6 of its colour";
  EXPECT_EQ(frame.at<cv::Vec4b>(2, 2), cv::Vec4b(0, 0, 0, 255)) << "the corner is background";

  // Closing is only a request: the flag is set, yet both later updates draw. Ending the loop is up
  // to the caller, who has to ask windowShouldClose.
  scene.closeEvent();
  EXPECT_TRUE(scene.windowShouldClose());
  const int before = frames();
  scene.update();
  scene.update();
  EXPECT_EQ(frames(), before + 2);
}

TEST_F(SceneTest, ChildScenesBorrowTheParentsWindow) {
  // Kept on the heap so that the parent can be destroyed before the child further down.
  auto parent = std::make_unique<Scene>(SceneOptions{.visible = false});
  parent->setBackgroundColor({1, 0, 0, 1});
  // Size and title are set on purpose to values the parent's window does not have; the 1 x 1 size
  // below shows that they had no effect.
  Scene child({.win_width = 300, .win_height = 200, .visible = true, .parent = parent.get(),
               .title = "ignored"});
  EXPECT_EQ(child.window(), parent->window());
  EXPECT_EQ(child.kitContext(), parent->kitContext()) << "one context state per window";
  EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{parent->window()});
  EXPECT_TRUE(child.visible()) << "its own argument";
  EXPECT_EQ(windowSize(child.window()), (std::array<int, 2>{1, 1}));
  EXPECT_EQ(child.item_group().items().size(), 1u) << "its own groups and main camera";
  EXPECT_NE(&child.camera(), &parent->camera());

  // Both scenes draw through one context, so each frame has to set its own clear colour. Drawing
  // child and then parent would show a colour left over from the other.
  child.setBackgroundColor({0, 0, 1, 1});
  child.update();
  EXPECT_EQ(lastFrame().at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255)) << "its own colour";
  parent->update();
  EXPECT_EQ(lastFrame().at<cv::Vec4b>(0, 0), cv::Vec4b(255, 0, 0, 255));

  // The call acts on the shared window, but the flag behind visible() belongs to each scene, so
  // the parent still reports false while its window is on screen.
  child.setVisible(true);
  EXPECT_EQ(glfwGetWindowAttrib(parent->window(), GLFW_VISIBLE), GLFW_TRUE);
  EXPECT_FALSE(parent->visible());
  child.setVisible(false);
  parent->closeEvent();
  EXPECT_TRUE(child.windowShouldClose()) << "the parent's window's flag";

  // The child co-owns the window: it outlives the parent and its handlers.
  GLFWwindow* window = parent->window();
  // The window pointer is saved first, since the parent cannot be asked for it afterwards. The
  // child's share alone must now keep window and context usable.
  parent.reset();
  EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{window});
  child.update();
  EXPECT_EQ(lastFrame().at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 255, 255));
}

TEST_F(SceneTest, BlocksReportPassOnAndNest) {
  // Two scenes without a parent have two windows and two contexts, which the nesting checks below
  // switch between.
  Scene a({.visible = false});
  Scene b({.visible = false});

  test::StdoutCapture out;
  // A block does two things with an exception: it prints the type and text, and it lets the same
  // exception go on to the caller.
  EXPECT_THROW_MSG(a.scoped([] { throw std::runtime_error("boom"); }), std::runtime_error, "boom");
  EXPECT_EQ(out.text(), "An exception occurred: std::runtime_error: boom\n");
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);

  a.scoped([&] {
    EXPECT_EQ(glfwGetCurrentContext(), a.window());
    EXPECT_EQ(&GLContext::current(), a.kitContext().get());
    // The end of an inner block must restore what was current before it, not simply release.
    // Releasing would leave the rest of the outer block without a context.
    a.scoped([&] { EXPECT_EQ(glfwGetCurrentContext(), a.window()); });
    EXPECT_EQ(glfwGetCurrentContext(), a.window()) << "an inner block of the same scene";
    // Both the GLFW context and GLContext::current() have to change together, on entry and on the
    // way back.
    b.scoped([&] {
      EXPECT_EQ(glfwGetCurrentContext(), b.window());
      EXPECT_EQ(&GLContext::current(), b.kitContext().get());
    });
    EXPECT_EQ(glfwGetCurrentContext(), a.window()) << "an inner block of another scene";
    EXPECT_EQ(&GLContext::current(), a.kitContext().get());
    EXPECT_THROW(b.scoped([] { throw std::logic_error("inner"); }), std::logic_error);
    EXPECT_EQ(glfwGetCurrentContext(), a.window()) << "also after an inner error";
  });
  EXPECT_EQ(glfwGetCurrentContext(), nullptr) << "the outermost block ends with none";

  // Outside a block, makeCurrent holds the context until doneCurrent. That makes it possible to
  // see whether building another scene disturbs it.
  a.makeCurrent();
  EXPECT_EQ(glfwGetCurrentContext(), a.window());
  Scene c({.visible = false});
  EXPECT_EQ(glfwGetCurrentContext(), a.window()) << "a new scene leaves the current context";
  a.doneCurrent();
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);
}

TEST_F(SceneTest, AFailingFrameIsReportedReleasedAndNotShown) {
  Scene scene({.visible = false});
  // One good frame first, so that the count taken next is known to come from a working scene.
  scene.update();
  const int drawn = frames();
  // The hook throws from within update, while the context is current and the read side is held, so
  // both have to be released as the exception unwinds.
  vistane::scene::detail::setBeforeSwap([](Scene&) { throw std::length_error("frame fault"); });
  test::StdoutCapture out;
  EXPECT_THROW_MSG(scene.update(), std::length_error, "frame fault");
  EXPECT_EQ(out.text(), "An exception occurred: std::length_error: frame fault\n");
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);
  // A reader left behind would keep every later writer waiting.
  EXPECT_EQ(scene.rw_lock.readers(), 0) << "the read side is given back";
  EXPECT_EQ(frames(), drawn);
}

TEST_F(SceneTest, AResizedWindowGetsItsViewport) {
  Scene scene({.win_width = 200, .win_height = 100});
  // Draws once at the old size, so the viewport checked later must come from the resize and not
  // from the first frame.
  scene.update();
  // 300 x 150 keeps the 2:1 shape of 200 x 100, in line with the aspect locked on the window.
  glfwSetWindowSize(scene.window(), 300, 150);
  // Lets the server handle the resize before the next poll; otherwise the event could come a frame
  // too late.
  syncServer();
  scene.update();  // the size event arrives in this poll
  EXPECT_EQ(lastFrame().size(), cv::Size(300, 150));
  scene.scoped([&] {
    // GL returns x, y, width and height, so the size is in entries 2 and 3.
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 300);
    EXPECT_EQ(viewport[3], 150);
  });
  EXPECT_EQ(scene.camera()._aspect, 4.0 / 3.0);
}

TEST_F(SceneTest, ResizeSetsTheViewportOnly) {
  Scene scene({.visible = false});
  // The handler is called directly, so the sizes need not match the real 1 x 1 window. Zero is a
  // legal viewport size.
  for (const std::array<int, 2> size : {std::array<int, 2>{0, 0}, {640, 480}, {333, 17}}) {
    scene.resizeEvent(scene.window(), size[0], size[1]);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    // The viewport is part of the context's state, so it survives the release after resizeEvent
    // and can be read in a new block.
    scene.scoped([&] {
      GLint viewport[4];
      glGetIntegerv(GL_VIEWPORT, viewport);
      EXPECT_EQ(viewport[2], size[0]);
      EXPECT_EQ(viewport[3], size[1]);
    });
    EXPECT_EQ(scene.camera()._aspect, 4.0 / 3.0);
  }
}

TEST_F(SceneTest, CloseRequestsFlagOnlyTheirWindow) {
  Scene a({.visible = false});
  Scene b({.visible = false});
  a.closeEvent();
  EXPECT_TRUE(a.windowShouldClose());
  EXPECT_FALSE(b.windowShouldClose());
}

TEST_F(SceneTest, TerminateEndsEveryWindowAndLaterUseIsRefused) {
  // On the heap so that its destructor can run later, after GLFW has been started again for
  // another scene.
  auto a = std::make_unique<Scene>(SceneOptions{.visible = false});
  Scene child({.visible = false, .parent = a.get()});
  // The test holds its own reference, so the item outlives the scene and its view can be checked
  // at the end.
  auto item = plane(1, 1, {1, 1, 1});
  a->addItem(item);
  a->update();
  Scene::terminate();
  EXPECT_TRUE(Scene::windows().empty());
  const std::string gone = "the scene's window is gone: GLFW was terminated";
  EXPECT_THROW_MSG(a->update(), std::logic_error, gone);
  EXPECT_THROW_MSG(child.update(), std::logic_error, gone);
  EXPECT_THROW_MSG(a->windowShouldClose(), std::logic_error, gone);
  EXPECT_THROW_MSG(a->setVisible(true), std::logic_error, gone);
  EXPECT_THROW_MSG(a->scoped([] {}), std::logic_error, gone);
  EXPECT_THROW_MSG(a->makeCurrent(), std::logic_error, gone);
  EXPECT_THROW_MSG(a->closeEvent(), std::logic_error, gone);
  // A new scene cannot borrow a window from a parent whose window is gone, so construction fails
  // too.
  EXPECT_THROW_MSG(Scene({.parent = a.get()}), std::logic_error, gone);

  Scene fresh({.visible = false});
  EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{fresh.window()}) << "GLFW starts anew";
  fresh.update();
  // Destroyed while a newer window is alive: the item's view must still be cleared, and the newer
  // window must stay listed.
  a.reset();  // its dead window is never handed to GLFW again
  EXPECT_EQ(item->view(), nullptr);
  EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{fresh.window()});
}

TEST_F(SceneTest, AFailedWindowEndsGlfwOnlyWhenNoOtherWindowLives) {
  // An OpenGL ES 3.3 context does not exist: GLFW refuses the window. The
  // scene sets every hint but the client API, which stays as set here.
  for (const bool visible : {true, false}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    // Created before the hint changes, because hints apply to windows created after them.
    auto other = std::make_unique<Scene>(SceneOptions{.visible = false});
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
    EXPECT_THROW_MSG(Scene({.visible = visible}), std::runtime_error,
                     "GLFW Pbuffer can't be created");
    EXPECT_EQ(Scene::windows(), std::vector<GLFWwindow*>{other->window()});
    other->update();  // GLFW and the other window live on

    // With no other window alive, the next failure takes the branch that shuts GLFW down.
    other.reset();
    // Initialising GLFW resets its hints, so this second refusal also shows that GLFW kept running
    // after the last scene died.
    EXPECT_THROW_MSG(Scene({.visible = visible}), std::runtime_error,
                     "GLFW Pbuffer can't be created");
    // Clears any pending error, so the one read below can only come from the hint call in between.
    glfwGetError(nullptr);
    // Serves as a probe: setting a hint needs an initialised GLFW and otherwise records
    // GLFW_NOT_INITIALIZED.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    EXPECT_EQ(glfwGetError(nullptr), GLFW_NOT_INITIALIZED) << "GLFW was ended";
    // Starting GLFW anew brings back the default client API, so this scene gets its desktop
    // context without further hints.
    Scene again({.visible = false});
    again.update();
  }
}

TEST_F(SceneTest, NoDisplayMeansNoGlfw) {
  // GLFW connects to the display when it is initialised. If it were still running, taking DISPLAY
  // away would change nothing.
  Scene::terminate();
  test::EnvGuard no_display("DISPLAY", std::nullopt);
  EXPECT_THROW_MSG(Scene({.visible = false}), std::runtime_error, "GLFW can't be initialized");
  EXPECT_TRUE(Scene::windows().empty());
}

// --- contents and cameras ------------------------------------------------------------

/// Records the order in which items get their view.
std::vector<int>* view_order = nullptr;
class Recorder : public GLGraphicsItem {
 public:
  using GLGraphicsItem::GLGraphicsItem;
  void setView(GLViewHost* v) override {
    // The label is recorded before the base class runs, so a parent comes before its children even
    // if the base passes the view on to them. Without a list, nothing is recorded.
    if (view_order) view_order->push_back(label());
    GLGraphicsItem::setView(v);
  }
};

std::shared_ptr<PointLight> light() { return GLGraphicsItem::create<PointLight>(); }

TEST_F(SceneTest, AddingItemsGathersViewsAndLights) {
  Scene scene({.visible = false});
  scene.addItem();
  EXPECT_EQ(scene.item_group().items().size(), 1u) << "no items, no change";

  auto l1 = light();
  auto l2 = light();
  auto root = GLGraphicsItem::create<Recorder>();
  // The first argument of create is the parent, so the tree is root with first and second, and
  // grandchild below first.
  auto first = GLGraphicsItem::create<Recorder>({root});
  auto grandchild = GLGraphicsItem::create<Recorder>({first});
  auto second = GLGraphicsItem::create<Recorder>({root});
  root->lights = {l1};
  first->lights = {l2};
  // Both lights now hang on two items each, so the light group must drop duplicates to end with
  // two.
  second->lights = {l2, l1};
  std::vector<int> order;
  view_order = &order;
  scene.addItem(root);
  // The second addition walks the tree again, giving 2 x 4 = 8 recorded calls, but must not list
  // the root twice.
  scene.addItem(root);
  // Recording stops here because the vector dies before the scene, and a later setView would
  // otherwise write to it.
  view_order = nullptr;
  EXPECT_EQ(order.size(), 8u);
  // The order is depth first: grandchild comes before second, although second is nearer the root.
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 4),
            (std::vector<int>{root->label(), first->label(), grandchild->label(), second->label()}));
  for (const auto& item : {root, first, grandchild, second}) EXPECT_EQ(item->view(), &scene);
  EXPECT_EQ(scene.item_group().items().size(), 2u) << "the camera and the root, once";
  EXPECT_EQ(scene.light_group().items().size(), 2u);
  EXPECT_TRUE(scene.light_group().contains(l1));
  EXPECT_TRUE(scene.light_group().contains(l2));

  auto l3 = light();
  grandchild->lights.push_back(l3);
  EXPECT_FALSE(scene.light_group().contains(l3)) << "until the item is added again";
  scene.addItem(root);
  EXPECT_TRUE(scene.light_group().contains(l3));

  auto lamp = light();
  scene.addItem(lamp);
  EXPECT_TRUE(scene.item_group().contains(lamp)) << "a light added is an item";
  EXPECT_FALSE(scene.light_group().contains(lamp));

  auto after = GLGraphicsItem::create<Recorder>();
  // Arguments are handled one by one and not as a unit, so a null in second place does not undo
  // the first.
  EXPECT_THROW_MSG(scene.addItem(after, ItemPtr{}), std::invalid_argument,
                   "addItem takes scene items, got None");
  EXPECT_TRUE(scene.item_group().contains(after)) << "items before the fault stay";
}

TEST_F(SceneTest, TheMemberRule) {
  Scene scene({.visible = false});
  // The two flags say where the value must turn up besides the member itself: among the items, and
  // among the render cameras.
  struct Case {
    const char* what;
    ItemPtr value;
    bool item;
    bool render_camera;
  };
  auto lamp = light();
  auto plain = GLGraphicsItem::create<Camera>();
  auto depth = GLGraphicsItem::create<DepthCamera>({}, nullptr, items::SensorOptions{});
  auto axis = GLGraphicsItem::create<items::GLAxisItem>();
  const Case cases[] = {
      {"light", lamp, false, false},
      {"plain camera", plain, true, false},
      {"depth camera", depth, true, true},
      {"axis", axis, true, false},
      {"nothing", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene.setMember(c.what, c.value);
    EXPECT_EQ(scene.member(c.what), c.value);
    // Null is stored like any other value, but there is no object to look for in the groups.
    if (!c.value) continue;
    EXPECT_EQ(scene.item_group().contains(c.value), c.item);
    EXPECT_FALSE(scene.light_group().contains(c.value));
    const bool registered = std::find(scene.renderCameras().begin(), scene.renderCameras().end(),
                                      c.value) != scene.renderCameras().end();
    EXPECT_EQ(registered, c.render_camera);
  }
  // Assigning a member also attaches the item, just as addItem would.
  EXPECT_EQ(depth->view(), &scene);

  // Replacing keeps the earlier value in the scene; a camera under two names
  // is registered once.
  auto b = plane(1, 1, {1, 0, 0});
  scene.setMember("axis", b);
  EXPECT_TRUE(scene.item_group().contains(axis));
  EXPECT_TRUE(scene.item_group().contains(b));
  scene.setMember("again", depth);
  scene.addCamera(depth);
  // The depth camera has by now been offered three times, under two names and through addCamera.
  // Index 1 is therefore already out of range below.
  EXPECT_EQ(scene.renderCameras().size(), 1u);
  EXPECT_THROW_MSG(scene.renderCamera(1), std::out_of_range, "list index out of range");

  // A plane is an item but not a Camera. The refusal must leave the earlier main camera in place,
  // as camera() depends on it.
  EXPECT_THROW_MSG(scene.setMember("_camera", b), std::invalid_argument,
                   "the scene's _camera must be a Camera");
  EXPECT_NE(scene.member("_camera"), b);
  auto main = GLGraphicsItem::create<Camera>();
  scene.setMember("_camera", main);
  EXPECT_EQ(&scene.camera(), main.get());
  EXPECT_TRUE(scene.item_group().contains(main));
}

TEST_F(SceneTest, RenderCamerasSeeTheSceneAsItWasWhenAttached) {
  Scene scene({.visible = false});
  // With no camera registered, neither the default index nor -1 has anything to refer to.
  EXPECT_THROW_MSG(scene.renderCamera(), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(scene.renderCamera(-1), std::out_of_range, "list index out of range");
  scene.setBackgroundColor({0, 0, 0, 1});
  scene.addItem(plane(2, 2, {1, 0, 0}, 0));
  // The two cameras differ in image size, 37 x 23 and 41 x 19, so the size of a result tells which
  // of them rendered it.
  auto cam = GLGraphicsItem::create<RGBCamera>({}, nullptr,
                                               items::SensorOptions{.img_size = {37, 23}});
  auto depth = GLGraphicsItem::create<DepthCamera>({}, nullptr,
                                                   items::SensorOptions{.img_size = {41, 19}});
  // The position of this call matters: the red plane is already in the scene, the blue one is
  // added afterwards.
  scene.addCamera(cam, depth);
  EXPECT_EQ(cam->view(), &scene);
  EXPECT_TRUE(scene.item_group().contains(cam)) << "the camera attached itself";

  auto later = plane(8, 6, {0, 0, 1}, 1);  // in front of the red one
  scene.addItem(later);
  const cv::Mat image = scene.renderCamera(0);
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);
  ASSERT_EQ(image.size(), cv::Size(37, 23));
  ASSERT_EQ(image.type(), CV_16FC3);
  cv::Mat f;
  // The image holds half floats; converting to 32 bits lets it be read as cv::Vec3f.
  image.convertTo(f, CV_32FC3);
  // The middle of 37 x 23 is row 11, column 18. Values are floats here, so the unlit red is 0.6
  // and not 153.
  const cv::Vec3f centre = f.at<cv::Vec3f>(11, 18);
  EXPECT_NEAR(centre[0], 0.6, 0.01) << "red: the later blue plane is not in its snapshot";
  EXPECT_NEAR(centre[2], 0, 0.01);
  EXPECT_EQ(scene.renderCamera(-1).size(), cv::Size(41, 19)) << "-1 is the last registered";

  scene.update();
  // The hidden window's single pixel is also its centre. Channel 2 is blue, again 0.6 x 255 = 153.
  const cv::Vec4b window_centre = lastFrame().at<cv::Vec4b>(0, 0);
  EXPECT_NEAR(window_centre[2], 153, 2) << "the window shows the later plane";
}

TEST_F(SceneTest, CameraLookAtPlacesTheMainCamera) {
  Scene scene({.visible = false});
  // Taken before any move, so that the last step can check for a return to the starting view.
  const Matrix4x4 initial = scene.camera().get_view_matrix();
  scene.cameraLookAt({3, 0, 0}, {0, 0, 0}, {0, 0, 1});
  const Eigen::Vector3d eye = scene.camera().get_eye();
  EXPECT_NEAR(eye.x(), 3, 1e-6);
  EXPECT_NEAR(eye.y(), 0, 1e-6);
  EXPECT_NEAR(eye.z(), 0, 1e-6);
  // Looking from 5 along z at the origin, with y up, must give the same matrix as a new camera
  // has.
  scene.cameraLookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  expectMatrixNear(scene.camera().get_view_matrix(), initial, 1e-6);
}

TEST_F(SceneTest, ADyingSceneClearsItsItemsViews) {
  auto item = plane(1, 1, {1, 1, 1});
  // Never added to the scene itself; it gets and loses its view through its parent.
  auto child = GLGraphicsItem::create<GLMeshItem>({item}, test::planeOptions(1, 1));
  auto cam = GLGraphicsItem::create<RGBCamera>({}, nullptr, items::SensorOptions{});
  auto lamp = light();
  item->lights = {lamp};
  {
    Scene scene({.visible = false});
    scene.addItem(item, lamp);
    scene.addCamera(cam);
    scene.update();
    EXPECT_EQ(child->view(), &scene);
    EXPECT_EQ(cam->view(), &scene);
  }
  // The items outlive the scene because the test holds them, so a view left set would point to a
  // destroyed object.
  for (const auto& i : std::vector<ItemPtr>{item, child, cam, lamp}) EXPECT_EQ(i->view(), nullptr);
}


/// Records how many readers hold its view's draw lock while it is drawn.
class LockProbe : public GLGraphicsItem {
 public:
  using GLGraphicsItem::GLGraphicsItem;
  void paint(Camera&) override {
    // No view or no lock is recorded as -1, which keeps it apart from a lock with 0 readers.
    auto* lock = view() ? view()->drawLock() : nullptr;
    readers.push_back(lock ? lock->readers() : -1);
  }
  std::vector<int> readers;
};

TEST_F(SceneTest, FramesAndRenderCamerasDrawUnderTheReadSideHandlersOutsideIt) {
  Scene scene({.win_width = 64, .win_height = 48});
  auto probe = GLGraphicsItem::create<LockProbe>();
  // Added before the camera is attached, so the probe is in the camera's snapshot and is painted
  // by renderCamera too.
  scene.addItem(probe);
  auto cam = GLGraphicsItem::create<RGBCamera>({}, nullptr,
                                               items::SensorOptions{.img_size = {9, 7}});
  scene.addCamera(cam);
  std::vector<int> in_binding;
  scene.addKeyBinding(Key::B, [&] {
    // Read before the writer is taken, so the number shows whether the handler runs inside a
    // frame's read side.
    in_binding.push_back(scene.rw_lock.readers());
    // A writer on the scene's own thread, as a joint setter from a binding.
    WriteLocker write(scene.rw_lock);
  });
  scene.update();
  scene.renderCamera();
  // Sent between frames, so the key is handled during the next update and not the one before.
  sendKey(scene.window(), {"b"}, true);
  scene.update();
  // Three draws, from update, renderCamera and update again, each with exactly one reader.
  EXPECT_EQ(probe->readers, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(in_binding, std::vector<int>{0});
  EXPECT_EQ(scene.rw_lock.readers(), 0);
  EXPECT_FALSE(scene.rw_lock.writeHeld());
}

}  // namespace
}  // namespace tavixsdk::vistane::scene
