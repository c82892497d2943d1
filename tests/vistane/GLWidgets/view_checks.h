#pragma once

// Where a world point shows in a view's picture, computed from the view's
// camera matrices (in double precision), and what the pixels near it show.

#include <algorithm>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QTest>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tests/support/xvfb.h"

namespace tavixsdk::test {

/// Shown at its size, exposed, with Mesa's driver pinned.
inline void showView(vistane::views::GLViewWidget& view) {
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
  pinGLDriver();
}

/// The pixel (column, row from the top) of a world point.
inline cv::Point2d projectExact(vistane::views::GLViewWidget& view, const Eigen::Vector3d& p) {
  const Eigen::Matrix4d pv = view.camera().get_proj_matrix().matrix44() *
                             view.camera().get_view_matrix().matrix44();
  const Eigen::Vector4d clip = pv * p.homogeneous();
  const double x = clip.x() / clip.w(), y = clip.y() / clip.w();
  return {(x + 1) / 2 * view.deviceWidth(), (1 - y) / 2 * view.deviceHeight()};
}

inline cv::Point project(vistane::views::GLViewWidget& view, const Eigen::Vector3d& p) {
  const cv::Point2d at = projectExact(view, p);
  return {static_cast<int>(at.x), static_cast<int>(at.y)};
}

/// Whether some pixel within `r` of `at` is closer than `tolerance` (per
/// channel) to `colour`.
inline bool colourNear(const cv::Mat& image, cv::Point at, int r, const cv::Vec3b& colour,
                       int tolerance) {
  for (int y = std::max(0, at.y - r); y <= std::min(image.rows - 1, at.y + r); ++y) {
    for (int x = std::max(0, at.x - r); x <= std::min(image.cols - 1, at.x + r); ++x) {
      if (cv::norm(image.at<cv::Vec3b>(y, x), colour, cv::NORM_INF) <= tolerance) return true;
    }
  }
  return false;
}

/// Whether some pixel within `r` of `at` differs from `colour` by more
/// than `tolerance` in a channel.
inline bool differsNear(const cv::Mat& image, cv::Point at, int r, const cv::Vec3b& colour,
                        int tolerance) {
  for (int y = std::max(0, at.y - r); y <= std::min(image.rows - 1, at.y + r); ++y) {
    for (int x = std::max(0, at.x - r); x <= std::min(image.cols - 1, at.x + r); ++x) {
      if (cv::norm(image.at<cv::Vec3b>(y, x), colour, cv::NORM_INF) > tolerance) return true;
    }
  }
  return false;
}

/// The views' background, 0.7 grey, in BGR bytes.
inline const cv::Vec3b kBackground(179, 179, 179);

/// Whether something other than the background is drawn at every pixel
/// within `r` of `at`.
inline bool drawnNear(const cv::Mat& image, cv::Point at, int r) {
  for (int y = std::max(0, at.y - r); y <= std::min(image.rows - 1, at.y + r); ++y) {
    for (int x = std::max(0, at.x - r); x <= std::min(image.cols - 1, at.x + r); ++x) {
      if (cv::norm(image.at<cv::Vec3b>(y, x), kBackground, cv::NORM_INF) <= 3) return false;
    }
  }
  return true;
}

}  // namespace tavixsdk::test
