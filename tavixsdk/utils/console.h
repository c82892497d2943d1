#pragma once

// The kit's console lines: the texts that users and scripts read on standard
// output. Each line is written whole and flushed, so lines from different
// threads never interleave.

#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Writes `line` and a newline to standard output and flushes.
TAVIX_EXPORT void printLine(std::string_view line);

}  // namespace tavixsdk::utils
