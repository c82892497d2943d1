/*
 * Gives the command line its waiting bar, its number format and its reading of typed arguments.
 * show_progress watches only the clock and the shared stop flag: the scan runs on another thread,
 * and setting the flag is how an interrupt here reaches it. A scan that finishes early therefore
 * does not by itself shorten the wait.
 */
#include "tavixsdk/relayon/cli/cli_utils.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tavixsdk/relayon/cli/detail/builtin.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/interrupt.h"

namespace tavixsdk::relayon::cli {

namespace {

constexpr int kBarLength = 30;
constexpr double kRedrawPause = 0.2;
constexpr double kClosingPause = 0.1;

// An empty text is not a number, which keeps "" and "." as text in validate_value.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string repeat(std::string_view cell, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += cell;
  return out;
}

}  // namespace

std::string fixedDecimals(double value, int digits) {
  // glibc prints the exact binary value correctly rounded, ties to even, as
  // Python's formatting does.
  char buffer[512];
  // The longest result, 309 digits, a sign, a point and 100 decimals, takes 411 characters, so it
  // fits the buffer uncut.
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(digits, 0, 100), value);
  return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, 511)));
}

void show_progress(double timeout, LiveData& data, bool quiet) {
  const double start = detail::wallClock();
  const double end = start + timeout;
  const auto running = [&] { return detail::wallClock() < end && !data.terminate.load(); };

  if (quiet) {
    try {
      while (running()) utils::sleepInterruptibly(std::chrono::duration<double>(kRedrawPause));
    } catch (const utils::Interrupted&) {
      data.terminate = true;
    }
    return;
  }

  utils::printLine("扫描网络中... (预计 " + noDecimals(timeout) + " 秒)");
  try {
    while (running()) {
      const double elapsed = detail::wallClock() - start;
      // The clock is read again after the loop test, so the elapsed time may pass the timeout; the
      // limit keeps the bar at 30 cells.
      const double progress = std::min(elapsed / timeout, 1.0);
      // Rounds down: 1 s of 2 s fills 15 of 30 cells.
      const int filled = static_cast<int>(kBarLength * progress);
      utils::printText("\r[" + repeat("█", filled) + repeat("░", kBarLength - filled) + "] " +
                       noDecimals(progress * 100) + "%");
      utils::sleepInterruptibly(std::chrono::duration<double>(kRedrawPause));
    }
    utils::printLine("");
  } catch (const utils::Interrupted&) {
    data.terminate = true;
    utils::printLine("");
    utils::printLine("扫描被中断");
  }
  // Outside the try: an interrupt during this pause goes on to the caller.
  utils::sleepInterruptibly(std::chrono::duration<double>(kClosingPause));
}

utils::Value validate_value(std::string_view value) {
  if (allDigits(value)) return utils::Value::integer(value);
  std::string without_point(value);
  // "1.5" without its point is "15" and counts as a real; "1.2.3" leaves "12.3" and stays text.
  if (const auto point = without_point.find('.'); point != std::string::npos) {
    without_point.erase(point, 1);
    if (allDigits(without_point)) {
      double real = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), real);
      // Beyond the range of a double, Python's float() gives inf or the
      // nearest subnormal (or 0.0); strtod does the same.
      if (ec == std::errc::result_out_of_range) {
        return utils::Value(std::strtod(std::string(value).c_str(), nullptr));
      }
      if (ec == std::errc() && end == value.data() + value.size()) return utils::Value(real);
    }
  }
  const std::string lower = asciiLower(value);
  if (lower == "true") return utils::Value(true);
  if (lower == "false") return utils::Value(false);
  return utils::Value(std::string(value));
}

}  // namespace tavixsdk::relayon::cli
