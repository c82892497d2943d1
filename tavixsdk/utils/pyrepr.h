#pragma once

// Python's text forms of values, for the console lines and messages that the
// kit prints the way its Python peers do ("Found Tavix devices: {'AB12CD': 0}",
// "got float", "1e-05").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

/// The repr of a numpy shape tuple: "(2100, 3)", "(5,)", "()".
TAVIX_EXPORT std::string shapeRepr(const std::vector<std::int64_t>& shape);

/// repr(str) of UTF-8 text: single quotes unless the text holds a single and
/// no double quote; backslash, the quote, \t \n \r escaped; other control and
/// non-printable characters as \xhh, \uhhhh or \Uhhhhhhhh; printable
/// non-ASCII characters as themselves.
TAVIX_EXPORT std::string strRepr(std::string_view utf8);

/// The inside of strRepr without the quotes and with quotes and backslashes
/// left alone: what a console line shows of text from outside (a peer's
/// name), so control characters cannot drive the terminal.
TAVIX_EXPORT std::string escapeNonPrintable(std::string_view utf8);

/// repr(bytes): b'…' with the same quote choice; bytes outside printable
/// ASCII as \xhh.
TAVIX_EXPORT std::string bytesRepr(std::string_view bytes);

/// repr(value): None, True, False, ints, floatRepr, strRepr, bytesRepr,
/// [1, 2], (1,), (), {'a': 1}, {1, 2}, set(), frozenset({1}), enumeration
/// members as <OutputType.Rectify: 1>, numpy scalars as their number.
/// Forms of our own, where Python's depend on the object's class: records as
/// ClassName(field=value, …), arrays as <ndarray shape=(2, 3) dtype=uint8>.
/// \throws std::invalid_argument for an int beyond 4300 digits.
TAVIX_EXPORT std::string pyRepr(const Value& value);

/// str(value): text as itself, enumeration members as OutputType.Rectify,
/// everything else as pyRepr.
TAVIX_EXPORT std::string pyStr(const Value& value);

}  // namespace tavixsdk::utils
