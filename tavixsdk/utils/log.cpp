/*
 * Filters messages by one process-wide threshold and prints them to standard error; write() does
 * not check the threshold itself, so log() calls enabled() first.
 */
#include "tavixsdk/utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tavixsdk::utils {

namespace {

// Matching is exact and case-sensitive: "DEBUG" gives Warning.
LogLevel thresholdFromEnv() {
  const char* env = std::getenv("TAVIX_LOG_LEVEL");
  if (env == nullptr) return LogLevel::Warning;
  const std::string v(env);
  if (v == "debug") return LogLevel::Debug;
  if (v == "info") return LogLevel::Info;
  if (v == "error") return LogLevel::Error;
  if (v == "off") return LogLevel::Off;
  return LogLevel::Warning;
}

std::atomic<int>& threshold() {
  // Initialised once, on first use, so later changes to the environment have no effect.
  static std::atomic<int> level{static_cast<int>(thresholdFromEnv())};
  return level;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Off: break;
  }
  return "";
}

}  // namespace

bool Logger::enabled(LogLevel level) {
  // Off (4) would otherwise pass every threshold; at Warning (2), Error (3) passes and Info (1)
  // does not.
  return level != LogLevel::Off && static_cast<int>(level) >= threshold().load();
}

void Logger::setThreshold(LogLevel level) { threshold().store(static_cast<int>(level)); }

void Logger::write(LogLevel level, const std::string& message) const {
  // Shared by all loggers, so their lines do not interleave across threads.
  static std::mutex m;
  std::scoped_lock lock(m);
  std::fprintf(stderr, "[%s] [%s] %s\n", levelName(level), name_.c_str(), message.c_str());
  std::fflush(stderr);
}

}  // namespace tavixsdk::utils
