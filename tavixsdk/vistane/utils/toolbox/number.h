#pragma once

// Numbers of the panel items: an integer or a floating value whose kind
// survives arithmetic, compared by value across kinds; their one conversion
// to and from QVariant; printf-style display patterns that never reach
// printf; and the one text grammar the editors read numbers in.

#include <compare>
#include <optional>
#include <variant>
#include <vector>

#include <QDoubleValidator>
#include <QIntValidator>
#include <QLocale>
#include <QString>
#include <QVariant>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::utils::toolbox {

/// An integer or a floating value. Never compare two with `==`: the variant's
/// own operator tells the kinds apart (use numberEquals / compareNumbers).
using Number = std::variant<long long, double>;
/// One Number per element of an array item.
using NumberTuple = std::vector<Number>;

inline bool isInteger(const Number& n) { return std::holds_alternative<long long>(n); }

/// The value as a double (an integer converted with rounding to nearest).
TAVIX_EXPORT double toDouble(const Number& n);

/// Exact numerical ordering across kinds, as Python compares int and float:
/// 2**53 + 1 is greater than 2.0**53, NaN is unordered with everything.
TAVIX_EXPORT std::partial_ordering compareNumbers(const Number& a, const Number& b);
inline bool numberEquals(const Number& a, const Number& b) {
  return compareNumbers(a, b) == std::partial_ordering::equivalent;
}

/// Sum, difference and product: integers stay integers, anything with a
/// floating operand is floating.
/// \throws std::overflow_error "integer overflow" when an integer result
/// leaves the 64-bit range.
TAVIX_EXPORT Number add(const Number& a, const Number& b);
TAVIX_EXPORT Number subtract(const Number& a, const Number& b);
TAVIX_EXPORT Number multiply(const Number& a, const Number& b);

/// Python's int() of a number: an integer as it is, a float truncated toward
/// zero. A float beyond the 64-bit range stays a (whole) float, so nothing is
/// lost.
/// \throws std::invalid_argument "cannot convert float NaN to integer"
/// \throws std::overflow_error "cannot convert float infinity to integer"
TAVIX_EXPORT Number truncateToInteger(const Number& n);

/// qlonglong for an integer, double for a floating value.
TAVIX_EXPORT QVariant toVariant(const Number& n);
/// The Number a QVariant holds: integer types (bool counts as 0 or 1) become
/// integers, float and double floating values.
/// \throws std::invalid_argument naming `what` and the held type for anything
/// else; std::overflow_error for an unsigned value beyond the 64-bit range.
TAVIX_EXPORT Number numberFromVariant(const QVariant& v, const char* what = "value");
TAVIX_EXPORT QVariantList toVariantList(const NumberTuple& numbers);
/// A QVariantList (or QStringList-free sequence) of numbers.
/// \throws std::invalid_argument for anything that is not a list of numbers.
TAVIX_EXPORT NumberTuple numbersFromVariant(const QVariant& v, const char* what = "value");

/// A printf-style pattern for one number, checked when it is made: literal
/// text and "%%" around exactly one conversion of d, i, f, F, e, E, g or G
/// with optional flags (-, +, blank, #, 0), width and precision. The text
/// is produced the way Python's % operator produces it; the caller's text
/// itself never reaches printf.
class TAVIX_EXPORT NumberFormat {
 public:
  /// \throws std::invalid_argument naming the pattern when it holds no
  /// conversion, two of them, another conversion (%s, %n, %x ...), a '*', a
  /// mapping key, a length modifier, a lone '%', or a width or precision
  /// above 1000.
  explicit NumberFormat(const QString& pattern);

  /// The text of `value`. An integer conversion gets the number truncated
  /// toward zero, a floating one gets it as a double.
  /// \throws std::invalid_argument "cannot convert float NaN to integer" and
  /// std::overflow_error "cannot convert float infinity to integer" for a
  /// non-finite number under an integer conversion.
  QString operator()(const Number& value) const;

  const QString& pattern() const { return pattern_; }

 private:
  QString pattern_;
  QString prefix_;
  QString suffix_;
  bool left_ = false;
  bool plus_ = false;
  bool blank_ = false;
  bool alternate_ = false;
  bool zero_ = false;
  int width_ = 0;
  int precision_ = -1;  // -1: none given
  char conversion_ = 'd';
};

/// `pattern` applied to `value` (see NumberFormat).
TAVIX_EXPORT QString formatNumber(const QString& pattern, const Number& value);

/// "%." + decimals + "f": the editors' plain pattern.
TAVIX_EXPORT QString decimalPattern(int decimals);

/// The locale the editors' validators and parsers share: C's digits, a full
/// stop as decimal point, group separators refused, whatever the process's
/// default locale.
TAVIX_EXPORT QLocale numberLocale();

/// Validators with Qt's default bounds that read numberLocale(), owned by
/// `parent`.
TAVIX_EXPORT QIntValidator* newIntValidator(QObject* parent);
TAVIX_EXPORT QDoubleValidator* newDoubleValidator(QObject* parent);

/// A typed number in the editors' grammar: optional sign, digits with a full
/// stop as decimal point, optional exponent, blanks around it allowed; no
/// group separators. Nothing (std::nullopt) for any other text.
TAVIX_EXPORT std::optional<double> parseFloatText(const QString& text);
/// The same for an integer: optional sign and digits.
TAVIX_EXPORT std::optional<long long> parseIntegerText(const QString& text);

}  // namespace tavixsdk::vistane::utils::toolbox
