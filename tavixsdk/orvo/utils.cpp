/*
 * Forwards to the kernels' neighbour builder; a vertex matrix without elements counts as zero
 * vertices, whatever its row count.
 */
#include "tavixsdk/orvo/utils.h"

namespace tavixsdk::orvo {

cv::Mat make_neighbors(const cv::Mat& vertices, const cv::Mat& indices) {
  return vistane::experimental::make_neighbors(vertices.empty() ? 0 : vertices.rows, indices);
}

}  // namespace tavixsdk::orvo
