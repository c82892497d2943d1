#pragma once

// Numbers out of dynamic values: the one place where the kit decides what
// counts as an int, a number or a grid of points, and how a value that does
// not fit fails. Every accessor takes the caller's words for a value of the
// wrong kind, so each record keeps its own message texts.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"

namespace cv {
class Mat;
}

namespace tavixsdk::utils {

class Value;

/// A number given either as an int or as a real, kept as given: a file that
/// sets a version 1 writes back 1, the flash's 1.0 stays 1.0. `==` compares
/// the stored form (kind and value); `value()` and the conversion to double
/// give the number itself, for arithmetic and for comparing by value.
class Number : public std::variant<std::int64_t, double> {
 public:
  constexpr Number() : variant(std::int64_t{0}) {}
  template <std::integral T>
  constexpr Number(T v) : variant(static_cast<std::int64_t>(v)) {}  // NOLINT: a number
  template <std::floating_point T>
  constexpr Number(T v) : variant(static_cast<double>(v)) {}  // NOLINT: a number

  constexpr bool is_int() const { return index() == 0; }
  constexpr double value() const {
    return is_int() ? static_cast<double>(std::get<0>(*this)) : std::get<1>(*this);
  }
  constexpr operator double() const { return value(); }  // NOLINT: used as a plain number

  /// Python's `a == b` of two numbers: 43 equals 43.0.
  static constexpr bool sameValue(const Number& a, const Number& b) {
    return a.value() == b.value();
  }
};

/// The number as a double.
TAVIX_EXPORT double toDouble(const Number& n);
/// The number as a dynamic value: an int or a float.
TAVIX_EXPORT Value toValue(const Number& n);

/// The caller's text of the std::invalid_argument a checked accessor throws
/// for a value of the wrong kind; it is given the value.
using WrongKind = std::function<std::string(const Value&)>;

/// The common form of those texts: "<text>, got <Python type name>".
TAVIX_EXPORT WrongKind gotType(std::string text);

/// isinstance(v, int): ints and bools.
TAVIX_EXPORT bool isPyInt(const Value& v);
/// isinstance(v, float): floats and numpy's float64 scalars (its subclass).
TAVIX_EXPORT bool isPyFloat(const Value& v);
/// A real number: ints, bools, floats and numpy scalars.
TAVIX_EXPORT bool isPyNumber(const Value& v);

/// The value of an int or a bool (True is 1).
/// \throws std::out_of_range for an int beyond 64 bits.
TAVIX_EXPORT std::int64_t pyIntValue(const Value& v);

/// Python's int() of a float, into T: truncation toward zero; a value that is
/// not a number or does not fit fails instead of wrapping.
/// \throws std::invalid_argument "cannot convert float NaN to integer"
/// \throws std::overflow_error "cannot convert float infinity to integer", or
/// "Python int too large to convert to C int" for a finite value out of range.
template <std::integral T>
T truncChecked(double v);

/// A number (int, bool, float or numpy scalar) as a double.
/// \throws std::invalid_argument `wrong(v)` for any other value.
TAVIX_EXPORT double numberOf(const Value& v, const WrongKind& wrong);

/// A number kept as given: ints, bools and integer numpy scalars as ints;
/// floats and real numpy scalars as reals.
/// \throws std::invalid_argument `wrong(v)` for any other value;
/// std::out_of_range for an int beyond 64 bits.
TAVIX_EXPORT Number exactNumberOf(const Value& v, const WrongKind& wrong);

/// Which values an int field takes, and how one out of range fails.
struct IntRules {
  /// Python's rule: True and False are ints.
  bool bools = true;
  /// Reals (floats, numpy scalars) whose value is whole count too: 27.0 is 27.
  bool whole_reals = false;
  /// The text of the std::out_of_range for an int beyond int's range; empty:
  /// Python's std::overflow_error "Python int too large to convert to C int".
  std::string out_of_range = {};
};

/// An int field. \throws std::invalid_argument `wrong(v)` for a value the
/// rules refuse (a fractional real among them), the range error of the rules
/// for one that does not fit.
TAVIX_EXPORT int intOf(const Value& v, const WrongKind& wrong, const IntRules& rules = {});

/// The items of a list or a tuple.
/// \throws std::invalid_argument `wrong(v)` for any other value.
TAVIX_EXPORT const std::vector<Value>& itemsOf(const Value& v, const WrongKind& wrong);

/// Python's int() of a value: bools, ints, numbers (truncated) and decimal
/// strings (spaces around, underscores between digits, a sign).
/// \throws std::invalid_argument with Python's texts for a string that is no
/// int and for a value of another kind; std::overflow_error "Python int too
/// large to convert to C int" beyond int's range.
TAVIX_EXPORT int pyInt(const Value& v);

/// Python's float() of a text: blanks around, a sign, digits with single
/// underscores between them, a decimal point, an exponent, and "inf",
/// "infinity" or "nan" in any letter case. Beyond a double's range the
/// result is an infinity (or zero), as Python gives it.
/// \throws std::invalid_argument "could not convert string to float: '<text>'"
/// for anything else ("1 2", "", "0x10", "nan(1)").
TAVIX_EXPORT double pyFloat(std::string_view text);

/// A grid of (x, y) points from its dynamic form, as np.array() reads it:
/// nested lists (or tuples) rows x cols x 2 of numbers become a two-channel
/// matrix, 32-bit integers when every number is an int, else 64-bit floats;
/// an array keeps its element type (copied).
/// \throws std::invalid_argument `wrong(v)` for anything that is not a
/// rows x cols x 2 grid of numbers.
TAVIX_EXPORT cv::Mat gridOf(const Value& v, const WrongKind& wrong);

/// The longest frame side a sensor camera delivers: calibration sizes beyond
/// it are refused when a record is read.
inline constexpr int kMaxFrameSide = 16384;

/// Range checks for values read from calibration files and the flash, so a
/// damaged record is refused where it is read, not applied.
/// \throws std::invalid_argument "<what> must be a finite number, got nan".
TAVIX_EXPORT void requireFinite(double v, std::string_view what);
/// \throws std::invalid_argument "<what> must lie in [lo, hi], got v".
TAVIX_EXPORT void requireRange(std::int64_t v, std::int64_t lo, std::int64_t hi,
                               std::string_view what);

/// numpy's tolist() of a two-channel grid: nested lists rows x cols x 2, ints
/// for integer element types and floats for floating ones.
TAVIX_EXPORT Value gridToList(const cv::Mat& grid);

template <std::integral T>
T truncChecked(double v) {
  if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  const double t = std::trunc(v);
  if (t < static_cast<double>(std::numeric_limits<T>::min()) ||
      t > static_cast<double>(std::numeric_limits<T>::max())) {
    throw std::overflow_error("Python int too large to convert to C int");
  }
  return static_cast<T>(t);
}

}  // namespace tavixsdk::utils
