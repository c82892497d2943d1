#include "tavixsdk/vistane/utils/toolbox/number.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <string>

#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/utils/toolbox/detail/variant_name.h"

namespace tavixsdk::vistane::utils::toolbox {

using detail::variantTypeName;

namespace {

// Largest width or precision a pattern may ask for, which bounds the size of the formatted text.
constexpr int kMaxFieldSize = 1000;

// 2^63 as a double: the first value above every long long.
constexpr double kTwo63 = 9223372036854775808.0;

// Compares without turning i into a double, which could round it. For i = 9007199254740993 and d =
// 9007199254740992.0 the rounded i would equal d; here ti is 9007199254740992, so the answer is
// greater.
std::partial_ordering compareIntDouble(long long i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // These two tests also settle the infinities, and they must precede the cast below, which is
  // undefined for a value outside the range of long long. -2^63 itself passes, being the smallest
  // long long.
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // d now lies in [-2^63, 2^63): its integral part fits a long long exactly.
  const double t = std::trunc(d);
  const auto ti = static_cast<long long>(t);
  // The dropped fraction is smaller than 1, so it cannot change the order once the whole parts
  // differ.
  if (i != ti) return i < ti ? std::partial_ordering::less : std::partial_ordering::greater;
  if (d == t) return std::partial_ordering::equivalent;
  // The whole parts are equal, so the fraction decides: -2 against -2.5 has t = -2.0 and d < t,
  // hence greater.
  return d > t ? std::partial_ordering::less : std::partial_ordering::greater;
}

[[noreturn]] void integerOverflow() { throw std::overflow_error("integer overflow"); }

}  // namespace

double toDouble(const Number& n) {
  if (const auto* i = std::get_if<long long>(&n)) return static_cast<double>(*i);
  return std::get<double>(n);
}

std::partial_ordering compareNumbers(const Number& a, const Number& b) {
  const auto* ai = std::get_if<long long>(&a);
  const auto* bi = std::get_if<long long>(&b);
  if (ai && bi) return *ai <=> *bi;
  if (ai) return compareIntDouble(*ai, std::get<double>(b));
  // The helper takes the integer first, so the operands are swapped and 0 <=> turns the result
  // round: less becomes greater, while unordered stays unordered.
  if (bi) return 0 <=> compareIntDouble(*bi, std::get<double>(a));
  return std::get<double>(a) <=> std::get<double>(b);
}

Number add(const Number& a, const Number& b) {
  const auto* ai = std::get_if<long long>(&a);
  const auto* bi = std::get_if<long long>(&b);
  if (ai && bi) {
    long long r;
    // Signed overflow is undefined in C++, so the builtin reports it instead. The largest long
    // long plus 1 throws, but plus 1.0 takes the floating path and gives 2^63.
    if (__builtin_add_overflow(*ai, *bi, &r)) integerOverflow();
    return r;
  }
  return toDouble(a) + toDouble(b);
}

Number subtract(const Number& a, const Number& b) {
  const auto* ai = std::get_if<long long>(&a);
  const auto* bi = std::get_if<long long>(&b);
  if (ai && bi) {
    long long r;
    if (__builtin_sub_overflow(*ai, *bi, &r)) integerOverflow();
    return r;
  }
  return toDouble(a) - toDouble(b);
}

Number multiply(const Number& a, const Number& b) {
  const auto* ai = std::get_if<long long>(&a);
  const auto* bi = std::get_if<long long>(&b);
  if (ai && bi) {
    long long r;
    // The smallest long long times -1 throws here, because 2^63 does not fit.
    if (__builtin_mul_overflow(*ai, *bi, &r)) integerOverflow();
    return r;
  }
  return toDouble(a) * toDouble(b);
}

Number truncateToInteger(const Number& n) {
  if (isInteger(n)) return n;
  const double d = std::get<double>(n);
  // NaN and the infinities would fail the range test below and come back as floats, so they are
  // turned away first.
  if (!std::isfinite(d)) experimental::truncChecked<long long>(d);  // throws Python's text
  const double t = std::trunc(d);
  // The upper bound is exclusive because 2^63 is one past the largest long long. -2.7 becomes the
  // integer -2, while 1e19 stays a float.
  if (t >= -kTwo63 && t < kTwo63) return static_cast<long long>(t);
  return t;
}

// The kind picks the QVariant type, so numberFromVariant restores the same kind from the result.
QVariant toVariant(const Number& n) {
  if (const auto* i = std::get_if<long long>(&n)) return QVariant(static_cast<qlonglong>(*i));
  return QVariant(std::get<double>(n));
}

Number numberFromVariant(const QVariant& v, const char* what) {
  // The held type decides, not what QVariant could convert: a string "5" ends in the default
  // branch and throws, as does an invalid QVariant.
  switch (v.metaType().id()) {
    case QMetaType::Bool:
      return v.toBool() ? 1LL : 0LL;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return static_cast<long long>(v.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong u = v.toULongLong();
      // Tested before the cast, which would turn 2^63 into a negative number.
      if (u > static_cast<qulonglong>(std::numeric_limits<long long>::max())) integerOverflow();
      return static_cast<long long>(u);
    }
    case QMetaType::Float:
    case QMetaType::Double:
      return v.toDouble();
    default:
      throw std::invalid_argument(std::string(what) + " must be a number, not " + variantTypeName(v));
  }
}

QVariantList toVariantList(const NumberTuple& numbers) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(numbers.size()));
  for (const Number& n : numbers) out.append(toVariant(n));
  return out;
}

NumberTuple numbersFromVariant(const QVariant& v, const char* what) {
  // toList() would also convert a QStringList, so the exact type is required first.
  if (v.metaType().id() != QMetaType::QVariantList) {
    throw std::invalid_argument(std::string(what) + " must be a list of numbers, not " +
                                variantTypeName(v));
  }
  NumberTuple out;
  for (const QVariant& e : v.toList()) out.push_back(numberFromVariant(e, what));
  return out;
}

// ---------------------------------------------------------------------------
// Display patterns

NumberFormat::NumberFormat(const QString& pattern) : pattern_(pattern) {
  // Throws on each call, so the parser below never continues past a refused pattern.
  auto refuse = [&](const std::string& why) -> void {
    throw std::invalid_argument("Invalid number format \"" + pattern.toStdString() + "\": " + why);
  };
  bool found = false;
  QString literal;
  const qsizetype n = pattern.size();
  qsizetype i = 0;
  // Example: "x=%+06.2f%%" gives prefix "x=", the flags plus and zero, width 6, precision 2,
  // conversion f and suffix "%". Formatting 3.14159 with it yields "x=+03.14%".
  while (i < n) {
    const QChar c = pattern[i];
    if (c != u'%') {
      literal += c;
      ++i;
      continue;
    }
    // Comes before the check for a second conversion, so "%d%%" still counts as one.
    if (i + 1 < n && pattern[i + 1] == u'%') {
      literal += u'%';
      i += 2;
      continue;
    }
    if (found) refuse("it holds more than one conversion");
    ++i;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" sets zero_ and
    // leaves 5 for the width.
    for (; i < n; ++i) {
      const QChar f = pattern[i];
      if (f == u'-') {
        left_ = true;
      } else if (f == u'+') {
        plus_ = true;
      } else if (f == u' ') {
        blank_ = true;
      } else if (f == u'#') {
        alternate_ = true;
      } else if (f == u'0') {
        zero_ = true;
      } else {
        break;
      }
    }
    // Returns 0 when no digit follows, so "%.f" has precision 0, unlike the -1 of a pattern
    // without a point. Checking the limit after each digit keeps value from overflowing.
    auto readCount = [&](const char* field) -> int {
      long long value = 0;
      while (i < n && pattern[i] >= u'0' && pattern[i] <= u'9') {
        value = value * 10 + (pattern[i].unicode() - u'0');
        if (value > kMaxFieldSize) refuse(std::string(field) + " above " + std::to_string(kMaxFieldSize));
        ++i;
      }
      return static_cast<int>(value);
    };
    width_ = readCount("width");
    if (i < n && pattern[i] == u'.') {
      ++i;
      precision_ = readCount("precision");
    }
    // Catches a lone "%" or "%5" before pattern[i] would read past the end.
    if (i >= n) refuse("incomplete conversion at the end");
    const QChar conv = pattern[i];
    if (conv == u'd' || conv == u'i' || conv == u'e' || conv == u'E' || conv == u'f' ||
        conv == u'F' || conv == u'g' || conv == u'G') {
      conversion_ = static_cast<char>(conv.unicode());
    } else if (conv == u'*') {
      refuse("'*' is not supported");
    } else if (conv == u'(') {
      refuse("mapping keys are not supported");
    } else {
      refuse("unsupported conversion '" + QString(conv).toStdString() +
             "', only d, i, f, F, e, E, g and G are");
    }
    ++i;
    // Text gathered so far goes in front; clearing it lets the rest of the loop collect the
    // suffix.
    prefix_ = literal;
    literal.clear();
    found = true;
  }
  if (!found) refuse("it holds no conversion of d, i, f, F, e, E, g or G");
  suffix_ = literal;
}

// Sign and digits are built separately, so that zero padding can go between them.
QString NumberFormat::operator()(const Number& value) const {
  bool negative = false;
  std::string body;
  const bool integer = conversion_ == 'd' || conversion_ == 'i';
  if (integer) {
    const Number whole = truncateToInteger(value);
    if (const auto* i = std::get_if<long long>(&whole)) {
      negative = *i < 0;
      // Negating the smallest long long would overflow as a signed value; subtracting from zero in
      // unsigned arithmetic gives its magnitude 9223372036854775808.
      const unsigned long long magnitude =
          negative ? 0ULL - static_cast<unsigned long long>(*i) : static_cast<unsigned long long>(*i);
      body = std::to_string(magnitude);
    } else {
      // A whole float beyond 64 bits: "%.0f" prints its exact digits.
      const double d = std::get<double>(whole);
      negative = d < 0;
      // The largest finite double has 309 digits before the point, so the buffer holds any of
      // them.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", std::fabs(d));
      body = buf;
    }
    // For d and i the precision is a minimum digit count: "%.3d" shows 7 as "007".
    if (precision_ > 0 && body.size() < static_cast<std::size_t>(precision_)) {
      body.insert(0, static_cast<std::size_t>(precision_) - body.size(), '0');
    }
  } else {
    const double d = toDouble(value);
    const bool upper = conversion_ == 'F' || conversion_ == 'E' || conversion_ == 'G';
    if (std::isnan(d)) {
      body = upper ? "NAN" : "nan";  // Python drops the sign of a NaN
    } else if (std::isinf(d)) {
      negative = d < 0;
      body = upper ? "INF" : "inf";
    } else {
      // signbit also sees the sign of -0.0, which "%.1f" shows as "-0.0"; d < 0 would lose it.
      negative = std::signbit(d);
      // Only flags that shape the digits go to snprintf; its format is built
      // here from checked parts, never taken from the caller's text.
      std::string spec = "%";
      if (alternate_) spec += '#';
      spec += '.' + std::to_string(precision_ < 0 ? 6 : precision_) + conversion_;
      const double magnitude = std::fabs(d);
      // The first call only measures and the second writes. The extra byte takes the terminating
      // null and is dropped afterwards.
      const int size = std::snprintf(nullptr, 0, spec.c_str(), magnitude);
      body.resize(static_cast<std::size_t>(size) + 1);
      std::snprintf(body.data(), body.size(), spec.c_str(), magnitude);
      body.resize(static_cast<std::size_t>(size));
    }
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (plus_) {
    sign = "+";
  } else if (blank_) {
    sign = " ";
  }
  std::string text;
  const std::size_t length = sign.size() + body.size();
  const std::size_t width = static_cast<std::size_t>(width_);
  // Width is a minimum, so longer text is not cut. left_ is tested before zero_, so "%-05d" shows
  // 42 as "42" and three blanks.
  if (length >= width) {
    text = sign + body;
  } else if (left_) {
    text = sign + body + std::string(width - length, ' ');
  } else if (zero_) {
    // "%05d" shows -42 as "-0042".
    text = sign + std::string(width - length, '0') + body;
  } else {
    text = std::string(width - length, ' ') + sign + body;
  }
  return prefix_ + QString::fromLatin1(text) + suffix_;
}

QString formatNumber(const QString& pattern, const Number& value) { return NumberFormat(pattern)(value); }

// NumberFormat accepts the result for decimals from 0 to 1000; -1 would give "%.-1f", which it
// refuses.
QString decimalPattern(int decimals) { return QStringLiteral("%.") + QString::number(decimals) + u'f'; }

// ---------------------------------------------------------------------------
// Typed numbers

QLocale numberLocale() {
  QLocale locale = QLocale::c();
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return locale;
}

QIntValidator* newIntValidator(QObject* parent) {
  auto* validator = new QIntValidator(parent);
  validator->setLocale(numberLocale());
  return validator;
}

QDoubleValidator* newDoubleValidator(QObject* parent) {
  auto* validator = new QDoubleValidator(parent);
  // A new validator starts with the default locale, which may expect a decimal comma.
  validator->setLocale(numberLocale());
  return validator;
}

namespace {

// The sign-and-digits text inside blanks, or nothing when any character is
// outside the grammar; `floating` admits a decimal point and an exponent.
std::optional<std::string> numberSyntax(const QString& text, bool floating) {
  const QString s = text.trimmed();
  const qsizetype n = s.size();
  qsizetype i = 0;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass but "." does not.
  qsizetype digits = 0;
  while (i < n && s[i] >= u'0' && s[i] <= u'9') ++i, ++digits;
  if (floating) {
    if (i < n && s[i] == u'.') {
      ++i;
      while (i < n && s[i] >= u'0' && s[i] <= u'9') ++i, ++digits;
    }
    if (digits > 0 && i < n && (s[i] == u'e' || s[i] == u'E')) {
      ++i;
      if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
      qsizetype exponent = 0;
      while (i < n && s[i] >= u'0' && s[i] <= u'9') ++i, ++exponent;
      if (exponent == 0) return std::nullopt;
    }
  }
  // Leftover characters refuse the text: "1,000" stops at the comma with i = 1.
  if (digits == 0 || i != n) return std::nullopt;
  return s.toStdString();
}

// Created on first use and kept for the life of the process, so callers must not free it.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<double> parseFloatText(const QString& text) {
  // strtod_l alone would also take "inf", "nan" and hexadecimal, and would stop silently at
  // trailing text.
  const auto syntax = numberSyntax(text, true);
  if (!syntax) return std::nullopt;
  // strtod_l in the C locale: correctly rounded like Python's float(),
  // overflow to infinity, underflow to zero, whatever LC_NUMERIC says.
  return strtod_l(syntax->c_str(), nullptr, cLocale());
}

std::optional<long long> parseIntegerText(const QString& text) {
  const auto syntax = numberSyntax(text, false);
  if (!syntax) return std::nullopt;
  const char* first = syntax->data();
  const char* last = first + syntax->size();
  // from_chars reads a minus sign but refuses a plus.
  if (*first == '+') ++first;
  long long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // A value outside the 64-bit range, such as "9223372036854775808", sets ec and gives nothing
  // instead of a clamped number.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace tavixsdk::vistane::utils::toolbox
