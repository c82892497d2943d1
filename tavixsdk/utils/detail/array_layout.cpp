#include "tavixsdk/utils/detail/array_layout.h"

#include <algorithm>
#include <cstring>

namespace tavixsdk::utils::detail {

bool arrayByteSize(DType dtype, std::span<const std::int64_t> shape, std::size_t& bytes) {
  std::size_t n = dtypeItemSize(dtype);
  for (std::int64_t d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, static_cast<std::size_t>(d), &n)) return false;
  }
  bytes = n;
  return true;
}

void swapElementBytes(std::uint8_t* p, std::size_t n, std::size_t item) {
  if (item < 2) return;
  for (std::size_t i = 0; i + item <= n; i += item) std::reverse(p + i, p + i + item);
}

NDArray fortranToC(DType dtype, std::vector<std::int64_t> shape, const std::uint8_t* raw) {
  NDArray out(dtype, shape);
  const std::size_t item = out.itemsize();
  const std::size_t n = out.size();
  const std::size_t dims = shape.size();
  // Element (i0, …, in) lies at sum(ik · stride_k), the first index varying
  // fastest; walked in C order, the last index fastest.
  std::vector<std::size_t> fstride(dims), index(dims, 0);
  std::size_t stride = item;
  for (std::size_t k = 0; k < dims; ++k) {
    fstride[k] = stride;
    stride *= static_cast<std::size_t>(shape[k]);
  }
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t off = 0;
    for (std::size_t k = 0; k < dims; ++k) off += index[k] * fstride[k];
    std::memcpy(out.data() + c * item, raw + off, item);
    for (std::size_t k = dims; k-- > 0;) {
      if (++index[k] < static_cast<std::size_t>(shape[k])) break;
      index[k] = 0;
    }
  }
  return out;
}

}  // namespace tavixsdk::utils::detail
