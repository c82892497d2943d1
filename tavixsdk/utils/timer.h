#pragma once

#include <functional>
#include <memory>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Calls a function periodically on a background thread of its own, from the
/// start of one call to the start of the next on the monotonic clock, until
/// stopped. An error thrown by the function is reported on standard output
/// ("Timer callback error: <message>") and the timer goes on.
///
/// The worker thread co-owns the timer's state, so a `stop` that gives up
/// after 1 s leaves nothing dangling. Destroying a Timer stops it (with the
/// same bounded wait); a call still running then finishes on its own.
class TAVIX_EXPORT Timer {
 public:
  using Callback = std::function<void()>;

  /// `interval_ms` and `delay_ms` may be fractional. With `start` true the
  /// worker thread is running when the constructor returns.
  Timer(double interval_ms, Callback callback, bool start = true, double delay_ms = 0);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Clears the stop flag, then starts a worker thread unless one is alive.
  /// Called while a stopped thread is still inside a call, it cancels the
  /// stop: that thread goes on with its loop.
  void start();

  /// Sets the stop flag and waits at most 1.0 s for the worker to end.
  /// \throws std::runtime_error "cannot join current thread" when called from
  /// inside the callback (the flag is set first, so the loop still ends).
  void stop();

  /// True while the worker thread runs.
  bool alive() const;

  /// The period in seconds; a change takes effect at the next pass.
  double interval() const;
  void setInterval(double seconds);

  /// The function called; a change takes effect at the next pass.
  void setCallback(Callback callback);

 private:
  struct State;
  // The worker thread's body.
  static void _run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace tavixsdk::utils
