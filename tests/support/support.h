#pragma once

// Test helpers shared by all packages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavixsdk::test {

/// Asserts that `statement` throws `exception_type` whose what() is exactly
/// `message`.
#define EXPECT_THROW_MSG(statement, exception_type, message)                          \
  do {                                                                                \
    bool tavix_thrown_ = false;                                                       \
    try {                                                                             \
      statement;                                                                      \
    } catch (const exception_type& e) {                                               \
      tavix_thrown_ = true;                                                           \
      EXPECT_EQ(std::string(e.what()), std::string(message));                         \
    } catch (...) {                                                                   \
      ADD_FAILURE() << #statement " threw an exception of another type";              \
      tavix_thrown_ = true;                                                           \
    }                                                                                 \
    if (!tavix_thrown_) ADD_FAILURE() << #statement " did not throw " #exception_type; \
  } while (false)

/// A private temporary directory (mkdtemp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `relative` below the directory and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

/// Sets (or, with nullopt, unsets) an environment variable for the lifetime
/// of the guard, then restores it.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Captures what the code under test writes to standard output (fd 1 and
/// std::cout) while the object lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  /// Ends the capture and returns what was written.
  std::string text();

 private:
  bool active_ = true;
  std::string text_;
};

/// Captures what the code under test writes to standard error (the kit's
/// log) while the object lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  /// Ends the capture and returns what was written.
  std::string text();

 private:
  bool active_ = true;
  std::string text_;
};

/// A counter that tests wait on with a generous deadline, instead of sleeping.
class Counter {
 public:
  void increment();
  int value() const;
  /// Waits until the value reaches at least `target`; false on time-out.
  bool waitFor(int target, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace tavixsdk::test
