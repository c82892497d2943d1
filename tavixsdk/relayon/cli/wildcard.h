#pragma once

// Shell-style wildcards over names, as Python's fnmatch.fnmatchcase reads
// them.

#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon::cli {

/// Whether `pattern` matches the whole of `name`, code point by code point:
/// "*" any run, "?" one character, "[…]" one of a set ("!" first negates; a
/// "]" right after "[" or "[!" is literal; "a-z" ranges, reversed ranges
/// match nothing; a "[" without its "]" is literal). No escape character;
/// letter case matters.
TAVIX_EXPORT bool wildcardMatch(std::string_view name, std::string_view pattern);

}  // namespace tavixsdk::relayon::cli
