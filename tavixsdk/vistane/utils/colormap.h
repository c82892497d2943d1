#pragma once

// Colour maps: five fixed tables of 128 colours (red, green, blue in 0..1)
// and the lookups that colour values normalised to 0..1 with them. The
// tables are built once, on first use, and never change; the lookups are
// pure, so any thread may call them.

#include <type_traits>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::utils {

/// The tables, 128 rows x 3 columns. The first four hold the single-precision
/// quotients n / 255 of their stored integers (CV_32F); yellow_red_data holds
/// (1, 1 - k / 127, 0) in double precision (CV_64F). Shared: never write into
/// them.
TAVIX_EXPORT const cv::Mat& viridis_data();
TAVIX_EXPORT const cv::Mat& coolwarm_data();
TAVIX_EXPORT const cv::Mat& jet_data();
TAVIX_EXPORT const cv::Mat& autumn_data();
TAVIX_EXPORT const cv::Mat& yellow_red_data();

/// Lookups by normalised value. Each value is clipped to 0..1, multiplied by
/// 127 in the array's own arithmetic (single-precision arrays in single
/// precision, double in double, float16 in half precision, integers as
/// integers) and truncated to the row index; NaN selects row 0. So v selects
/// row floor(127 v), and only 1 (or more) selects row 127.
///
/// Shapes: the result has the input's shape followed by the 3 components: an
/// H x W one-channel array gives H x W with 3 channels, an array with C
/// channels gives H x W x C with 3 channels, an n-dimensional array keeps its
/// dimensions. A single number gives a 1 x 3 row; it counts as double
/// precision when it is floating, as an integer otherwise. An array without
/// dimensions (a default Mat) gives 0 x 3. The result's element type is the
/// table's; it is always a new array.
class TAVIX_EXPORT cm {
 public:
  cm() = delete;

  static cv::Mat viridis(const cv::Mat& data);
  static cv::Mat coolwarm(const cv::Mat& data);
  static cv::Mat jet(const cv::Mat& data);
  static cv::Mat autumn(const cv::Mat& data);
  static cv::Mat yellow_red(const cv::Mat& data);

  template <typename T>
    requires std::is_arithmetic_v<T>
  static cv::Mat viridis(T value) {
    return lookupScalar(viridis_data(), value);
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static cv::Mat coolwarm(T value) {
    return lookupScalar(coolwarm_data(), value);
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static cv::Mat jet(T value) {
    return lookupScalar(jet_data(), value);
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static cv::Mat autumn(T value) {
    return lookupScalar(autumn_data(), value);
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static cv::Mat yellow_red(T value) {
    return lookupScalar(yellow_red_data(), value);
  }

 private:
  static cv::Mat lookupNumber(const cv::Mat& table, double value);
  static cv::Mat lookupInteger(const cv::Mat& table, long long value);
  template <typename T>
  static cv::Mat lookupScalar(const cv::Mat& table, T value) {
    if constexpr (std::is_floating_point_v<T>) {
      return lookupNumber(table, static_cast<double>(value));
    } else if constexpr (std::is_unsigned_v<T>) {
      return lookupInteger(table, value >= T(1) ? 1 : 0);
    } else {
      return lookupInteger(table, static_cast<long long>(value));
    }
  }
};

}  // namespace tavixsdk::vistane::utils
