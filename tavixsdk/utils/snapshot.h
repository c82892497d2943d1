#pragma once

// A value that one thread replaces as a whole while other threads read it
// (rectification tables, reference images, marker grids). Readers get the
// current generation and keep it as long as they like; a writer never changes
// a generation in place, it stores a new one. So no reader ever sees half of
// an update.

#include <memory>
#include <mutex>
#include <utility>

namespace tavixsdk::utils {

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  /// The current generation (null before the first store).
  std::shared_ptr<const T> load() const {
    std::scoped_lock lock(mutex_);
    return value_;
  }

  /// Makes `value` the current generation.
  void store(std::shared_ptr<const T> value) {
    std::scoped_lock lock(mutex_);
    value_ = std::move(value);
  }

  /// Makes `value` the current generation only if `expected` still is;
  /// false when another store came first. Lets a reader that acted on a
  /// generation record that without losing a newer one.
  bool storeIf(const std::shared_ptr<const T>& expected, std::shared_ptr<const T> value) {
    std::scoped_lock lock(mutex_);
    if (value_ != expected) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mutex_;  // guards value_ (the pointer; the value is never written)
  std::shared_ptr<const T> value_;
};

}  // namespace tavixsdk::utils
