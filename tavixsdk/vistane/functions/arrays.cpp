/*
 * Clips arrays, casts them to 8-bit samples and paints them as text tables. Clipping picks a
 * result type from the input and the bounds, converts into a fresh array and clips that through a
 * one-row view. The cast brings its input into one gap-free block and runs a loop chosen by
 * element type over the thread pool. Both drawing functions check the shape and then give a shared
 * painter a callback that supplies the text of a cell.
 */
#include "tavixsdk/vistane/functions/arrays.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/detail/pyrepr.h"

namespace tavixsdk::vistane {
namespace {

// Tells whether an integer type can hold the bound exactly: for CV_8U, 255 fits while 255.5 and -1
// do not. NaN fails the floor comparison, and an infinity passes it but fails the range tests.
bool fitsDepth(double bound, int depth) {
  if (std::floor(bound) != bound) return false;
  switch (depth) {
    case CV_8U:
      return bound >= 0 && bound <= 255;
    case CV_8S:
      return bound >= -128 && bound <= 127;
    case CV_16U:
      return bound >= 0 && bound <= 65535;
    case CV_16S:
      return bound >= -32768 && bound <= 32767;
    case CV_32S:
      return bound >= std::numeric_limits<std::int32_t>::min() &&
             bound <= std::numeric_limits<std::int32_t>::max();
    default:
      return true;
  }
}

// Clipping a CV_8U array to 0 .. 300 gives CV_64F, because 300 does not fit; with 0 .. 200 it
// stays CV_8U. Absent bounds have no say, and floating types are kept whatever the bounds.
int resultDepth(int depth, std::initializer_list<std::optional<double>> bounds) {
  if (depth == CV_32F || depth == CV_64F || depth == CV_16F) return depth;
  for (const auto& bound : bounds) {
    if (bound && !fitsDepth(*bound, depth)) return CV_64F;
  }
  return depth;
}

// The channel count is appended as a last dimension, so a 4 x 5 array of three channels gives {4,
// 5, 3}. Comparing two such shapes also catches a channel mismatch, but not a different element
// type.
std::vector<int> shapeOf(const cv::Mat& m) {
  std::vector<int> shape(m.size.p, m.size.p + m.dims);
  shape.push_back(m.channels());
  return shape;
}

// at<T> must name the exact element type, hence one case per depth. Small integers are promoted by
// std::to_string, so a byte of 65 prints as "65" and not as a letter.
std::string numberText(const cv::Mat& array, int row, int col) {
  switch (array.depth()) {
    case CV_8U:
      return std::to_string(array.at<std::uint8_t>(row, col));
    case CV_8S:
      return std::to_string(array.at<std::int8_t>(row, col));
    case CV_16U:
      return std::to_string(array.at<std::uint16_t>(row, col));
    case CV_16S:
      return std::to_string(array.at<std::int16_t>(row, col));
    case CV_32S:
      return std::to_string(array.at<std::int32_t>(row, col));
    case CV_32F:
      return utils::float32Repr(array.at<float>(row, col));
    case CV_64F:
      return utils::floatRepr(array.at<double>(row, col));
    default:
      return utils::float32Repr(static_cast<float>(array.at<cv::float16_t>(row, col)));
  }
}

// Cells are painted row by row from left to right, and this order matters: the white fill of a
// cell wipes out text that ran over from its left neighbour.
cv::Mat drawTable(int rows, int cols, int cell_width, double font_scale, int thickness,
                  const std::function<std::string(int, int)>& text) {
  int baseline = 0;
  const int h =
      cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, font_scale, thickness, &baseline).height;
  const int cell_height = h + 10;
  cv::Mat image = cv::Mat::zeros(cell_height * rows, cell_width * cols, CV_8UC1);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const int x = j * cell_width;
      const int y = i * cell_height;
      const cv::Point top_left(x, y);
      // The rectangle includes this corner, so neighbouring cells share one border line instead of
      // drawing two side by side.
      const cv::Point bottom_right(x + cell_width, y + cell_height);
      cv::rectangle(image, top_left, bottom_right, cv::Scalar(255), cv::FILLED);
      cv::rectangle(image, top_left, bottom_right, cv::Scalar(0), 1);
      // putText takes the baseline of the text. With h = 11 the cell is 21 high and the baseline
      // sits at (21 + 11) / 2 = 16, leaving 5 pixels above and 5 below.
      cv::putText(image, text(i, j), cv::Point(x + 5, y + (cell_height + h) / 2),
                  cv::FONT_HERSHEY_SIMPLEX, font_scale, cv::Scalar(0, 0, 0), thickness);
    }
  }
  return image;
}

// numpy casts through the processor's float-to-int32 conversion: a result
// outside the 32-bit range (and NaN) comes out as INT32_MIN, whose low byte
// is 0.
inline std::uint8_t floatToUint8(double v) {
  // Only NaN differs from itself.
  if (!(v == v)) return 0;
  const double t = std::trunc(v);
  // The range is tested after truncation, so 2147483647.9 still counts as inside. The test must
  // precede the cast, since converting an out-of-range double to an integer is undefined in C++.
  if (t < -2147483648.0 || t > 2147483647.0) return 0;
  // The second cast is modular: -2.9 becomes -2 and then 254.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(t));
}

// Both arrays must be continuous and hold the same number of samples, since one flat index walks
// through channels, columns and rows alike.
template <class T>
void castToUint8(const cv::Mat& src, cv::Mat& dst) {
  const auto* in = src.ptr<T>();
  auto* out = dst.ptr<std::uint8_t>();
  const auto count = static_cast<int>(src.total() * src.channels());
  cv::parallel_for_(
      cv::Range(0, count),
      [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
          if constexpr (std::is_integral_v<T>) {
            out[i] = static_cast<std::uint8_t>(in[i]);  // modular: the low 8 bits
          } else if constexpr (std::is_same_v<T, double>) {
            out[i] = floatToUint8(in[i]);
          } else {
            out[i] = floatToUint8(static_cast<float>(in[i]));  // float and float16
          }
        }
      },
      count / 65536.0);
}

}  // namespace

cv::Mat astypeUint8(const cv::Mat& src) {
  cv::Mat dst;
  if (src.depth() == CV_8U) {
    src.copyTo(dst);  // copyTo always makes a new continuous array
    return dst;
  }
  // A view with gaps between rows is made continuous first, so one flat loop
  // covers every element.
  const cv::Mat flat = src.isContinuous() ? src : src.clone();
  dst.create(src.dims, src.size.p, CV_MAKETYPE(CV_8U, src.channels()));
  // Tested after create, so an empty input still gives a result of 8-bit type.
  if (src.empty()) return dst;
  switch (src.depth()) {
    case CV_8S: castToUint8<std::int8_t>(flat, dst); break;
    case CV_16U: castToUint8<std::uint16_t>(flat, dst); break;
    case CV_16S: castToUint8<std::int16_t>(flat, dst); break;
    case CV_32S: castToUint8<std::int32_t>(flat, dst); break;
    case CV_32F: castToUint8<float>(flat, dst); break;
    case CV_64F: castToUint8<double>(flat, dst); break;
    case CV_16F: castToUint8<cv::float16_t>(flat, dst); break;
    default: throw std::invalid_argument("astypeUint8: unsupported element type");
  }
  return dst;
}

namespace detail {

cv::Mat clipArray(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                  std::optional<cv::Mat> out, bool two_step) {
  if (out && shapeOf(*out) != shapeOf(arr)) {
    throw std::invalid_argument("out must have the shape of arr: " + tupleText(shapeOf(arr)) +
                                ", not " + tupleText(shapeOf(*out)));
  }
  const bool both = vmin && vmax;
  const int depth =
      both && two_step ? resultDepth(arr.depth(), {vmax}) : resultDepth(arr.depth(), {vmin, vmax});
  cv::Mat result;
  // `result` gets its own buffer even when the type stays the same, so `arr` is not modified
  // unless it shares data with `out`.
  arr.convertTo(result, CV_MAKETYPE(depth, arr.channels()));
  // One channel, one row: the bounds apply to every value whatever the shape.
  cv::Mat flat = result.reshape(1, 1);
  // The order decides which bound wins when they cross. For the value 5 with vmin 8 and vmax 3,
  // this branch goes 5, 3, 8, while the other goes 5, 8, 3.
  if (both && two_step) {
    cv::min(flat, *vmax, flat);
    cv::max(flat, *vmin, flat);
  } else {
    if (vmin) cv::max(flat, *vmin, flat);
    if (vmax) cv::min(flat, *vmax, flat);
  }
  if (!out) return result;
  // Shape and type already match, so this writes into the existing buffer and the caller's handle
  // sees the values. The conversion saturates, unlike astypeUint8: 300 stored into 8 bits becomes
  // 255.
  result.convertTo(*out, out->type());
  return *out;
}

}  // namespace detail

cv::Mat clip_array(const cv::Mat& arr, std::optional<double> vmin, std::optional<double> vmax,
                   std::optional<cv::Mat> out) {
  return detail::clipArray(arr, vmin, vmax, std::move(out), _win32_clip_workaround_needed);
}

cv::Mat draw_array_on_image(const cv::Mat& array, int cell_width, double font_scale,
                            int thickness) {
  if (array.dims != 2 || array.channels() != 1) {
    throw std::invalid_argument("array must be two-dimensional");
  }
  return drawTable(array.rows, array.cols, cell_width, font_scale, thickness,
                   [&](int i, int j) { return numberText(array, i, j); });
}

cv::Mat draw_array_on_image(const std::vector<std::vector<std::string>>& array, int cell_width,
                            double font_scale, int thickness) {
  // The first row sets the width that the others must match; an empty table has no columns and
  // gives an empty image.
  const int cols = array.empty() ? 0 : static_cast<int>(array.front().size());
  for (const auto& row : array) {
    if (static_cast<int>(row.size()) != cols) {
      throw std::invalid_argument("array must be two-dimensional");
    }
  }
  return drawTable(static_cast<int>(array.size()), cols, cell_width, font_scale, thickness,
                   [&](int i, int j) {
                     return array[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
                   });
}

}  // namespace tavixsdk::vistane
