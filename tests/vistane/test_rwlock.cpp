#include "tavixsdk/vistane/functions/rwlock.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavixsdk/utils/event.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

using utils::Event;
constexpr auto kWait = std::chrono::seconds(20);

// A thread that waits for the write side and records when it got in.
struct Writer {
  ReadWriteLock& lock;
  Event asking;
  Event inside;
  Event leave;
  std::thread thread;

  explicit Writer(ReadWriteLock& l) : lock(l) {
    thread = std::thread([this] {
      asking.set();
      lock.acquire_write();
      inside.set();
      leave.wait();
      lock.release_write();
    });
  }
  ~Writer() {
    leave.set();
    thread.join();
  }
};

// A thread that enters as a reader, and leaves when told.
struct Reader {
  ReadWriteLock& lock;
  Event inside;
  Event leave;
  Event left;
  std::thread thread;

  explicit Reader(ReadWriteLock& l) : lock(l) {
    thread = std::thread([this] {
      lock.acquire_read();
      inside.set();
      leave.wait();
      lock.release_read();
      left.set();
    });
  }
  ~Reader() {
    leave.set();
    thread.join();
  }
};

TEST(ReadWriteLock, ReadersShareTheWriteSideOnce) {
  ReadWriteLock lock;
  Reader a(lock);
  Reader b(lock);
  ASSERT_TRUE(a.inside.wait(kWait));
  ASSERT_TRUE(b.inside.wait(kWait));
  EXPECT_EQ(lock.readers(), 2);
  EXPECT_TRUE(lock.writeHeld());
  a.leave.set();
  ASSERT_TRUE(a.left.wait(kWait));
  EXPECT_TRUE(lock.writeHeld());
  b.leave.set();
  ASSERT_TRUE(b.left.wait(kWait));
  EXPECT_EQ(lock.readers(), 0);
  EXPECT_FALSE(lock.writeHeld());
  lock.acquire_write();  // free again: returns at once
  lock.release_write();
}

// Readers are preferred: with one reader inside, a waiting writer does not
// stop a new reader, and gets in only after both have left.
TEST(ReadWriteLock, WriterWaitsForEveryReader) {
  ReadWriteLock lock;
  Reader first(lock);
  ASSERT_TRUE(first.inside.wait(kWait));
  Writer writer(lock);
  ASSERT_TRUE(writer.asking.wait(kWait));
  Reader second(lock);
  ASSERT_TRUE(second.inside.wait(kWait));
  EXPECT_FALSE(writer.inside.isSet());
  first.leave.set();
  ASSERT_TRUE(first.left.wait(kWait));
  EXPECT_FALSE(writer.inside.isSet());
  second.leave.set();
  EXPECT_TRUE(writer.inside.wait(kWait));
}

TEST(ReadWriteLock, ReaderWaitsForWriter) {
  ReadWriteLock lock;
  lock.acquire_write();
  Reader reader(lock);
  Reader queued(lock);
  EXPECT_FALSE(reader.inside.isSet());
  EXPECT_FALSE(queued.inside.isSet());
  lock.release_write();
  EXPECT_TRUE(reader.inside.wait(kWait));
  EXPECT_TRUE(queued.inside.wait(kWait));
}

// The first reader's thread takes the write side, the last reader's thread
// (another one) gives it back, and a waiting writer then gets in.
TEST(ReadWriteLock, LastReaderOnAnotherThreadReleasesWriteSide) {
  ReadWriteLock lock;
  Reader a(lock);
  ASSERT_TRUE(a.inside.wait(kWait));
  Reader b(lock);
  ASSERT_TRUE(b.inside.wait(kWait));
  a.leave.set();
  ASSERT_TRUE(a.left.wait(kWait));
  Writer writer(lock);
  EXPECT_FALSE(writer.inside.isSet());
  b.leave.set();
  EXPECT_TRUE(writer.inside.wait(kWait));
}

TEST(ReadWriteLock, ReaderMayEnterAgain) {
  ReadWriteLock lock;
  lock.acquire_read();
  lock.acquire_read();
  EXPECT_EQ(lock.readers(), 2);
  Writer writer(lock);
  lock.release_read();
  EXPECT_FALSE(writer.inside.isSet());
  lock.release_read();
  EXPECT_TRUE(writer.inside.wait(kWait));
}

TEST(ReadWriteLock, ReleasingWhatIsNotHeldFails) {
  ReadWriteLock lock;
  EXPECT_THROW_MSG(lock.release_write(), std::runtime_error, "release unlocked lock");
  EXPECT_THROW_MSG(lock.release_read(), std::runtime_error, "release_read without a reader inside");
  EXPECT_EQ(lock.readers(), 0);
  EXPECT_FALSE(lock.writeHeld());
  lock.acquire_write();
  // A writer's lock is not the readers': a stray release_read changes nothing.
  EXPECT_THROW(lock.release_read(), std::runtime_error);
  EXPECT_TRUE(lock.writeHeld());
  lock.release_write();
}

TEST(ReadWriteLock, GuardsReleaseOnErrors) {
  ReadWriteLock lock;
  try {
    ReadLocker reading(lock);
    EXPECT_EQ(lock.readers(), 1);
    throw std::runtime_error("draw failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.writeHeld());
  {
    WriteLocker writing(lock);
    EXPECT_TRUE(lock.writeHeld());
  }
  EXPECT_FALSE(lock.writeHeld());
}

// Drawing threads read a shared list while other threads change it under the
// write side: readers never see a change half done.
TEST(ReadWriteLock, ProtectsSharedState) {
  ReadWriteLock lock;
  std::vector<int> items(16, 0);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ReadLocker reading(lock);
        for (int v : items) {
          if (v != items.front()) torn = true;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        WriteLocker writing(lock);
        for (int& v : items) ++v;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(items.front(), 1000);
}

}  // namespace
}  // namespace tavixsdk::vistane
