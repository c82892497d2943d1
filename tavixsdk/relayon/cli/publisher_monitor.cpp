/*
 * Polls the DDS built-in discovery topics to look up a topic's type, scan for named nodes, and
 * close publishers that have gone without readers. The two lookups open a participant for the call
 * and poll it every 10 ms until their deadline. The monitor keeps its participant and readers in a
 * State that it shares with a background thread, so the state can outlive the monitor. Registering
 * a topic adds a timestamped record and starts the thread. Each pass then renews the time of
 * topics that have subscribers and runs cleanup for those past the limit. Destruction stops the
 * thread before deleting the DDS entities.
 */
#include "tavixsdk/relayon/cli/publisher_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tavixsdk/relayon/cli/cli_utils.h"
#include "tavixsdk/relayon/cli/detail/builtin.h"
#include "tavixsdk/relayon/cli/detail/take.h"
#include "tavixsdk/relayon/cli/wildcard.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::relayon::cli {

namespace detail {

using relayon::detail::Entity;

// The reader must exist before its read condition, which is attached to it. The three state groups
// are ORed into one mask; DDS_ALIVE_INSTANCE_STATE leaves out endpoints and participants that have
// gone away, so a publisher that has closed does not count as present.
BuiltinReader get_builtin_reader(dds_entity_t participant, BuiltinTopic topic,
                                 uint32_t sample_state) {
  dds_entity_t builtin = DDS_BUILTIN_TOPIC_DCPSPARTICIPANT;
  switch (topic) {
    case BuiltinTopic::Node:
      builtin = DDS_BUILTIN_TOPIC_DCPSPARTICIPANT;
      break;
    case BuiltinTopic::Publisher:
      builtin = DDS_BUILTIN_TOPIC_DCPSPUBLICATION;
      break;
    case BuiltinTopic::Subscriber:
      builtin = DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION;
      break;
  }
  BuiltinReader out;
  out.reader = Entity(dds_create_reader(participant, builtin, nullptr, nullptr),
                      "Occurred when creating a built-in topic reader");
  out.condition = Entity(dds_create_readcondition(out.reader.get(), sample_state |
                                                                        DDS_ANY_VIEW_STATE |
                                                                        DDS_ALIVE_INSTANCE_STATE),
                         "Occurred when creating a read condition");
  return out;
}

Entity createAnonymousParticipant(std::optional<std::int64_t> domain_id) {
  // The range is tested on the 64-bit value, before the narrowing casts below: 4294967296 would
  // otherwise turn into domain 0. Without a value, domain 0 is prepared and DDS_DOMAIN_DEFAULT is
  // passed on.
  if (domain_id && (*domain_id < 0 || *domain_id > std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(
        fmt::format("domain_id must be between 0 and {}, got {}",
                    std::numeric_limits<std::int32_t>::max(), *domain_id));
  }
  relayon::detail::prepareDomain(domain_id ? static_cast<std::int32_t>(*domain_id) : 0);
  const dds_domainid_t id = domain_id ? static_cast<dds_domainid_t>(*domain_id) : DDS_DOMAIN_DEFAULT;
  return Entity(dds_create_participant(id, nullptr, nullptr),
                "Occurred when creating the domain participant");
}

// Fractional seconds since the system clock's epoch. Deadlines and last_subscribed_time both use
// this clock, so they can be subtracted and compared directly.
double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

std::optional<std::string> get_topic_type(const std::string& topic_name, double timeout,
                                          std::int64_t domain_id) {
  // The deadline comes first: setting up the participant counts against it.
  const double end = detail::wallClock() + timeout;
  const auto participant = detail::createAnonymousParticipant(domain_id);
  // Declared after the participant, so it is destroyed first on every way out, including an
  // exception from the sleep below.
  const auto pubs = detail::get_builtin_reader(participant.get(), BuiltinTopic::Publisher,
                                               DDS_NOT_READ_SAMPLE_STATE);
  while (detail::wallClock() < end) {
    std::optional<std::string> found;
    detail::takeSamples<dds_builtintopic_endpoint_t>(
        pubs.condition.get(), 30, [&](const dds_builtintopic_endpoint_t& e) {
          // One batch can hold several matching publications; testing `found` keeps the first. The
          // null tests must precede the comparison, since comparing a std::string with a null char
          // pointer is undefined.
          if (found || e.topic_name == nullptr || e.type_name == nullptr) return;
          if (topic_name == e.topic_name) found = e.type_name;
        });
    if (found) return found;
    utils::sleepInterruptibly(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Runs for the whole timeout even when a match turns up early, because more nodes may still
// announce themselves. The pattern is applied once at the end, to the names collected by then.
NodeAddresses scan_node(const std::string& pattern, double timeout, std::int64_t domain_id) {
  const double end = detail::wallClock() + timeout;
  const auto participant = detail::createAnonymousParticipant(domain_id);
  dds_guid_t own{};
  relayon::detail::checkDds(dds_get_guid(participant.get(), &own),
                            "Occurred when reading the participant's GUID");
  const auto nodes = detail::get_builtin_reader(participant.get(), BuiltinTopic::Node);
  NodeAddresses discovered;
  while (detail::wallClock() < end) {
    detail::takeSamples<dds_builtintopic_participant_t>(
        nodes.condition.get(), 30, [&](const dds_builtintopic_participant_t& p) {
          // The scan's own participant shows up in the built-in topic as well; its GUID identifies
          // it, so it is skipped before its QoS is looked at.
          if (std::memcmp(p.key.v, own.v, sizeof own.v) == 0) return;
          const auto name = detail::qosEntityName(p.qos);
          if (!name) return;
          // Participants in this process announce "localprocess"; one
          // without addresses, or whose address has no transport, is left
          // out rather than failing the scan.
          const auto addresses = detail::qosProperty(p.qos, "__NetworkAddresses");
          if (!addresses || *addresses == "localprocess") return;
          const auto address = detail::firstUnicastEntry(*addresses);
          if (!address) return;
          const auto slash = address->find('/');
          if (slash == std::string::npos) return;
          std::string value = address->substr(slash + 1);
          value = value.substr(0, value.find('@'));
          // A linear search over a vector keeps the names in first-seen order, which a map would
          // lose. Participants that share a name share one entry.
          const auto seen = std::find_if(discovered.begin(), discovered.end(),
                                         [&](const auto& e) { return e.first == *name; });
          if (seen != discovered.end()) {
            seen->second = std::move(value);
          } else {
            discovered.emplace_back(*name, std::move(value));
          }
        });
    utils::sleepInterruptibly(std::chrono::milliseconds(10));
  }
  NodeAddresses matched;
  for (auto& entry : discovered) {
    if (wildcardMatch(entry.first, pattern)) matched.push_back(std::move(entry));
  }
  return matched;
}

std::string nodeAddressesRepr(const NodeAddresses& nodes) {
  std::string out = "{";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ", ";
    out += utils::strRepr(nodes[i].first) + ": " + utils::strRepr(nodes[i].second);
  }
  return out + "}";
}

// ---- Publisher monitor ------------------------------------------------------

PublisherStatus::PublisherStatus(std::string topic_name, double last_subscribed_time,
                                 std::function<void()> cleanup_callback)
    : topic_name(std::move(topic_name)),
      last_subscribed_time(last_subscribed_time),
      cleanup_callback(std::move(cleanup_callback)) {}

namespace {

// One started thread's stop request: a later start makes a new one, so a
// thread that has not yet noticed its stop never runs on with the new flag.
struct Run {
  std::atomic<bool> stop{false};
  utils::Event wake;
};

Logger defaultLogger() {
  if (auto global = LoggerRegistry::global().globalLogger()) return *global;
  return Logger("relayon");
}

}  // namespace

// Owned jointly by the monitor and the running thread. `lock` may be held when `thread_mutex` or
// `io` is taken, as when register_publisher starts the thread or a callback checks subscribers;
// taking `lock` while holding either of them would reverse that order and risk a deadlock.
struct PublisherMonitor::State {
  State(std::int64_t domain, double interval, double timeout, Logger log)
      : domain_id(domain), check_interval(interval), timeout_seconds(timeout), logger(std::move(log)) {}

  const std::int64_t domain_id;
  const double check_interval;
  const double timeout_seconds;
  const Logger logger;

  // Recursive because cleanup() holds it while the callback runs, and that callback may call
  // register_publisher or unregister_publisher on the same thread.
  mutable std::recursive_mutex lock;  // guards table
  std::vector<std::pair<std::string, std::shared_ptr<PublisherStatus>>> table;

  // Tells whether monitoring is on as a whole and decides which caller of start_monitoring spawns
  // the thread; a particular thread is told to end through its own Run.
  std::atomic<bool> running{false};
  std::mutex thread_mutex;  // guards run and thread
  std::shared_ptr<Run> run;
  utils::ThreadHandle thread;

  // The DDS side; closed (entities deleted) when the monitor dies, under io,
  // so a thread that outlived the wait touches nothing deleted.
  mutable std::mutex io;
  bool closed = false;
  // Optional so that the constructor can fill them after State exists and the destructor can empty
  // them while a late thread still holds State.
  std::optional<relayon::detail::Entity> participant;
  std::optional<detail::BuiltinReader> subscriptions;
  std::optional<detail::BuiltinReader> publications;

  // The caller must hold `lock`, and the iterator is good only until the table next changes.
  auto find(const std::string& topic) {
    return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == topic; });
  }

  bool hasSubscribers(const std::string& topic) const {
    try {
      std::scoped_lock guard(io);
      // Once closed, `subscriptions` is empty and must not be dereferenced. The exception is
      // caught just below, so a late pass gets a logged false instead of a crash.
      if (closed) throw std::runtime_error("the monitor is closed");
      return detail::readEndpointsUntil(
          subscriptions->condition.get(), 30, [&](const dds_builtintopic_endpoint_t& e) {
            return e.topic_name != nullptr && topic == e.topic_name;
          });
    } catch (const std::exception& e) {
      logger.info(std::string("检查话题订阅者失败: ") + e.what());
      return false;
    }
  }

  void cleanup(const std::string& topic) {
    std::scoped_lock guard(lock);
    const auto it = find(topic);
    if (it == table.end()) return;
    // This copy keeps the record, and with it the std::function being executed, alive when the
    // callback unregisters or replaces its own topic. Either may also invalidate `it`, hence the
    // second lookup afterwards.
    const auto status = it->second;
    logger.info("开始清理发布者: " + topic);
    if (status->cleanup_callback) {
      // A callback that throws is logged and its record still leaves the table, so the cleanup is
      // not tried again on the next pass.
      try {
        status->cleanup_callback();
      } catch (const std::exception& e) {
        logger.error(std::string("清理回调执行失败: ") + e.what());
      }
    }
    // The callback may have unregistered the topic, or registered it anew:
    // only the record cleaned up here leaves the table.
    const auto still = find(topic);
    if (still != table.end() && still->second == status) table.erase(still);
    utils::printLine("发布者清理完成: " + topic);
  }

  void pass() {
    const double now = detail::wallClock();
    std::vector<std::pair<std::string, std::shared_ptr<PublisherStatus>>> snapshot;
    {
      std::scoped_lock guard(lock);
      // Copying the table lets the DDS reads below run without `lock`, so registering a topic does
      // not wait for them. The records themselves are shared, so a time written through the
      // snapshot reaches the table.
      snapshot = table;
    }
    std::vector<std::string> to_clean;
    for (const auto& [topic, status] : snapshot) {
      if (hasSubscribers(topic)) {
        status->last_subscribed_time = now;
        logger.info("话题 " + topic + " 有订阅者，更新时间");
        continue;
      }
      const double without = now - status->last_subscribed_time.load();
      // The limit itself still counts as in time. With 10 minutes (600 s), a topic unread for 150
      // s logs 2.5 minutes gone and 7.5 left, one at exactly 600 s stays, and one at 630 s logs
      // 10.5 and is queued.
      if (without > timeout_seconds) {
        logger.warning("话题 " + topic + " 已 " + fixedDecimals(without / 60, 1) +
                       " 分钟无订阅者，准备清理");
        to_clean.push_back(topic);
      } else {
        logger.info("话题 " + topic + " 无订阅者 " + fixedDecimals(without / 60, 1) + " 分钟，还剩 " +
                    fixedDecimals((timeout_seconds - without) / 60, 1) + " 分钟");
      }
    }
    // Cleanup waits until all topics have been checked, so a slow callback does not delay the
    // checks of this pass.
    for (const auto& topic : to_clean) cleanup(topic);
  }

  // The first pass runs at once, before any wait. An exception from a pass is logged inside the
  // loop, so one failure does not end monitoring.
  static void loop(const std::shared_ptr<State>& self, const std::shared_ptr<Run>& run) {
    while (!run->stop.load()) {
      try {
        self->pass();
      } catch (const std::exception& e) {
        self->logger.error(std::string("监控循环出错: ") + e.what());
      }
      // A negative interval is raised to 0, which makes passes follow each other without a pause.
      // Setting `wake` cuts the wait short, and the loop condition then sees `stop`.
      run->wake.wait(std::chrono::duration<double>(std::max(self->check_interval, 0.0)));
    }
    self->logger.info("发布者监控器已停止");
  }
};

// Minutes become seconds here, so 10 is stored as 600. If opening the participant or a reader
// throws, no thread exists yet and the state is simply released.
PublisherMonitor::PublisherMonitor(std::int64_t domain_id, double check_interval,
                                   double timeout_minutes, std::optional<Logger> logger)
    : state_(std::make_shared<State>(domain_id, check_interval, timeout_minutes * 60,
                                     logger ? std::move(*logger) : defaultLogger())) {
  state_->participant.emplace(detail::createAnonymousParticipant(domain_id));
  state_->subscriptions.emplace(
      detail::get_builtin_reader(state_->participant->get(), BuiltinTopic::Subscriber));
  state_->publications.emplace(
      detail::get_builtin_reader(state_->participant->get(), BuiltinTopic::Publisher));
}

PublisherMonitor::~PublisherMonitor() {
  stop_monitoring();
  {
    std::scoped_lock guard(state_->thread_mutex);
    // A callback may destroy the monitor from the monitoring thread itself, which must not wait
    // for its own end.
    if (!state_->thread.empty() && !state_->thread.isCurrentThread()) {
      // Its sleep has ended; only a callback still running keeps it.
      state_->thread.joinFor(std::chrono::seconds(5));
    }
  }
  // Taking `io` waits for a subscriber read in progress, so the readers are not deleted under it.
  // The readers go before the participant they were created on.
  std::scoped_lock guard(state_->io);
  state_->closed = true;
  state_->publications.reset();
  state_->subscriptions.reset();
  state_->participant.reset();
}

std::int64_t PublisherMonitor::domain_id() const { return state_->domain_id; }
double PublisherMonitor::check_interval() const { return state_->check_interval; }
double PublisherMonitor::timeout_seconds() const { return state_->timeout_seconds; }
const Logger& PublisherMonitor::logger() const { return state_->logger; }
bool PublisherMonitor::running() const { return state_->running.load(); }

std::vector<std::shared_ptr<PublisherStatus>> PublisherMonitor::monitored_publishers() const {
  std::scoped_lock guard(state_->lock);
  std::vector<std::shared_ptr<PublisherStatus>> out;
  for (const auto& entry : state_->table) out.push_back(entry.second);
  return out;
}

void PublisherMonitor::register_publisher(const std::string& topic_name,
                                          std::function<void()> cleanup_callback) {
  std::scoped_lock guard(state_->lock);
  auto status = std::make_shared<PublisherStatus>(topic_name, detail::wallClock(),
                                                  std::move(cleanup_callback));
  if (const auto it = state_->find(topic_name); it != state_->table.end()) {
    // A new record takes the old one's place instead of being updated, because cleanup() compares
    // record pointers to tell a fresh registration from the one it is removing.
    it->second = std::move(status);
  } else {
    state_->table.emplace_back(topic_name, std::move(status));
  }
  state_->logger.debug("注册发布者监控: " + topic_name);
  // Started after the insertion: the thread's immediate first pass needs `lock` to copy the table,
  // so it finds this topic already there.
  if (!state_->running.load()) start_monitoring();
}

void PublisherMonitor::refresh_publisher(const std::string& topic_name) {
  std::scoped_lock guard(state_->lock);
  const auto it = state_->find(topic_name);
  if (it == state_->table.end()) return;
  it->second->last_subscribed_time = detail::wallClock();
  state_->logger.debug("刷新发布者订阅时间: " + topic_name);
}

void PublisherMonitor::unregister_publisher(const std::string& topic_name) {
  std::scoped_lock guard(state_->lock);
  const auto it = state_->find(topic_name);
  if (it == state_->table.end()) return;
  state_->table.erase(it);
  state_->logger.debug("取消发布者监控: " + topic_name);
}

bool PublisherMonitor::check_topic_subscribers(const std::string& topic_name) const {
  return state_->hasSubscribers(topic_name);
}

void PublisherMonitor::start_monitoring() {
  bool expected = false;
  // Of several simultaneous callers, just one changes the flag from false to true and goes on to
  // spawn; the others return.
  if (!state_->running.compare_exchange_strong(expected, true)) return;
  std::scoped_lock guard(state_->thread_mutex);
  auto run = std::make_shared<Run>();
  state_->run = run;
  // The lambda holds shared pointers to the state and its Run rather than the monitor, so the
  // thread may finish after the monitor is gone.
  state_->thread = utils::ThreadHandle::spawn(
      "PublisherMonitor", [self = state_, run] { State::loop(self, run); });
}

void PublisherMonitor::stop_monitoring() {
  state_->running = false;
  utils::ThreadHandle thread;
  {
    std::scoped_lock guard(state_->thread_mutex);
    if (state_->run) {
      // `stop` is set before `wake`: a thread woken first could still read false and begin another
      // pass.
      state_->run->stop = true;
      state_->run->wake.set();
    }
    // The handle is copied so that the wait of up to a second happens without `thread_mutex`,
    // while the state keeps its own for the destructor's longer wait.
    thread = state_->thread;
  }
  if (!thread.empty() && thread.alive() && !thread.isCurrentThread()) {
    thread.joinFor(std::chrono::seconds(1));
  }
}

// The callback runs on the caller's thread, after waiting for `lock` if a cleanup is under way on
// the monitoring thread.
void PublisherMonitor::force_cleanup(const std::string& topic_name) { state_->cleanup(topic_name); }

PublisherMonitor& get_global_monitor(std::int64_t domain_id, double check_interval,
                                     double timeout_minutes, std::optional<Logger> logger) {
  // Made once and kept to the end of the process: its thread may still run
  // while static objects are destroyed.
  static PublisherMonitor* monitor = nullptr;
  static std::once_flag once;
  // If the constructor throws, call_once leaves the flag unset, so the next call tries again with
  // its own arguments.
  std::call_once(once, [&] {
    monitor = new PublisherMonitor(domain_id, check_interval, timeout_minutes, std::move(logger));
  });
  return *monitor;
}

// To use another domain or other times, call get_global_monitor with them before the first call
// here; afterwards the monitor is fixed.
void monitor_publisher(const std::string& topic_name, std::function<void()> cleanup_callback) {
  get_global_monitor().register_publisher(topic_name, std::move(cleanup_callback));
}

// Creates the process-wide monitor, with its participant, if none exists yet, even though there is
// then no record to remove.
void unmonitor_publisher(const std::string& topic_name) {
  get_global_monitor().unregister_publisher(topic_name);
}

}  // namespace tavixsdk::relayon::cli
