#pragma once

// Helpers of the transport tests: names unique to the process and the call,
// and a capture of what the framework logger writes for one name.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/relayon/logger.h"

namespace tavixsdk::relayon::test {

/// "<tag>_<pid>_<n>", with n counting the calls of this process.
std::string uniqueName(std::string_view tag);

/// While it lives, the lines the framework logger writes for `name` are kept
/// here as "LEVEL message" (and not printed: a name with a handler gets no
/// standard-output handler).
class LogCapture {
 public:
  explicit LogCapture(std::string name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  /// How many lines are exactly `line`.
  int count(std::string_view line) const;
  /// How many lines start with `prefix`.
  int countPrefix(std::string_view prefix) const;
  /// Waits until `line` was written at least `times` times.
  bool waitFor(std::string_view line, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool waitForPrefix(std::string_view prefix, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  class Handler;
  std::string name_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace tavixsdk::relayon::test
