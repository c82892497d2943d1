#include "tavixsdk/utils/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace tavixsdk::utils {

namespace {

using Seconds = std::chrono::duration<double>;
constexpr Seconds kSlice(0.1);

// Touched by the signal handler: lock-free atomics only.
std::atomic<bool> g_pending{false};
std::atomic<int> g_signal{SIGINT};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Written by InterruptHandler, read by waiters.
std::atomic<int> g_wake_read{-1};
std::atomic<pid_t> g_thread{0};

// One signal the handler may take, counted per installation.
struct Installed {
  int signum;
  int installs = 0;              // guarded by g_install_mutex
  struct sigaction previous {};  // guarded by g_install_mutex
};

std::mutex g_install_mutex;
int g_installs = 0;                                     // guarded by g_install_mutex
Installed g_sigint{SIGINT}, g_sigterm{SIGTERM};         // guarded by g_install_mutex

extern "C" void onInterrupt(int signum) {
  const int saved = errno;
  g_signal.store(signum);
  g_pending.store(true);
  const int fd = g_wake_write.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already wakes the reader: a failed write loses nothing.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps each thread's pending signals in a block it maps the
// first time the thread waits in a call it treats as blocking (a sleep, a
// poll, a wait on a condition) or takes a signal. This toolchain's runtime
// maps it unguarded against its own handler: a signal that comes while the
// block is being mapped is recorded in a second block, which the first one
// then replaces, and the signal is never handled. The main thread, the one
// the kernel gives a process's signals to first, meets this in its first
// wait, and a program that announces it is ready and then waits (a server,
// relayon::spin) is signalled at exactly that moment. A sleep of no time
// while the kit loads, on the thread that loads it, maps the block before any
// handler of the kit's is installed.
const bool g_signal_state_mapped = [] {
  const timespec no_time{};
  ::nanosleep(&no_time, nullptr);
  return true;
}();
#endif

void drainWakePipe() {
  const int fd = g_wake_read.load();
  if (fd < 0) return;
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Waits at most `limit` for the wake pipe on the interruptible thread.
void pollWake(Seconds limit) {
  const int fd = g_wake_read.load();
  const int ms = static_cast<int>(std::clamp(limit.count() * 1000.0, 0.0, 100.0) + 0.999);
  if (fd < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, ms) > 0) drainWakePipe();
}

void install(Installed& slot) {
  if (slot.installs++ > 0) return;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(slot.signum, &action, &slot.previous) != 0) {
    --slot.installs;
    throw std::system_error(errno, std::generic_category(),
                            std::string("Could not install the ") +
                                (slot.signum == SIGINT ? "SIGINT" : "SIGTERM") + " handler");
  }
}

void uninstall(Installed& slot) {
  if (--slot.installs == 0) ::sigaction(slot.signum, &slot.previous, nullptr);
}

}  // namespace

InterruptHandler::InterruptHandler(std::initializer_list<int> taken) {
  for (const int signum : taken) {
    if (signum == SIGINT) {
      sigint_ = true;
    } else if (signum == SIGTERM) {
      sigterm_ = true;
    } else {
      throw std::invalid_argument("An InterruptHandler takes SIGINT and SIGTERM only, not signal " +
                                  std::to_string(signum));
    }
  }
  std::scoped_lock lock(g_install_mutex);
  if (g_installs == 0 && g_wake_read.load() < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "Could not create the interrupt pipe");
    }
    g_wake_read.store(fds[0]);
    g_wake_write.store(fds[1]);
  }
  if (sigint_) install(g_sigint);
  try {
    if (sigterm_) install(g_sigterm);
  } catch (...) {
    if (sigint_) uninstall(g_sigint);
    throw;
  }
  if (g_installs++ == 0) {
    g_pending.store(false);
    drainWakePipe();
  }
  g_thread.store(::gettid());
}

InterruptHandler::~InterruptHandler() {
  std::scoped_lock lock(g_install_mutex);
  if (sigint_) uninstall(g_sigint);
  if (sigterm_) uninstall(g_sigterm);
  if (--g_installs == 0) {
    g_thread.store(0);
    g_pending.store(false);
  }
}

bool isInterruptibleThread() { return g_thread.load() == ::gettid(); }

void checkInterrupt() {
  if (!isInterruptibleThread()) return;
  if (g_pending.exchange(false)) {
    drainWakePipe();
    throw Interrupted(g_signal.load());
  }
}

void sleepInterruptibly(Seconds duration) {
  if (!isInterruptibleThread()) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  for (;;) {
    checkInterrupt();
    const Seconds left = deadline - Clock::now();
    if (left.count() <= 0) return;
    pollWake(std::min(left, kSlice));
  }
}

bool waitInterruptibly(const std::function<bool(Seconds)>& wait_slice,
                       std::optional<Seconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const bool interruptible = isInterruptibleThread();
  const auto deadline =
      timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout)
              : Clock::time_point::max();
  for (;;) {
    if (interruptible) checkInterrupt();
    const Seconds left = timeout ? Seconds(deadline - Clock::now()) : kSlice;
    if (wait_slice(std::clamp(left, Seconds(0), kSlice))) return true;
    if (timeout && Clock::now() >= deadline) return false;
  }
}

bool waitInterruptibly(const Event& event, std::optional<Seconds> timeout) {
  return waitInterruptibly([&event](Seconds slice) { return event.wait(slice); }, timeout);
}

}  // namespace tavixsdk::utils
