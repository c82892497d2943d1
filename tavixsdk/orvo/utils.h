#pragma once

// The sensor package's mesh utilities: the neighbour table of a triangle
// mesh and one averaging pass over it, as the sensor items smooth their gels
// with them. Both are the kernels' own (one form for every gel); this header
// gives them the arguments the sensor items pass.

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"

namespace tavixsdk::orvo {

/// The six-wide neighbour table of the mesh whose vertex rows are `vertices`
/// (any row width: only their number counts) and whose triangles are
/// `indices` (rows of at least three indices): a vertex with six or more
/// distinct neighbours has six of them, any other vertex six copies of its
/// own index. n x 6 32-bit integers; zero vertices give an empty table.
/// \throws std::out_of_range for a triangle index outside 0 .. n - 1, before
/// any table is built; std::invalid_argument for indices that are not rows
/// of three or more integers.
TAVIX_EXPORT cv::Mat make_neighbors(const cv::Mat& vertices, const cv::Mat& indices);

/// Row i of the result is the mean of the data rows named in row i of
/// `neighbors` (vistane::experimental::smooth).
using vistane::experimental::smooth;

}  // namespace tavixsdk::orvo
