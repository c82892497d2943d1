#pragma once

// YAML files written by Python programs (calibration files, model
// descriptions): read them the way Python's YAML safe loader does (YAML 1.1 scalars, a repeated key keeps
// its first place and its last value).

#include <filesystem>
#include <string>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils {

/// The value of a plain (unquoted, untagged) scalar under YAML 1.1's
/// resolution: null (~, null, empty), bool (yes/no, true/false, on/off in
/// three letter cases), int (decimal, 0b, 0 octal, 0x, base-60 with ":",
/// "_" separators), float (with a dot, .inf, .nan, base-60), else text.
TAVIX_EXPORT Value resolvePlainScalar(const std::string& text);

/// Parses the YAML text of one document into a value. An empty document is
/// none. Tags other than the standard ones are refused.
/// \throws std::runtime_error for text that is not YAML.
TAVIX_EXPORT Value parseYaml(const std::string& text);

/// Reads and parses the file.
/// \throws std::runtime_error when the file cannot be read or is not YAML.
TAVIX_EXPORT Value loadYamlFile(const std::filesystem::path& path);

}  // namespace tavixsdk::utils
