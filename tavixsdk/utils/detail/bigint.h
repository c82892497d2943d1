#pragma once

// Arbitrary-size integers in the form pickle stores them: two's complement,
// little-endian, minimal length. Only what the value codecs need: decimal
// text both ways, conversion to double, and exact comparison with doubles.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavixsdk::utils::detail {

/// Python refuses integer text longer than this (sys.int_info
/// default_max_str_digits); quadratic conversions stay bounded.
inline constexpr std::size_t kMaxIntDigits = 4300;

/// The minimal two's complement bytes of `v` (empty for 0, as pickle writes).
std::string int64ToBytes(std::int64_t v);
/// Drops redundant sign bytes.
std::string minimalBytes(std::string_view le);
/// The value when the bytes fit int64.
std::optional<std::int64_t> bytesToInt64(std::string_view le);
/// Decimal text ("-123") of the integer.
/// \throws std::invalid_argument beyond kMaxIntDigits digits.
std::string bytesToDecimal(std::string_view le);
/// Minimal bytes of the integer written as optional '-' and digits.
/// \throws std::invalid_argument for other text or beyond kMaxIntDigits digits.
std::string decimalToBytes(std::string_view text);
/// Minimal bytes of the integer whose `digits` (most significant first, each
/// below `base`, 2…256) are given, negated when `negative`. Power-of-two
/// bases convert in linear time, without limit; other bases are refused
/// before any work when the value could exceed kMaxIntDigits decimal digits.
/// \throws std::invalid_argument then.
std::string digitsToBytes(std::span<const std::uint8_t> digits, unsigned base, bool negative);
/// Minimal bytes of the base-60 integer `leading`:`groups[0]`:…, the leading
/// group in decimal digits, the others each below 60, negated when
/// `negative`.
/// \throws std::invalid_argument when the value could exceed kMaxIntDigits
/// decimal digits (checked before any work).
std::string sexagesimalToBytes(std::string_view leading, std::span<const std::uint8_t> groups,
                               bool negative);
/// Nearest double (±inf beyond range, as float(int) would overflow).
double bytesToDouble(std::string_view le);
/// The minimal bytes of an integral double, or nullopt when `d` is not a
/// whole number or not finite.
std::optional<std::string> doubleToBytes(double d);

}  // namespace tavixsdk::utils::detail
