#pragma once

// The kit's console lines: the texts that users and scripts read on standard
// output. Each line is written whole and flushed, so lines from different
// threads never interleave. Colour and style codes in them (colorstr) reach
// a terminal only: written to a pipe or a file, or with NO_COLOR set to
// anything but the empty text (https://no-color.org), they are left out.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Writes `line` and a newline to standard output and flushes; its colour
/// codes only where consoleColours() holds.
TAVIX_EXPORT void printLine(std::string_view line);

/// Whether colour codes go to standard output: it is a terminal and
/// NO_COLOR is unset or empty. Asked at each write.
TAVIX_EXPORT bool consoleColours();

/// `text` without its colour and style codes (ESC "[" digits and ";" "m").
TAVIX_EXPORT std::string withoutColours(std::string_view text);

/// The progress of a known amount of work on a console stream. On a
/// terminal one line is redrawn in place ("\r<label> |████░░░░|  42%
/// 50/120"); anywhere else (a pipe, a log file) a whole line is written each
/// time another tenth of the work is done ("<label>  40% 48/120"), so logs
/// stay short. Writes go under the console lock, flushed.
class TAVIX_EXPORT ProgressBar {
 public:
  /// `interactive` none: whether `out` is a terminal.
  ProgressBar(std::string label, std::size_t total, std::FILE* out = stdout,
              std::optional<bool> interactive = std::nullopt, int bar_cells = 30);
  /// Ends the line on a terminal when finish was not called.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Shows `done` of the total (clamped to it).
  void update(std::size_t done);
  /// Ends the display (a newline on a terminal); later calls do nothing.
  void finish();

  bool interactive() const { return interactive_; }

 private:
  std::string label_;
  std::size_t total_;
  std::FILE* out_;
  bool interactive_;
  int bar_cells_;
  int last_tenth_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

/// Writes `text` (no newline added; colour codes as printLine) and flushes,
/// under the same lock as printLine: for a line redrawn in place
/// ("\r[██░░] 40%").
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
