#pragma once

// The stand-in sensor host in a child process, for the remote tests.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

/// A serial number no other test process uses (it names DDS topics).
inline std::string uniqueSerial(std::string_view tag) {
  static std::atomic<int> n{0};
  return std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

/// Starts `relayon_peer sensor <serial> <address> <options...>` and waits
/// for its READY line; the child is killed and reaped with the object.
///
/// The waits' deadlines guard against a hang and measure nothing: a
/// sanitized host takes seconds to start alone and minutes on a loaded
/// machine (a hundred shared libraries relocated, shadow memory mapped).
class SensorHost {
 public:
  static constexpr std::chrono::minutes kGenerousWait{5};

  SensorHost(std::string serial, std::string address, std::vector<std::string> options = {})
      : serial_(std::move(serial)),
        address_(std::move(address)),
        process_(TAVIX_RELAYON_PEER, arguments(options)) {
    ready_ = process_.waitForOutput("READY\n", kGenerousWait);
  }
  bool ready() const { return ready_; }
  const std::string& serial() const { return serial_; }
  /// Waits until the host has answered `action` `times` times (its "DONE
  /// <action> <n>" line).
  bool waitForAction(const std::string& action, int times = 1) {
    return process_.waitForOutput("DONE " + action + " " + std::to_string(times) + "\n", kGenerousWait);
  }
  /// How often `line` appeared so far.
  int count(const std::string& line) const { return count(process_.out(), line); }
  static int count(const std::string& out, const std::string& line) {
    int n = 0;
    const std::string whole = line + "\n";
    for (std::size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + 1)) {
      if (at == 0 || out[at - 1] == '\n') ++n;
    }
    return n;
  }
  /// Lines of the output that start with "CALL ", in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string& out = process_.out();
    for (std::size_t end = out.find('\n'); end != std::string::npos;
         start = end + 1, end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      if (line.rfind("CALL ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  Subprocess& process() { return process_; }

  /// Calls `done` until it holds or `timeout` has passed (for conditions
  /// that calls of the code under test make true, each paced by that code).
  static bool pollUntil(const std::function<bool()>& done,
                        std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

 private:
  std::vector<std::string> arguments(const std::vector<std::string>& options) const {
    std::vector<std::string> args{"sensor", serial_, address_};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  std::string serial_;
  std::string address_;
  Subprocess process_;
  bool ready_ = false;
};

/// Whether two arrays hold the same elements in the same shape and type.
inline bool sameArray(const cv::Mat& a, const cv::Mat& b) {
  if (a.size != b.size || a.type() != b.type()) return false;
  return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF) == 0;
}

/// A runtime file's content, opened as the kit opens it (the envelope
/// itself differs from file to file); "none" for no file.
inline std::string openedRuntime(const std::optional<std::string>& runtime) {
  if (!runtime) return "none";
  return utils::openEnvelope(*runtime, kitSetting("calibration_password"));
}

/// Tests against stand-in hosts on this process's own DDS domain.
class SensorHostTest : public DdsTest {
 protected:
  static int domain() { return ddsTestDomain(); }
  /// Host options that put the host on that domain, then `options`.
  static std::vector<std::string> onDomain(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--domain", std::to_string(domain())});
    return options;
  }
};

}  // namespace tavixsdk::test
