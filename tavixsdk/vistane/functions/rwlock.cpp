#include "tavixsdk/vistane/functions/rwlock.h"

#include <stdexcept>

namespace tavixsdk::vistane {

namespace detail {

void UnownedLock::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void UnownedLock::release() {
  {
    std::scoped_lock lock(mutex_);
    if (!held_) throw std::runtime_error("release unlocked lock");
    held_ = false;
  }
  cv_.notify_one();
}

bool UnownedLock::held() const {
  std::scoped_lock lock(mutex_);
  return held_;
}

}  // namespace detail

void ReadWriteLock::acquire_read() {
  std::scoped_lock lock(_read_lock);
  // The first reader takes the write side for the whole group, still holding
  // _read_lock, so later readers queue behind it rather than behind writers.
  if (_num_readers.fetch_add(1) == 0) _write_lock.acquire();
}

void ReadWriteLock::release_read() {
  std::scoped_lock lock(_read_lock);
  if (_num_readers.load() == 0) throw std::runtime_error("release_read without a reader inside");
  if (_num_readers.fetch_sub(1) == 1) _write_lock.release();
}

void ReadWriteLock::acquire_write() { _write_lock.acquire(); }

void ReadWriteLock::release_write() { _write_lock.release(); }

}  // namespace tavixsdk::vistane
