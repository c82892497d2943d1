#pragma once

// The kit's diagnostic log: levelled, one named logger per package, fmt-style
// formatting, written to standard error. The kit's defined console lines do
// not go here (see console.h); this is for diagnostics only.
//
// The threshold comes from TAVIX_LOG_LEVEL ("debug", "info", "warning",
// "error", "off"; default "warning").

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 4 };

class TAVIX_EXPORT Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    log(LogLevel::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log(LogLevel::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    log(LogLevel::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    log(LogLevel::Error, f, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(level)) return;
    write(level, fmt::format(f, std::forward<Args>(args)...));
  }

  static bool enabled(LogLevel level);
  /// Overrides TAVIX_LOG_LEVEL for the rest of the process.
  static void setThreshold(LogLevel level);

 private:
  void write(LogLevel level, const std::string& message) const;
  std::string name_;
};

/// Emits `message` through `logger` only the first time this call site runs,
/// for warnings inside loops that run at frame rate.
#define TAVIX_LOG_ONCE(logger, level, ...)                        \
  do {                                                            \
    static std::atomic<bool> tavix_log_once_done_{false};         \
    if (!tavix_log_once_done_.exchange(true)) {                   \
      (logger).log((level), __VA_ARGS__);                         \
    }                                                             \
  } while (false)

}  // namespace tavixsdk::utils
