#pragma once

// The values the configuration manager takes from and hands to its callers.

#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::tavixInterface {

/// A sensor as the caller names it: a camera index or a serial number.
using CamId = std::variant<int, std::string>;

/// The rectifier's parameters from the records' values.
struct RectifyParams {
  /// The calibration grid (rows x cols, two channels), scaled to the
  /// camera's frame size.
  cv::Mat src_grid;
  std::vector<int> img_sz;
  std::vector<double> pad;
};

}  // namespace tavixsdk::tavixInterface
