#include "tavixsdk/vistane/items/detail/elements.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/dtype_dispatch.h"

namespace tavixsdk::vistane::items::detail {
namespace {

using utils::DType;

// The standard trait is false for cv::float16_t, so half precision is added by hand; without it
// castElement would treat halves as integers.
template <typename T>
constexpr bool kFloating = std::is_floating_point_v<T> || std::is_same_v<T, cv::float16_t>;

template <typename S>
double toDouble(S value) {
  if constexpr (std::is_same_v<S, cv::float16_t>) {
    return static_cast<double>(static_cast<float>(value));
  } else {
    return static_cast<double>(value);
  }
}

// Floating values going to an integer type are truncated and clamped, with NaN becoming 0: for
// uint8, 300.7 gives 255 and -1.9 gives 0. Integers wrap instead: 300 gives 44.
template <typename D, typename S>
D castElement(S value) {
  if constexpr (std::is_same_v<D, cv::float16_t>) {
    return cv::float16_t(static_cast<float>(toDouble(value)));
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<D>(toDouble(value));
  } else if constexpr (kFloating<S>) {
    const double x = toDouble(value);
    if (std::isnan(x)) return D{0};
    // The range is tested before the cast because converting an out-of-range floating value to an
    // integer is undefined behaviour.
    if (x <= static_cast<double>(std::numeric_limits<D>::lowest())) {
      return std::numeric_limits<D>::lowest();
    }
    if (x >= static_cast<double>(std::numeric_limits<D>::max())) {
      return std::numeric_limits<D>::max();
    }
    return static_cast<D>(std::trunc(x));
  } else {
    // Integer to integer wraps modulo 2^bits, as numpy's astype does.
    return static_cast<D>(value);
  }
}

}  // namespace

unsigned lookupGLType(const std::vector<std::pair<DType, unsigned>>& table, DType dtype) {
  for (const auto& [type, gl_type] : table) {
    if (type == dtype) return gl_type;
  }
  throw std::out_of_range(fmt::format("GL_Type has no entry for {}", utils::dtypeName(dtype)));
}

DType dtypeOfDepth(int depth) {
  switch (depth) {
    case CV_8U:
      return DType::UInt8;
    case CV_8S:
      return DType::Int8;
    case CV_16U:
      return DType::UInt16;
    case CV_16S:
      return DType::Int16;
    case CV_32S:
      return DType::Int32;
    case CV_32F:
      return DType::Float32;
    case CV_64F:
      return DType::Float64;
    case CV_16F:
      return DType::Float16;
    default:
      throw std::invalid_argument(fmt::format("No element type for OpenCV depth {}", depth));
  }
}

// `n` counts single elements, not rows or pixels. The target check comes first, so even an Int64
// to Int64 copy is refused.
void convertElements(const void* src, DType src_type, void* dst, DType dst_type, std::size_t n) {
  if (dst_type == DType::Bool || dst_type == DType::Int64 || dst_type == DType::UInt64) {
    throw std::invalid_argument(
        fmt::format("No conversion into {} elements", utils::dtypeName(dst_type)));
  }
  const bool same_bits = src_type == dst_type ||
                         ((src_type == DType::Int32 || src_type == DType::UInt32) &&
                          (dst_type == DType::Int32 || dst_type == DType::UInt32));
  if (same_bits) {
    if (n > 0) std::memcpy(dst, src, n * utils::dtypeItemSize(dst_type));
    return;
  }
  ::tavixsdk::utils::withElementType(src_type, [&](auto s) {
    using S = decltype(s);
    ::tavixsdk::utils::withElementType(dst_type, [&](auto d) {
      using D = decltype(d);
      const auto* in = static_cast<const S*>(src);
      auto* out = static_cast<D*>(dst);
      for (std::size_t i = 0; i < n; ++i) out[i] = castElement<D>(in[i]);
    });
  });
}

}  // namespace tavixsdk::vistane::items::detail
