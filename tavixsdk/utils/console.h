#pragma once

// The kit's console lines: the texts that users and scripts read on standard
// output. Each line is written whole and flushed, so lines from different
// threads never interleave.

#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Writes `line` and a newline to standard output and flushes.
TAVIX_EXPORT void printLine(std::string_view line);

/// Writes `text` as it stands (no newline added) and flushes, under the
/// same lock as printLine: for a line redrawn in place ("\r[██░░] 40%").
TAVIX_EXPORT void printText(std::string_view text);

}  // namespace tavixsdk::utils
