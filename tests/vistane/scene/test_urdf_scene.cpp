// The kit's demonstration arm and the depth item in the scene window: joints
// set from a key binding and from another thread while frames are drawn,
// and the depth item's black background.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "tavixsdk/vistane/items/GLDepthItem.h"
#include "tavixsdk/vistane/items/GLURDFItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/scene/scene.h"
#include "tests/support/lit_scene.h"
#include "tests/vistane/scene/scene_fixture.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::scene {
namespace {

using items::GLURDFItem;
using test::SceneTest;

std::shared_ptr<GLURDFItem> arm() {
  return GLGraphicsItem::create<GLURDFItem>({}, std::filesystem::path(TAVIX_URDF_ARM_DIR),
                                            std::vector<std::shared_ptr<items::PointLight>>{});
}

TEST_F(SceneTest, ABindingOpensTheGripperThroughThePoll) {
  Scene scene({.win_width = 240, .win_height = 180});
  // The robot is held here as well as by the scene, so the key binding and the checks below work
  // on the same item that is drawn.
  auto robot = arm();
  scene.addItem(robot);
  EXPECT_EQ(robot->base_link->view(), &scene);
  // Column 3 of the link's matrix holds the translation, so (1, 3) is its y. It is read before the
  // key goes out because the check below compares a difference, not a fixed position.
  const double closed_y = robot->get_link_tf("finger_left")(1, 3);
  scene.addKeyBinding(Key::G, [&] {
    // Outside the frame: set_joints takes the write side of the scene's lock.
    EXPECT_EQ(scene.rw_lock.readers(), 0);
    // One value per joint. The first three stay at 0, so the finger's shift along y is just the
    // 0.1 given at the end.
    const std::vector<double> open{0, 0, 0, 0.1, 0.1};
    robot->set_joints(open);
  });
  scene.update();
  sendKey(scene.window(), {"g"}, true);
  // The binding runs inside this update, which polls the key sent above. Without it the gripper
  // would still be closed at the check.
  scene.update();
  EXPECT_NEAR(robot->get_link_tf("finger_left")(1, 3) - closed_y, 0.1, 1e-6);
  EXPECT_FALSE(scene.rw_lock.writeHeld());
}

TEST_F(SceneTest, JointsSetOnAnotherThreadWaitForTheFrame) {
  Scene scene({.visible = false});
  auto light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {1, -1, 3}, .render_shadow = true, .shadow_size = {257, 193}});
  auto robot = GLGraphicsItem::create<GLURDFItem>({}, std::filesystem::path(TAVIX_URDF_ARM_DIR),
                                                  std::vector{light});
  scene.addItem(robot);
  std::atomic<bool> stop{false};
  std::atomic<int> sets{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const double a = 0.01 * i;
      const std::vector<double> values{std::sin(a), std::cos(a), a, 0.05, 0.05};
      robot->set_joints(values);
      ++sets;
    }
  });
  for (int frame = 0; frame < 20; ++frame) scene.update();
  // The flag must be set before the join, or the writer would loop for ever. The join must come
  // before the locals end, since the thread uses them by reference.
  stop = true;
  writer.join();
  EXPECT_GT(sets.load(), 0);
  EXPECT_EQ(scene.rw_lock.readers(), 0);
  EXPECT_FALSE(scene.rw_lock.writeHeld());
}

TEST_F(SceneTest, TheDepthItemMakesTheBackgroundBlackAfterItsFirstFrame) {
  Scene scene({.visible = false});
  auto o = test::planeOptions(40, 40, 0);
  auto depth = GLGraphicsItem::create<items::GLDepthItem>(
      {}, items::DepthItemOptions{.vertexes = o.vertexes, .indices = o.indices});
  depth->translate(100, 0, 0);  // out of sight: the window shows background
  scene.addItem(depth);
  scene.update();
  // The colour is already black here while the pixels of the same frame are still grey, so the
  // item changes it after the clear. The second update is the first one to clear with it.
  EXPECT_EQ(scene.bg_color, (Scene::Color{0, 0, 0, 1}));
  const cv::Vec4b first = lastFrame().at<cv::Vec4b>(0, 0);
  EXPECT_NEAR(first[0], 179, 1) << "the first frame cleared with the grey";
  scene.update();
  EXPECT_EQ(lastFrame().at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 255));
}

}  // namespace
}  // namespace tavixsdk::vistane::scene
