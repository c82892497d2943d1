#pragma once

// The kit's one way to run a background thread.
//
// Background threads behave like daemon threads: the process never waits for
// them, and an owner may give up waiting for one (a join with a time limit).
// So the thread is detached, and everything it touches must be co-owned by its
// body (capture shared_ptrs, never `this` of an object that may die first).
// The body runs inside a catch-all: an exception that escapes it is logged and
// ends only that thread, never the process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// The number of CPUs the calling thread may run on (its affinity mask, so
/// `taskset` and cgroup cpusets count), at least 1.
TAVIX_EXPORT int allowedCpuCount();

class TAVIX_EXPORT ThreadHandle {
 public:
  /// An empty handle: no thread was ever started.
  ThreadHandle() = default;

  /// Starts `body` on a new thread named `name` (used in the log line of an
  /// escaping exception).
  static ThreadHandle spawn(std::string name, std::function<void()> body);

  /// True when no thread was ever started through this handle.
  bool empty() const { return !state_; }

  /// True while the thread runs.
  bool alive() const;

  /// True when called from the thread itself.
  bool isCurrentThread() const;

  /// Waits until the thread has ended or `limit` has passed. Returns whether
  /// it has ended. Must not be called from the thread itself.
  bool joinFor(std::chrono::duration<double> limit) const;

  /// Waits without a limit until the thread has ended.
  void join() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavixsdk::utils
