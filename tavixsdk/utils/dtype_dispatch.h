#pragma once

// Runs code for the C++ type of an array element chosen at run time.

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

/// Calls f(T{}) with the C++ type that holds one element of `dtype`:
/// std::uint8_t for bool (numpy bools are bytes), cv::float16_t for float16.
template <typename F>
decltype(auto) withElementType(DType dtype, F&& f) {
  switch (dtype) {
    case DType::Int8:
      return f(std::int8_t{});
    case DType::Int16:
      return f(std::int16_t{});
    case DType::UInt16:
      return f(std::uint16_t{});
    case DType::Int32:
      return f(std::int32_t{});
    case DType::UInt32:
      return f(std::uint32_t{});
    case DType::Int64:
      return f(std::int64_t{});
    case DType::UInt64:
      return f(std::uint64_t{});
    case DType::Float16:
      return f(cv::float16_t{});
    case DType::Float32:
      return f(float{});
    case DType::Float64:
      return f(double{});
    case DType::Bool:
    case DType::UInt8:
      break;
  }
  return f(std::uint8_t{});
}

/// One element read from possibly unaligned memory.
template <typename T>
T loadElement(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace tavixsdk::utils
