#pragma once

// The network builder's errors carry Python's kinds: model descriptions are
// written against the tensor library's Python API, and the texts users see
// (argument errors, the routing layers' failures) are Python's. what() is the
// message alone, as Python's str() of the exception. Errors of LibTorch
// itself (c10::Error) pass through unchanged.

#include <limits>
#include <stdexcept>
#include <string>

#include "tavixsdk/export.h"

namespace tavixsdk::torchconf {

/// A value of the wrong kind, or a call with the wrong arguments.
class TAVIX_EXPORT TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A value of the right kind that cannot be used.
class TAVIX_EXPORT ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// A name or id that is not there; what() is the key's repr ("'head'", "5").
class TAVIX_EXPORT KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// A position outside a sequence.
class TAVIX_EXPORT IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// A member that an object does not have (yet).
class TAVIX_EXPORT AttributeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// A check of a layer's input that failed ("Size of tensor … is not
/// divisible by groups 4").
class TAVIX_EXPORT AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// An integer division or remainder by zero, where Python raises instead of
/// the processor trapping.
class TAVIX_EXPORT ZeroDivisionError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

/// A sequence that ended where an element was needed.
class TAVIX_EXPORT StopIteration : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

/// Python's // on integers: rounds towards minus infinity (-3 // 2 == -2).
/// \throws ZeroDivisionError "integer division or modulo by zero".
inline long long floorDiv(long long a, long long b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (b == -1 && a == std::numeric_limits<long long>::min()) {
    throw std::overflow_error("integer division overflows 64 bits");
  }
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

/// Python's % on integers: the result takes the divisor's sign.
/// \throws ZeroDivisionError "integer modulo by zero".
inline long long floorMod(long long a, long long b) {
  if (b == 0) throw ZeroDivisionError("integer modulo by zero");
  if (b == -1) return 0;
  long long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace tavixsdk::torchconf
