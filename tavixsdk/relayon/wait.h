#pragma once

// Waiting for a condition with a progress line, and silencing descriptor 2.

#include <functional>
#include <optional>
#include <string>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/rate.h"
#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::relayon {

struct WaitOptions {
  /// Label at the start of every display line.
  std::string desc = "Waiting";
  /// Seconds; none means no limit.
  std::optional<double> timeout;
  /// Pause after every unsuccessful poll, seconds.
  double interval = 0.5;
  /// Cells of the bar, or width of the dots field; at least 1.
  int bar_len = 30;
  /// Nothing at all is written.
  bool quiet = false;
};

/// Polls `callback` until it returns a value other than None and the bool
/// false (so 0, "" and [] end the wait) and returns that value; returns
/// false once a poll that began after `timeout` seconds failed too. Before
/// every poll a progress line is drawn on standard output ("\r<desc>: |bar|
/// 25%" with a timeout, a moving row of dots without one); the wait ends
/// with "\r<desc> -- done!" or " -- timeout!" and 40 spaces and a newline.
/// Arguments for the condition are bound by the caller.
/// \throws whatever `callback` throws (the last progress line stays
/// unfinished); utils::Interrupted on Ctrl+C while pausing;
/// std::invalid_argument for a bar_len below 1.
TAVIX_EXPORT utils::Value wait_for_condition(const std::function<utils::Value()>& callback,
                                             const WaitOptions& options = {},
                                             const PacingClock& clock = PacingClock::steady());

/// While it lives, descriptor 2 refers to the null device, so whatever any
/// thread or native library writes there is discarded; the destructor
/// points descriptor 2 back where it was. The buffered std::cerr and stderr
/// objects are neither flushed nor replaced. Guards restore correctly when
/// nested (destroyed in reverse order); guards on several threads must not
/// overlap.
class TAVIX_EXPORT suppress_stderr {
 public:
  /// \throws utils::OSError when the null device cannot be opened or
  /// descriptor 2 cannot be duplicated or redirected (nothing changed).
  suppress_stderr();
  ~suppress_stderr();
  suppress_stderr(const suppress_stderr&) = delete;
  suppress_stderr& operator=(const suppress_stderr&) = delete;

 private:
  utils::UniqueFd devnull_;
  utils::UniqueFd old_stderr_;
};

}  // namespace tavixsdk::relayon
