#pragma once

// Reading a domain's built-in topics: the type announced for a topic, the
// nodes whose names match a pattern, and the publisher monitor that closes
// publishers nobody subscribes to any more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/logger.h"

namespace tavixsdk::relayon::cli {

/// The three built-in discovery topics by their role.
enum class BuiltinTopic {
  Node,        ///< DCPSParticipant: one sample per participant
  Publisher,   ///< DCPSPublication: one sample per data writer
  Subscriber,  ///< DCPSSubscription: one sample per data reader
};

/// The type name announced by the first live publication of `topic_name`
/// (exact, case-sensitive) seen within `timeout` seconds, or nullopt. Opens
/// a participant of its own for the call.
/// \throws std::invalid_argument for a negative domain; DDS failures as
/// std::runtime_error.
TAVIX_EXPORT std::optional<std::string> get_topic_type(const std::string& topic_name,
                                                       double timeout = 1.0,
                                                       std::int64_t domain_id = 0);

/// Node name → address, in the order the names were first seen.
using NodeAddresses = std::vector<std::pair<std::string, std::string>>;

/// The nodes seen within `timeout` seconds whose names match the wildcard
/// `pattern` (see wildcardMatch), each with the address its participant
/// announces ("127.0.0.1:7410": the first entry of "__NetworkAddresses"
/// that is not multicast, after its transport, before its "@"). Nodes of
/// this process ("localprocess") and participants without a usable address
/// are left out; a name seen again keeps its place and takes the newer
/// address.
/// \throws std::invalid_argument for a bad domain; DDS failures as
/// std::runtime_error.
TAVIX_EXPORT NodeAddresses scan_node(const std::string& pattern = "master*", double timeout = 1.0,
                                     std::int64_t domain_id = 0);

/// The result as Python prints a dict of texts: {'a': '1.2.3.4:7410'}.
TAVIX_EXPORT std::string nodeAddressesRepr(const NodeAddresses& nodes);

/// One monitored topic.
struct TAVIX_EXPORT PublisherStatus {
  PublisherStatus(std::string topic_name, double last_subscribed_time,
                  std::function<void()> cleanup_callback = {});

  const std::string topic_name;
  /// Wall-clock seconds when a subscriber was last known; the loop writes
  /// it without the monitor's lock.
  std::atomic<double> last_subscribed_time;
  /// Closes the topic's publisher; may be empty.
  const std::function<void()> cleanup_callback;
};

/// Watches the topics its caller publishes and calls a topic's cleanup
/// callback (then forgets the topic) once no data reader anywhere in the
/// domain has read it for longer than `timeout_minutes`. One background
/// thread per started monitor tests every topic each `check_interval`
/// seconds; callbacks run on that thread under the monitor's reentrant
/// lock, so they may register or refresh topics of the same monitor.
/// Destroying the monitor stops its thread and deletes its participant.
class TAVIX_EXPORT PublisherMonitor {
 public:
  /// Opens a participant of its own on `domain_id` with readers of the
  /// subscriptions and publications; does not start. Without `logger`
  /// messages go to the framework's logger "relayon".
  /// \throws std::invalid_argument for a bad domain; DDS failures as
  /// std::runtime_error.
  explicit PublisherMonitor(std::int64_t domain_id = 0, double check_interval = 10.0,
                            double timeout_minutes = 10.0,
                            std::optional<Logger> logger = std::nullopt);
  ~PublisherMonitor();
  PublisherMonitor(const PublisherMonitor&) = delete;
  PublisherMonitor& operator=(const PublisherMonitor&) = delete;

  std::int64_t domain_id() const;
  double check_interval() const;
  double timeout_seconds() const;
  const Logger& logger() const;
  /// Whether monitoring is on.
  bool running() const;
  /// The table in insertion order (the records are shared with it).
  std::vector<std::shared_ptr<PublisherStatus>> monitored_publishers() const;

  /// Monitors `topic_name` from now on, replacing a record it had (time and
  /// callback); starts monitoring when it is off.
  void register_publisher(const std::string& topic_name,
                          std::function<void()> cleanup_callback = {});
  /// Sets the topic's time to now, when it is monitored.
  void refresh_publisher(const std::string& topic_name);
  /// Forgets the topic without calling its callback.
  void unregister_publisher(const std::string& topic_name);
  /// Whether some live data reader in the domain reads `topic_name`
  /// (exact). A failing read is logged and counts as none.
  bool check_topic_subscribers(const std::string& topic_name) const;
  /// Starts the background thread unless it runs.
  void start_monitoring();
  /// Ends monitoring: the thread's sleep ends at once; waits for the thread
  /// at most 1 s (not at all from the thread itself).
  void stop_monitoring();
  /// Cleans the topic up now on this thread, whatever its subscribers.
  void force_cleanup(const std::string& topic_name);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The process-wide monitor, made by the first call with its arguments (not
/// started) and kept to the end of the process; later calls ignore theirs.
TAVIX_EXPORT PublisherMonitor& get_global_monitor(std::int64_t domain_id = 0,
                                                  double check_interval = 30.0,
                                                  double timeout_minutes = 10.0,
                                                  std::optional<Logger> logger = std::nullopt);
/// register_publisher on the process-wide monitor (made with its defaults).
TAVIX_EXPORT void monitor_publisher(const std::string& topic_name,
                                    std::function<void()> cleanup_callback = {});
/// unregister_publisher on the process-wide monitor (made with its defaults).
TAVIX_EXPORT void unmonitor_publisher(const std::string& topic_name);

}  // namespace tavixsdk::relayon::cli
