#pragma once

// The rest geometry of the curved gel item, without any GL: the triangle
// list of a vertex grid, the vertex grid over a depth map, the surface of
// elliptic section and the rest surface with its normals. The fingertip
// sensor's force model reads that surface where no view exists; the GL item
// builds on the same functions.

#include <opencv2/core.hpp>

#include <utility>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::experimental {

/// The triangles of an nrow x ncol vertex grid (vertex r * ncol + c): per
/// cell (v, v + ncol, v + 1) and (v + ncol, v + ncol + 1, v + 1); cell row by
/// cell row, within one the first triangles of all its cells, then the
/// second ones. (nrow - 1)(ncol - 1)2 x 3 32-bit integers.
/// \throws std::invalid_argument "cols or rows must be greater than 1".
TAVIX_EXPORT cv::Mat surface_indices(int nrow, int ncol);

/// A depth map as one value per grid vertex: resized bilinearly to ncol x
/// nrow (a map of that size passes unchanged), then converted to float32;
/// nrow x ncol.
/// \throws std::invalid_argument for an empty, multi-channel or
/// non-two-dimensional map, or a grid count below 1.
TAVIX_EXPORT cv::Mat gridDepth(const cv::Mat& depth_map, int nrow, int ncol);

/// The nrow x ncol vertex grid (nrow * ncol x 3 32-bit floats): x evenly
/// from x_range[0] to x_range[1] along the columns, y likewise from y_range
/// down the rows (either may run downwards), and as height the depth map
/// `zmap` resized bilinearly to ncol x nrow (one channel, any size; a map of
/// that size comes through unchanged).
/// \throws std::invalid_argument for an empty or multi-channel map or a
/// grid count below 1.
TAVIX_EXPORT cv::Mat surface_vertexes(const cv::Mat& zmap, cv::Vec2d x_range, cv::Vec2d y_range,
                                      int nrow = 100, int ncol = 100);

/// Maps parameter points (phi, theta, t) (n x 3, 32- or 64-bit floats) onto
/// the ellipsoid of revolution about y with semi-axis `a` along y and radius
/// `b`, moved by t along its outward normal:
/// x = -(b + a t / d) sin(theta) cos(phi), y = (a + b t / d) cos(theta),
/// z = (b + a t / d) sin(theta) sin(phi), d = sqrt(a² sin²theta + b² cos²theta).
/// Computed in the points' precision, returned as n x 3 32-bit floats.
/// \throws std::invalid_argument for points of another shape or type.
TAVIX_EXPORT cv::Mat ellipse_param_func(const cv::Mat& points, double a, double b);

/// The section profile offset along its normal: the point of the ellipse
/// (b sin(theta), a cos(theta)) (semi-axis b across, a along y) moved by the
/// signed distance t along the outward normal, as (x, y):
/// x = (b + a v) sin(theta), y = (a + b v) cos(theta), v = t / sqrt(a² sin²theta + b² cos²theta).
TAVIX_EXPORT cv::Vec2d param_func_2d(double t, double theta, double a, double b);
/// The same element by element over arrays of one shape (32- or 64-bit
/// floats, computed in their precision; a and b are taken in it too).
/// 	hrows std::invalid_argument for arrays of other shapes or types.
TAVIX_EXPORT std::pair<cv::Mat, cv::Mat> param_func_2d(const cv::Mat& t, const cv::Mat& theta,
                                                       double a, double b);

/// The ranges a curved gel of semi-axes (b, a) reads its lookup table over.
struct EllipseRanges {
  cv::Vec2d t_range;  ///< (-b, b)
  cv::Vec2d y_range;  ///< (-a - b, a + b)
  cv::Vec2d r_range;  ///< (0, 2b)
  static EllipseRanges of(double a, double b) {
    return {{-b, b}, {-a - b, a + b}, {0, 2 * b}};
  }
};

/// Rows and columns of the lookup table.
inline constexpr int kEllipseTableRows = 200;
inline constexpr int kEllipseTableCols = 400;

/// The curved gel's parameter-space lookup table: 200 x 400 texels of
/// (theta, t) (CV_32FC2), row i at r = r0 + i (r1 - r0) / 199, column j at
/// y = y0 + j (y1 - y0) / 399. 1000 x 1000 samples of t in t0 .. 2 t1 and
/// theta in 0 .. pi go through param_func_2d (float32); each adds its pair
/// to the texel nearest to it (halves to even), every texel takes the mean
/// of its samples ((0, 0) without any), and the table is blurred (5 x 5
/// Gaussian, sigma 11, mirrored border).
/// 	hrows std::invalid_argument unless a and b are finite and > 0.
TAVIX_EXPORT cv::Mat ellipse_lookup_table(double a, double b);

/// The curved gel item's rest surface for its settings.
struct EllipseRestSurface {
  cv::Mat indices;   ///< surface_indices(nrow, ncol)
  cv::Mat vertices;  ///< nrow * ncol x 3 32-bit floats, row-major grid order
  cv::Mat normals;   ///< unit normals over `indices`, pointing out of the gel
};

/// The rest surface of a curved gel item: `ellipse_size` (b, a), phi over
/// the grid columns, theta down the rows, `grid_size` (ncol, nrow), and the
/// rest depth map `init_zmap` (any size, resized to the grid; empty means
/// zeros).
/// \throws std::invalid_argument as surface_indices and surface_vertexes.
TAVIX_EXPORT EllipseRestSurface ellipseRestSurface(cv::Vec2d ellipse_size, cv::Vec2d phi_range,
                                                   cv::Vec2d theta_range, cv::Size grid_size,
                                                   const cv::Mat& init_zmap = cv::Mat());

}  // namespace tavixsdk::vistane::experimental
