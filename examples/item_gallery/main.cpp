// The kit's items in three desktop 3D views at 800 x 600.
//
// The lit items: a sphere with its edges drawn, the dome sensor model,
// markers of a press at its peak shear with their flow as arrows, the
// press's force and torque as solid arrows and a ring showing the turning
// direction, on a ground that takes the shadows of two lights.
//
// The data items: the deepest frame of the kit's recorded press as a sensor
// estimates it (see plot_items.h): its depth as a colour surface and as the
// gel slab, its markers as points on a 3D grid.
//
// The scene items: the framing items (both ground grids, a world and a
// pinned axis, both boxes, a label in each placement mode), the press's
// recorded frame over the view and its depth on both gels (see
// scene_items.h).
//
//   item_gallery                    the windows, until all are closed
//   item_gallery --screenshot [PATH [PLOT_PATH [SCENE_PATH]]]
//                                   draws each once, writes the lit items to
//                                   PATH (default lit_items.png), the data
//                                   items to PLOT_PATH and the scene items to
//                                   SCENE_PATH (defaults plot_items.png and
//                                   scene_items.png beside PATH), and ends

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QVector3D>
#include <opencv2/core.hpp>

#include "item_gallery/gallery.h"
#include "tavix_cli.h"
#include "item_gallery/plot_items.h"
#include "item_gallery/scene_items.h"
#include "panel_demo/press_frames.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLCircularArrowItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "view_png/viewPng.h"

namespace {

using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::items;
namespace gallery = tavixsdk::examples::gallery;
using gallery::colour;

cv::Mat point(const std::array<double, 3>& p) {
  return (cv::Mat_<double>(1, 3) << p[0], p[1], p[2]);
}

// A 9 x 7 marker grid 2.5 mm apart at the peak of a sheared press: each
// marker moved along x by a Gaussian of the distance to the contact.
struct Markers {
  cv::Mat rest;
  cv::Mat moved;
};

Markers peakShearMarkers() {
  Markers m{cv::Mat(63, 3, CV_64F), cv::Mat(63, 3, CV_64F)};
  const double cx = 2.3, cy = 0.4, sigma = 0.45, shear = 0.3;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 7; ++j) {
      const int k = i * 7 + j;
      const double x = cx + 0.25 * (i - 4);
      const double y = cy + 0.25 * (j - 3);
      const double w = std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
      const double rest[3] = {x, y, 0.06};
      const double moved[3] = {x + shear * w, y, 0.06 - 0.05 * w};
      for (int c = 0; c < 3; ++c) {
        m.rest.at<double>(k, c) = rest[c];
        m.moved.at<double>(k, c) = moved[c];
      }
    }
  }
  return m;
}

MeshItemOptions ground(std::vector<std::shared_ptr<PointLight>> lights) {
  const float x = 3.4f, y = 2.2f;
  MeshItemOptions o;
  o.vertexes = cv::Mat((cv::Mat_<float>(4, 3) << -x, -y, 0, x, -y, 0, x, y, 0, -x, y, 0));
  o.indices = cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3));
  o.normals = cv::Mat((cv::Mat_<float>(4, 3) << 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1));
  o.lights = std::move(lights);
  o.material = colour(0.75, 0.75, 0.72);
  return o;
}

std::vector<ItemPtr> buildScene() {
  std::vector<std::shared_ptr<PointLight>> lights;
  for (const auto& pos : {std::array<double, 3>{-3, -3, 7}, std::array<double, 3>{4, -1.5, 6}}) {
    lights.push_back(GLGraphicsItem::create<PointLight>(
        {}, PointLightOptions{.pos = pos, .ambient = {0.25, 0.25, 0.25},
                              .diffuse = {0.6, 0.6, 0.6}, .specular = {0.5, 0.5, 0.5},
                              .render_shadow = true, .shadow_size = {1024, 1024}}));
  }
  std::vector<ItemPtr> items(lights.begin(), lights.end());
  items.push_back(GLGraphicsItem::create<GLMeshItem>({}, ground(lights)));

  const SphereMesh ball = sphere(0.6, 16, 24, true);
  auto edged = GLGraphicsItem::create<GLMeshItem>(
      {}, MeshItemOptions{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.normals,
                          .lights = lights, .material = colour(0.2, 0.6, 0.65), .show_edge = true});
  edged->translate(-2.4, 0.6, 0.6);
  items.push_back(edged);

  auto dome = GLGraphicsItem::create<GLModelItem>(
      {}, tavixsdk::ORVO_DIR() / "assets" / "m2-dome" / "vm_m2-dome.obj",
      ModelItemOptions{.lights = lights, .up_axis = "z"});
  dome->scale(0.5, 0.5, 0.5);
  dome->translate(-0.6, 1.2, 0);
  items.push_back(dome);

  const Markers markers = peakShearMarkers();
  const SphereMesh dot = sphere(0.05, 8, 12, true);
  items.push_back(GLGraphicsItem::create<GLInstancedMeshItem>(
      {}, std::make_shared<Mesh>(Mesh::Params{.vertexes = dot.verts, .indices = dot.faces,
                                              .normals = dot.normals}),
      InstancedMeshOptions{.pose = markers.moved, .lights = lights,
                           .color = cv::Mat((cv::Mat_<double>(1, 3) << 0.95, 0.8, 0.2))}));
  // The flow, three times as long as it is.
  items.push_back(GLGraphicsItem::create<GLArrowPlotItem>(
      {}, ArrowPlotOptions{.start_pos = markers.rest,
                           .end_pos = cv::Mat(markers.rest + 3 * (markers.moved - markers.rest)),
                           .color = cv::Mat((cv::Mat_<double>(1, 3) << 0.3, 0.85, 1.0)),
                           .tip_size = {0.02, 0.05}, .width = 2}));

  cv::Mat ends(2, 3, CV_64F);
  for (int c = 0; c < 3; ++c) {
    ends.at<double>(0, c) = gallery::kArrowStart[static_cast<std::size_t>(c)] +
                            gallery::kForce[static_cast<std::size_t>(c)];
    ends.at<double>(1, c) = gallery::kArrowStart[static_cast<std::size_t>(c)] +
                            gallery::kTorque[static_cast<std::size_t>(c)];
  }
  items.push_back(GLGraphicsItem::create<GLArrowMeshItem>(
      {}, ArrowMeshOptions{.start_pos = point(gallery::kArrowStart), .end_pos = ends,
                           .tip_size = {0.16, 0.35}, .width = gallery::kArrowWidth,
                           .color = cv::Mat((cv::Mat_<double>(2, 3) << 0.95, 0.15, 0.1, 0.2, 0.3,
                                             0.95)),
                           .lights = lights}));
  // The torque's turning direction: a ring about the torque arrow.
  auto ring = GLGraphicsItem::create<GLCircularArrowItem>(
      {}, CircularArrowOptions{.length = 0.8, .inner_radius = 0.04, .outer_radius = 0.35,
                               .color = {0.2, 0.3, 0.95}, .lights = lights});
  ring->translate(gallery::kArrowStart[0] + 0.8 * gallery::kTorque[0],
                  gallery::kArrowStart[1] + 0.8 * gallery::kTorque[1],
                  gallery::kArrowStart[2] + 0.8 * gallery::kTorque[2]);
  items.push_back(ring);
  return items;
}

// The gallery's lens, looking from `eye` at `center`, on its background.
void setUpView(views::GLViewWidget& view, const std::vector<ItemPtr>& items,
               const std::array<double, 3>& eye, const std::array<double, 3>& center,
               const char* title) {
  view.resize(gallery::kWidth, gallery::kHeight);
  view.setBackgroundColor({static_cast<double>(gallery::kBackground[0]),
                           static_cast<double>(gallery::kBackground[1]),
                           static_cast<double>(gallery::kBackground[2])});
  view.addItems(items);
  Camera::ProjSettings proj;
  proj.fov = gallery::kFovDeg;
  view.camera().set_proj_matrix(proj);
  view.camera().set_view_matrix(
      Matrix4x4::lookAt(QVector3D(eye[0], eye[1], eye[2]), QVector3D(center[0], center[1], center[2]),
                        QVector3D(gallery::kUp[0], gallery::kUp[1], gallery::kUp[2])));
  view.setWindowTitle(title);
  view.show();
}

// Draws once into the window's frame buffer and writes it as PNG.
int screenshot(views::GLViewWidget& view, const std::string& path) {
  tavixsdk::examples::waitForWindow(view);
  return tavixsdk::examples::writePng(view.readImage(), path, "item_gallery") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "item_gallery",
      "The kit's items in three desktop 3D views of 800 x 600: the lit items, the data items of the\n"
      "recorded press at its deepest, and the scene framing, label, overlay and gel items. Runs until\n"
      "every window is closed, or with --screenshot draws each view once, writes it and ends.");
  std::vector<std::filesystem::path> shots;
  const auto* shot_option =
      cli.add_option("--screenshot", shots, "Write the lit, data and scene items to PATH, PLOT_PATH, SCENE_PATH")
          ->type_name("[PATH [PLOT_PATH [SCENE_PATH]]]")
          ->expected(0, 3)
          ->default_str("lit_items.png");
  cli.footer("PLOT_PATH and SCENE_PATH default to plot_items.png and scene_items.png beside PATH.");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    const bool shot = shot_option->count() > 0;
    const std::filesystem::path lit_path = shot ? shots.at(0) : "lit_items.png";
    const std::filesystem::path plot_path = shots.size() > 1 ? shots[1] : lit_path.parent_path() / "plot_items.png";
    const std::filesystem::path scene_path =
        shots.size() > 2 ? shots[2] : lit_path.parent_path() / "scene_items.png";
    // The press is replayed before any window opens.
    const gallery::PressPeak peak =
        gallery::replayPeakPress(panel_demo::PressRecording::defaultDirectory());
    const auto app = getQApplication();
    views::GLViewWidget lit;
    setUpView(lit, buildScene(), gallery::kEye, gallery::kCenter, "tavixsdk item gallery: lit items");
    views::GLViewWidget plots;
    setUpView(plots, gallery::buildPlotScene(peak), gallery::kPlotEye, gallery::kPlotCenter,
              "tavixsdk item gallery: data items");
    views::GLViewWidget scene;
    setUpView(scene, gallery::buildSceneItems(peak), gallery::kSceneEye, gallery::kSceneCenter,
              "tavixsdk item gallery: scene items");
    if (shot) {
      for (const auto& [view, path] : {std::pair{&lit, lit_path}, std::pair{&plots, plot_path},
                                       std::pair{&scene, scene_path}}) {
        if (const int failed = screenshot(*view, path.string())) return failed;
      }
      return 0;
    }
    return app->exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "item_gallery: %s\n", e.what());
    return 1;
  }
}
