#include "tavixsdk/tavixInfer/markerConfig.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::tavixInfer {

using vistane::experimental::floorDiv;
using vistane::experimental::linspace;

cv::Matx33d rotate_matrix_around_point(double x, double y, double theta_deg) {
  return vistane::experimental::rotationAbout(x, y, theta_deg);
}

cv::Mat rotate_around_point(const cv::Mat& points, double x, double y, double theta_deg) {
  return vistane::experimental::transformPoints(points,
                                                rotate_matrix_around_point(x, y, theta_deg));
}

cv::Mat MarkerConfig::get_grid(int padx, int pady) const {
  const std::vector<double> xs =
      linspace(x0 - padx * dx, x0 + (ncol - 1 + padx) * dx, ncol + 2L * padx);
  const std::vector<double> ys =
      linspace(y0 - pady * dy, y0 + (nrow - 1 + pady) * dy, nrow + 2L * pady);
  cv::Mat lattice(static_cast<int>(ys.size()), static_cast<int>(xs.size()), CV_64FC3);
  for (int i = 0; i < lattice.rows; ++i)
    for (int j = 0; j < lattice.cols; ++j) lattice.at<cv::Vec3d>(i, j) = {xs[j], ys[i], 1.0};
  if (lattice.empty()) return lattice;
  return rotate_around_point(lattice, static_cast<double>(floorDiv(width, 2)),
                             static_cast<double>(floorDiv(height, 2)), theta);
}

cv::Mat MarkerConfig::get_direct() const {
  const double t = theta * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  return (cv::Mat_<double>(4, 2) << dx * c, dx * s,  //
          -dx * c, -dx * s,                          //
          -dy * s, dy * c,                           //
          dy * s, -dy * c);
}

}  // namespace tavixsdk::tavixInfer
