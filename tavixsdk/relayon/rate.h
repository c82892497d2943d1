#pragma once

// The pub/sub runtime's timing: the periodic `Timer` that nodes keep (the
// kit's one periodic timer, utils::Timer) and `Rate`, which paces a loop on
// the caller's own thread.

#include <functional>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/timer.h"

namespace tavixsdk::relayon {

/// Calls a function every `interval_ms` on a thread of its own: see
/// utils::Timer (same arguments: interval_ms, callback, start, delay_ms).
using Timer = utils::Timer;

/// The time source that Rate and wait_for_condition pace themselves by:
/// seconds on a clock, and a sleep. steady() is the monotonic clock and the
/// kit's interruptible sleep (Ctrl+C ends it on the interruptible thread
/// with utils::Interrupted); simulations and tests may hand in their own.
struct TAVIX_EXPORT PacingClock {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;

  static PacingClock steady();
};

/// Paces a loop at `frequency` hertz: each sleep() waits for what is left of
/// the current period, measured from the end of the previous sleep (from
/// construction for the first). A late cycle does not sleep and restarts
/// the reference at once: lateness is not carried over. A frequency of 0 or
/// less never sleeps. One loop on one thread.
class TAVIX_EXPORT Rate {
 public:
  explicit Rate(double frequency, PacingClock clock = PacingClock::steady());

  double frequency() const { return frequency_; }
  /// 1 / frequency, or 0 for a frequency of 0 or less.
  double period() const { return period_; }
  /// The clock's reading when the last sleep ended.
  double last_time() const { return last_time_; }

  /// Blocks for the rest of the current period.
  /// \throws utils::Interrupted on Ctrl+C (see PacingClock::steady).
  void sleep();

 private:
  PacingClock clock_;
  double frequency_;
  double period_;
  double last_time_;
};

}  // namespace tavixsdk::relayon
