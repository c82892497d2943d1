#pragma once

// Array layouts at the engine boundary. The processing graph hands dense
// height x width x channels arrays (a 2-D cv::Mat whose channels are the
// last axis); the networks take batch x channels x height x width tensors
// and give them back the same way.

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer::detail {

/// IEEE 754 half precision, rounded to the nearest value, ties to even;
/// overflow gives infinity, NaN stays NaN (quiet), the sign of zero is kept.
std::uint16_t floatToHalf(float value);
std::uint16_t doubleToHalf(double value);
float halfToFloat(std::uint16_t half);

/// Converts `count` floats to halves with the processor's conversion
/// instruction where there is one, else floatToHalf; same results either
/// way. Exposed so tests can compare the two.
void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count);
bool hasHardwareHalf();

/// The network input for an H x W x C array: a 1 x C x H x W half-precision
/// tensor, every element converted by value (no scaling), in one pass.
/// \throws std::invalid_argument naming `name` for an empty array, one that
/// is not H x W x C (a Mat of more than two dimensions), or of an element
/// type without a numeric value.
utils::NDArray toNchwHalf(const cv::Mat& hwc, std::string_view name);

/// An H x W x C array with a leading axis of length one (1 x H x W x C),
/// sharing the Mat's elements and element type.
utils::NDArray withBatchAxis(const cv::Mat& hwc, std::string_view name);

/// A network output with every axis of length one removed. With
/// `channels_last` it must have three axes left, C x h x w, and comes back
/// as an h x w Mat of C channels; otherwise it must have two, h x w. With
/// `to_float32` every element is converted to 32-bit float, else the element
/// type is kept.
/// \throws std::runtime_error naming the output and its shape when the axes
/// left are not as required.
cv::Mat fromNchw(const utils::NDArray& tensor, std::string_view name, bool channels_last,
                 bool to_float32 = true);

}  // namespace tavixsdk::tavixInfer::detail
