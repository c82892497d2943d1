#pragma once

// Text forms of values as the toolkit's messages and console lines print them
// (Python's str/repr of numbers and texts). Private to vistane.

#include <concepts>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::detail {

/// Shortest text that reads back as the same double, laid out as Python's
/// repr: positional with at least one digit after the point when the decimal
/// exponent lies in [-4, 16), else "d.ddde±XX"; "nan", "inf", "-inf", "-0.0".
TAVIX_EXPORT std::string reprFloat(double value);

/// The same for a 32-bit float: the shortest digits that read back as the
/// same float (0.1f gives "0.1").
TAVIX_EXPORT std::string reprFloat32(float value);

/// "(30, 20, 3)"; one extent reads "(5,)", none "()".
TAVIX_EXPORT std::string tupleText(const std::vector<int>& extents);

template <typename T>
concept Streamable = requires(std::ostream& os, const T& value) {
  os << value;
};

/// Python's str() of a value: texts unchanged, booleans True/False, integers
/// in decimal, floats in their shortest round-trip form, anything else through
/// its stream operator.
template <typename T>
std::string pyStr(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::same_as<T, char>) {
    return std::string(1, value);
  } else if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (std::same_as<T, float>) {
    return reprFloat32(value);
  } else if constexpr (std::floating_point<T>) {
    return reprFloat(static_cast<double>(value));
  } else if constexpr (Streamable<T>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    static_assert(Streamable<T>, "no text form for this type");
  }
}

/// Python's repr() as used inside list forms: texts in single quotes, every
/// other value as pyStr gives it.
template <typename T>
std::string pyRepr(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "'" + std::string(std::string_view(value)) + "'";
  } else {
    return pyStr(value);
  }
}

}  // namespace tavixsdk::vistane::detail
