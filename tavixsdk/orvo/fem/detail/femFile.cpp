/*
 * Turns arrays of an npz file into plain vectors and a square sparse matrix, throwing
 * std::invalid_argument that names the array when its kind or a value is wrong. The value readers
 * test the element type first, then dispatch on it once and convert element by element into a new
 * vector. readCsr builds on them and settles the dimensions and shape before it converts any
 * entries. No state is kept between calls.
 */
#include "tavixsdk/orvo/fem/detail/femFile.h"

#include <stdexcept>

#include "tavixsdk/utils/dtype_dispatch.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::orvo::fem::detail {

namespace {

bool isFloat(utils::DType t) {
  return t == utils::DType::Float16 || t == utils::DType::Float32 || t == utils::DType::Float64;
}

// Decided by exclusion: a new DType that is neither bool nor integer must be ruled out here, or
// indexValues would accept it.
bool isInteger(utils::DType t) { return t != utils::DType::Bool && !isFloat(t); }

}  // namespace

namespace {

// Makes no check of kind itself; both callers reject unwanted types first.
std::vector<double> asDoubles(const utils::NDArray& a) {
  std::vector<double> out(a.size());
  utils::withElementType(a.dtype(), [&]<typename T>(T) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      // 64-bit integers beyond 2^53 may round here: 2^53 + 1 becomes 2^53.
      out[i] = static_cast<double>(utils::loadElement<T>(a.data() + i * sizeof(T)));
    }
  });
  return out;
}

}  // namespace

std::vector<double> floatValues(const utils::NDArray& a, std::string_view key) {
  if (!isFloat(a.dtype())) {
    throw std::invalid_argument(std::string(key) + " must hold floating-point values, not " +
                                utils::dtypeName(a.dtype()));
  }
  return asDoubles(a);
}

std::vector<double> numericValues(const utils::NDArray& a, std::string_view key) {
  if (a.dtype() == utils::DType::Bool) {
    throw std::invalid_argument(std::string(key) + " must hold numbers, not bool");
  }
  return asDoubles(a);
}

std::vector<std::int32_t> indexValues(const utils::NDArray& a, std::int64_t upper, std::string_view key) {
  if (!isInteger(a.dtype())) {
    throw std::invalid_argument(std::string(key) + " must hold integers, not " +
                                utils::dtypeName(a.dtype()));
  }
  std::vector<std::int32_t> out(a.size());
  utils::withElementType(a.dtype(), [&]<typename T>(T) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const T v = utils::loadElement<T>(a.data() + i * sizeof(T));
      // Compared in the stored type's own signedness: a huge unsigned value
      // must not wrap into range.
      bool ok;
      if constexpr (std::is_signed_v<T>) {
        ok = v >= 0 && static_cast<std::int64_t>(v) < upper;
      } else {
        // Without the test for upper > 0, an upper of -1 would convert to 2^64 - 1 and let nearly
        // every value through.
        ok = upper > 0 && static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(upper);
      }
      if (!ok) {
        throw std::invalid_argument(std::string(key) + " holds " + std::to_string(v) + " at position " +
                                    std::to_string(i) + ", outside 0.." + std::to_string(upper - 1));
      }
      // Keeps the value only while upper is at most 2^31; callers must hold to that.
      out[i] = static_cast<std::int32_t>(v);
    }
  });
  return out;
}

SimpleCSR readCsr(const utils::npy::NpzFile& file, const std::string& prefix, std::int64_t size) {
  const utils::NDArray data = file[prefix + "_data"];
  const utils::NDArray indices = file[prefix + "_indices"];
  const utils::NDArray indptr = file[prefix + "_indptr"];
  const utils::NDArray shape = file[prefix + "_shape"];
  for (const auto& [a, key] : {std::pair{&data, "_data"}, {&indices, "_indices"}, {&indptr, "_indptr"},
                               {&shape, "_shape"}}) {
    // The size test below is not enough alone: a 1 x 2 array also holds two values.
    if (a->ndim() != 1) {
      throw std::invalid_argument(prefix + key + " must be one-dimensional, not of shape " +
                                  utils::shapeRepr(a->shape()));
    }
  }
  // The shape's entries are read as sizes; they must be exactly the model's.
  if (shape.size() != 2) throw std::invalid_argument(prefix + "_shape must hold two values");
  // The bound is exclusive, hence size + 1: for size 300, an entry of 300 passes, 301 throws here,
  // and 299 gets the message below.
  const std::vector<std::int32_t> dims = indexValues(shape, size + 1, prefix + "_shape");
  if (dims[0] != size || dims[1] != size) {
    throw std::invalid_argument(prefix + "_shape is (" + std::to_string(dims[0]) + ", " +
                                std::to_string(dims[1]) + "), the mesh needs (" + std::to_string(size) +
                                ", " + std::to_string(size) + ")");
  }
  // indptr is checked against the entry count by SimpleCSR; here only that
  // it fits the index type.
  std::vector<std::int32_t> ptr =
      indexValues(indptr, static_cast<std::int64_t>(data.size()) + 1, prefix + "_indptr");
  // Column indices stay below size. The order in which these arguments are evaluated is
  // unspecified, so with both arrays bad either error may come first.
  return SimpleCSR(floatValues(data, prefix + "_data"), indexValues(indices, size, prefix + "_indices"),
                   std::move(ptr), {size, size});
}

}  // namespace tavixsdk::orvo::fem::detail
