/*
 * Turns OpenCV images into the arrays a network takes, and network outputs back into images.
 * toNchwHalf checks the image, converts its elements to half precision and separates the
 * interleaved channels into planes behind a batch axis of one; withBatchAxis adds that axis but
 * keeps element type and channel order. fromNchw goes the other way and can widen to float as it
 * copies. The scalar converters round to nearest, ties to even, as the F16C path does; which path
 * runs is decided once per process. Bad images raise std::invalid_argument, unusable outputs
 * std::runtime_error.
 */
#include "tavixsdk/tavixInfer/detail/layout.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVIX_X86_HALF 1
#endif

#include "tavixsdk/utils/detail/dtype_dispatch.h"

namespace tavixsdk::tavixInfer::detail {

using utils::DType;
using utils::NDArray;

std::uint16_t floatToHalf(float value) {
  // Rounding is done by one float addition (subnormal results) or by adding
  // a bias that carries into the kept bits exactly when the discarded bits
  // are above half, or at half with an odd kept mantissa.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  bits &= 0x7fffffffu;
  std::uint16_t out;
  if (bits >= 0x47800000u) {  // |value| >= 65536, infinity or NaN
    // A NaN of whatever payload becomes the quiet NaN 0x7e00; the rest of this range becomes
    // infinity.
    out = bits > 0x7f800000u ? 0x7e00 : 0x7c00;
  } else if (bits < 0x38800000u) {  // below the smallest normal half, 2^-14
    // Adding 0.5 aligns the half's subnormal units (2^-24) with the float's
    // last mantissa bit; the float addition rounds ties to even.
    const float magic = std::bit_cast<float>(0x3f000000u);
    // For 2^-24 the sum has the bits 0x3f000001, so the subtraction leaves 1, the smallest half.
    // This relies on the default round-to-nearest mode.
    const float sum = std::bit_cast<float>(bits) + magic;
    out = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(sum) - 0x3f000000u);
  } else {
    const std::uint32_t odd = (bits >> 13) & 1u;
    // The unsigned sum wraps modulo 2^32, which is how the exponent goes down. 65520 (0x477ff000)
    // has an odd kept mantissa, so its carry runs through to 0x7c00, infinity; 65519 stays at
    // 0x7bff, the largest finite half, 65504.
    bits += 0xc8000fffu + odd;  // rebias the exponent (-112 << 23) and round
    out = static_cast<std::uint16_t>(bits >> 13);
  }
  return static_cast<std::uint16_t>(out | sign);
}

// Example of the double rounding avoided: 1 + 2^-11 + 2^-40 would become 1 + 2^-11 as a float,
// then tie down to 1.0. Here rest is above halfway and the result is 0x3c01.
std::uint16_t doubleToHalf(double value) {
  // Directly from the double: going through float would round twice.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const std::uint64_t magnitude = bits & 0x7fffffffffffffffull;
  if (magnitude >= 0x7ff0000000000000ull) {
    return sign | (magnitude > 0x7ff0000000000000ull ? 0x7e00 : 0x7c00);
  }
  const int exponent = static_cast<int>(magnitude >> 52) - 1023;
  const std::uint64_t mantissa = magnitude & ((std::uint64_t{1} << 52) - 1);
  if (exponent > 15) return sign | 0x7c00;
  // Below 2^-25, half the smallest step, values round to a signed zero; zero and subnormal doubles
  // leave here too. 2^-25 itself goes on and is settled as a tie.
  if (exponent < -25) return sign;
  std::uint64_t kept;
  std::uint64_t rest;
  int dropped;
  std::uint32_t half;
  if (exponent >= -14) {
    dropped = 42;
    kept = mantissa >> dropped;
    rest = mantissa & ((std::uint64_t{1} << dropped) - 1);
    half = static_cast<std::uint32_t>(((exponent + 15) << 10) | kept);
  } else {
    // In units of 2^-24, the half's subnormal step.
    dropped = 28 - exponent;
    // A subnormal half has no implicit leading one, so the double's must be made explicit before
    // shifting. For 2^-25, dropped is 53, kept is 0 and rest equals halfway: the even 0 stays.
    const std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
    kept = full >> dropped;
    rest = full & ((std::uint64_t{1} << dropped) - 1);
    half = static_cast<std::uint32_t>(kept);
  }
  const std::uint64_t halfway = std::uint64_t{1} << (dropped - 1);
  // A carry out of the mantissa lands in the exponent field just above it, which is the right next
  // value: 0x03ff becomes 0x0400, the smallest normal half.
  if (rest > halfway || (rest == halfway && (kept & 1))) ++half;  // may carry into infinity
  return static_cast<std::uint16_t>(sign | half);
}

// Exact, since a float holds each half value. 112 is the difference of the exponent biases, 127 -
// 15: 0x3c00 has exponent 15, giving 127, thus 1.0f.
float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // exact
    return sign ? -magnitude : magnitude;
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

#ifdef TAVIX_X86_HALF
namespace {
// Call only when hasHardwareHalf() is true: elsewhere these instructions are illegal. The target
// attribute enables them for this function alone. Neither pointer needs alignment.
__attribute__((target("f16c"))) void floatsToHalvesF16C(const float* in, std::uint16_t* out,
                                                        std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(in + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  // The tail is converted one by one so that nothing past count is read or written: of 19 values,
  // 16 go through the vector loop and 3 through here.
  for (; i < count; ++i) out[i] = floatToHalf(in[i]);
}
}  // namespace

bool hasHardwareHalf() {
  static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return has;
}

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count) {
  if (hasHardwareHalf()) {
    floatsToHalvesF16C(in, out, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}
#else
bool hasHardwareHalf() { return false; }

void floatsToHalves(const float* in, std::uint16_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(in[i]);
}
#endif

// Writes a shape as Python writes a tuple: (1, 3, 4), (5,) with its comma, () when empty.
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

namespace {

std::vector<std::int64_t> matShape(const cv::Mat& m) {
  std::vector<std::int64_t> shape(m.size.p, m.size.p + m.dims);
  if (m.channels() > 1) shape.push_back(m.channels());
  return shape;
}

// Emptiness is tested first so that it gets its own message. Exactly two dimensions are required
// because OpenCV sets rows and cols to -1 for more, and the callers size their output by them.
void checkHwc(const cv::Mat& hwc, std::string_view name) {
  if (hwc.empty()) throw std::invalid_argument(std::string(name) + " is an empty array");
  if (hwc.dims != 2) {
    throw std::invalid_argument(std::string(name) +
                                " must be a height x width x channels array, not of shape " +
                                shapeText(matShape(hwc)));
  }
}

template <typename T>
std::uint16_t toHalf(T v) {
  if constexpr (std::is_same_v<T, cv::float16_t>) {
    return v.bits();
  } else {
    // A double holds each integer type used here exactly, so rounding happens once. Large integers
    // can overflow: 65535 becomes infinity.
    return doubleToHalf(static_cast<double>(v));
  }
}

}  // namespace

// Element (row r, column x, channel c) lands at c * plane + r * cols + x. With 2 rows, 3 columns
// and 2 channels, the last one goes to 6 + 3 + 2 = 11.
NDArray toNchwHalf(const cv::Mat& hwc, std::string_view name) {
  checkHwc(hwc, name);
  const int rows = hwc.rows;
  const int cols = hwc.cols;
  const int channels = hwc.channels();
  NDArray out(DType::Float16, {1, channels, rows, cols});
  auto* dst = out.ptr<std::uint16_t>();
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::size_t row_elems = static_cast<std::size_t>(cols) * static_cast<std::size_t>(channels);
  if (hwc.depth() == CV_32F) {
    std::vector<std::uint16_t> row_halves(channels == 1 ? 0 : row_elems);
    for (int r = 0; r < rows; ++r) {
      const float* src = hwc.ptr<float>(r);
      std::uint16_t* plane_row = dst + static_cast<std::size_t>(r) * cols;
      if (channels == 1) {
        floatsToHalves(src, plane_row, row_elems);
        continue;
      }
      // Convert the row (still interleaved, in cache), then deal it out to
      // the channel planes.
      floatsToHalves(src, row_halves.data(), row_elems);
      const std::uint16_t* h = row_halves.data();
      for (int x = 0; x < cols; ++x) {
        for (int c = 0; c < channels; ++c) plane_row[c * plane + x] = *h++;
      }
    }
    return out;
  }
  auto convert = [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < rows; ++r) {
      // Rows are addressed one at a time because a Mat may have padding between them; the output
      // has none.
      const T* src = hwc.ptr<T>(r);
      std::uint16_t* plane_row = dst + static_cast<std::size_t>(r) * cols;
      for (int x = 0; x < cols; ++x) {
        for (int c = 0; c < channels; ++c) plane_row[c * plane + x] = toHalf(*src++);
      }
    }
  };
  switch (hwc.depth()) {
    case CV_8U:
      convert(std::uint8_t{});
      break;
    case CV_8S:
      convert(std::int8_t{});
      break;
    case CV_16U:
      convert(std::uint16_t{});
      break;
    case CV_16S:
      convert(std::int16_t{});
      break;
    case CV_32S:
      convert(std::int32_t{});
      break;
    case CV_64F:
      convert(double{});
      break;
    case CV_16F:
      convert(cv::float16_t{});
      break;
    default:
      throw std::invalid_argument(std::string(name) + " has an element type without a value");
  }
  return out;
}

NDArray withBatchAxis(const cv::Mat& hwc, std::string_view name) {
  checkHwc(hwc, name);
  // The result is described by its shape alone, so rows must follow each other without gaps; a
  // view into a larger image is copied first.
  const cv::Mat dense = hwc.isContinuous() ? hwc : hwc.clone();
  NDArray plain = NDArray::fromMat(dense);
  std::vector<std::int64_t> shape{1, dense.rows, dense.cols, dense.channels()};
  return NDArray(plain.dtype(), std::move(shape), plain.owner(), plain.data());
}

// The tensor is read planes first in either case; channels_last asks for an interleaved image with
// several channels. Shape (1, 3, 480, 640) then gives 480 x 640 with 3 channels, while (1, 1, 480,
// 640) fits only without channels_last.
cv::Mat fromNchw(const NDArray& tensor, std::string_view name, bool channels_last,
                 bool to_float32) {
  std::vector<std::int64_t> kept;
  for (auto d : tensor.shape()) {
    // Axes of length one are dropped wherever they stand, so an image one row high or one column
    // wide is rejected below too.
    if (d != 1) kept.push_back(d);
  }
  const std::size_t want = channels_last ? 3 : 2;
  if (kept.size() != want) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of shape " +
                             shapeText(tensor.shape()) + " does not have " +
                             std::to_string(want) + " axes longer than one");
  }
  const int channels = channels_last ? static_cast<int>(kept[0]) : 1;
  const int rows = static_cast<int>(kept[want - 2]);
  const int cols = static_cast<int>(kept[want - 1]);
  if (channels > CV_CN_MAX) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of shape " +
                             shapeText(tensor.shape()) + " has more channels than an image holds");
  }
  const int depth = to_float32 ? CV_32F : utils::dtypeCvDepth(tensor.dtype());
  if (depth < 0) {
    throw std::runtime_error("network output \"" + std::string(name) + "\" of type " +
                             utils::dtypeName(tensor.dtype()) + " has no image element type");
  }
  cv::Mat out(rows, cols, CV_MAKETYPE(depth, channels));
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::uint8_t* src = tensor.data();
  utils::detail::withElementType(tensor.dtype(), [&](auto tag) {
    using T = decltype(tag);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < channels; ++c) {
        const std::size_t base = c * plane + static_cast<std::size_t>(r) * cols;
        for (int x = 0; x < cols; ++x) {
          const T v = utils::detail::loadElement<T>(src + (base + x) * sizeof(T));
          const std::size_t at = static_cast<std::size_t>(x) * channels + c;
          if (to_float32) {
            float f;
            // Halves need their own widening from the raw bits; other types use the plain
            // conversion, which may round large integers.
            if constexpr (std::is_same_v<T, cv::float16_t>) {
              f = halfToFloat(v.bits());
            } else {
              f = static_cast<float>(v);
            }
            out.ptr<float>(r)[at] = f;
          } else {
            std::memcpy(out.ptr(r) + at * sizeof(T), &v, sizeof(T));
          }
        }
      }
    }
  });
  return out;
}

}  // namespace tavixsdk::tavixInfer::detail
