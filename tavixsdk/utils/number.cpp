/*
 * Turns dynamic values and texts into C++ ints, doubles and point grids, following Python's view
 * of what counts as a number. The kind predicates are the base, and the accessors that take a
 * WrongKind call it only at the moment of refusal, so its text costs nothing on success. pyFloat
 * and pyInt clean the characters themselves and leave the digits to std::from_chars. Nested lists
 * are checked completely before a matrix is allocated for them, and gridToList is the way back.
 */
#include "tavixsdk/utils/number.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

double toDouble(const Number& n) { return n.value(); }

Value toValue(const Number& n) {
  return n.is_int() ? Value(std::get<std::int64_t>(n)) : Value(std::get<double>(n));
}

WrongKind gotType(std::string text) {
  // The text is moved into the closure, so the returned function owns it and can outlive the
  // string it was made from.
  return [text = std::move(text)](const Value& v) { return text + ", got " + v.typeName(); };
}

bool isPyInt(const Value& v) { return v.isInt() || v.isBool(); }

bool isPyFloat(const Value& v) {
  // Only a float64 scalar counts: numpy derives that one type from Python's float, so a float32
  // scalar is a number here but no float.
  return v.isFloat() || (v.isArray() && v.asArray().isScalar() && v.asArray().dtype() == DType::Float64);
}

bool isPyNumber(const Value& v) {
  return isPyInt(v) || v.isFloat() || (v.isArray() && v.asArray().isScalar());
}

// The caller must have checked isPyInt: exactNumberOf does so, and pyInt calls this for ints only.
std::int64_t pyIntValue(const Value& v) { return v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt(); }

double numberOf(const Value& v, const WrongKind& wrong) {
  if (!isPyNumber(v)) throw std::invalid_argument(wrong(v));
  return v.toDouble();
}

Number exactNumberOf(const Value& v, const WrongKind& wrong) {
  if (isPyInt(v)) return Number(pyIntValue(v));
  if (v.isFloat()) return Number(v.asFloat());
  if (v.isArray() && v.asArray().isScalar()) {
    const DType t = v.asArray().dtype();
    // The element type decides the stored form, not the value: a float32 scalar 2.0 stays the real
    // 2.0, while an int16 scalar 2 becomes the int 2.
    const bool real = t == DType::Float16 || t == DType::Float32 || t == DType::Float64;
    return real ? Number(v.toDouble()) : Number(static_cast<long long>(v.toDouble()));
  }
  throw std::invalid_argument(wrong(v));
}

namespace {

[[noreturn]] void outOfRange(const IntRules& rules) {
  if (rules.out_of_range.empty()) {
    throw std::overflow_error("Python int too large to convert to C int");
  }
  throw std::out_of_range(rules.out_of_range);
}

}  // namespace

int intOf(const Value& v, const WrongKind& wrong, const IntRules& rules) {
  if (v.isBool()) {
    // Bools are settled before the other kinds, so with `bools` off True is refused even where
    // whole reals are accepted.
    if (!rules.bools) throw std::invalid_argument(wrong(v));
    return v.asBool() ? 1 : 0;
  }
  if (v.isInt()) {
    // A big int has no 64-bit value to compare, so it must leave through the range error before
    // asInt is called.
    if (v.isBigInt()) outOfRange(rules);
    const std::int64_t i = v.asInt();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      outOfRange(rules);
    }
    return static_cast<int>(i);
  }
  if (rules.whole_reals && isPyNumber(v)) {
    const double d = v.toDouble();
    // NaN is no whole number either.
    if (std::trunc(d) != d) throw std::invalid_argument(wrong(v));
    // trunc(inf) equals inf, so an infinity passes the whole-number test above and needs its own
    // refusal.
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    // Both limits of a 32-bit int are exact as doubles, so the comparison does not round:
    // 2147483647.0 passes and 2147483648.0 fails.
    if (d < static_cast<double>(std::numeric_limits<int>::min()) ||
        d > static_cast<double>(std::numeric_limits<int>::max())) {
      outOfRange(rules);
    }
    return static_cast<int>(d);
  }
  throw std::invalid_argument(wrong(v));
}

const std::vector<Value>& itemsOf(const Value& v, const WrongKind& wrong) {
  if (!v.isList() && !v.isTuple()) throw std::invalid_argument(wrong(v));
  return v.items();
}

namespace {

// float() strips the ASCII blanks only (str.split() also takes \x1c..\x1f).
bool isAsciiBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from `i`; the underscores
// are dropped into `out`. False when no digit is there or an underscore
// does not sit between two digits.
bool digitPart(std::string_view t, std::size_t& i, std::string& out) {
  if (i >= t.size() || !isDigit(t[i])) return false;
  // The character before an underscore is a digit at this point, so looking ahead is enough:
  // "1_000" adds "1000" to `out`, while "1__0" stops at the first underscore and leaves the rest
  // for the caller to refuse.
  while (i < t.size()) {
    if (isDigit(t[i])) {
      out += t[i++];
    } else if (t[i] == '_' && i + 1 < t.size() && isDigit(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only `x` is lowered, so `b` must be given in lower case.
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

}  // namespace

double pyFloat(std::string_view text) {
  const auto fail = [&]() -> double {
    throw std::invalid_argument("could not convert string to float: " + strRepr(text));
  };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isAsciiBlank(text[first])) ++first;
  while (last > first && isAsciiBlank(text[last - 1])) --last;
  const std::string_view t = text.substr(first, last - first);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::string_view word = t.substr(i);
  const double sign = negative ? -1.0 : 1.0;
  if (equalsNoCase(word, "inf") || equalsNoCase(word, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equalsNoCase(word, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  // std::from_chars takes a leading minus but no plus, so a plus is dropped and only a minus is
  // carried over.
  std::string clean = negative ? "-" : "";
  const bool whole = digitPart(t, i, clean);
  bool fraction = false;
  if (i < t.size() && t[i] == '.') {
    clean += t[i++];
    fraction = digitPart(t, i, clean);
  }
  // One side of the point is enough: "5." and ".5" pass, "." does not.
  if (!whole && !fraction) return fail();
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    clean += t[i++];
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    if (!digitPart(t, i, clean)) return fail();
  }
  // Whatever the grammar did not consume makes the text invalid, as the blank in "1 2" does.
  if (i != t.size()) return fail();
  double value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The text is checked above, so only the size is wrong: a number whose
    // leading digit sits at a power of ten of 0 or more overflows to
    // infinity, one below underflows to zero.
    const auto e = clean.find_first_of("eE");
    const std::string_view mantissa = std::string_view(clean).substr(0, e);
    long long power = 0;
    if (e != std::string::npos) {
      const std::string_view exponent = std::string_view(clean).substr(e + 1);
      const bool down = exponent.starts_with('-');
      const auto digits = exponent.substr(exponent.find_first_not_of("+-"));
      // Exponents too long for a long long are far beyond either end.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), power).ec != std::errc()) {
        // Half the maximum leaves room for the shift by the leading digit's position that is added
        // below.
        power = std::numeric_limits<long long>::max() / 2;
      }
      if (down) power = -power;
    }
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto lead = mantissa.find_first_of("123456789");
    // The power of ten of the leading digit: for "1e400" it is 400 + (1 - 0 - 1) = 400, an
    // infinity; for "0.001e-400" the point is at 1 and the digit at 4, so it is -400 - 3 = -403, a
    // zero.
    power += lead < point ? static_cast<long long>(point - lead - 1)
                          : -static_cast<long long>(lead - point);
    return sign * (power >= 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc() || end != clean.data() + clean.size()) return fail();
  return value;
}

int pyInt(const Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  // Each int in range is exact as a double, and so is the first value beyond each limit, so the
  // detour through double cannot change the outcome of the range check.
  if (v.isInt()) return truncChecked<int>(static_cast<double>(pyIntValue(v)));
  if (v.isStr()) {
    std::string text = v.asStr();
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Underscores may separate digits.
      if (text[i] == '_' && i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
          i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        continue;
      }
      digits += text[i];
    }
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    int out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Tested before the range, since from_chars runs over all digits even when they overflow:
    // "99999999999x" is an invalid literal, "99999999999" is too large.
    if (digits.empty() || ec == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
      throw std::invalid_argument("invalid literal for int() with base 10: " + pyRepr(v));
    }
    if (ec == std::errc::result_out_of_range) {
      throw std::overflow_error("Python int too large to convert to C int");
    }
    return out;
  }
  if (isPyNumber(v)) return truncChecked<int>(v.toDouble());
  throw std::invalid_argument(
      "int() argument must be a string, a bytes-like object or a real number, not '" +
      v.typeName() + "'");
}

namespace {

bool isSequence(const Value& v) { return v.isList() || v.isTuple(); }

// The point grid in the channels of a three-dimensional one-channel array.
cv::Mat pairsOf(const cv::Mat& m) {
  // The new header below describes the elements as one unbroken run, so a matrix with gaps between
  // its rows is packed first.
  const cv::Mat dense = m.isContinuous() ? m : m.clone();
  const int sizes[] = {m.size[0], m.size[1]};
  // The header only borrows the memory of `dense`; the clone gives the result elements of its own.
  // A 4 x 6 x 2 array becomes 4 x 6 with two channels.
  return cv::Mat(2, sizes, CV_MAKETYPE(m.depth(), 2), const_cast<uchar*>(dense.data)).clone();
}

}  // namespace

cv::Mat gridOf(const Value& value, const WrongKind& wrong) {
  const auto refuse = [&]() { return std::invalid_argument(wrong(value)); };
  if (value.isArray()) {
    const cv::Mat m = value.toMat();
    if (m.dims == 2 && m.channels() == 2) return m.clone();
    if (m.dims == 3 && m.channels() == 1 && m.size[2] == 2) return pairsOf(m);
    throw refuse();
  }
  if (!isSequence(value) || value.size() == 0) throw refuse();
  const auto& rows = value.items();
  if (!isSequence(rows[0])) throw refuse();
  // The first row sets the width, and a row of another length is refused.
  const std::size_t cols = rows[0].size();
  // One real among the numbers turns the whole grid into 64-bit floats: [[[1, 2], [3, 4.5]]] is
  // stored as CV_64FC2.
  bool all_ints = true;
  for (const auto& row : rows) {
    if (!isSequence(row) || row.size() != cols) throw refuse();
    for (const auto& point : row.items()) {
      if (!isSequence(point) || point.size() != 2) throw refuse();
      for (const auto& v : point.items()) {
        if (!isPyNumber(v)) throw refuse();
        all_ints = all_ints && isPyInt(v);
      }
    }
  }
  cv::Mat grid(static_cast<int>(rows.size()), static_cast<int>(cols),
               all_ints ? CV_32SC2 : CV_64FC2);
  for (int r = 0; r < grid.rows; ++r) {
    for (int c = 0; c < grid.cols; ++c) {
      const auto& p = rows[r].items()[c].items();
      if (all_ints) {
        grid.at<cv::Vec2i>(r, c) = {truncChecked<int>(p[0].toDouble()),
                                    truncChecked<int>(p[1].toDouble())};
      } else {
        grid.at<cv::Vec2d>(r, c) = {p[0].toDouble(), p[1].toDouble()};
      }
    }
  }
  return grid;
}

Value gridToList(const cv::Mat& grid) {
  cv::Mat values;
  grid.convertTo(values, CV_64FC2);
  // Taken from the original grid, because `values` holds doubles whatever came in.
  const bool ints = grid.depth() != CV_32F && grid.depth() != CV_64F && grid.depth() != CV_16F;
  std::vector<Value> rows;
  for (int r = 0; r < values.rows; ++r) {
    std::vector<Value> row;
    for (int c = 0; c < values.cols; ++c) {
      const cv::Vec2d p = values.at<cv::Vec2d>(r, c);
      if (ints) {
        row.push_back(
            Value::list({static_cast<std::int64_t>(p[0]), static_cast<std::int64_t>(p[1])}));
      } else {
        row.push_back(Value::list({p[0], p[1]}));
      }
    }
    rows.push_back(Value::list(std::move(row)));
  }
  return Value::list(std::move(rows));
}

void requireFinite(double v, std::string_view what) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument(std::string(what) + " must be a finite number, got " +
                                floatRepr(v));
  }
}

void requireRange(std::int64_t v, std::int64_t lo, std::int64_t hi, std::string_view what) {
  if (v < lo || v > hi) {
    throw std::invalid_argument(std::string(what) + " must lie in [" + std::to_string(lo) + ", " +
                                std::to_string(hi) + "], got " + std::to_string(v));
  }
}

}  // namespace tavixsdk::utils
