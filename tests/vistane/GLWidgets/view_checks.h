#pragma once

// Where a world point shows in a view's picture, computed from the view's
// camera matrices (in double precision), and what the pixels near it show.

#include <algorithm>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QTest>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::test {

/// Shown at its size and exposed.
inline void showView(vistane::views::GLViewWidget& view) {
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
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

/// A point of an item's own frame in the world.
inline Eigen::Vector3d worldOf(const vistane::GLGraphicsItem& item, const Eigen::Vector3d& p) {
  return (item.transform(false).matrix44() * p.homogeneous()).head<3>();
}

/// Whether `got` (BGR bytes) lies within `levels` rows of `row` of `table`
/// (RGB in 0..1), channel by channel, with a byte of rounding on top.
inline bool nearTableRow(const cv::Vec3b& got, const cv::Mat& table, int row, int levels) {
  for (int c = 0; c < 3; ++c) {
    double lo = 1, hi = 0;
    for (int r = std::max(0, row - levels); r <= std::min(127, row + levels); ++r) {
      cv::Mat rgb;
      table.row(r).convertTo(rgb, CV_64F);
      lo = std::min(lo, rgb.at<double>(c));
      hi = std::max(hi, rgb.at<double>(c));
    }
    const double v = got[2 - c] / 255.0;
    if (v < lo - 1.5 / 255 || v > hi + 1.5 / 255) return false;
  }
  return true;
}

/// The row of a 128-colour table a value in 0..1 takes (clipped).
inline int tableRow(double v) {
  if (!(v > 0)) return 0;
  return v >= 1 ? 127 : static_cast<int>(v * 127);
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
