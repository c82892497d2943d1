// The kit's rendered press, replayed once through a Sensor, shown on both
// gels as the sensor items show it: the fingertip's curved gel takes
// -Depth / 4, the wedge's flat gel the mirrored -Depth / 6 clipped to at
// most 0. On each the deepest vertex lies at the grid point of the peak.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tests/support/press_replay.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::experimental {
namespace {

cv::Point gridPeak(const cv::Mat& map, int nrow, int ncol) {
  cv::Point at;
  cv::minMaxLoc(gridDepth(map, nrow, ncol), nullptr, nullptr, &at, nullptr);
  return at;
}

TEST(GelPress, DeepestVertexAtThePeak) {
  const cv::Mat depth = test::replayedDepth(TAVIX_PRESS_DIR, synth::kPeakPressFrame);
  ASSERT_EQ(depth.channels(), 1);
  double peak = 0;
  cv::minMaxLoc(depth, nullptr, &peak);
  ASSERT_GT(peak, 0) << "the press shows in Depth";

  {  // The fingertip's gel: 120 columns by 160 rows over a quarter ellipsoid.
    const int ncol = 120, nrow = 160;
    auto gel = GLGraphicsItem::create<GLEllipseItem>(
        {}, EllipseItemOptions{.ellipse_size = {1.1, 1.8}, .theta_range = {0, std::numbers::pi / 2},
                               .grid_size = {ncol, nrow}});
    const cv::Mat shown = -depth / 4;
    gel->setData(shown);
    const cv::Mat pressed = gel->_mesh_item()->mesh()->_vertexes->data().clone();
    // Against the smoothed rest surface, along the rest normals.
    const GelSurface rest = gel->gel().deform();
    int deepest = 0;
    double most = 0;
    for (int k = 0; k < pressed.rows; ++k) {
      const cv::Vec3f d = rest.vertices.at<cv::Vec3f>(k) - pressed.at<cv::Vec3f>(k);
      const double into = d.dot(gel->_init_normals().at<cv::Vec3f>(k));
      if (into > most) most = into, deepest = k;
    }
    const cv::Point at = gridPeak(shown, nrow, ncol);
    EXPECT_GT(most, 0);
    EXPECT_LE(std::abs(deepest / ncol - at.y), 1) << "row of vertex " << deepest << " for " << at;
    EXPECT_LE(std::abs(deepest % ncol - at.x), 1) << "column of vertex " << deepest << " for " << at;
  }
  {  // The wedge's gel: 200 rows by 110 columns, y falling.
    const int nrow = 200, ncol = 110;
    auto gel = GLGraphicsItem::create<GLSurfMeshItem>({}, std::array{nrow, ncol}, cv::Vec2d(-0.865, 0.865),
                                                      cv::Vec2d(3.014, 0.1));
    cv::Mat shown;
    cv::flip(-depth / 6, shown, 1);
    shown = cv::min(shown, 0);
    gel->setData(shown, 1);
    const cv::Mat pressed = gel->mesh_item->mesh()->_vertexes->data();
    cv::Point lowest;
    cv::minMaxLoc(pressed.col(2), nullptr, nullptr, &lowest, nullptr);
    const int deepest = lowest.y;
    // The unmirrored peak's column, mirrored.
    const cv::Point at = gridPeak(-depth, nrow, ncol);
    EXPECT_LT(pressed.at<float>(deepest, 2), 0);
    EXPECT_LE(std::abs(deepest / ncol - at.y), 1) << "row of vertex " << deepest << " for " << at;
    EXPECT_LE(std::abs(deepest % ncol - (ncol - 1 - at.x)), 1) << "column of vertex " << deepest << " for " << at;
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
