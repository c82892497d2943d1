/*
 * Brings the callers' arrays into the few forms the widgets work with: a two-dimensional
 * single-channel map, and n x 3 rows of doubles for points. takePlane returns a matrix together
 * with its axis count, and requireMap judges by both. pointPairs sends each set through pointRows,
 * and arrowColors relies on the result: CV_64F rows, equally many on both sides.
 */
#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::vistane::GLWidgets::detail {

using experimental::shapeText;

// Channels count as one more axis, as in numpy: 480 x 640 of CV_8UC3 gives 3, of CV_8U gives 2.
int ndimOf(const cv::Mat& m) { return m.dims + (m.channels() > 1 ? 1 : 0); }

Plane takePlane(const cv::Mat& img, int channel) {
  const int ndim = ndimOf(img);
  const bool channels3 = img.channels() == 3;
  const bool columns3 = img.channels() == 1 && img.dims == 2 && img.cols == 3;
  const bool last3 = img.channels() == 1 && img.dims == 3 && img.size[2] == 3;
  // Anything without a last axis of 3 passes through uncopied, and channel is then neither used
  // nor checked.
  if (!channels3 && !columns3 && !last3) return {img, ndim};
  if (channel < -3 || channel > 2) {
    throw std::out_of_range("index " + std::to_string(channel) + " is out of bounds for axis " +
                            std::to_string(ndim - 1) + " with size 3");
  }
  // Negative channels count from the end: -1 becomes 2, -3 becomes 0.
  const int c = channel < 0 ? channel + 3 : channel;
  // A single column is still two-dimensional to OpenCV, so the count of 1 is passed explicitly;
  // requireMap refuses the column because of it and reports "(n,)".
  if (columns3) return {img.col(c), 1};
  cv::Mat interleaved = img;
  if (last3) {
    // Folding the last axis into channels, 480 x 640 x 3 into 480 x 640 with three, needs memory
    // without gaps.
    const cv::Mat dense = img.isContinuous() ? img : img.clone();
    interleaved = dense.reshape(3, {img.size[0], img.size[1]});
  }
  cv::Mat plane;
  cv::extractChannel(interleaved, plane, c);
  return {plane, ndim - 1};
}

cv::Mat requireMap(const Plane& plane, const char* what) {
  if (plane.ndim == 2 && plane.values.dims == 2 && plane.values.channels() == 1) {
    return plane.values;
  }
  const std::string shape = plane.ndim == 1   ? "(" + std::to_string(plane.values.rows) + ",)"
                            : plane.ndim == 0 ? "()"
                                              : shapeText(plane.values);
  throw std::invalid_argument(std::string(what) +
                              " must be two-dimensional (rows x columns), got shape " + shape);
}

cv::Mat scaledValues(const cv::Mat& values, double scale, double bias) {
  const int depth = values.depth();
  // Half floats are worked out in float and narrowed again at the end; integers go to double, so 7
  // / 2 gives 3.5 and not 3.
  const bool single = depth == CV_32F || depth == CV_16F;
  cv::Mat out;
  values.convertTo(out, single ? CV_32F : CV_64F);
  // The loops below run over n values from a single pointer, which is valid only if the rows
  // adjoin. They write to out, a converted copy, never to the caller's matrix.
  if (!out.isContinuous()) out = out.clone();
  const std::size_t n = out.total() * out.channels();
  // Written out instead of Mat arithmetic: OpenCV divides by multiplying with
  // the reciprocal, which is not numpy's rounding of v / scale.
  if (single) {
    // Scale and bias are narrowed first so that the division and the sum stay in float; double
    // operands could round differently.
    const float s = static_cast<float>(scale), b = static_cast<float>(bias);
    auto* p = out.ptr<float>();
    for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / s + b;
  } else {
    auto* p = out.ptr<double>();
    for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / scale + bias;
  }
  if (depth == CV_16F) out.convertTo(out, CV_16F);
  return out;
}

cv::Mat pointRows(const cv::Mat& points, const char* what) {
  const bool columns3 = points.dims == 2 && points.channels() == 1 && points.cols == 3;
  const bool channels3 =
      points.dims == 2 && points.channels() == 3 && (points.cols == 1 || points.rows == 1);
  // OpenCV's empty selection of rows (rowRange(i, i)) keeps no columns.
  const bool selectedNone = points.dims == 2 && points.rows == 0 && points.cols == 0;
  if (!columns3 && !channels3 && !selectedNone) {
    throw std::invalid_argument(std::string(what) + " must be n x 3 points, got shape " +
                                (points.empty() && points.dims == 0 ? "()" : shapeText(points)));
  }
  // No markers is a set like any other: convertTo would drop its 0 x 3
  // shape, and the items would refuse what is left.
  if (points.total() == 0) return cv::Mat(0, 3, CV_64F);
  // A 1 x 5 matrix of three-channel points has a total of 5 and becomes 5 x 3 with one channel, as
  // does a 5 x 1 one.
  const cv::Mat rows =
      columns3 ? points
               : (points.isContinuous() ? points : points.clone())
                     .reshape(1, static_cast<int>(points.total()));
  cv::Mat out;
  rows.convertTo(out, CV_64F);
  return out;
}

std::pair<cv::Mat, cv::Mat> pointPairs(const cv::Mat& start, const cv::Mat& end) {
  cv::Mat s = pointRows(start, "start_pts");
  cv::Mat e = pointRows(end, "end_pts");
  // Later loops index both sets by the row count of the first, so the counts have to agree here.
  if (s.rows != e.rows) throw std::invalid_argument("start_pos and end_pos must have the same size");
  return {std::move(s), std::move(e)};
}

// Expects rows as pointPairs returns them, since ptr<double> does not check the element type. A
// displacement of (3, 4, 0) has length 5 and maps to 0.8 - 5 / 50 = 0.7; one of length 60 gives
// -0.4, which the colour map clips to 0.
cv::Mat arrowColors(const cv::Mat& start_rows, const cv::Mat& end_rows) {
  cv::Mat value(start_rows.rows, 1, CV_64F);
  for (int i = 0; i < start_rows.rows; ++i) {
    const double* s = start_rows.ptr<double>(i);
    const double* e = end_rows.ptr<double>(i);
    const double length = std::sqrt((e[0] - s[0]) * (e[0] - s[0]) + (e[1] - s[1]) * (e[1] - s[1]) +
                                    (e[2] - s[2]) * (e[2] - s[2]));
    value.at<double>(i) = 0.8 - length / 50;
  }
  // To reshape, a row count of 0 means "keep the rows", so the empty set gets its 0 x 3 shape
  // directly.
  if (start_rows.rows == 0) return cv::Mat(0, 3, CV_32F);
  return vistane::utils::cm::autumn(value).reshape(1, start_rows.rows);
}

}  // namespace tavixsdk::vistane::GLWidgets::detail
