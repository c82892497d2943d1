#pragma once

// Text forms of values as the toolkit's messages and console lines print them
// (Python's str/repr of numbers and texts), for the templates of the public
// containers and console colours.

#include <concepts>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "tavixsdk/utils/floatRepr.h"

namespace tavixsdk::vistane::detail {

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
    return tavixsdk::utils::float32Repr(value);
  } else if constexpr (std::floating_point<T>) {
    return tavixsdk::utils::floatRepr(static_cast<double>(value));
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
