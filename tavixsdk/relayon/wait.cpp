#include "tavixsdk/relayon/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::relayon {

namespace {

// Each piece goes out in one write and is flushed at once; other threads'
// output may come between pieces, not inside one.
void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string repeat(std::string_view piece, long count) {
  std::string out;
  for (long i = 0; i < count; ++i) out.append(piece);
  return out;
}

std::string progressLine(const std::string& desc, double elapsed, std::optional<double> timeout,
                         int bar_len) {
  std::string line = "\r" + desc + ": |";
  if (timeout && *timeout != 0) {
    const double percent = std::min(elapsed / *timeout, 1.0);
    // Cut towards zero; a negative share (a limit below zero) fills nothing.
    const long filled = std::clamp(static_cast<long>(bar_len * percent), 0L, static_cast<long>(bar_len));
    line += repeat("█", filled) + repeat("░", bar_len - filled) + "| ";
    line += std::to_string(static_cast<long long>(percent * 100)) + "%";
  } else {
    const long dots = static_cast<long>(std::fmod(elapsed * 2, bar_len));
    line += repeat(".", dots) + repeat(" ", bar_len - dots) + "|";
  }
  return line;
}

bool isSuccess(const utils::Value& result) {
  return !result.isNone() && !(result.isBool() && !result.asBool());
}

}  // namespace

utils::Value wait_for_condition(const std::function<utils::Value()>& callback,
                                const WaitOptions& options, const PacingClock& clock) {
  if (options.bar_len < 1) {
    throw std::invalid_argument("bar_len must be at least 1, not " + std::to_string(options.bar_len));
  }
  const std::string tail(40, ' ');
  const double start = clock.now();
  for (;;) {
    const double elapsed = clock.now() - start;
    if (!options.quiet) writeOut(progressLine(options.desc, elapsed, options.timeout, options.bar_len));
    utils::Value result = callback();
    if (isSuccess(result)) {
      if (!options.quiet) writeOut("\r" + options.desc + " -- done!" + tail + "\n");
      return result;
    }
    // The limit is tested with the time taken before the poll: the poll
    // that starts after the limit is still made.
    if (options.timeout && elapsed > *options.timeout) {
      if (!options.quiet) writeOut("\r" + options.desc + " -- timeout!" + tail + "\n");
      return utils::Value(false);
    }
    clock.sleep(options.interval);
  }
}

suppress_stderr::suppress_stderr()
    : devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
  if (devnull_.get() < 0) throw utils::OSError(errno, "/dev/null");
  old_stderr_ = utils::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (old_stderr_.get() < 0) throw utils::OSError(errno, "<stderr>");
  if (::dup2(devnull_.get(), STDERR_FILENO) < 0) throw utils::OSError(errno, "<stderr>");
}

suppress_stderr::~suppress_stderr() {
  // Nothing to report to: descriptor 2 is what would carry the report.
  ::dup2(old_stderr_.get(), STDERR_FILENO);
}

}  // namespace tavixsdk::relayon
