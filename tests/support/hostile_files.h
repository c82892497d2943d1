#pragma once

// Files no reader may take for data, and a watchdog that keeps a reader which
// blocks on one of them from hanging the test run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavixsdk::test {

/// A path a reader must refuse, and the errno its OSError carries.
struct HostileFile {
  std::string name;
  std::filesystem::path path;
  int errno_value;
};

/// In `dir`: a FIFO (no writer), a link to it, a link to /dev/zero, a folder
/// and a sparse file one byte over `cap`, all named with non-ASCII characters
/// and ending in `ext`; and /dev/zero itself.
inline std::vector<HostileFile> hostileFiles(const std::filesystem::path& dir, std::size_t cap,
                                             const std::string& ext) {
  namespace fs = std::filesystem;
  const fs::path fifo = dir / ("Röhre " + ext);
  const fs::path fifo_link = dir / ("verweis auf röhre" + ext);
  const fs::path zero_link = dir / ("null→" + ext);
  const fs::path folder = dir / ("ordner" + ext);
  const fs::path huge = dir / ("riesig ü" + ext);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  fs::create_symlink(fifo, fifo_link);
  fs::create_symlink("/dev/zero", zero_link);
  fs::create_directory(folder);
  {
    // Sparse: the size without the blocks.
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(cap) + 1), 0);
    ::close(fd);
  }
  return {
      {"fifo", fifo, EINVAL},           {"link_to_fifo", fifo_link, EINVAL},
      {"dev_zero", "/dev/zero", EINVAL}, {"link_to_dev_zero", zero_link, EINVAL},
      {"directory", folder, EISDIR},    {"one_byte_over_the_cap", huge, EFBIG},
  };
}

/// Runs `body`. Should it not return within `limit`, every FIFO in `dir` is
/// opened for writing and closed again, so that a reader blocked on one sees
/// end-of-file and the test fails instead of hanging.
template <class Body>
void withWatchdog(const std::filesystem::path& dir, Body&& body,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool fired = false;
  std::thread dog([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, limit, [&] { return done; })) return;
    fired = true;
    while (!done) {
      lock.unlock();
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_fifo()) continue;
        const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
  });
  struct Join {
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    std::thread& dog;
    ~Join() {
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_all();
      dog.join();
    }
  };
  {
    Join join{m, cv, done, dog};
    body();
  }
  EXPECT_FALSE(fired) << "the reader blocked on a file until the watchdog released it";
}

}  // namespace tavixsdk::test
