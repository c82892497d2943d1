#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// A manual-reset event: a flag that threads can set, clear, test, and wait
/// for with a time limit.
class TAVIX_EXPORT Event {
 public:
  void set() {
    std::scoped_lock lock(mutex_);
    flag_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::scoped_lock lock(mutex_);
    flag_ = false;
  }
  bool isSet() const {
    std::scoped_lock lock(mutex_);
    return flag_;
  }
  /// Waits until the flag is set or `timeout` has passed; returns the flag.
  /// A timeout of zero or less does not block.
  bool wait(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mutex_);
    if (timeout.count() <= 0) return flag_;
    return cv_.wait_for(lock, timeout, [this] { return flag_; });
  }
  /// Waits without a limit until the flag is set.
  void wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;  // guarded by mutex_
};

}  // namespace tavixsdk::utils
