#pragma once

// The curved gel without any GL: the rest surface of a gel of elliptic
// section over a regular grid, its neighbour table, the deformation of that
// surface by a depth map and the conversion of 0..1 depth images into
// heights relative to the rest surface. The GL item of the same gel draws
// what this computes; the force model reads the rest surface alone.
//
// No lock: convert_depth keeps a cache and setGeometry replaces the rest
// surface, so one object is used from one thread at a time (the GL item
// guards it with its view's lock where it draws).

#include <numbers>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/experimental/ellipse_surface.h"

namespace tavixsdk::vistane::experimental {

/// The settings of a curved gel.
struct EllipseGelOptions {
  /// (b, a): the semi-axis across (x and z) and the one along y.
  cv::Vec2d ellipse_size = {2.0, 3.0};
  /// Phi over the grid columns, radians.
  cv::Vec2d phi_range = {0, std::numbers::pi};
  /// Theta down the grid rows, radians.
  cv::Vec2d theta_range = {0, std::numbers::pi};
  /// (ncol, nrow); also the size of the depth maps.
  cv::Size grid_size = {300, 400};
  /// The rest offset map (any size, one channel); empty means nrow x ncol
  /// zeros.
  cv::Mat init_zmap = {};
};

/// Vertices and normals of one deformed surface, grid order, float32 x 3.
struct GelSurface {
  cv::Mat vertices;
  cv::Mat normals;
};

class TAVIX_EXPORT EllipseGel {
 public:
  using Options = EllipseGelOptions;

  /// \throws std::invalid_argument "cols or rows must be greater than 1" for
  /// a grid below 2 x 2; "the semi-axes must be finite and greater than 0";
  /// what surface_vertexes throws for a rest map it cannot take.
  explicit EllipseGel(const Options& options = {});

  /// Replaces the settings given and recomputes the rest surface and the
  /// neighbour table (also with none given). All or nothing: every check
  /// and computation runs before any field changes. A new rest map drops
  /// the convert_depth cache.
  /// \throws as the constructor.
  void setGeometry(std::optional<cv::Vec2d> ellipse_size = std::nullopt,
                   std::optional<cv::Vec2d> phi_range = std::nullopt,
                   std::optional<cv::Vec2d> theta_range = std::nullopt,
                   std::optional<cv::Mat> init_zmap = std::nullopt);

  /// The surface for a depth map (resized bilinearly to the grid; none:
  /// zeros): every rest vertex moved by its depth along its rest normal,
  /// normals from the moved vertices, then one neighbour-averaging pass of
  /// each. Averaged normals are not scaled back to unit length.
  /// \throws std::invalid_argument for an empty, multi-channel or
  /// non-two-dimensional map.
  GelSurface deform(const std::optional<cv::Mat>& depth_map = std::nullopt) const;

  /// Heights relative to the rest surface for depths in 0..1: t0 + depth
  /// (t1 - t0) minus the rest map resized to the depth's size, clipped to at
  /// most 0, as a new array of the depth's shape (float64 when the depth or
  /// the rest map is, else float32). The resized rest map is kept for the
  /// next depth of the same size.
  /// \throws std::invalid_argument for an empty, multi-channel or
  /// non-two-dimensional depth.
  cv::Mat convert_depth(const cv::Mat& depth);

  /// (ncol, nrow).
  cv::Size grid_size() const { return grid_size_; }
  int nrow() const { return grid_size_.height; }
  int ncol() const { return grid_size_.width; }
  double a() const { return a_; }
  double b() const { return b_; }
  const EllipseRanges& ranges() const { return ranges_; }
  cv::Vec2d phi_range() const { return phi_range_; }
  cv::Vec2d theta_range() const { return theta_range_; }
  /// The rest map as given (or the zeros made for it).
  const cv::Mat& init_zmap() const { return init_zmap_; }
  /// The rest map at the last converted depth's size; empty before the
  /// first conversion and after a new rest map.
  const cv::Mat& init_zmap_resized() const { return init_zmap_resized_; }
  const cv::Mat& indices() const { return indices_; }
  const cv::Mat& init_vertices() const { return init_vertices_; }
  const cv::Mat& init_normals() const { return init_normals_; }
  const cv::Mat& neighbors() const { return neighbors_; }

 private:
  cv::Size grid_size_;
  cv::Mat init_zmap_;
  cv::Mat indices_;
  double a_ = 0, b_ = 0;
  EllipseRanges ranges_{};
  cv::Vec2d phi_range_, theta_range_;
  cv::Mat init_vertices_;
  cv::Mat init_normals_;
  cv::Mat neighbors_;
  cv::Mat init_zmap_resized_;
};

}  // namespace tavixsdk::vistane::experimental
