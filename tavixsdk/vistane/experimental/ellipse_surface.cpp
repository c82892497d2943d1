/*
 * Builds the gel's curved surface from a flat grid, and a table that runs the same mapping
 * backwards. For the surface, ellipseRestSurface has surface_vertexes lay out (phi, theta, t)
 * triples, ellipse_param_func bends them into 3-D points, and the normals follow from the
 * triangles of surface_indices. For the table, ellipse_lookup_table pushes a dense set of (theta,
 * t) samples through param_func_2d and averages them in the texel where each lands. Both routes
 * use one section formula: a point on the ellipse moved by t along its normal.
 */
#include "tavixsdk/vistane/experimental/ellipse_surface.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::vistane::experimental {

// Each grid row of cells gives all its upper-left triangles first, then all its lower-right ones,
// and k runs on through both loops. A 2 x 3 grid gives (0,3,1), (1,4,2), (3,4,1), (4,5,2). Both
// kinds wind the same way, so their face normals point to the same side.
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

cv::Mat gridDepth(const cv::Mat& zmap, int nrow, int ncol) {
  if (zmap.empty() || zmap.dims != 2) throw std::invalid_argument("zmap must be a non-empty 2-D map");
  if (zmap.channels() != 1) throw std::invalid_argument("zmap must have a single channel");
  if (nrow < 1 || ncol < 1) throw std::invalid_argument("nrow and ncol must be at least 1");
  cv::Mat resized;
  // Resizing happens in the map's own type, so an integer map is interpolated to whole numbers
  // before it becomes float.
  if (zmap.rows == nrow && zmap.cols == ncol) {
    resized = zmap;
  } else {
    cv::resize(zmap, resized, cv::Size(ncol, nrow), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat heights;
  // convertTo writes into a new Mat even when size and type already match, so the result is
  // continuous and never shares the caller's data.
  resized.convertTo(heights, CV_32F);
  return heights;
}

cv::Mat surface_vertexes(const cv::Mat& zmap, cv::Vec2d x_range, cv::Vec2d y_range, int nrow,
                         int ncol) {
  const cv::Mat heights = gridDepth(zmap, nrow, ncol);
  const std::vector<float> xs = linspace_f32(x_range[0], x_range[1], ncol);
  const std::vector<float> ys = linspace_f32(y_range[0], y_range[1], nrow);
  cv::Mat out(nrow * ncol, 3, CV_32F);
  for (int r = 0; r < nrow; ++r) {
    for (int c = 0; c < ncol; ++c) {
      // Columns run along x_range and rows along y_range; ellipseRestSurface passes phi and theta
      // here, which makes the height the offset t.
      out.at<cv::Vec3f>(r * ncol + c) = {xs[c], ys[r], heights.at<float>(r, c)};
    }
  }
  return out;
}

namespace {

// In the section, (b sin, a cos) is the ellipse point and (a sin, b cos) / d its unit normal, so t
// is a distance along the normal; phi then turns the section about the y axis. With a = 3, b = 2,
// theta = pi/2 and t = 1, d is 3 and rho is 2 + 3 · 1/3 = 3, so phi = 0 gives about (-3, 0, 0).
template <typename T>
void ellipseMap(const cv::Mat& points, double a_in, double b_in, cv::Mat& out) {
  // numpy keeps 32-bit arrays 32-bit when they meet Python floats.
  const T a = static_cast<T>(a_in), b = static_cast<T>(b_in);
  // The squares are taken in double and rounded once, rather than squaring the rounded a and b.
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
  // A three-channel grid is viewed as one point per row, without copying; the output is float32
  // for either input depth.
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

namespace {

// The section of ellipseMap without the turn by phi: x is the distance from the y axis and y the
// position along it.
template <typename T>
void profile(const T* t, const T* theta, std::size_t n, double a_in, double b_in, T* x, T* y) {
  // numpy keeps 32-bit arrays 32-bit when they meet Python floats; the
  // squares of the semi-axes are Python's. Sines and cosines are rounded
  // from double, so results do not hang on one library's float32
  // approximations (the lookup table's texel choice depends on them).
  const T a = static_cast<T>(a_in), b = static_cast<T>(b_in);
  const T a2 = static_cast<T>(a_in * a_in), b2 = static_cast<T>(b_in * b_in);
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = static_cast<double>(theta[k]);
    const T s = static_cast<T>(std::sin(angle)), c = static_cast<T>(std::cos(angle));
    const T v = t[k] / std::sqrt(a2 * (s * s) + b2 * (c * c));
    x[k] = (b + a * v) * s;
    y[k] = (a + b * v) * c;
  }
}

// A semi-axis of 0 would make the square root in the section formula 0 at some theta and so divide
// by zero.
void requireSemiAxes(double a, double b) {
  if (!(std::isfinite(a) && std::isfinite(b) && a > 0 && b > 0)) {
    throw std::invalid_argument("the semi-axes must be finite and greater than 0");
  }
}

}  // namespace

// At theta = 0 this gives (0, a + t), so a negative t moves the point inwards.
cv::Vec2d param_func_2d(double t, double theta, double a, double b) {
  const double s = std::sin(theta), c = std::cos(theta);
  const double v = t / std::sqrt(a * a * (s * s) + b * b * (c * c));
  return {(b + a * v) * s, (a + b * v) * c};
}

std::pair<cv::Mat, cv::Mat> param_func_2d(const cv::Mat& t, const cv::Mat& theta, double a, double b) {
  if (t.size != theta.size || t.type() != theta.type() ||
      (t.depth() != CV_32F && t.depth() != CV_64F)) {
    throw std::invalid_argument("t and theta must be float arrays of one shape and type");
  }
  // profile walks plain pointers over all elements, so a view with gaps between its rows is copied
  // first. The outputs are freshly allocated and thus continuous.
  const cv::Mat tc = t.isContinuous() ? t : t.clone();
  const cv::Mat hc = theta.isContinuous() ? theta : theta.clone();
  cv::Mat x(t.dims, t.size.p, t.type()), y(t.dims, t.size.p, t.type());
  // Channels count as further elements, so multi-channel arrays are mapped value by value.
  const std::size_t n = t.total() * t.channels();
  if (t.depth() == CV_32F) {
    profile(tc.ptr<float>(), hc.ptr<float>(), n, a, b, x.ptr<float>(), y.ptr<float>());
  } else {
    profile(tc.ptr<double>(), hc.ptr<double>(), n, a, b, x.ptr<double>(), y.ptr<double>());
  }
  return {x, y};
}

cv::Mat ellipse_lookup_table(double a, double b) {
  requireSemiAxes(a, b);
  const EllipseRanges ranges = EllipseRanges::of(a, b);
  constexpr int kSamples = 1000;
  const std::vector<float> ts = linspace_f32(ranges.t_range[0], 2 * ranges.t_range[1], kSamples);
  const std::vector<float> thetas = linspace_f32(0, std::numbers::pi, kSamples);
  // Sample pairs (theta, t), t slowest.
  cv::Mat t(1, kSamples * kSamples, CV_32F), theta(1, kSamples * kSamples, CV_32F);
  // Sample k holds ts[k / 1000] and thetas[k % 1000]; sample 2005 pairs ts[2] with thetas[5].
  for (int i = 0; i < kSamples; ++i) {
    std::fill_n(t.ptr<float>() + i * kSamples, kSamples, ts[i]);
    std::copy(thetas.begin(), thetas.end(), theta.ptr<float>() + i * kSamples);
  }
  const auto [x, y] = param_func_2d(t, theta, a, b);
  const float r0 = static_cast<float>(ranges.r_range[0]);
  const float rw = static_cast<float>(ranges.r_range[1] - ranges.r_range[0]);
  const float y0 = static_cast<float>(ranges.y_range[0]);
  const float yw = static_cast<float>(ranges.y_range[1] - ranges.y_range[0]);
  const float row_max = kEllipseTableRows - 1, col_max = kEllipseTableCols - 1;

  cv::Mat sums(kEllipseTableRows, kEllipseTableCols, CV_32FC2, cv::Scalar::all(0));
  cv::Mat counts(kEllipseTableRows, kEllipseTableCols, CV_32S, cv::Scalar::all(0));
  for (int k = 0; k < t.cols; ++k) {
    // numpy's round: halves go to the even neighbour.
    const float row = std::nearbyint((x.at<float>(k) - r0) / rw * row_max);
    // The range's start maps to texel 0 and its end to the last one: with 101 columns, a y halfway
    // along lands in column 50.
    const float col = std::nearbyint((y.at<float>(k) - y0) / yw * col_max);
    // Samples outside the table are dropped, not clamped, so they cannot pile up on the border
    // texels. The negated test also drops NaN before the cast to int.
    if (!(row >= 0 && row <= row_max && col >= 0 && col <= col_max)) continue;
    const int ri = static_cast<int>(row), ci = static_cast<int>(col);
    // Every sample adds, also where many fall on one texel.
    cv::Vec2f& sum = sums.at<cv::Vec2f>(ri, ci);
    sum[0] += theta.at<float>(k);
    sum[1] += t.at<float>(k);
    ++counts.at<int>(ri, ci);
  }
  for (int r = 0; r < kEllipseTableRows; ++r) {
    for (int c = 0; c < kEllipseTableCols; ++c) {
      // A texel no sample reached divides by 1 and stays 0 instead of becoming NaN, which the blur
      // would spread to its neighbours.
      const double n = std::max(counts.at<int>(r, c), 1);
      cv::Vec2f& sum = sums.at<cv::Vec2f>(r, c);
      sum[0] = static_cast<float>(sum[0] / n);
      sum[1] = static_cast<float>(sum[1] / n);
    }
  }
  // Blurring follows the averaging, so every texel weighs the same however many samples it
  // collected; empty texels take on values from filled ones nearby.
  cv::GaussianBlur(sums, sums, cv::Size(5, 5), 11, 11);
  return sums;
}

// An empty rest map means zero offset, which puts the vertices on the ellipse surface itself. The
// semi-axes are not checked here; EllipseGel checks them before it calls.
EllipseRestSurface ellipseRestSurface(cv::Vec2d ellipse_size, cv::Vec2d phi_range,
                                      cv::Vec2d theta_range, cv::Size grid_size,
                                      const cv::Mat& init_zmap) {
  const int ncol = grid_size.width, nrow = grid_size.height;
  EllipseRestSurface s;
  s.indices = surface_indices(nrow, ncol);
  const cv::Mat zmap = init_zmap.empty() ? cv::Mat::zeros(nrow, ncol, CV_32F) : init_zmap;
  const cv::Mat points = surface_vertexes(zmap, phi_range, theta_range, nrow, ncol);
  // The size pair is ordered (b, a), while ellipse_param_func takes a first.
  const double b = ellipse_size[0], a = ellipse_size[1];
  s.vertices = ellipse_param_func(points, a, b);
  s.normals = compute_normals(s.vertices, s.indices);
  return s;
}

}  // namespace tavixsdk::vistane::experimental
