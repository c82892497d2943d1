/*
 * Turns OpenCV matrices into numpy-style shape texts, flat rows of doubles and texture-coordinate
 * grids, and refuses depth maps of the wrong shape with shapeText in the message.
 */
#include "tavixsdk/orvo/items/detail/sensorArrays.h"

#include <stdexcept>
#include <vector>

#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::orvo::detail {

// A matrix without dimensions gives "()", and a single channel adds no axis: a 700 x 400 depth map
// reads "(700,400)", not "(700,400,1)".
std::string shapeText(const cv::Mat& m) {
  std::string text = "(";
  for (int d = 0; d < m.dims; ++d) text += (d ? "," : "") + std::to_string(m.size[d]);
  if (m.channels() > 1) text += "," + std::to_string(m.channels());
  return text + ")";
}

std::size_t valueCount(const cv::Mat& m) { return m.total() * static_cast<std::size_t>(m.channels()); }

cv::Mat valuesOf(const cv::Mat& m) {
  cv::Mat values;
  m.convertTo(values, CV_64F);
  if (!values.isContinuous()) values = values.clone();
  // The inner header only borrows the buffer of `values`, which is released on return; clone()
  // gives the row its own memory.
  return cv::Mat(1, static_cast<int>(valueCount(m)), CV_64F, values.data).clone();
}

cv::Mat gridTexcoords(int cols, int rows, cv::Vec2d s_range, cv::Vec2d t_range) {
  const std::vector<double> s = vistane::experimental::linspace(0, 1, cols);
  const std::vector<double> t = vistane::experimental::linspace(0, 1, rows);
  cv::Mat uv(rows * cols, 2, CV_32F);
  for (int i = 0; i < rows; ++i) {
    // The ends of a range must differ. A reversed range flips the direction: t = 0.25 over (1, 0)
    // gives (0.25 - 1) / (0 - 1) = 0.75.
    const double ti = (t[static_cast<std::size_t>(i)] - t_range[0]) / (t_range[1] - t_range[0]);
    for (int j = 0; j < cols; ++j) {
      float* row = uv.ptr<float>(i * cols + j);
      row[0] = static_cast<float>((s[static_cast<std::size_t>(j)] - s_range[0]) / (s_range[1] - s_range[0]));
      row[1] = static_cast<float>(ti);
    }
  }
  return uv;
}

void requireDepthMap(const cv::Mat& depth, const char* what) {
  if (depth.empty() || depth.dims != 2 || depth.channels() != 1) {
    throw std::invalid_argument(std::string(what) +
                                " must be a two-dimensional single-channel map, got shape " + shapeText(depth));
  }
}

}  // namespace tavixsdk::orvo::detail
