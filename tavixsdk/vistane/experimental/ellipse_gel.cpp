/*
 * Holds a curved gel's rest surface and derives two things from its settings: deformed surfaces
 * and heights relative to rest. The constructor builds the grid's triangles and neighbour table
 * once, then setGeometry fills the rest vertices and normals that deform reads. convert_depth does
 * not use those vertices; it works from t_range and the rest map, whose resized copy it keeps
 * between calls.
 */
#include "tavixsdk/vistane/experimental/ellipse_gel.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"

namespace tavixsdk::vistane::experimental {

namespace {

void requireMap(const cv::Mat& map, const char* name) {
  if (map.empty() || map.dims != 2 || map.channels() != 1) {
    throw std::invalid_argument(std::string(name) + " must be a non-empty two-dimensional map of one channel");
  }
}

// numpy's result type of float32 heights minus the rest map: float32 unless
// the rest map needs more.
bool staysFloat32(int rest_depth) {
  // CV_32S falls to the default with CV_64F because numpy promotes float32 with int32 to float64.
  switch (rest_depth) {
    case CV_8U: case CV_8S: case CV_16U: case CV_16S: case CV_16F: case CV_32F: return true;
    default: return false;
  }
}

template <typename T>
void clipToZero(cv::Mat& m) {
  for (int r = 0; r < m.rows; ++r) {
    T* p = m.ptr<T>(r);
    for (int c = 0; c < m.cols; ++c) {
      // A NaN fails this comparison and stays NaN.
      if (p[c] > 0) p[c] = 0;
    }
  }
}

}  // namespace

EllipseGel::EllipseGel(const Options& options)
    : grid_size_(options.grid_size),
      indices_(surface_indices(options.grid_size.height, options.grid_size.width)) {
  // This has to be set before the setGeometry call below, which passes no rest map and so falls
  // back on init_zmap_. The clone keeps later writes to the caller's Mat out of the gel.
  init_zmap_ = options.init_zmap.empty() ? cv::Mat::zeros(nrow(), ncol(), CV_32F)
                                         : options.init_zmap.clone();
  neighbors_ = make_neighbors(nrow() * ncol(), indices_);
  setGeometry(options.ellipse_size, options.phi_range, options.theta_range);
}

void EllipseGel::setGeometry(std::optional<cv::Vec2d> ellipse_size, std::optional<cv::Vec2d> phi_range,
                             std::optional<cv::Vec2d> theta_range, std::optional<cv::Mat> init_zmap) {
  const cv::Vec2d size = ellipse_size.value_or(cv::Vec2d(b_, a_));
  const double b = size[0], a = size[1];
  if (!(std::isfinite(a) && std::isfinite(b) && a > 0 && b > 0)) {
    throw std::invalid_argument("the semi-axes must be finite and greater than 0");
  }
  const cv::Vec2d phi = phi_range.value_or(phi_range_);
  const cv::Vec2d theta = theta_range.value_or(theta_range_);
  cv::Mat zmap = init_zmap ? init_zmap->clone() : init_zmap_;
  // The force model reads the same function: the item's rest surface is
  // its rest surface, bit for bit.
  EllipseRestSurface rest = ellipseRestSurface(size, phi, theta, grid_size_, zmap);

  b_ = b;
  a_ = a;
  ranges_ = EllipseRanges::of(a, b);
  phi_range_ = phi;
  theta_range_ = theta;
  if (init_zmap) {
    init_zmap_ = std::move(zmap);
    // The cache was resized from the old rest map.
    init_zmap_resized_ = cv::Mat();
  }
  init_vertices_ = std::move(rest.vertices);
  init_normals_ = std::move(rest.normals);
}

GelSurface EllipseGel::deform(const std::optional<cv::Mat>& depth_map) const {
  const cv::Mat depth = depth_map ? gridDepth(*depth_map, nrow(), ncol())
                                  : cv::Mat::zeros(nrow(), ncol(), CV_32F);
  const int n = init_vertices_.rows;
  cv::Mat moved(n, 3, CV_32F);
  const float* d = depth.ptr<float>();  // gridDepth's result is continuous
  // Depth pixels and vertices share one order, row · ncol + column, so a single counter walks
  // both.
  for (int k = 0; k < n; ++k) {
    const float* v = init_vertices_.ptr<float>(k);
    const float* nv = init_normals_.ptr<float>(k);
    float* o = moved.ptr<float>(k);
    for (int j = 0; j < 3; ++j) o[j] = v[j] + nv[j] * d[k];
  }
  const cv::Mat normals = compute_normals(moved, indices_);
  return {smooth(neighbors_, moved), smooth(neighbors_, normals)};
}

cv::Mat EllipseGel::convert_depth(const cv::Mat& depth) {
  requireMap(depth, "depth");
  const bool f32 = depth.depth() == CV_32F;
  cv::Mat heights;
  if (f32) {
    // Both constants are rounded to float before the loop, so the sum stays in single precision as
    // numpy computes it for a float32 array.
    const float t0 = static_cast<float>(ranges_.t_range[0]);
    const float span = static_cast<float>(ranges_.t_range[1] - ranges_.t_range[0]);
    heights.create(depth.size(), CV_32F);
    for (int r = 0; r < depth.rows; ++r) {
      const float* p = depth.ptr<float>(r);
      float* o = heights.ptr<float>(r);
      for (int c = 0; c < depth.cols; ++c) o[c] = t0 + p[c] * span;
    }
  } else {
    depth.convertTo(heights, CV_64F, ranges_.t_range[1] - ranges_.t_range[0], ranges_.t_range[0]);
  }
  // The cached map is matched by size alone; a new rest map would go unnoticed here if setGeometry
  // did not empty the cache.
  if (init_zmap_resized_.empty() || init_zmap_resized_.size() != depth.size()) {
    cv::resize(init_zmap_, init_zmap_resized_, depth.size(), 0, 0, cv::INTER_LINEAR);
  }
  const int out_depth = f32 && staysFloat32(init_zmap_resized_.depth()) ? CV_32F : CV_64F;
  cv::Mat rest;
  init_zmap_resized_.convertTo(rest, out_depth);
  // For a float32 depth and a float64 rest map, the heights were already computed in single
  // precision and are only widened here. cv::subtract needs both inputs in one depth when no
  // output type is named.
  heights.convertTo(heights, out_depth);
  cv::subtract(heights, rest, heights);
  // For example, with a t_range of -2 to 0, a depth of 0.25 gives -1.5; over a rest height of -1
  // that leaves -0.5, while over -1.8 it leaves 0.3, which is clipped to 0.
  if (out_depth == CV_32F) {
    clipToZero<float>(heights);
  } else {
    clipToZero<double>(heights);
  }
  return heights;
}

}  // namespace tavixsdk::vistane::experimental
