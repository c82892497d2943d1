#pragma once

// Bilinear interpolation from the nodes of a rectilinear grid to a fixed set of
// target positions.

#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// Carries values known at the nodes of a rectilinear grid to fixed targets.
/// The geometry (each target's cell, its four corner nodes and their weights)
/// is worked out once at construction; interp then only gathers and weighs,
/// so one interpolator carries any number of fields over the same targets.
///
/// Layouts. Node (row i, column j) lies at x = src_grid_x[j], y = src_grid_y[i]
/// and has the flat index i * n_col_src + j. Targets are x, y pairs, given
/// either as a 2-channel array of any shape (each element one target) or as a
/// one-channel array whose last extent is 2 (N x 2, or H x W x 2). Results keep
/// the targets' layout: the 2-channel form gives arrays of the same shape with
/// 4 (or m) channels, the other form gives the leading shape followed by 4 (or
/// m). Targets outside the grid use the nearest edge cell, which extrapolates
/// linearly; nothing is clamped.
///
/// Immutable after construction: any number of threads may call interp.
class TAVIX_EXPORT GridInterpolator {
 public:
  /// \throws std::invalid_argument "The last dimension of dst_pos must be 2"
  /// for targets that are not x, y pairs, and when an axis holds fewer than
  /// two values or is not strictly increasing.
  GridInterpolator(cv::InputArray src_grid_x, cv::InputArray src_grid_y, cv::InputArray dst_pos);

  /// The components at every target. `src_data` holds m components per node:
  /// an n_row_src x n_col_src array with m channels, or an n_row_src x
  /// n_col_src x m array. 32-bit float data (and smaller integers) give 32-bit
  /// results, 64-bit floats and 32-bit integers 64-bit results.
  /// \throws std::invalid_argument "The shape of src_data (30, 20, 3) must be
  /// equal to src_grid (35, 20)" when the first two extents differ from the
  /// grid's; the interpolator stays usable.
  cv::Mat interp(cv::InputArray src_data) const;

  int n_row_src() const { return n_row_src_; }
  int n_col_src() const { return n_col_src_; }
  /// The shape of the targets, the trailing 2 included.
  const std::vector<int>& dst_shape() const { return dst_shape_; }
  /// Per target the flat indices of its corners (lower row, lower column),
  /// (lower row, next column), (next row, lower column), (next row, next
  /// column); 32-bit integers.
  const cv::Mat& dst_relate_idx() const { return dst_relate_idx_; }
  /// Per target the four weights in the same corner order; 32-bit floats.
  const cv::Mat& dst_weights() const { return dst_weights_; }

 private:
  cv::Mat shaped(int depth, int components) const;

  int n_row_src_ = 0;
  int n_col_src_ = 0;
  std::vector<int> dst_shape_;
  std::vector<int> leading_;  // the targets' shape without the pair
  bool channel_form_ = false;
  cv::Mat dst_relate_idx_;
  cv::Mat dst_weights_;
};

}  // namespace tavixsdk::vistane
