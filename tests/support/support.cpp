/*
 * Holds the scoped guards for a directory, a variable and a stream, a counter to wait on, and
 * child processes. The Subprocess constructor prepares pipes, arguments and environment, has the
 * Spawner's thread fork, and ChildSetup turns the fork into the program; a third pipe tells the
 * constructor whether exec worked. From then on waitForOutput and wait read through pump, which
 * fills out_ and err_ and sets a descriptor to -1 at its end. A pid_ above 0 means a child not
 * reaped yet.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavixsdk::test {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path() / "tavix-test-XXXXXX";
  std::string pattern = base.string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped instead of thrown out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer getenv returned. An empty old_ means
  // the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

namespace {

// Flushes both the C++ stream and the C stream over the descriptor, so what
// was written before the capture starts or ends lands on the right side.
void flush(StreamCapture::Stream stream) {
  if (stream == StreamCapture::Stream::Out) {
    std::cout.flush();
    std::fflush(stdout);
  } else {
    std::cerr.flush();
    std::fflush(stderr);
  }
}

}  // namespace

StreamCapture::StreamCapture(Stream stream) : stream_(stream) {
  flush(stream_);
  if (stream_ == Stream::Out) {
    testing::internal::CaptureStdout();
  } else {
    testing::internal::CaptureStderr();
  }
}

StreamCapture::~StreamCapture() {
  // Ends a capture nobody read, so the stream gets its descriptor back.
  if (active_) text();
}

std::string StreamCapture::text() {
  // Only the first call ends the capture; later ones return the same saved text.
  if (active_) {
    flush(stream_);
    text_ = stream_ == Stream::Out ? testing::internal::GetCapturedStdout()
                                   : testing::internal::GetCapturedStderr();
    active_ = false;
  }
  return text_;
}

void Counter::increment() {
  std::scoped_lock lock(mutex_);
  ++value_;
  // All waiters are woken, since each may wait for a different target.
  cv_.notify_all();
}

int Counter::value() const {
  std::scoped_lock lock(mutex_);
  return value_;
}

bool Counter::waitFor(int target, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so a target already reached returns at once,
  // even with a zero timeout.
  return cv_.wait_for(lock, timeout, [&] { return value_ >= target; });
}

namespace {

// Takes the error as an argument because clean-up calls made before it may overwrite errno.
[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

namespace {

// Starts every child from one thread that lives as long as the process: a
// child's death signal follows the thread that started it, and a child
// started from a test's worker thread must outlive that thread.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread waits for work until the process ends.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Blocks until `start` has run on the spawner's thread, so `start` may refer to the caller's
  // locals. An exception it throws comes out of get().
  pid_t run(std::function<pid_t()> start) {
    std::packaged_task<pid_t()> task(std::move(start));
    auto started = task.get_future();
    {
      std::scoped_lock lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return started.get();
  }

 private:
  Spawner() {
    // Born with every signal blocked, so none meant for the test's own
    // threads (Ctrl+C, a timer) is handled on this one.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so the signals are blocked before the thread
    // exists and the caller's mask is put back after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] {
      for (;;) {
        std::packaged_task<pid_t()> task;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        // Run without the lock, so other threads can queue work during a fork; the starts
        // themselves happen one at a time.
        task();
      }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> tasks_;  // guarded by mutex_
};

// What the child does between fork and exec: only calls that are safe
// there, on what the parent prepared.
struct ChildSetup {
  pid_t parent;
  int out;
  int err;
  int report;  // the exec failure's errno goes here
  bool own_process_group;
  const char* path;
  const char* cwd;  // none: the parent's
  char* const* argv;
  char* const* envp;
  int open_max;

  [[noreturn]] void exec() const {
    // The test's process may end any way (a sanitizer's abort, a time
    // limit's kill, an exception): the child ends with it, and holds
    // nothing of it open meanwhile (gtest's output capture keeps a copy of
    // the test's standard output, which ctest waits on, without
    // close-on-exec).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl sends no death signal any more; the changed parent pid
    // gives that away.
    if (::getppid() != parent) ::_exit(127);
    if (own_process_group) ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      reportAndExit();
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) reportAndExit();
    // Marked close-on-exec rather than closed: `report` must stay usable until execve succeeds.
    // The loop covers a kernel that refuses the call.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < open_max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Ignored signals would stay ignored across execve, so each is reset. This comes before the
    // unblocking below, or a signal held back until then would run the test's handler in the
    // child.
    for (int signum = 1; signum < NSIG; ++signum) {
      if (signum == SIGKILL || signum == SIGSTOP) continue;
      ::signal(signum, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    reportAndExit();
  }

  // errno is read first, before another call can change it. The parent takes these bytes as the
  // reason the start failed.
  [[noreturn]] void reportAndExit() const {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
  }
};

}  // namespace

Subprocess::Subprocess(const std::filesystem::path& program, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env,
                       bool own_process_group, const std::filesystem::path& cwd) {
  if (!program.is_absolute()) throw std::invalid_argument("not an absolute path: " + program.string());
  int out[2];
  int err[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    fail("pipe", error);
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    fail("pipe", error);
  }
  // A constructor that throws gets no destructor call, so the failure path below closes these two
  // itself.
  out_fd_ = out[0];
  err_fd_ = err[0];

  // The child's environment: ours, changed as asked.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : env) {
    // The "=" keeps a change to HOME from matching HOMEDIR=/x. Erasing first leaves one entry per
    // changed name, and nullopt simply adds none back.
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of `entries`, which must not grow or change until the
  // child has called execve. The same holds for `args` and argv.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  rlimit files{};
  // Worked out here for the child's fallback loop: a limit of 1024 marks descriptors 3 to 1023, a
  // huge one is cut to 1048576, and an unlimited or unknown one counts as 65536.
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 1 << 16;
  const ChildSetup setup{::getpid(), out[1], err[1], report[1], own_process_group,
                         path.c_str(), cwd.empty() ? nullptr : cwd.c_str(), argv.data(), envp.data(), open_max};
  const pid_t pid = Spawner::instance().run([&setup] {
    const pid_t child = ::fork();
    if (child == 0) setup.exec();
    // errno belongs to the spawner's thread, so it travels as a negative result: EAGAIN (11)
    // returns -11, and the caller turns it back into 11.
    return child < 0 ? -errno : child;
  });
  // As long as this process held the write ends, the read below and those in pump would never see
  // the end of the data.
  for (int fd : {out[1], err[1], report[1]}) ::close(fd);
  int error = pid < 0 ? -pid : 0;
  if (pid > 0) {
    // Nothing comes when the exec succeeded: the descriptor closed with it.
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) error = 0;
  }
  ::close(report[0]);
  if (error != 0) {
    // The child is already exiting after its report; reaping it leaves no zombie.
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out_fd_);
    ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
    fail("cannot start " + path, error);
  }
  pid_ = pid;
}

Subprocess::~Subprocess() {
  // A child not reaped yet keeps its pid, so the kill cannot hit a stranger, and SIGKILL cannot be
  // caught, so the wait ends.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// One poll and at most one read of 4096 bytes per stream; callers loop and work out the time left
// anew.
bool Subprocess::pump(std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
  if (fds.empty()) return false;
  // Clamped at 0 because poll takes a negative timeout as no limit.
  const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(limit.count(), 0)));
  if (ready < 0) {
    if (errno == EINTR) return true;
    fail("poll", errno);
  }
  for (const auto& entry : fds) {
    // Any event counts, not just POLLIN: a hang-up without data must reach the read that returns 0
    // and closes the descriptor.
    if (entry.revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    std::string& sink = entry.fd == out_fd_ ? out_ : err_;
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
    } else {
      // A reference, so the -1 lands in the member and the next pump leaves this stream out.
      int& fd = entry.fd == out_fd_ ? out_fd_ : err_fd_;
      ::close(fd);
      fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Subprocess::waitForOutput(std::string_view marker, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Searches all output so far, so a marker split between two reads is found. pump drains standard
  // error too, which keeps the child from blocking on a full pipe there.
  while (out_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates: 0.6 ms left becomes 0 and counts as timed out.
    if (left.count() <= 0 || out_fd_ < 0) return false;
    pump(left);
  }
  return true;
}

void Subprocess::signal(int signum) const {
  // Without the check, a pid_ of -1 would make kill signal every process it may reach.
  if (pid_ > 0) ::kill(pid_, signum);
}

void Subprocess::signalGroup(int signum) const {
  if (pid_ > 0) ::killpg(pid_, signum);
}

std::optional<Subprocess::Exit> Subprocess::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  // Read to the end before reaping, since a child blocked on a full pipe never exits. A grandchild
  // that holds an output open also keeps this loop going until the deadline.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (left().count() <= 0) return std::nullopt;
    pump(left());
  }
  // Both outputs are closed: the child has ended or is about to.
  for (;;) {
    int status = 0;
    // A child can close its outputs and run on, so this polls instead of blocking past the
    // deadline.
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      pid_ = -1;
      Exit exit;
      // An exit with status 3 gives code 3 and signal 0; a death by SIGKILL gives code -1 and
      // signal 9.
      if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
      return exit;
    }
    if (rc < 0 && errno != EINTR) fail("waitpid", errno);
    if (left().count() <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string runPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // The fixed encoding makes the output bytes independent of the locale.
  Subprocess python("/usr/bin/python3", argv, {{"PYTHONIOENCODING", "utf-8"}});
  const auto exit = python.wait();
  // A time-out and a death by signal (code -1) fail here as well.
  if (!exit || exit->code != 0) throw std::runtime_error("python3 failed: " + python.err());
  return python.out();
}

}  // namespace tavixsdk::test
