// The kit's rendered press replayed once through a Sensor on the replay
// camera (rest, deepest press and largest shear kept, picked by the
// renderer's truth), shown by the tactile views at 800 x 600. Expected
// pixels come from the views' camera matrices and the items' model
// matrices, expected colours from the colour tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tactile_views/pressFrames.h"
#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/vistane/GLWidgets/surface_checks.h"
#include "tests/vistane/GLWidgets/view_checks.h"
#include "tests/vistane/views/view_fixture.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::GLWidgets {
namespace {

using examples::tactile::PressFrame;
using test::project;
using test::projectExact;
using test::nearTableRow;
using test::tableRow;
using test::worldOf;

constexpr int kKeep[] = {synth::kRestFrame, synth::kPeakPressFrame, synth::kPeakShearFrame};

// The deepest vertex shows its colour; a flat corner the first colour.
void surfaceAtPeakPress(const PressFrame& frame) {
  SCOPED_TRACE("surface");
  QSurfaceWidget view;
  view.resize(800, 600);
  cv::Mat depth;
  frame.depth.convertTo(depth, CV_32F);
  double peak = 0;
  cv::Point at;
  cv::minMaxLoc(depth, nullptr, &peak, nullptr, &at);
  ASSERT_GT(peak, 0.3) << "the press shows in Depth";
  ColorSettings settings;
  settings.cm_scale = peak;
  view.setData(depth, settings);
  test::showView(view);
  const cv::Mat image = view.readImage();
  test::expectPressColours(view, image, depth);
}

// Shafts longer than 8 px show their colour at their middle; the dots at
// the starts show their dark grey over the arrows.
void quiverAtPeakShear(const PressFrame& frame) {
  SCOPED_TRACE("quiver");
  QQuiverWidget view;
  view.resize(800, 600);
  view.setData(frame.marker_init, frame.marker);
  test::showView(view);
  const cv::Mat image = view.readImage();
  const cv::Mat& autumn = vistane::utils::autumn_data();
  int shafts = 0, shafts_ok = 0, dots = 0, dots_ok = 0;
  for (int i = 0; i < frame.marker.rows; ++i) {
    const Eigen::Vector3d s(frame.marker_init.at<double>(i, 0), frame.marker_init.at<double>(i, 1), 0);
    const Eigen::Vector3d e(frame.marker.at<double>(i, 0), frame.marker.at<double>(i, 1), 0);
    const cv::Point2d ps = projectExact(view, worldOf(*view.quiver, s));
    const cv::Point2d pe = projectExact(view, worldOf(*view.quiver, e));
    if (!cv::Rect(2, 2, 796, 596).contains(ps)) continue;
    ++dots;
    dots_ok += test::colourNear(image, ps, 1, cv::Vec3b(26, 26, 26), 6) ? 1 : 0;
    if (cv::norm(pe - ps) <= 8) continue;
    ++shafts;
    const cv::Point mid((ps + pe) * 0.5);
    const int row = tableRow(0.8 - (e - s).norm() / 50);
    bool ok = false;
    for (int dy = -1; dy <= 1 && !ok; ++dy) {
      for (int dx = -1; dx <= 1 && !ok; ++dx) {
        ok = nearTableRow(image.at<cv::Vec3b>(mid + cv::Point(dx, dy)), autumn, row, 3);
      }
    }
    shafts_ok += ok ? 1 : 0;
  }
  EXPECT_GE(shafts, 10) << "the shear moves markers far enough to see";
  EXPECT_GE(shafts_ok, shafts * 9 / 10) << shafts_ok << " of " << shafts;
  EXPECT_GE(dots, 200);
  EXPECT_GE(dots_ok, dots * 9 / 10) << dots_ok << " of " << dots;
}

// Each of the 1600 samples' pixels shows its colour.
void pointCloudAtPeakPress(const PressFrame& frame) {
  SCOPED_TRACE("point cloud");
  QPointCloudWidget view;
  view.resize(800, 600);
  double peak = 0;
  cv::minMaxLoc(frame.depth, nullptr, &peak);
  ColorSettings settings;
  settings.cm_scale = peak;
  view.setData(frame.depth, settings);
  test::showView(view);
  const cv::Mat image = view.readImage();
  const cv::Mat positions = view.pc->positions();
  ASSERT_EQ(positions.rows, 1600);
  cv::Mat values;
  frame.depth.convertTo(values, CV_64F);
  const double scale = 640.0 / values.cols;
  int seen = 0, ok = 0;
  for (int k = 0; k < 1600; ++k) {
    const Eigen::Vector3d p(positions.at<cv::float16_t>(k, 0), positions.at<cv::float16_t>(k, 1),
                            positions.at<cv::float16_t>(k, 2));
    const cv::Point px = project(view, worldOf(*view.pc, p));
    if (!cv::Rect(0, 0, 800, 600).contains(px)) continue;
    ++seen;
    const int col = static_cast<int>(std::lround(p.x() / scale));
    const int row = static_cast<int>(std::lround(p.y() / scale));
    const double v = values.at<double>(std::min(row, values.rows - 1), std::min(col, values.cols - 1));
    ok += nearTableRow(image.at<cv::Vec3b>(px), vistane::utils::coolwarm_data(), tableRow(v / peak), 3) ? 1 : 0;
  }
  EXPECT_GE(seen, 800);
  EXPECT_GE(ok, seen * 95 / 100) << ok << " of " << seen;
}

// The dome's 700 x 400 Depth on the gel slab: every marker projects inside
// the gel surface's own silhouette.
void gelSlabMarkers(const PressFrame& frame) {
  SCOPED_TRACE("gel slab");
  QGelSlimWidget view;
  view.resize(800, 600);
  view.setData(frame.depth, frame.marker_init, frame.marker);
  // The gel surface alone, to find its silhouette.
  for (const auto& item : std::vector<std::shared_ptr<GLGraphicsItem>>{
           view.ax, view.axis_fixed, view.grid, view.pointcloud, view.arrow,
           view.model->gelslim_base, view.model->marker}) {
    item->setVisible(false);
  }
  test::showView(view);
  const cv::Mat image = view.readImage();
  const cv::Mat poses = view.pointcloud->poses();
  ASSERT_EQ(poses.rows, frame.marker.rows);
  int inside = 0;
  for (int i = 0; i < poses.rows; ++i) {
    const Eigen::Vector3d p(poses.at<float>(i, 12), poses.at<float>(i, 13), poses.at<float>(i, 14));
    const cv::Point px = project(view, worldOf(*view.pointcloud, p));
    inside += cv::Rect(0, 0, 800, 600).contains(px) && test::drawnNear(image, px, 0) ? 1 : 0;
  }
  EXPECT_EQ(inside, poses.rows);
}

TEST(PressViews, TheRecordedPressShowsWhereTheViewsPutIt) {
  test::viewApp();
  const std::map<int, PressFrame> frames =
      examples::tactile::replayPressFrames(TAVIX_PRESS_DIR, kKeep);
  ASSERT_EQ(frames.size(), 3u);
  const PressFrame& rest = frames.at(synth::kRestFrame);
  const PressFrame& press = frames.at(synth::kPeakPressFrame);
  const PressFrame& shear = frames.at(synth::kPeakShearFrame);
  ASSERT_EQ(press.depth.size(), cv::Size(synth::kWidth, synth::kHeight));
  ASSERT_EQ(press.marker.cols, 3);
  // At rest the markers have not moved.
  EXPECT_LE(cv::norm(rest.marker, rest.marker_init, cv::NORM_INF), 1.5);
  surfaceAtPeakPress(press);
  quiverAtPeakShear(shear);
  pointCloudAtPeakPress(press);
  gelSlabMarkers(press);
}

}  // namespace
}  // namespace tavixsdk::vistane::GLWidgets
