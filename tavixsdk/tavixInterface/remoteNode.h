#pragma once

// What the configuration manager needs of the pub/sub network to fetch a
// calibration from a remote sensor host: a temporary node that probes,
// calls and keeps clients of services. The pub/sub support implements it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

/// A client of one service; its actions are called by name.
class TAVIX_EXPORT RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  /// Sends the action with its arguments and waits up to `timeout_sec` for
  /// the reply; nothing on time-out or failure.
  virtual std::optional<utils::Value> call(const std::string& action,
                                           const std::vector<utils::Value>& args,
                                           double timeout_sec = 5.0) = 0;
};

/// A pub/sub node. Destroying it shuts it down with its clients.
class TAVIX_EXPORT RemoteNode {
 public:
  virtual ~RemoteNode() = default;
  /// Whether the service answers its "echo" action within 1 s, in one of
  /// `max_retries` tries.
  virtual bool service_is_ready(const std::string& service, int max_retries = 1) = 0;
  /// A one-off call through a temporary client; nothing when no client could
  /// be made or no reply came in time.
  virtual std::optional<utils::Value> call_service(const std::string& service,
                                                   const std::string& action,
                                                   const std::vector<utils::Value>& args,
                                                   double timeout_sec = 5.0) = 0;
  /// A client kept by the node, once the service answers (waiting up to
  /// `timeout` seconds, probing every `interval`); empty otherwise.
  virtual std::shared_ptr<RemoteClient> create_client(const std::string& service,
                                                      double timeout = 5.0, double interval = 0.1,
                                                      bool quiet = false) = 0;
  /// Logs at error level on the node's log (what a failing scope reports).
  virtual void logError(const std::string& message) = 0;
};

/// Makes the temporary node a remote calibration read runs in.
class TAVIX_EXPORT RemoteNodeFactory {
 public:
  virtual ~RemoteNodeFactory() = default;
  virtual std::unique_ptr<RemoteNode> create(const std::string& name,
                                             const std::string& log_level) = 0;
};

}  // namespace tavixsdk::tavixInterface
