// The kit's rendered press replayed through a Sensor on the replay camera:
// the deepest frame's Depth map drawn as a colour surface in the cool-warm
// map, seen from above by an off-screen colour camera. The pixel over the
// map's maximum, found through the camera's and the item's matrices, shows
// the colour the map gives that maximum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tests/support/egl_context.h"
#include "tests/support/press_replay.h"
#include "tests/vistane/items/offscreen_host.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::items {
namespace {

class PressSurface : public test::HostTest {};

TEST_F(PressSurface, ThePixelOverTheDeepestPointShowsItsColour) {
  // The deepest press, as the sensor estimates it.
  const cv::Mat depth = test::replayedDepth(TAVIX_PRESS_DIR, synth::kPeakPressFrame);
  ASSERT_EQ(depth.channels(), 1);
  ASSERT_EQ(depth.dims, 2);
  ASSERT_GE(std::min(depth.rows, depth.cols), 2);
  const auto [at, peak, colours] = test::coolwarmPeak(depth);

  // The map 4 units wide, turned a quarter about z and moved off the axis,
  // as a gel is shown.
  const double width = 4;
  auto surface = GLGraphicsItem::create<GLColorSurfaceItem>(
      {}, ColorSurfaceOptions{.zmap = depth, .x_size = width, .color = colours,
                              .glOptions = std::string("opaque")});
  surface->rotate(90, 0, 0, 1);
  surface->translate(0.3, -0.2, 0);
  host->items.addItem(surface);

  // Where the maximum's vertex lies in the world.
  surface->update_model_matrix();
  const Eigen::Matrix4d model = surface->model_matrix().matrix44();
  const double depth_size = (*surface->xy_size())[1];
  const Eigen::Vector4d vertex =
      model * Eigen::Vector4d(-width / 2 + at.x * width / (depth.cols - 1),
                              depth_size / 2 - at.y * depth_size / (depth.rows - 1),
                              depth.at<float>(at) * surface->scale_ratio(), 1);
  // Straight down at a point near the maximum, not on it, with pixels at
  // most half a vertex spacing wide: the pixel nearest the maximum lies in
  // one of the triangles that meet there.
  const double spacing = std::min(width / (depth.cols - 1), depth_size / (depth.rows - 1));
  const int n = static_cast<int>(std::ceil(2 * 2.0 / spacing)) | 1;
  const double lx = vertex.x() + 0.31, ly = vertex.y() - 0.17;
  auto cam = GLGraphicsItem::create<RGBCamera>(
      {}, host.get(),
      SensorOptions{.img_size = {n, n}, .eye = {lx, ly, 5}, .center = {lx, ly, 0},
                    .ortho_space = {-1, 1, -1, 1, -5, 20}});
  const Eigen::Vector4d clip = cam->get_proj_view_matrix().matrix44() * vertex;
  const double u = (clip.x() / clip.w() + 1) / 2 * n;
  const double v = (1 - clip.y() / clip.w()) / 2 * n;
  ASSERT_TRUE(u > 0 && u < n && v > 0 && v < n) << u << ", " << v;

  cv::Mat image;
  cam->render().convertTo(image, CV_32F);
  const cv::Vec3f got = image.at<cv::Vec3f>(static_cast<int>(v), static_cast<int>(u));
  const cv::Vec3f expected = colours.at<cv::Vec3f>(at);
  // Between the maximum's colour and its neighbours' (a half float's step
  // on top).
  double spread = 1.0 / 1024;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const cv::Point q(std::clamp(at.x + dx, 0, depth.cols - 1),
                        std::clamp(at.y + dy, 0, depth.rows - 1));
      spread = std::max(spread, cv::norm(colours.at<cv::Vec3f>(q) - expected, cv::NORM_INF) +
                                    1.0 / 1024);
    }
  }
  EXPECT_LE(cv::norm(got - expected, cv::NORM_INF), spread)
      << "got " << got << " for " << expected << " at depth " << peak;
  // The cool-warm map's warm end: red over blue.
  EXPECT_GT(got[0], got[2]);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
