#include "tavixsdk/vistane/detail/pyrepr.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavixsdk::vistane::detail {
namespace {

// Lays out shortest scientific digits ("-1.2345e+02") the way Python's repr
// does.
std::string layOut(std::string_view scientific) {
  std::string sign;
  if (!scientific.empty() && scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  const auto e_pos = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());

  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += "0";
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const int int_digits = exponent + 1;
  if (n <= int_digits) {
    return sign + digits + std::string(static_cast<std::size_t>(int_digits - n), '0') + ".0";
  }
  return sign + digits.substr(0, static_cast<std::size_t>(int_digits)) + "." +
         digits.substr(static_cast<std::size_t>(int_digits));
}

template <typename F>
std::string reprOf(F value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) throw std::runtime_error("float formatting failed");
  return layOut(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

}  // namespace

std::string reprFloat(double value) { return reprOf(value); }

std::string reprFloat32(float value) { return reprOf(value); }

std::string tupleText(const std::vector<int>& extents) {
  std::string out = "(";
  for (std::size_t i = 0; i < extents.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(extents[i]);
  }
  if (extents.size() == 1) out += ",";
  return out + ")";
}

}  // namespace tavixsdk::vistane::detail
