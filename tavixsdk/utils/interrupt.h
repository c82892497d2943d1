#pragma once

// The kit's Ctrl+C model.
//
// A program (never library code) installs one SIGINT handler with an
// InterruptHandler in main (a program whose unfinished files a `kill` must
// not leave behind either takes SIGTERM the same way). The handler is async-signal-safe: it only sets an
// atomic flag and writes a byte to a pipe that wakes sleeping waiters. The
// thread that installed it is the interruptible thread: the kit's waits on it
// (sleeps, event waits, joins, polling loops) look at the flag at least every
// 100 ms and throw Interrupted, once per signal. Waits on other threads never
// throw it; the signal stays pending until the interruptible thread next
// waits.
//
// Interrupted does not derive from std::exception, so code that catches
// ordinary errors (`catch (const std::exception&)`) lets it pass, as Python's
// KeyboardInterrupt passes `except Exception`.

#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <optional>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/event.h"

namespace tavixsdk::utils {

/// Thrown on the interruptible thread when SIGINT (or a SIGTERM the handler
/// takes) arrived. Not a std::exception on purpose (see above).
class TAVIX_EXPORT Interrupted {
 public:
  explicit Interrupted(int signum = SIGINT) : signum_(signum) {}
  const char* what() const noexcept { return "KeyboardInterrupt"; }
  /// The signal that arrived: a program that has cleaned up ends by it
  /// (default action, raised again), as its parent expects.
  int signal() const noexcept { return signum_; }

 private:
  int signum_;
};

/// Installs the handler of `taken` (SIGINT, SIGTERM or both) for its
/// lifetime and makes the constructing thread the interruptible thread; the
/// destructor puts back the handlers that were there before. For programs
/// and test programs only.
/// \throws std::invalid_argument for another signal; std::system_error
/// when the pipe or a handler cannot be set up.
class TAVIX_EXPORT InterruptHandler {
 public:
  explicit InterruptHandler(std::initializer_list<int> taken = {SIGINT});
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  bool sigint_ = false;
  bool sigterm_ = false;
};

/// True when the calling thread is the one whose waits an interrupt ends.
TAVIX_EXPORT bool isInterruptibleThread();

/// On the interruptible thread, consumes a pending signal and throws
/// Interrupted; elsewhere, or with none pending, returns.
TAVIX_EXPORT void checkInterrupt();

/// Sleeps for `duration`. On the interruptible thread the sleep ends at once
/// when SIGINT arrives, with Interrupted; elsewhere it is a plain sleep.
TAVIX_EXPORT void sleepInterruptibly(std::chrono::duration<double> duration);

/// Calls `wait_slice(slice)` with slices of at most 100 ms until it returns
/// true (then true) or `timeout` has passed (then false; no timeout means no
/// limit). On the interruptible thread a pending SIGINT is checked before
/// every slice. `wait_slice` must return true once the condition holds and
/// may return early.
TAVIX_EXPORT bool waitInterruptibly(
    const std::function<bool(std::chrono::duration<double>)>& wait_slice,
    std::optional<std::chrono::duration<double>> timeout = std::nullopt);

/// Waits for `event` as Event::wait does, interruptibly.
TAVIX_EXPORT bool waitInterruptibly(const Event& event,
                                    std::optional<std::chrono::duration<double>> timeout);

}  // namespace tavixsdk::utils
