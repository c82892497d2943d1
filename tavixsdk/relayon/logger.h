#pragma once

// The pub/sub framework's logger: a registry of named loggers (thresholds,
// handlers, propagation along dotted names to a root), the facade `Logger`
// that every node keeps, and the global logger "relayon" behind the free
// functions. Lines go to standard output as
//   [INFO] [03-07 14:05:09] [relayon]: message
//
// This is the framework's own output, separate from the kit's diagnostic log
// (utils::Logger, standard error). Messages are written as given: they are
// never a format string.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon {

/// Level numbers: 10 DEBUG, 20 INFO, 30 WARNING, 40 ERROR, 50 CRITICAL,
/// 0 NOTSET; any other whole number is a level too.
namespace levels {
inline constexpr int NotSet = 0;
inline constexpr int Debug = 10;
inline constexpr int Info = 20;
inline constexpr int Warning = 30;
inline constexpr int Error = 40;
inline constexpr int Critical = 50;
}  // namespace levels

/// A level given as a number or by name ("DEBUG", "INFO", "WARNING", "WARN",
/// "ERROR", "CRITICAL", "FATAL", "NOTSET"; upper case only).
class TAVIX_EXPORT Level {
 public:
  Level(int value) : spec_(value) {}  // NOLINT: levels convert implicitly
  Level(const char* name) : spec_(std::string(name)) {}  // NOLINT
  Level(std::string_view name) : spec_(std::string(name)) {}  // NOLINT
  Level(const std::string& name) : spec_(name) {}  // NOLINT
  /// The level's number.
  /// \throws std::invalid_argument "Unknown level: 'info'" for a name
  /// outside the table.
  int value() const;

 private:
  std::variant<int, std::string> spec_;
};

/// The name a level is shown with: "INFO", or "Level 25" off the table.
TAVIX_EXPORT std::string levelName(int level);

/// One record offered to handlers.
struct LogRecord {
  int level = 0;
  std::string levelname;
  std::chrono::system_clock::time_point created;
  std::string name;
  std::string message;
};

/// An output attached to a named logger or the root. It writes a record
/// when the record's level is at least its own threshold.
class TAVIX_EXPORT LogHandler {
 public:
  explicit LogHandler(int level = levels::NotSet) : level_(level) {}
  virtual ~LogHandler() = default;
  int level() const;
  void setLevel(int level);
  /// Writes `record` unless it is below the threshold.
  void handle(const LogRecord& record);

 protected:
  virtual void emit(const LogRecord& record) = 0;

 private:
  mutable std::mutex mutex_;
  int level_;  // guarded by mutex_
};

/// The framework's output: one formatted line per record on a C stream
/// (standard output unless given), written whole under the handler's lock
/// and flushed. A failed write is reported on standard error and goes no
/// further.
class TAVIX_EXPORT StreamHandler : public LogHandler {
 public:
  explicit StreamHandler(int level = levels::NotSet, std::FILE* stream = stdout);
  /// "[LEVEL] [%m-%d %H:%M:%S] [name]: message", local time by localtime_r.
  static std::string format(const LogRecord& record);

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::mutex write_mutex_;
  std::FILE* stream_;
};

class Logger;

/// The process-wide registry of named loggers. Names form a hierarchy by
/// their dotted prefixes under one root (the empty name), which starts with
/// the threshold 30 and no handler. Other registries serve tests and hosts
/// that want their own clock or outputs.
class TAVIX_EXPORT LoggerRegistry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// An empty registry whose records take their time from `clock` (the
  /// system clock when empty).
  explicit LoggerRegistry(Clock clock = {});
  ~LoggerRegistry();
  LoggerRegistry(const LoggerRegistry&) = delete;
  LoggerRegistry& operator=(const LoggerRegistry&) = delete;

  /// The registry of the process; lives until the process ends.
  static LoggerRegistry& global();

  /// Attaches `handler` to the named logger (the root for ""), creating the
  /// name if it is new.
  void addHandler(std::string_view name, std::shared_ptr<LogHandler> handler);
  /// Detaches `handler` if it is attached to that name.
  void removeHandler(std::string_view name, const std::shared_ptr<LogHandler>& handler);
  /// The handlers attached to the name, in attachment order.
  std::vector<std::shared_ptr<LogHandler>> handlers(std::string_view name);
  /// The name's own threshold (0: not set).
  int threshold(std::string_view name);
  /// Sets the name's threshold (accepts a name or a number).
  /// \throws std::invalid_argument for an unknown level name.
  void setThreshold(std::string_view name, const Level& level);

  /// The global facade, or nullptr before the first init_logging or free
  /// logging call.
  std::shared_ptr<const Logger> globalLogger() const;
  /// Replaces the global facade with a new `Logger` "relayon" at `level`.
  /// \throws std::invalid_argument for an unknown level name (the global
  /// facade stays as it was).
  void init_logging(const Level& level = levels::Info);
  /// Writes through the global facade, creating it at 20 first if needed.
  void log_debug(std::string_view message);
  void log_info(std::string_view message);
  void log_warn(std::string_view message);
  void log_error(std::string_view message);
  void log_fatal(std::string_view message);

 private:
  friend class Logger;
  struct Named;
  std::shared_ptr<Named> lookup(std::string_view name);
  std::shared_ptr<const Logger> globalOrCreate();
  void write(const Named& named, int level, std::string_view message);
  void construct(const std::shared_ptr<Named>& named, int level);

  Clock clock_;
  mutable std::mutex mutex_;
  struct Tables;
  std::unique_ptr<Tables> tables_;  // guarded by mutex_
  mutable std::mutex global_mutex_;
  std::shared_ptr<const Logger> global_;  // guarded by global_mutex_
};

/// The framework's named logger facade. It owns nothing: the registry keeps
/// the named logger and its handlers, and every facade of one name shares
/// them.
class TAVIX_EXPORT Logger {
 public:
  /// Sets the named logger's threshold to `level`, and gives the name a
  /// standard-output handler at `level` unless it already has a handler.
  /// \throws std::invalid_argument for an unknown level name (nothing
  /// attached, the threshold unchanged).
  explicit Logger(std::string name, const Level& level = levels::Info,
                  LoggerRegistry& registry = LoggerRegistry::global());

  const std::string& name() const { return name_; }

  /// Writes `message` at `level`.
  void log(int level, std::string_view message) const;
  void debug(std::string_view message) const { log(levels::Debug, message); }
  void info(std::string_view message) const { log(levels::Info, message); }
  void warn(std::string_view message) const { log(levels::Warning, message); }
  void warning(std::string_view message) const { warn(message); }
  void error(std::string_view message) const { log(levels::Error, message); }
  /// Writes at 50; nothing else happens.
  void fatal(std::string_view message) const { log(levels::Critical, message); }
  void critical(std::string_view message) const { fatal(message); }

  /// Sets the named logger's threshold and every one of its handlers'.
  /// \throws std::invalid_argument for an unknown level name (nothing
  /// changes).
  void set_level(const Level& level) const;

 private:
  std::string name_;
  LoggerRegistry* registry_;
  std::shared_ptr<LoggerRegistry::Named> named_;
};

/// A new facade of `name` in the process registry at 20 (which sets that
/// name's threshold back to 20).
TAVIX_EXPORT Logger get_logger(std::string name = "relayon");
/// LoggerRegistry::global().init_logging(level).
TAVIX_EXPORT void init_logging(const Level& level = levels::Info);
TAVIX_EXPORT void log_debug(std::string_view message);
TAVIX_EXPORT void log_info(std::string_view message);
TAVIX_EXPORT void log_warn(std::string_view message);
TAVIX_EXPORT void log_error(std::string_view message);
TAVIX_EXPORT void log_fatal(std::string_view message);

}  // namespace tavixsdk::relayon
