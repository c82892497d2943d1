#pragma once

// Array steps the sensor items share: numpy's view of a Mat's shape and
// values, the gels' texture-coordinate grids and the check of a depth map.

#include <cstddef>
#include <string>

#include <opencv2/core/mat.hpp>

namespace tavixsdk::orvo::detail {

/// The shape numpy would print for a Mat whose channels form its last axis:
/// "(700,400)", "(35,20,3)".
std::string shapeText(const cv::Mat& m);
/// Elements times channels.
std::size_t valueCount(const cv::Mat& m);
/// The values of `m` in row-major order as one continuous CV_64F row.
cv::Mat valuesOf(const cv::Mat& m);

/// One (s, t) float32 pair per vertex of a grid of `rows` x `cols`, row by
/// row: s = (j / (cols - 1) - s_range[0]) / (s_range[1] - s_range[0]) for
/// column j, t the same of row i over t_range; computed in double from
/// numpy's linspace and stored as float32. (rows * cols) x 2.
cv::Mat gridTexcoords(int cols, int rows, cv::Vec2d s_range, cv::Vec2d t_range);

/// \throws std::invalid_argument "<what> must be a two-dimensional
/// single-channel map, got shape <shape>" for an empty map, one of more
/// dimensions or with channels.
void requireDepthMap(const cv::Mat& depth, const char* what);

}  // namespace tavixsdk::orvo::detail
