#pragma once

// Argument handling shared by the forms of the numeric kernels.

#include <opencv2/core.hpp>

namespace tavixsdk::vistane::experimental::detail {

/// A vertex array as a dense N x 3 one-channel matrix (a view when possible).
/// \throws std::invalid_argument for another shape or a non-float type.
cv::Mat vertexRows(const cv::Mat& vertices);

/// An index array as a dense M x k one-channel matrix of 32-bit integers,
/// k >= `corners`. An empty matrix is M = 0.
/// \throws std::invalid_argument for another shape or a non-integer type.
cv::Mat indexRows(const cv::Mat& indices, int corners);

/// Fails with numpy's index error at the first of the first `corners`
/// columns' entries (column by column, row by row) outside 0 .. n-1.
void checkIndices(const cv::Mat& index_rows, int corners, int n);

/// Divides every row of the N x 3 float matrix by its length, leaving rows
/// shorter than 1e-5 unscaled.
void normalizeRowsClamped(cv::Mat& normals);

/// Validates the arguments of a remap-field builder: a two-channel 32-bit
/// float field, at least 2 x 2 lattice nodes, finite non-zero spacings and a
/// grid of exactly (or, with `grid_may_be_larger`, at least) row_n x col_n.
void checkInterpArgs(const cv::Mat& mapxy, const cv::Mat& grid, int col_n, int row_n,
                     double x_interval, double y_interval, bool grid_may_be_larger);

}  // namespace tavixsdk::vistane::experimental::detail
