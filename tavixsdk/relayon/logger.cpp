/*
 * Carries a message from a Logger facade to the handlers of its name, of its registered dotted
 * ancestors and of the root. The facades of one name in a registry share one Named node, so a
 * threshold set through one applies to them all. LoggerRegistry::write picks the threshold and
 * copies the handler list under mutex_, then builds the record and calls the handlers with that
 * lock released. globalOrCreate takes mutex_ while holding global_mutex_, so code holding mutex_
 * must never ask for global_mutex_. Each handler guards its own level, and StreamHandler has a
 * second lock for output.
 */
#include "tavixsdk/relayon/logger.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::relayon {

namespace {

struct LevelEntry {
  std::string_view name;
  int value;
};
// Names accepted for levels; the first of each value is the one shown.
constexpr LevelEntry kLevelNames[] = {
    {"CRITICAL", levels::Critical}, {"FATAL", levels::Critical}, {"ERROR", levels::Error},
    {"WARNING", levels::Warning},   {"WARN", levels::Warning},   {"INFO", levels::Info},
    {"DEBUG", levels::Debug},       {"NOTSET", levels::NotSet},
};

// The names of the hierarchy above `name`, nearest first: "a.b.c" gives
// "a.b", "a".
std::vector<std::string_view> ancestorNames(std::string_view name) {
  std::vector<std::string_view> out;
  // Each search starts just before the previous dot. Stopping at dot 0 keeps dot - 1 from wrapping
  // round, and means ".a" has no ancestors.
  for (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = name.rfind('.', dot - 1)) {
    out.push_back(name.substr(0, dot));
  }
  return out;
}

}  // namespace

// Names are resolved here and not on construction, so a Level with an unknown name can exist and
// throws only when its value is asked for.
int Level::value() const {
  if (const int* number = std::get_if<int>(&spec_)) return *number;
  const auto& name = std::get<std::string>(spec_);
  for (const auto& entry : kLevelNames) {
    if (entry.name == name) return entry.value;
  }
  throw std::invalid_argument("Unknown level: " + utils::strRepr(name));
}

std::string levelName(int level) {
  for (const auto& entry : kLevelNames) {
    if (entry.value == level) return std::string(entry.name);
  }
  return "Level " + std::to_string(level);
}

// ---------------------------------------------------------------- handlers

int LogHandler::level() const {
  std::scoped_lock lock(mutex_);
  return level_;
}

void LogHandler::setLevel(int level) {
  std::scoped_lock lock(mutex_);
  level_ = level;
}

void LogHandler::handle(const LogRecord& record) {
  // level() releases its lock before emit runs, so a slow write does not block setLevel; a change
  // made meanwhile counts from the next record.
  if (record.level >= level()) emit(record);
}

StreamHandler::StreamHandler(int level, std::FILE* stream) : LogHandler(level), stream_(stream) {}

std::string StreamHandler::format(const LogRecord& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.created);
  std::tm local{};
  char stamp[32] = "";
  // localtime_r fills a local buffer, since several threads may format at once. If it fails, the
  // stamp stays empty and the line shows "[]" in its place.
  if (::localtime_r(&seconds, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);
  }
  std::string line;
  // The extra 32 covers the 11 fixed characters and the 14 of a stamp such as "03-07 14:05:09", so
  // the line is built with one allocation.
  line.reserve(record.levelname.size() + record.name.size() + record.message.size() + 32);
  line.append("[").append(record.levelname).append("] [").append(stamp).append("] [");
  line.append(record.name).append("]: ").append(record.message).append("\n");
  return line;
}

void StreamHandler::emit(const LogRecord& record) {
  // Formatted before the lock is taken, so threads wait for each other only while writing.
  const std::string line = format(record);
  std::scoped_lock lock(write_mutex_);
  // One fwrite per line: stdio locks the stream per call, so even writers
  // that bypass this handler cannot split the line.
  const std::size_t put = std::fwrite(line.data(), 1, line.size(), stream_);
  // The flush comes first because buffered output may fail only when it is flushed.
  const bool failed = std::fflush(stream_) != 0 || put != line.size() || std::ferror(stream_);
  if (failed) {
    // Saved before the calls below can change errno.
    const int error = errno;
    // The stream's error flag is sticky: left set, it would make ferror report every later record
    // as failed too.
    std::clearerr(stream_);
    std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", std::strerror(error),
                 utils::strRepr(record.message).c_str());
    std::fflush(stderr);
  }
}

// ---------------------------------------------------------------- registry

struct LoggerRegistry::Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  // Constant, so write can read it after releasing mutex_.
  const std::string name;
  int threshold = levels::NotSet;                  // guarded by the registry's mutex_
  std::vector<std::shared_ptr<LogHandler>> handlers;  // guarded by the registry's mutex_
};

struct LoggerRegistry::Tables {
  std::shared_ptr<Named> root;
  // std::less<> allows lookup by string_view without building a string. The root is kept outside
  // this map, so a logger named "root" is a separate node.
  std::map<std::string, std::shared_ptr<Named>, std::less<>> named;
};

LoggerRegistry::LoggerRegistry(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      tables_(std::make_unique<Tables>()) {
  tables_->root = std::make_shared<Named>("root");
  // This decides for names where neither they nor their registered ancestors have a threshold:
  // INFO (20) is dropped and WARNING (30) passes.
  tables_->root->threshold = levels::Warning;
}

// Defined here because unique_ptr needs the complete Tables type to destroy it.
LoggerRegistry::~LoggerRegistry() = default;

LoggerRegistry& LoggerRegistry::global() {
  // Never destroyed: nodes log from their threads until the process ends.
  static auto* registry = new LoggerRegistry();
  return *registry;
}

// Caller holds mutex_.
std::shared_ptr<LoggerRegistry::Named> LoggerRegistry::lookup(std::string_view name) {
  if (name.empty()) return tables_->root;
  auto it = tables_->named.find(name);
  if (it == tables_->named.end()) {
    // Entries are never erased, so a node stays valid for as long as the registry lives.
    it = tables_->named.emplace(std::string(name), std::make_shared<Named>(std::string(name))).first;
  }
  return it->second;
}

void LoggerRegistry::addHandler(std::string_view name, std::shared_ptr<LogHandler> handler) {
  std::scoped_lock lock(mutex_);
  lookup(name)->handlers.push_back(std::move(handler));
}

void LoggerRegistry::removeHandler(std::string_view name,
                                   const std::shared_ptr<LogHandler>& handler) {
  std::scoped_lock lock(mutex_);
  auto& list = lookup(name)->handlers;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Removes the first match only: a handler attached twice to a name remains attached once.
    if (*it == handler) {
      list.erase(it);
      return;
    }
  }
}

std::vector<std::shared_ptr<LogHandler>> LoggerRegistry::handlers(std::string_view name) {
  std::scoped_lock lock(mutex_);
  // Returns a copy, which later changes do not affect. Like the other calls that go through
  // lookup, asking about an unknown name registers it.
  return lookup(name)->handlers;
}

int LoggerRegistry::threshold(std::string_view name) {
  std::scoped_lock lock(mutex_);
  return lookup(name)->threshold;
}

void LoggerRegistry::setThreshold(std::string_view name, const Level& level) {
  // Resolved before the lookup, so an unknown level name throws without registering the logger
  // name.
  const int value = level.value();
  std::scoped_lock lock(mutex_);
  lookup(name)->threshold = value;
}

void LoggerRegistry::construct(const std::shared_ptr<Named>& named, int level) {
  std::scoped_lock lock(mutex_);
  // Set even when the name already has handlers, whose own levels stay as they are. Reopening a
  // name at DEBUG therefore lets debug records past the threshold, but a handler still at INFO
  // drops them.
  named->threshold = level;
  // The test and the attachment are one step under the lock, so racing
  // constructions of one name attach one handler.
  if (named->handlers.empty()) named->handlers.push_back(std::make_shared<StreamHandler>(level));
}

void LoggerRegistry::write(const Named& named, int level, std::string_view message) {
  std::vector<std::shared_ptr<LogHandler>> targets;
  {
    std::scoped_lock lock(mutex_);
    // The order is nearest first, and ancestors that were never registered are skipped without
    // being created. For "a.b.c" with only "a" registered, the chain is "a.b.c", "a", root.
    std::vector<const Named*> chain{&named};
    for (auto ancestor : ancestorNames(named.name)) {
      if (auto it = tables_->named.find(ancestor); it != tables_->named.end()) {
        chain.push_back(it->second.get());
      }
    }
    // For the root itself this check prevents a second entry, which would write each record twice.
    if (&named != tables_->root.get()) chain.push_back(tables_->root.get());
    int effective = levels::NotSet;
    for (const Named* n : chain) {
      // The nearest threshold that is set decides alone: a logger at 10 under a parent at 40 still
      // passes DEBUG to the parent's handlers, where only their own levels can stop it.
      if (n->threshold != levels::NotSet) {
        effective = n->threshold;
        break;
      }
    }
    // Dropped before the clock is read or any text is made.
    if (level < effective) return;
    // The shared pointers keep a handler alive if another thread removes it before the loop below
    // reaches it. A handler attached at two places in the chain gets the record twice.
    for (const Named* n : chain) targets.insert(targets.end(), n->handlers.begin(), n->handlers.end());
  }
  // The clock runs without mutex_ held, so it may be called from several threads at once.
  LogRecord record{level, levelName(level), clock_(), named.name, std::string(message)};
  for (const auto& handler : targets) handler->handle(record);
}

std::shared_ptr<const Logger> LoggerRegistry::globalLogger() const {
  std::scoped_lock lock(global_mutex_);
  // The returned pointer keeps this facade usable after init_logging has replaced it.
  return global_;
}

void LoggerRegistry::init_logging(const Level& level) {
  // Built before global_mutex_ is taken: an unknown level throws here, with the old facade still
  // in place.
  auto fresh = std::make_shared<const Logger>("relayon", level, *this);
  std::scoped_lock lock(global_mutex_);
  global_ = std::move(fresh);
}

std::shared_ptr<const Logger> LoggerRegistry::globalOrCreate() {
  std::scoped_lock lock(global_mutex_);
  // Testing and creating under one lock lets racing first calls share one facade. Creating it also
  // sets the "relayon" threshold to 20, whatever it was before.
  if (!global_) global_ = std::make_shared<const Logger>("relayon", levels::Info, *this);
  return global_;
}

void LoggerRegistry::log_debug(std::string_view message) { globalOrCreate()->debug(message); }
void LoggerRegistry::log_info(std::string_view message) { globalOrCreate()->info(message); }
void LoggerRegistry::log_warn(std::string_view message) { globalOrCreate()->warn(message); }
void LoggerRegistry::log_error(std::string_view message) { globalOrCreate()->error(message); }
void LoggerRegistry::log_fatal(std::string_view message) { globalOrCreate()->fatal(message); }

// ---------------------------------------------------------------- facade

Logger::Logger(std::string name, const Level& level, LoggerRegistry& registry)
    : name_(std::move(name)), registry_(&registry) {
  {
    // The scope ends before construct is called, because construct locks mutex_ itself and
    // std::mutex cannot be locked twice by one thread.
    std::scoped_lock lock(registry_->mutex_);
    named_ = registry_->lookup(name_);
  }
  // An unknown level name fails here: the name stays registered, with its
  // previous threshold and no new handler.
  registry_->construct(named_, level.value());
}

void Logger::log(int level, std::string_view message) const {
  registry_->write(*named_, level, message);
}

void Logger::set_level(const Level& level) const {
  // Resolved first, so an unknown name throws before the threshold or a handler changes.
  const int value = level.value();
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    std::scoped_lock lock(registry_->mutex_);
    named_->threshold = value;
    handlers = named_->handlers;
  }
  // Works on a copy, outside the registry's lock. For a moment a record can meet the new threshold
  // and an old handler level. A handler also attached to another name changes there too.
  for (const auto& handler : handlers) handler->setLevel(value);
}

Logger get_logger(std::string name) { return Logger(std::move(name)); }
// This and the functions below act on the process registry only; facades made with another
// registry are unaffected.
void init_logging(const Level& level) { LoggerRegistry::global().init_logging(level); }
void log_debug(std::string_view message) { LoggerRegistry::global().log_debug(message); }
void log_info(std::string_view message) { LoggerRegistry::global().log_info(message); }
void log_warn(std::string_view message) { LoggerRegistry::global().log_warn(message); }
void log_error(std::string_view message) { LoggerRegistry::global().log_error(message); }
void log_fatal(std::string_view message) { LoggerRegistry::global().log_fatal(message); }

}  // namespace tavixsdk::relayon
