#pragma once

// The host forms of the numeric kernels. They give the same bits on every
// run: every sum is taken in a fixed order.

#include <opencv2/core.hpp>

#include <span>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::experimental::np_kernel {

/// Per-vertex unit normals of a triangle mesh. `vertices`: N x 3 of 32- or
/// 64-bit floats (or N x 1 with three channels); edges and cross products are
/// taken in that type. `indices`: M rows of at least three vertex indices, any
/// integer type; columns past the third are not read. A vertex's normal is the
/// sum of the unnormalised normals of its faces, added corner column by
/// corner column, face by face; sums shorter than 1e-5 are returned unscaled,
/// so an unused vertex gets (0, 0, 0).
/// \returns a new N x 3 array of 32-bit floats.
/// \throws std::out_of_range "index <i> is out of bounds for axis 0 with size
/// <N>" for an index outside 0 .. N-1 (nothing is computed then).
/// \throws std::invalid_argument for arrays of another shape or type.
TAVIX_EXPORT cv::Mat compute_normals(const cv::Mat& vertices, const cv::Mat& indices);

/// The same for quads (M rows of at least four corners, listed along the
/// boundary): the triangles (0, 1, 2) and (1, 2, 3) of each quad; corners 1
/// and 2 receive both, 0 and 3 one each.
TAVIX_EXPORT cv::Mat compute_normals_quad(const cv::Mat& vertices, const cv::Mat& indices);

/// Fills the remap field `mapxy` (height x width, two channels of 32-bit
/// floats, allocated by the caller; every element is overwritten) from a
/// marker grid known at the nodes of a regular lattice: grid point [r, c]
/// (row_n x col_n, two channels, 32- or 64-bit floats) sits at
/// (x_list[c], y_list[r]). Output pixel (row i, column j) stands at x = j,
/// y = i; its cell comes from (x - x_list[0]) / x_interval truncated and
/// clamped to 0 .. col_n - 2 (likewise for y), and its value is the bilinear
/// blend of the cell's corners, extrapolated linearly outside the lattice.
/// Computed in 64-bit floats, stored as 32-bit floats.
/// \throws std::invalid_argument when the lattice has fewer than 2 x 2 nodes,
/// a spacing is zero or not finite, or the grid does not match the lists.
TAVIX_EXPORT void interp(cv::Mat& mapxy, const cv::Mat& marker_grids, std::span<const float> x_list,
                         std::span<const float> y_list, double x_interval, double y_interval);

/// Inverts a forward remap field by scattering: each forward pixel (row i,
/// column j) whose source position (mapx, mapy), truncated toward zero, lies
/// inside the inverse maps writes j into imapx and i into imapy there. When
/// several land on one cell the last in row-major order wins in both maps;
/// cells nobody reaches keep their contents. Forward maps: h x w, one channel
/// of 32- or 64-bit floats, unchanged. Inverse maps: ih x iw, both of one type
/// (32- or 64-bit floats), written in place.
/// \throws std::invalid_argument for maps of mismatched shapes or types.
TAVIX_EXPORT void inverse_map(const cv::Mat& mapx, const cv::Mat& mapy, cv::Mat& imapx,
                              cv::Mat& imapy);

}  // namespace tavixsdk::vistane::experimental::np_kernel
