#pragma once

// JSON with Python's json module's exact text form, for files and payloads
// that the kit's Python peers write, read and compare byte for byte
// (encrypted calibration and model files, parameter files).

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::pyjson {

struct DumpOptions {
  /// None: one line, items separated by ", ". A number: one item per line,
  /// indented by that many spaces per level, items separated by ",".
  std::optional<int> indent;
  /// Every non-ASCII character as \u escapes (a surrogate pair beyond
  /// U+FFFF), so the text is plain ASCII. Otherwise such characters are
  /// written as UTF-8.
  bool ensure_ascii = true;
};

/// json.dumps(value): keys ": " values, keys in the dict's order, floats in
/// the shortest form that reads back as the same float ("1.0", "1e-05"),
/// NaN, Infinity and -Infinity as bare words, tuples as arrays. Dict keys
/// that are ints, floats, bools or None become their JSON text ("1", "1.5",
/// "true", "null").
/// \throws std::invalid_argument "Object of type bytes is not JSON
/// serializable" for values without a JSON form (bytes, sets, arrays,
/// enumeration members, records), "keys must be str, int, float, bool or
/// None, not tuple" for such keys.
TAVIX_EXPORT std::string dumps(const Value& value, const DumpOptions& options = {});

/// json.dumps(value, indent=2, ensure_ascii=False): the parameter-file form,
/// "\n" line ends, no line end after the last brace.
TAVIX_EXPORT std::string dumpsIndented(const Value& value);

/// A JSON text that does not parse. what() is Python's text, e.g.
/// "Expecting value: line 1 column 1 (char 0)".
class TAVIX_EXPORT JSONDecodeError : public std::invalid_argument {
 public:
  JSONDecodeError(const std::string& msg, std::size_t pos, std::size_t lineno, std::size_t colno);
  /// Position in characters (code points) from the start of the text.
  std::size_t pos() const { return pos_; }
  std::size_t lineno() const { return lineno_; }
  std::size_t colno() const { return colno_; }

 private:
  std::size_t pos_;
  std::size_t lineno_;
  std::size_t colno_;
};

/// json.loads(text) of UTF-8 bytes: objects become dicts (a repeated key
/// keeps the first key's place and takes the last value), arrays lists,
/// integers ints (any size up to 4300 digits), numbers with a fraction or
/// exponent floats, NaN, Infinity and -Infinity their floats.
/// \throws std::invalid_argument with Python's UnicodeDecodeError text for
/// bytes that are not strict UTF-8; JSONDecodeError for text that is not
/// JSON (a byte-order mark included) or nests deeper than 1000 levels.
TAVIX_EXPORT Value loads(std::string_view utf8);

}  // namespace tavixsdk::utils::pyjson
