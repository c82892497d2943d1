#pragma once

// The views' read/write lock: many readers at once, or one writer alone,
// readers preferred.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

namespace detail {
/// A two-state lock that no thread owns: the thread that releases it may
/// differ from the one that took it (std::mutex forbids exactly that).
class UnownedLock {
 public:
  /// Waits without limit until the lock is free, then takes it.
  void acquire();
  /// \throws std::runtime_error "release unlocked lock" when it is not held;
  /// nothing changes then.
  void release();
  bool held() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mutex_
};
}  // namespace detail

/// Lets any number of readers in at once, or one writer alone. Readers are
/// preferred: while one reader is inside, further readers enter at once and a
/// writer waits until the last reader has left, so a steady overlap of readers
/// can keep a writer waiting for as long as it lasts.
///
/// The write side is held either by a writer or by the reader group as a
/// whole: the first reader takes it and whichever reader leaves last gives it
/// back, often on another thread.
///
/// Neither side is re-entrant for writers, and there is no upgrade or
/// downgrade: a thread holding the read side that asks for the write side (or
/// a writer that asks for either side) waits for itself for ever. A reader may
/// enter again; the write side is given back when the count returns to zero.
/// Pair every acquire with one release of the same side, also on errors: the
/// ReadLocker and WriteLocker guards do that.
class TAVIX_EXPORT ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  /// Enters as a reader; the first reader waits while a writer is inside, and
  /// later readers queue behind it meanwhile.
  void acquire_read();
  /// Leaves as a reader; the last one gives the write side back.
  /// \throws std::runtime_error "release_read without a reader inside" when
  /// no reader is inside; nothing changes then.
  void release_read();
  /// Enters as the writer; waits until no reader and no writer is inside.
  void acquire_write();
  /// Leaves as the writer.
  /// \throws std::runtime_error "release unlocked lock" when the write side
  /// is not held; nothing changes then.
  void release_write();

  /// The number of readers inside (for diagnostics).
  int readers() const { return _num_readers.load(); }
  /// Whether the write side is held, by a writer or by the readers.
  bool writeHeld() const { return _write_lock.held(); }

 private:
  std::mutex _read_lock;  // guards changes of _num_readers
  detail::UnownedLock _write_lock;
  std::atomic<int> _num_readers{0};  // changed only under _read_lock
};

/// Holds the read side of a ReadWriteLock for its lifetime.
class ReadLocker {
 public:
  explicit ReadLocker(ReadWriteLock& lock) : lock_(lock) { lock_.acquire_read(); }
  ~ReadLocker() { lock_.release_read(); }
  ReadLocker(const ReadLocker&) = delete;
  ReadLocker& operator=(const ReadLocker&) = delete;

 private:
  ReadWriteLock& lock_;
};

/// Holds the write side of a ReadWriteLock for its lifetime.
class WriteLocker {
 public:
  explicit WriteLocker(ReadWriteLock& lock) : lock_(lock) { lock_.acquire_write(); }
  ~WriteLocker() { lock_.release_write(); }
  WriteLocker(const WriteLocker&) = delete;
  WriteLocker& operator=(const WriteLocker&) = delete;

 private:
  ReadWriteLock& lock_;
};

}  // namespace tavixsdk::vistane
