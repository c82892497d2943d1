/*
 * Paces a loop by sleeping out what remains of each period, with both the time and the sleep
 * supplied by a PacingClock.
 */
#include "tavixsdk/relayon/rate.h"

#include <chrono>

#include "tavixsdk/utils/interrupt.h"

namespace tavixsdk::relayon {

PacingClock PacingClock::steady() {
  return PacingClock{
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { utils::sleepInterruptibly(std::chrono::duration<double>(seconds)); }};
}

Rate::Rate(double frequency, PacingClock clock)
    : clock_(std::move(clock)),
      frequency_(frequency),
      period_(frequency > 0 ? 1.0 / frequency : 0.0),
      last_time_(clock_.now()) {}

void Rate::sleep() {
  if (period_ <= 0) return;
  const double elapsed = clock_.now() - last_time_;
  if (elapsed < period_) clock_.sleep(period_ - elapsed);
  // Read again after the sleep, not advanced by period_, so an overlong sleep does not shorten the
  // next cycle.
  last_time_ = clock_.now();
}

}  // namespace tavixsdk::relayon
