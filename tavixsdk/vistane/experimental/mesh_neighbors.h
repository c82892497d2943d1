#pragma once

// Neighbour tables of triangle meshes and the averaging over them. The gel
// surfaces smooth every deformed frame with these: the curved and the flat
// gel items, and the sensor items' gels. A table has one row per vertex and
// a fixed width, so one averaging pass is a single gather and a mean, with
// no special case for the border (its rows name the vertex itself).

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::experimental {

/// The neighbour table of `n_vert` vertices from the triangle list `indices`
/// (rows of at least three integers, or one row of three channels per
/// triangle; only the first three entries of a row count): row i holds the
/// distinct vertices that share a triangle with vertex i (the vertex itself
/// only when a triangle repeats it). A vertex with more than `n_neigh` of
/// them keeps the `n_neigh` smallest indices; one with fewer has `n_neigh`
/// copies of its own index. n_vert x n_neigh 32-bit integers.
/// \throws std::out_of_range for `n_neigh` below 1, a negative `n_vert`, or a
/// vertex index outside 0 .. n_vert - 1 (negative ones too), before any
/// table is built; std::invalid_argument for indices that are not rows of
/// three or more integers.
TAVIX_EXPORT cv::Mat make_neighbors(int n_vert, const cv::Mat& indices, int n_neigh = 6);

/// One averaging pass: row i of the result is, column by column, the mean of
/// the rows of `vert_wise_data` named in row i of `neighbors` (a name that
/// stands twice counts twice), all computed from the input. 32- and 64-bit
/// floats keep their type, other types give 64-bit floats. A row that names
/// one vertex only gives back that vertex's values exactly. A Mat of one
/// column of c channels counts as c columns.
/// \throws std::out_of_range for a name outside the data's rows (negative
/// ones too); std::invalid_argument for a table that is not 32-bit integers
/// or data that is not two-dimensional.
TAVIX_EXPORT cv::Mat smooth(const cv::Mat& neighbors, const cv::Mat& vert_wise_data);

/// A mesh's neighbour table kept for repeated smoothing.
class TAVIX_EXPORT MeshSmoother {
 public:
  /// make_neighbors(num_vertices, indices, num_neighbors).
  MeshSmoother(int num_vertices, const cv::Mat& indices, int num_neighbors = 6);

  /// `niters` passes of experimental::smooth, each from the last one's
  /// result; none (the data returned as a copy) for `niters` of 0 or less.
  /// \throws std::invalid_argument for data without num_vert rows.
  cv::Mat smooth(const cv::Mat& vert_wise_data, int niters = 1) const;

  int num_vert;
  int num_neigh;
  /// num_vert x num_neigh 32-bit vertex indices.
  cv::Mat neighbors;
};

}  // namespace tavixsdk::vistane::experimental
