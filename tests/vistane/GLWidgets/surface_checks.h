#pragma once

// What the depth surface view shows of a press: the deepest vertex in the
// colour map's last colour, the flattest vertex of a strip away from the
// press in its first, with the map scaled to the deepest point.

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLWidgets/QSurfaceWidget.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/vistane/GLWidgets/view_checks.h"

namespace tavixsdk::test {

/// `image` is the view's picture (BGR, the view's size), `depth` the float32
/// map it shows, coloured cool-warm over 0 .. its deepest point.
inline void expectPressColours(vistane::GLWidgets::QSurfaceWidget& view, const cv::Mat& image, const cv::Mat& depth) {
  double peak = 0;
  cv::Point at;
  cv::minMaxLoc(depth, nullptr, &peak, nullptr, &at);
  ASSERT_GT(peak, 0.3) << "the press shows in Depth";
  const auto& surface = *view.surface;
  const double w = (*surface.xy_size())[0], h = (*surface.xy_size())[1];
  auto vertex = [&](cv::Point p) {
    return worldOf(surface, {-w / 2 + p.x * w / (depth.cols - 1), h / 2 - p.y * h / (depth.rows - 1),
                             depth.at<float>(p) * surface.scale_ratio()});
  };
  const cv::Rect inside(0, 0, image.cols, image.rows);
  const cv::Point px = project(view, vertex(at));
  ASSERT_TRUE(inside.contains(px)) << px;
  const cv::Mat& coolwarm = vistane::utils::coolwarm_data();
  EXPECT_TRUE(nearTableRow(image.at<cv::Vec3b>(px), coolwarm, 127, 3)) << image.at<cv::Vec3b>(px) << " at " << px;
  cv::Point flat(0, 0);
  double flattest = peak;
  for (int y = 20; y < depth.rows - 20; ++y) {
    for (int x = 5; x < 40; ++x) {
      if (std::abs(depth.at<float>(y, x)) < flattest) {
        flattest = std::abs(depth.at<float>(y, x));
        flat = {x, y};
      }
    }
  }
  ASSERT_LT(flattest / peak, 1.0 / 127);
  const cv::Point fx = project(view, vertex(flat));
  ASSERT_TRUE(inside.contains(fx)) << fx;
  EXPECT_TRUE(nearTableRow(image.at<cv::Vec3b>(fx), coolwarm, 0, 3)) << image.at<cv::Vec3b>(fx);
}

}  // namespace tavixsdk::test
