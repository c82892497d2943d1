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
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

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

/// Captures what the code under test writes to one standard stream (the file
/// descriptor and the C++ stream over it) while the object lives.
class StreamCapture {
 public:
  enum class Stream { Out, Err };
  explicit StreamCapture(Stream stream);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  /// Ends the capture and returns what was written.
  std::string text();

 private:
  Stream stream_;
  bool active_ = true;
  std::string text_;
};

/// Standard output: fd 1 and std::cout.
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(Stream::Out) {}
};

/// Standard error: fd 2, std::cerr and the kit's log.
class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(Stream::Err) {}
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

/// A program started by absolute path with its standard output and error on
/// pipes and standard input on the null device, and no other descriptor of
/// this process. Every signal starts at its default disposition and
/// unblocked. The destructor kills (SIGKILL) and reaps a child that still
/// runs; a child whose test process ends any other way (an abort, a kill,
/// exit without unwinding) is killed with it. Every test starts its
/// children through this class.
/// \throws std::runtime_error "cannot start <program>: <reason>" when the
/// program cannot be executed.
class Subprocess {
 public:
  /// `env` changes the inherited environment: a value sets, nullopt unsets.
  /// With `own_process_group` the child leads a process group of its own,
  /// as a shell's foreground job does (see signalGroup). `cwd`: the child's
  /// working directory (empty: this process's).
  Subprocess(const std::filesystem::path& program, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
             bool own_process_group = false, const std::filesystem::path& cwd = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  /// Reads until standard output holds `marker`; false when the deadline
  /// passes or the output ends first.
  bool waitForOutput(std::string_view marker,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Sends `signum` to the child.
  void signal(int signum) const;
  /// Sends `signum` to the child's process group, as a terminal sends
  /// Ctrl+C; the child must have been started with `own_process_group`.
  void signalGroup(int signum) const;

  struct Exit {
    int code = -1;    // exit status when it exited
    int signal = 0;   // the signal that ended it otherwise
  };
  /// Reads both outputs to their end and reaps the child; nullopt when the
  /// deadline passes first (the child is left running for the destructor).
  std::optional<Exit> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// What was read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready, waiting at most `limit`; false once both are closed.
  bool pump(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

/// Runs Debian's CPython (/usr/bin/python3, not the first python3 on PATH)
/// with `script` and `args`, and returns its standard output.
/// \throws std::runtime_error with its standard error when it fails.
std::string runPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace tavixsdk::test
