#include "tavixsdk/relayon/context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::relayon {

struct Context::Flag {
  std::atomic<bool> value{false};
};

namespace {

std::mutex g_instance_mutex;
std::atomic<Context*> g_instance{nullptr};

// The write end of the signal pipe; the handler only writes the signal's
// number there. Everything else happens on the watcher thread.
std::atomic<int> g_signal_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onContextSignal(int signum) {
  const int saved = errno;
  const int fd = g_signal_write.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signum);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Context::Context() : shutdown_requested_(std::make_unique<Flag>()) {}

Context& Context::instance() {
  if (Context* existing = g_instance.load(std::memory_order_acquire)) return *existing;
  std::scoped_lock lock(g_instance_mutex);
  if (Context* existing = g_instance.load(std::memory_order_acquire)) return *existing;
  // Never destroyed: the watcher thread and late signals may use it until
  // the process ends.
  auto* context = new Context();
  try {
    context->installSignalHandlers();
  } catch (...) {
    g_instance.store(context, std::memory_order_release);
    throw;
  }
  g_instance.store(context, std::memory_order_release);
  return *context;
}

void Context::installSignalHandlers() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("Could not create the signal pipe");
  // A full pipe must never block the handler; the watcher reads blocking.
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) throwErrno("Could not set up the signal pipe");
  const int read_end = fds[0];
  g_signal_write.store(fds[1]);
  // The watcher never takes the signals itself: it starts with them blocked
  // (a new thread inherits its creator's mask), so a handler never
  // interrupts the one thread that waits for what the handler writes. Where
  // a handler is deferred until the interrupted call returns
  // (ThreadSanitizer defers it so in read), a signal that landed on the
  // watcher was never handled.
  struct HandledSignalsBlocked {
    sigset_t old;
    HandledSignalsBlocked() {
      sigset_t handled;
      sigemptyset(&handled);
      sigaddset(&handled, SIGINT);
      sigaddset(&handled, SIGTERM);
      if (const int error = ::pthread_sigmask(SIG_BLOCK, &handled, &old); error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "Could not block the signals for their watcher");
      }
    }
    ~HandledSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } blocked;
  utils::ThreadHandle::spawn("relayon-signals", [this, read_end] {
    for (;;) {
      unsigned char signum = 0;
      const ssize_t got = ::read(read_end, &signum, 1);
      if (got == 1) _signal_handler(signum);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
    }
  });
  struct sigaction action {};
  action.sa_handler = onContextSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) throwErrno("Could not install the SIGINT handler");
  if (::sigaction(SIGTERM, &action, nullptr) != 0) throwErrno("Could not install the SIGTERM handler");
}

void Context::_signal_handler(int signum) {
  try {
    log_info("接收到信号 " + std::to_string(signum));
    shutdown();
  } catch (...) {
    // The process ends with status 0 whatever the shutdown ran into.
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::quick_exit(0);
}

void Context::add_node(std::shared_ptr<ContextNode> node) {
  std::scoped_lock lock(mutex_);
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(std::move(node));
}

void Context::remove_node(const std::shared_ptr<ContextNode>& node) {
  std::scoped_lock lock(mutex_);
  if (const auto it = std::find(nodes_.begin(), nodes_.end(), node); it != nodes_.end()) {
    nodes_.erase(it);
  }
}

void Context::register_shutdown_callback(std::function<void()> callback) {
  std::scoped_lock lock(mutex_);
  shutdown_callbacks_.push_back(std::move(callback));
}

std::size_t Context::node_count() const {
  std::scoped_lock lock(mutex_);
  return nodes_.size();
}

std::size_t Context::callback_count() const {
  std::scoped_lock lock(mutex_);
  return shutdown_callbacks_.size();
}

bool Context::ok() const { return !shutdown_requested_->value.load(); }

void Context::shutdown() {
  if (shutdown_requested_->value.exchange(true)) return;
  log_info("正在关闭 Relayon...");
  // Position by position through the list itself: callbacks registered by
  // callbacks run in this pass. No lock is held while one runs.
  for (std::size_t i = 0;; ++i) {
    std::function<void()> callback;
    {
      std::scoped_lock lock(mutex_);
      if (i >= shutdown_callbacks_.size()) break;
      callback = shutdown_callbacks_[i];
    }
    try {
      callback();
    } catch (const std::exception& e) {
      log_info(std::string("关闭回调函数出错: ") + e.what());
    }
  }
  // Copied after the callbacks: a node they add is shut down too, one added
  // during the walk is not.
  std::vector<std::shared_ptr<ContextNode>> nodes;
  {
    std::scoped_lock lock(mutex_);
    nodes = nodes_;
  }
  for (const auto& node : nodes) {
    try {
      node->shutdown();
    } catch (const std::exception& e) {
      log_info("关闭节点 " + node->name() + " 时出错: " + e.what());
    }
  }
  log_info("Relayon 已关闭");
}

void init(const Level& log_level, std::function<void()> shutdown_callback) {
  init_logging(log_level);
  Context& context = Context::instance();
  if (shutdown_callback) context.register_shutdown_callback(std::move(shutdown_callback));
}

void shutdown() { Context::instance().shutdown(); }

bool ok() { return Context::instance().ok(); }

void spin() {
  try {
    for (;;) utils::sleepInterruptibly(std::chrono::milliseconds(100));
  } catch (const utils::Interrupted&) {
    log_info("Keyboard interrupt received.");
  } catch (...) {
    Context::instance().shutdown();
    throw;
  }
  Context::instance().shutdown();
}

Rate create_rate(double frequency) { return Rate(frequency); }

}  // namespace tavixsdk::relayon
