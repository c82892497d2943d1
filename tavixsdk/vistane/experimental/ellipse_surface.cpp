#include "tavixsdk/vistane/experimental/ellipse_surface.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::vistane::experimental {

cv::Mat surface_indices(int nrow, int ncol) {
  if (ncol <= 1 || nrow <= 1) throw std::invalid_argument("cols or rows must be greater than 1");
  const int cells = ncol - 1;
  cv::Mat out((nrow - 1) * cells * 2, 3, CV_32S);
  int k = 0;
  for (int r = 0; r < nrow - 1; ++r) {
    for (int c = 0; c < cells; ++c, ++k) {
      const int v = r * ncol + c;
      out.at<cv::Vec3i>(k) = {v, v + ncol, v + 1};
    }
    for (int c = 0; c < cells; ++c, ++k) {
      const int v = r * ncol + c;
      out.at<cv::Vec3i>(k) = {v + ncol, v + ncol + 1, v + 1};
    }
  }
  return out;
}

cv::Mat surface_vertexes(const cv::Mat& zmap, cv::Vec2d x_range, cv::Vec2d y_range, int nrow,
                         int ncol) {
  if (zmap.empty() || zmap.dims != 2) throw std::invalid_argument("zmap must be a non-empty 2-D map");
  if (zmap.channels() != 1) throw std::invalid_argument("zmap must have a single channel");
  if (nrow < 1 || ncol < 1) throw std::invalid_argument("nrow and ncol must be at least 1");
  cv::Mat resized;
  if (zmap.rows == nrow && zmap.cols == ncol) {
    resized = zmap;
  } else {
    cv::resize(zmap, resized, cv::Size(ncol, nrow), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat heights;
  resized.convertTo(heights, CV_32F);
  const std::vector<float> xs = linspace_f32(x_range[0], x_range[1], ncol);
  const std::vector<float> ys = linspace_f32(y_range[0], y_range[1], nrow);
  cv::Mat out(nrow * ncol, 3, CV_32F);
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c) {
      out.at<cv::Vec3f>(r * ncol + c) = {xs[c], ys[r], heights.at<float>(r, c)};
    }
  }
  return out;
}

namespace {

template <typename T>
void ellipseMap(const cv::Mat& points, double a_in, double b_in, cv::Mat& out) {
  // numpy keeps 32-bit arrays 32-bit when they meet Python floats.
  const T a = static_cast<T>(a_in), b = static_cast<T>(b_in);
  const T a2 = static_cast<T>(a_in * a_in), b2 = static_cast<T>(b_in * b_in);
  for (int i = 0; i < points.rows; ++i) {
    const T* p = points.ptr<T>(i);
    const T phi = p[0], theta = p[1], t = p[2];
    const T st = std::sin(theta), ct = std::cos(theta);
    const T d = std::sqrt(a2 * (st * st) + b2 * (ct * ct));
    const T rho = b + a * t / d;
    float* o = out.ptr<float>(i);
    o[0] = static_cast<float>(-rho * st * std::cos(phi));
    o[1] = static_cast<float>((a + b * t / d) * ct);
    o[2] = static_cast<float>(rho * st * std::sin(phi));
  }
}

}  // namespace

cv::Mat ellipse_param_func(const cv::Mat& points, double a, double b) {
  cv::Mat p = points.channels() == 3 ? points.reshape(1, static_cast<int>(points.total())) : points;
  if (p.dims != 2 || p.cols != 3 || (p.depth() != CV_32F && p.depth() != CV_64F)) {
    throw std::invalid_argument("points must be n x 3 32- or 64-bit floats");
  }
  cv::Mat out(p.rows, 3, CV_32F);
  if (p.depth() == CV_32F) {
    ellipseMap<float>(p, a, b, out);
  } else {
    ellipseMap<double>(p, a, b, out);
  }
  return out;
}

EllipseRestSurface ellipseRestSurface(cv::Vec2d ellipse_size, cv::Vec2d phi_range,
                                      cv::Vec2d theta_range, cv::Size grid_size,
                                      const cv::Mat& init_zmap) {
  const int ncol = grid_size.width, nrow = grid_size.height;
  EllipseRestSurface s;
  s.indices = surface_indices(nrow, ncol);
  const cv::Mat zmap = init_zmap.empty() ? cv::Mat::zeros(nrow, ncol, CV_32F) : init_zmap;
  const cv::Mat points = surface_vertexes(zmap, phi_range, theta_range, nrow, ncol);
  const double b = ellipse_size[0], a = ellipse_size[1];
  s.vertices = ellipse_param_func(points, a, b);
  s.normals = compute_normals(s.vertices, s.indices);
  return s;
}

}  // namespace tavixsdk::vistane::experimental
