#pragma once

// Reading the arrays of a force model's data file: every array is checked
// for kind, shape and range before anything indexes with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/orvo/fem/simpleCSR.h"
#include "tavixsdk/utils/npy.h"

namespace tavixsdk::orvo::fem::detail {

/// The array's values as 64-bit floats; it must hold floating-point values.
/// \throws std::invalid_argument naming `key` otherwise.
std::vector<double> floatValues(const utils::NDArray& a, std::string_view key);

/// The array's values as 64-bit floats; it may hold any numbers but bools.
/// \throws std::invalid_argument naming `key` otherwise.
std::vector<double> numericValues(const utils::NDArray& a, std::string_view key);

/// The array's values as 32-bit indices, each in 0 .. upper - 1; it must
/// hold integers.
/// \throws std::invalid_argument naming `key` for another element type or a
/// value out of range.
std::vector<std::int32_t> indexValues(const utils::NDArray& a, std::int64_t upper, std::string_view key);

/// The matrix of the four arrays "<prefix>_data", "_indices", "_indptr" and
/// "_shape"; it must be `size` x `size`.
/// \throws std::out_of_range for a missing key, std::invalid_argument for
/// arrays of the wrong kind or layout.
SimpleCSR readCsr(const utils::npy::NpzFile& file, const std::string& prefix, std::int64_t size);

/// How many data files' contents the process keeps for its live models
/// (FemModel::read_data shares one reading of a file among them).
std::size_t sharedFemFileCount();

}  // namespace tavixsdk::orvo::fem::detail
