// A robot read from a URDF file in the stand-alone scene window. Without
// --show the scenes stay hidden: the arm's joints are animated for a few
// frames, then render cameras write the arm (urdf_scene.png) and the dome
// sensor's model drawn as a depth item (depth_item.png) into --out (the
// working directory by default). With --show the window opens: the mouse
// turns (left), rolls (left Alt) and pans (middle) the view, the wheel
// zooms, G opens or closes the gripper, X shows or hides every link's axes,
// Space pauses the animation and Escape ends.
//
//   urdf_scene [--show] [--out DIR] [--urdf FILE_OR_FOLDER] [--dome MODEL]   (--help)
//
// The robot is the kit's demonstration arm (its data folder demo/arm) unless
// --urdf names another.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tavixsdk/vistane/items/GLDepthItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLURDFItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tavixsdk/vistane/scene/scene.h"

namespace fs = std::filesystem;
using namespace tavixsdk::vistane;

namespace {

struct Args {
  bool show = false;
  fs::path out = ".";
  fs::path urdf;
  fs::path dome;
};

/// A render camera's half-float RGB image as an 8-bit PNG.
void writePng(const cv::Mat& rgb16f, const fs::path& path) {
  cv::Mat rgb;
  rgb16f.convertTo(rgb, CV_8UC3, 255.0);
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  tavixsdk::utils::writeFileAtomicWith(path, [&](const fs::path& temp) {
    if (!cv::imwrite(temp.string(), bgr)) throw std::runtime_error("cannot write " + path.string());
  });
  std::cout << "wrote " << path.string() << "\n";
}

/// The arm's pose at time t (seconds): every turning joint swings, the
/// fingers follow `gripper` (0 closed, 1 open).
std::vector<double> poseAt(const items::GLURDFItem& robot, double t, double gripper) {
  std::vector<double> values;
  int turning = 0;
  for (const auto& joint : robot.get_joints()) {
    if (joint->type == "prismatic") {
      const auto limit = joint->limit.value_or(std::array<double, 2>{0, 0});
      values.push_back(limit[0] + gripper * (limit[1] - limit[0]));
    } else {
      values.push_back(0.6 * std::sin(0.8 * t + 1.3 * turning));
      ++turning;
    }
  }
  return values;
}

int run(const Args& args) {
  scene::Scene arm_scene({.win_width = 800, .win_height = 600, .visible = args.show,
                          .title = "tavixsdk URDF scene"});
  arm_scene.setBackgroundColor({0.86f, 0.88f, 0.9f, 1.0f});

  auto light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {1.5, -1.0, 3.0}, .render_shadow = true,
                                   .shadow_size = {1024, 1024}});
  auto robot = GLGraphicsItem::create<items::GLURDFItem>({}, args.urdf,
                                                         std::vector{light});
  items::MeshItemOptions floor;
  floor.vertexes = cv::Mat((cv::Mat_<float>(4, 3) << -1, -1.5, 0, 3, -1.5, 0, 3, 1.5, 0, -1, 1.5, 0));
  floor.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  floor.lights = {light};
  auto ground = GLGraphicsItem::create<items::GLMeshItem>({}, floor);
  arm_scene.addItem(robot, ground);
  arm_scene.cameraLookAt({1.2, -2.8, 2.2}, {1.0, 0.0, 0.2}, {0.0, 0.0, 1.0});

  auto arm_camera = GLGraphicsItem::create<items::RGBCamera>(
      {}, nullptr,
      items::SensorOptions{.img_size = {641, 481}, .eye = {1.2, -2.8, 2.2}, .center = {1.0, 0.0, 0.2},
                           .up = {0.0, 0.0, 1.0}, .aspect = 641.0 / 481.0, .proj_type = "perspective"});
  arm_scene.addCamera(arm_camera);

  // The dome sensor's model as distances, in a scene of its own that
  // borrows the arm scene's window and context.
  scene::Scene depth_scene({.visible = false, .parent = &arm_scene});
  auto dome = GLGraphicsItem::create<items::GLDepthItem>({}, items::DepthItemOptions{.path = args.dome});
  depth_scene.addItem(dome);
  auto depth_camera = GLGraphicsItem::create<items::RGBCamera>(
      {}, nullptr,
      items::SensorOptions{.img_size = {401, 481}, .eye = {6.5, -5.0, 6.0}, .center = {0.7, 0.0, 2.25},
                           .up = {0.0, 0.0, 1.0}, .aspect = 401.0 / 481.0, .proj_type = "perspective"});
  depth_scene.addCamera(depth_camera);

  double t = 0;
  double gripper = 1;
  for (int frame = 0; frame < 24; ++frame, t += 1.0 / 30) {
    robot->set_joints(poseAt(*robot, t, gripper));
    arm_scene.update();
  }
  fs::create_directories(args.out);
  writePng(arm_scene.renderCamera(), args.out / "urdf_scene.png");
  // The depth item's first frame makes the background black; the clear
  // colour the render camera finds is the next frame's.
  depth_scene.update();
  depth_scene.update();
  writePng(depth_scene.renderCamera(), args.out / "depth_item.png");

  if (args.show) {
    bool axes = false;
    bool paused = false;
    arm_scene.addKeyBinding(scene::Key::G, [&] { gripper = gripper > 0.5 ? 0 : 1; });
    arm_scene.addKeyBinding(scene::Key::SPACE, [&] { paused = !paused; });
    arm_scene.addKeyBinding(scene::Key::X, [&] {
      axes = !axes;
      for (const auto& name : robot->get_links_name()) robot->set_link(name, {.axis_visiable = axes});
    });
    while (!arm_scene.windowShouldClose()) {
      if (!paused) t += 1.0 / 60;
      robot->set_joints(poseAt(*robot, t, gripper));
      arm_scene.update();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "urdf_scene",
      "A robot read from a URDF file in the stand-alone scene window: the arm's joints are animated for\n"
      "a few frames, then render cameras write the arm (urdf_scene.png) and the dome sensor's model as a\n"
      "depth item (depth_item.png) into --out. With --show the window opens: the mouse turns (left),\n"
      "rolls (left Alt) and pans (middle) the view, the wheel zooms, G opens or closes the gripper, X\n"
      "shows or hides every link's axes, Space pauses the animation and Escape ends.");
  Args args;
  args.urdf = tavixsdk::PROJ_DIR() / "demo" / "arm";
  args.dome = tavixsdk::ORVO_DIR() / "assets" / "m2-dome" / "vm_m2-dome.obj";
  cli.add_flag("--show", args.show, "Open the window after writing the pictures");
  cli.add_option("--out", args.out, "Where the two pictures go (made when missing)")
      ->type_name("DIR")
      ->capture_default_str();
  cli.add_option("--urdf", args.urdf, "The robot: a URDF file, or a folder holding one")
      ->type_name("FILE_OR_FOLDER")
      ->default_str("the kit's demonstration arm, demo/arm");
  cli.add_option("--dome", args.dome, "The dome sensor's model for the depth item")
      ->type_name("MODEL")
      ->default_str("the kit's m2-dome model");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  int status = 1;
  try {
    status = run(args);
  } catch (const std::exception& e) {
    std::cerr << "urdf_scene: " << e.what() << "\n";
  }
  // Every window goes with GLFW, also after a failure.
  scene::Scene::terminate();
  return status;
}
