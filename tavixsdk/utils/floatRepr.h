#pragma once

// Python's repr of floating-point numbers, without the dynamic values: a
// leaf header that templates in public headers may include.

#include <string>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// repr(float): the shortest text that reads back to the same double, with
/// ".0" on whole numbers ("1.0"), exponent form from 1e16 up and below 1e-4
/// ("1e+16", "1e-05"), "nan", "inf", "-inf", "-0.0".
TAVIX_EXPORT std::string floatRepr(double d);

/// The same layout for a 32-bit float with the shortest digits that read
/// back as the same float, as numpy shows float32 values (0.1f gives "0.1").
TAVIX_EXPORT std::string float32Repr(float f);

}  // namespace tavixsdk::utils
