#pragma once

// An X server of the program's own. XvfbServer starts /usr/bin/Xvfb and
// kills and reaps it at the end (benchmarks use it in their main). Test
// executables link the object library tavix_test_xvfb instead, which
// registers a gtest environment: it starts the server before the first test
// (listing tests starts nothing), points DISPLAY at it before any Qt
// application exists, and stops it after the last test.

#include <sys/types.h>

#include <functional>
#include <string>

namespace tavixsdk::test {

class XvfbServer {
 public:
  /// Starts the server (-displayfd, -nolisten tcp) and waits until it
  /// reports its display. It dies with the calling thread's process even
  /// when that is killed, and never holds the program's output open.
  /// \throws std::runtime_error when it cannot start.
  XvfbServer();
  /// SIGTERM and reap.
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  /// ":N".
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

/// The display the environment started (":N"); empty before it ran.
const std::string& xvfbDisplay();

/// Runs `hook` when the environment ends, before the server is killed (the
/// test's Qt application goes there: it must not outlive its display).
void beforeXvfbEnds(std::function<void()> hook);

}  // namespace tavixsdk::test
