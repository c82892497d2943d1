#pragma once

// YAML files written by Python programs (calibration files, model
// descriptions): read them the way Python's YAML safe loader does (YAML 1.1 scalars, a repeated key keeps
// its first place and its last value), and write plain values the way
// Python's yaml.dump does, so a file the kit writes is the file a Python
// peer would have written.

#include <filesystem>
#include <cstddef>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

/// The value of a plain (unquoted, untagged) scalar under YAML 1.1's
/// resolution: null (~, null, empty), bool (yes/no, true/false, on/off in
/// three letter cases), int (decimal, 0b, 0 octal, 0x, base-60 with ":",
/// "_" separators), float (with a dot, .inf, .nan, base-60), else text.
TAVIX_EXPORT Value resolvePlainScalar(const std::string& text);

/// A document of n bytes may hold at most max(kMinYamlNodes, n) nodes,
/// aliases counted with everything they copy.
inline constexpr std::size_t kMinYamlNodes = std::size_t{1} << 16;

/// Parses the YAML text of one document into a value, as Python's safe
/// loader does: the text must be UTF-8 (checked before anything is parsed);
/// an empty stream is none; a second document, a duplicate anchor, an alias
/// inside the node it names, tags other than the standard ones and aliases
/// expanding past the node limit above are refused.
/// \throws std::invalid_argument with Python's UnicodeDecodeError text
/// ("'utf-8' codec can't decode byte 0xff in position 0: invalid start
/// byte") for text that is not UTF-8; std::invalid_argument /
/// std::runtime_error for values and text that are not YAML.
TAVIX_EXPORT Value parseYaml(std::string_view text);

/// Reads (at most kMaxYamlFileBytes, a regular file) and parses the file.
/// \throws OSError when the file cannot be read or is too large; what
/// parseYaml throws.
TAVIX_EXPORT Value loadYamlFile(const std::filesystem::path& path);

/// The text Python's yaml.dump(value) gives with its defaults: block style,
/// empty containers as {} and [], mapping keys sorted (insertion order kept
/// when Python could not sort them: text mixed with numbers, None among
/// other keys, or a NaN key), indent 2, lines folded at 80 columns, non-ASCII
/// text escaped in double quotes, text that would read back as another type
/// quoted ('yes', '1', ''), floats as "1.0e-05", ".inf", ".nan", tuples
/// tagged "!!python/tuple", and "..." after a plain scalar document.
/// Values: None, bool, int, float, str, list, tuple and dict; dict keys are
/// None, bool, int, float or str.
/// \throws std::invalid_argument "cannot represent an object: <repr>" for
/// any other value or key.
TAVIX_EXPORT std::string dumpYaml(const Value& value);

}  // namespace tavixsdk::utils
