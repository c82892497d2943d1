#pragma once

// The kit's console lines: the texts that users and scripts read on standard
// output. Each line is written whole and flushed, so lines from different
// threads never interleave.

#include <streambuf>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Writes `line` and a newline to standard output and flushes.
TAVIX_EXPORT void printLine(std::string_view line);

/// Writes `text` as it stands (no newline added) and flushes, under the
/// same lock as printLine: for a line redrawn in place ("\r[██░░] 40%").
TAVIX_EXPORT void printText(std::string_view text);

/// Sends what the kit writes to standard output (std::cout, and so every
/// console line) to `target` while it lives, then puts the previous stream
/// back. The swaps take the console's lock, so no line is split between the
/// two. Process-wide; nested redirections must end in reverse order.
class TAVIX_EXPORT StdoutRedirect {
 public:
  explicit StdoutRedirect(std::streambuf* target);
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  std::streambuf* saved_;
};

}  // namespace tavixsdk::utils
