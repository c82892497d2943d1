#include "tests/relayon/transport_support.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tavixsdk::relayon::test {

std::string uniqueName(std::string_view tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

class LogCapture::Handler : public LogHandler {
 public:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> seen;  // guarded by mutex

 protected:
  void emit(const LogRecord& record) override {
    std::scoped_lock lock(mutex);
    seen.push_back(record.levelname + " " + record.message);
    changed.notify_all();
  }
};

LogCapture::LogCapture(std::string name)
    : name_(std::move(name)), handler_(std::make_shared<Handler>()) {
  LoggerRegistry::global().addHandler(name_, handler_);
}

LogCapture::~LogCapture() { LoggerRegistry::global().removeHandler(name_, handler_); }

std::vector<std::string> LogCapture::lines() const {
  std::scoped_lock lock(handler_->mutex);
  return handler_->seen;
}

int LogCapture::count(std::string_view line) const {
  std::scoped_lock lock(handler_->mutex);
  return static_cast<int>(std::count(handler_->seen.begin(), handler_->seen.end(), line));
}

int LogCapture::countPrefix(std::string_view prefix) const {
  std::scoped_lock lock(handler_->mutex);
  return static_cast<int>(std::count_if(handler_->seen.begin(), handler_->seen.end(),
                                        [&](const std::string& s) { return s.starts_with(prefix); }));
}

bool LogCapture::waitFor(std::string_view line, int times, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(handler_->mutex);
  return handler_->changed.wait_for(lock, timeout, [&] {
    return std::count(handler_->seen.begin(), handler_->seen.end(), line) >= times;
  });
}

bool LogCapture::waitForPrefix(std::string_view prefix, int times,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(handler_->mutex);
  return handler_->changed.wait_for(lock, timeout, [&] {
    return std::count_if(handler_->seen.begin(), handler_->seen.end(), [&](const std::string& s) {
             return s.starts_with(prefix);
           }) >= times;
  });
}

void LogCapture::clear() {
  std::scoped_lock lock(handler_->mutex);
  handler_->seen.clear();
}

}  // namespace tavixsdk::relayon::test
