#pragma once

// The pub/sub framework's process context and its module functions (init,
// shutdown, ok, spin, create_rate), with the rest of the context module:
// timing (rate.h), the condition wait (wait.h) and the DDS interface set-up
// (dds_config.h).
//
// One Context per process remembers the nodes and shutdown callbacks the
// application hands it and shuts them down once, in order, logging each
// step that fails. Its first construction takes over SIGINT and SIGTERM:
// the handler only records the signal; a watcher thread then logs
// "接收到信号 <n>", runs the shutdown, flushes the standard streams and ends
// the process with status 0 by std::quick_exit. Static destructors do not
// run then (threads may still be live): clean-up belongs in shutdown
// callbacks.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/dds_config.h"
#include "tavixsdk/relayon/logger.h"
#include "tavixsdk/relayon/rate.h"
#include "tavixsdk/relayon/wait.h"

namespace tavixsdk::relayon {

/// What the context needs of a node: its name (for the error line) and its
/// shutdown. The transport's Node implements it; nodes are held by the
/// context and compared by identity.
class TAVIX_EXPORT ContextNode {
 public:
  virtual ~ContextNode() = default;
  virtual std::string name() const = 0;
  virtual void shutdown() = 0;
};

class TAVIX_EXPORT Context {
 public:
  /// The process's one context. The first call creates it and installs its
  /// SIGINT and SIGTERM handlers (replacing whatever was installed); later
  /// calls return it unchanged. When installing the handlers fails, the
  /// error reaches this first caller and no later call tries again.
  /// \throws std::system_error from the handler installation.
  static Context& instance();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Appends `node` unless that very node is listed.
  void add_node(std::shared_ptr<ContextNode> node);
  /// Drops `node` if listed.
  void remove_node(const std::shared_ptr<ContextNode>& node);
  /// Appends `callback`, also when it is listed already.
  void register_shutdown_callback(std::function<void()> callback);

  /// The orderly shutdown; only the first call of the process does
  /// anything. Logs "正在关闭 Relayon...", runs the callbacks in order
  /// (also those registered meanwhile), then shuts down a copy of the node
  /// list taken after the callbacks, then logs "Relayon 已关闭". A callback
  /// or node failing with a std::exception is logged ("关闭回调函数出错: …",
  /// "关闭节点 <name> 时出错: …") and the walk goes on; anything else (an
  /// utils::Interrupted) leaves at once, skipping the rest for good.
  void shutdown();
  /// True until a shutdown is claimed.
  bool ok() const;

  std::size_t node_count() const;
  std::size_t callback_count() const;

 private:
  Context();
  void installSignalHandlers();
  [[noreturn]] void _signal_handler(int signum);

  mutable std::mutex mutex_;  // guards the two lists; never held while calling out
  std::vector<std::function<void()>> shutdown_callbacks_;  // guarded by mutex_
  std::vector<std::shared_ptr<ContextNode>> nodes_;        // guarded by mutex_
  struct Flag;
  std::unique_ptr<Flag> shutdown_requested_;
};

/// init_logging(log_level), then the context, then registers
/// `shutdown_callback` when given (every call registers it again).
/// \throws std::invalid_argument for an unknown level name.
TAVIX_EXPORT void init(const Level& log_level = "INFO", std::function<void()> shutdown_callback = {});
/// Context::instance().shutdown().
TAVIX_EXPORT void shutdown();
/// Context::instance().ok().
TAVIX_EXPORT bool ok();
/// Sleeps in 0.1 s steps for ever; a shutdown elsewhere does not end it.
/// On the interruptible thread (utils::InterruptHandler) before any context
/// exists, Ctrl+C ends it: "Keyboard interrupt received." is logged and it
/// returns normally. On every way out the context is created if needed and
/// shut down; other errors go on to the caller after that.
TAVIX_EXPORT void spin();
/// A new Rate of `frequency` hertz.
TAVIX_EXPORT Rate create_rate(double frequency);

}  // namespace tavixsdk::relayon
