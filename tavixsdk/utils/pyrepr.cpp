/*
 * Turns a Value tree into Python-style text, appending nested pieces to one string. pyRepr starts
 * a recursive walk that switches on the value's kind, hands text, bytes and floats to the public
 * repr functions here and calls itself for members. pyStr differs from it only for an outermost
 * string or enumeration member. Both float widths share one path: shortest round-trip digits from
 * std::to_chars, then a layout step that picks fixed or exponent form. The functions share no
 * state.
 */
#include "tavixsdk/utils/pyrepr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "tavixsdk/utils/dtype_dispatch.h"
#include "tavixsdk/utils/detail/utf8.h"

namespace tavixsdk::utils {

namespace {

// Lays out the shortest round-trip digits the way Python's float repr does.
// `sci` is std::to_chars' scientific form ("-1.25e+03"). `exponent_form`
// overrides Python's choice, which looks at the digits' decimal exponent.
std::string layoutShortest(std::string_view sci, std::optional<bool> exponent_form) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int decpt = exp10 + 1;  // position of the decimal point after the first digit
  const int n = static_cast<int>(digits.size());
  // Without an override, exponent form applies at decpt -4 and below or 17 and above. 1e-05 has
  // exp10 -5 and decpt -4, so it keeps its exponent, while 0.0001 has decpt -3 and becomes "0.",
  // three zeros and the digit 1.
  if (!exponent_form.value_or(decpt <= -4 || decpt > 16)) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= n) {
      // The digits end at or before the point, so zeros fill the gap and ".0" marks the result as
      // a float: 1.25e+02 has digits 125 and decpt 3, which gives 125.0.
      out += digits;
      out.append(static_cast<std::size_t>(decpt - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // The exponent gets a sign and at least two digits: -5 gives e-05, 100 gives e+100.
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += buf;
  return out;
}

template <typename F>
std::string shortest(F f, std::optional<bool> exponent_form = std::nullopt) {
  // NaN and the infinities must return here, because their std::to_chars text has no exponent for
  // layoutShortest to split at. NaN loses its sign, infinity keeps it.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // The digits are the shortest for F itself, so a float 0.1 gives 1e-01 and not the longer digits
  // of its double value.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return layoutShortest(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)),
                        exponent_form);
}

char quoteFor(std::string_view s) {
  bool single = s.find('\'') != std::string_view::npos;
  bool dbl = s.find('"') != std::string_view::npos;
  return single && !dbl ? '"' : '\'';
}

void appendHexEscape(std::string& out, char prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, width, value);
  out += buf;
}

std::string scalarRepr(const NDArray& a) {
  if (a.dtype() == DType::Bool) return a.data()[0] ? "True" : "False";
  return withElementType(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T v = loadElement<T>(a.data());
    if constexpr (std::is_integral_v<T>) {
      // std::to_string has no char overload, so 8-bit elements promote to int and print as
      // numbers, 65 rather than A.
      return std::to_string(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return floatRepr(v);
    } else {
      return float32Repr(static_cast<float>(v));
    }
  });
}

}  // namespace

std::string shapeRepr(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ',';
  return out + ")";
}

std::string floatRepr(double d) { return shortest(d); }

std::string float32Repr(float f) {
  // numpy decides on the value itself, not on its rounded digits: the
  // float32 nearest 1e-4 lies below it and prints "1e-04", though its
  // shortest digits are those of 0.0001.
  const double magnitude = std::fabs(static_cast<double>(f));
  // Zero is below 1e-4 too, so without the f != 0 test it would print as 0e+00 instead of 0.0. NaN
  // and infinity return from shortest before the flag is looked at.
  return shortest(f, f != 0 && (magnitude < 1e-4 || magnitude >= 1e16));
}

namespace {

// The body of repr(str); quote 0 leaves quotes and backslashes as they are.
void appendStrEscaped(std::string& out, std::string_view utf8, char quote) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp;
    if (!detail::decodeUtf8(utf8, pos, cp, true)) {
      // Not UTF-8: shown as Python shows surrogate-escaped bytes.
      appendHexEscape(out, 'u', 0xDC00u + static_cast<unsigned char>(utf8[pos]), 4);
      ++pos;
      continue;
    }
    if (quote != 0 && (cp == static_cast<char32_t>(quote) || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      appendHexEscape(out, 'x', cp, 2);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (detail::isPrintable(cp)) {
      detail::appendUtf8(out, cp);
    } else if (cp <= 0xFF) {
      appendHexEscape(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      appendHexEscape(out, 'u', cp, 4);
    } else {
      appendHexEscape(out, 'U', cp, 8);
    }
  }
}

}  // namespace

std::string strRepr(std::string_view utf8) {
  const char quote = quoteFor(utf8);
  std::string out(1, quote);
  appendStrEscaped(out, utf8, quote);
  out += quote;
  return out;
}

std::string escapeNonPrintable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // The result is for display and cannot be decoded back: a newline and a literal backslash
  // followed by n both come out as \n.
  appendStrEscaped(out, utf8, 0);
  return out;
}

std::string bytesRepr(std::string_view bytes) {
  const char quote = quoteFor(bytes);
  std::string out = "b";
  out += quote;
  for (char ch : bytes) {
    // A plain char may be signed, so 0xFF could compare as -1 and reach the hex escape as
    // ffffffff; the unsigned copy yields \xff.
    auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      appendHexEscape(out, 'x', c, 2);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

namespace {

// Appends to one buffer: nested values cost their size once, not once per
// level of nesting.
void appendRepr(std::string& out, const Value& v);

template <typename Range>
void appendJoined(std::string& out, const Range& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    appendRepr(out, item);
  }
}

void appendRepr(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None:
      out += "None";
      return;
    case K::Bool:
      out += v.asBool() ? "True" : "False";
      return;
    case K::Int:
      out += v.intDecimal();
      return;
    case K::Float:
      out += floatRepr(v.asFloat());
      return;
    case K::Str:
      out += strRepr(v.asStr());
      return;
    case K::Bytes:
      out += bytesRepr(v.asBytes());
      return;
    case K::List:
      out += '[';
      appendJoined(out, v.items());
      out += ']';
      return;
    case K::Tuple:
      out += '(';
      appendJoined(out, v.items());
      // The comma tells a one-item tuple from a parenthesised value: (1,) against (1).
      if (v.items().size() == 1) out += ',';
      out += ')';
      return;
    case K::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.asDict()) {
        if (!first) out += ", ";
        first = false;
        appendRepr(out, key);
        out += ": ";
        appendRepr(out, value);
      }
      out += '}';
      return;
    }
    case K::Set:
    case K::FrozenSet: {
      const bool frozen = v.kind() == K::FrozenSet;
      // An empty set needs its own words because {} is already the empty dict.
      if (v.asSet().empty()) {
        out += frozen ? "frozenset()" : "set()";
        return;
      }
      out += frozen ? "frozenset({" : "{";
      appendJoined(out, v.asSet());
      out += frozen ? "})" : "}";
      return;
    }
    case K::Array: {
      const NDArray& a = v.asArray();
      if (a.isScalar()) {
        out += scalarRepr(a);
      } else {
        out += "<ndarray shape=" + shapeRepr(a.shape()) + " dtype=" + dtypeName(a.dtype()) + ">";
      }
      return;
    }
    case K::Enum: {
      const EnumMember& e = v.asEnum();
      out += "<" + e.cls.name + "." + e.name + ": ";
      appendRepr(out, e.value);
      out += '>';
      return;
    }
    case K::Record: {
      const Record& r = v.asRecord();
      out += r.cls.name + "(";
      bool first = true;
      for (const auto& [key, value] : r.state) {
        if (!first) out += ", ";
        first = false;
        if (key.isStr()) {
          out += key.asStr();
        } else {
          appendRepr(out, key);
        }
        out += '=';
        appendRepr(out, value);
      }
      out += ')';
      return;
    }
  }
}

}  // namespace

std::string pyRepr(const Value& v) {
  std::string out;
  appendRepr(out, v);
  return out;
}

std::string pyStr(const Value& v) {
  // Only the outermost value is treated this way: the text a prints as a, but a list holding it
  // prints as ['a'].
  if (v.isStr()) return v.asStr();
  if (v.isEnum()) return v.asEnum().cls.name + "." + v.asEnum().name;
  return pyRepr(v);
}

}  // namespace tavixsdk::utils
