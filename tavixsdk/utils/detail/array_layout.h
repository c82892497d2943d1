#pragma once

// Element layouts that array readers meet in stored data (pickled numpy
// arrays, NPY files): byte counts checked for overflow, Fortran order and
// foreign byte order turned into the kit's C order in native byte order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::detail {

/// The byte count of an array of `dtype` and `shape` in `bytes`; false when
/// a dimension is negative or the product overflows.
bool arrayByteSize(DType dtype, std::span<const std::int64_t> shape, std::size_t& bytes);

/// Reverses the bytes of every `item`-byte element of `p[0 .. n)`.
void swapElementBytes(std::uint8_t* p, std::size_t n, std::size_t item);

/// A new C-order array of `dtype` and `shape` from elements stored in
/// Fortran order (first index fastest). `raw` holds at least the array's
/// byte count (the caller has checked it).
NDArray fortranToC(DType dtype, std::vector<std::int64_t> shape, const std::uint8_t* raw);

}  // namespace tavixsdk::utils::detail
