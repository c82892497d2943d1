#pragma once

// Helpers of the transport tests: names unique to the process and the call,
// and a capture of what the framework logger writes for one name.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <dds/dds.h>

#include <functional>
#include <optional>

#include "tavixsdk/relayon/detail/dds.h"
#include "tavixsdk/relayon/logger.h"
#include "tavixsdk/relayon/message.h"

namespace tavixsdk::test {}

namespace tavixsdk::relayon::test {

// The relayon tests name the shared test support test::..., which this
// namespace would hide wherever it is declared first.
using namespace ::tavixsdk::test;

/// Lower-case hex of bytes, and back.
std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

/// "<tag>_<pid>_<n>", with n counting the calls of this process.
std::string uniqueName(std::string_view tag);

/// While it lives, the lines the framework logger writes for `name` are kept
/// here as "LEVEL message" (and not printed: a name with a handler gets no
/// standard-output handler).
class LogCapture {
 public:
  explicit LogCapture(std::string name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  /// How many lines are exactly `line`.
  int count(std::string_view line) const;
  /// How many lines start with `prefix`.
  int countPrefix(std::string_view prefix) const;
  /// Waits until `line` was written at least `times` times.
  bool waitFor(std::string_view line, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool waitForPrefix(std::string_view prefix, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  class Handler;
  std::string name_;
  std::shared_ptr<Handler> handler_;
};

/// An endpoint as discovery shows it to another participant.
struct EndpointInfo {
  std::string topic_name;
  std::string type_name;
  std::optional<std::string> user_data;
  dds_history_kind_t history = DDS_HISTORY_KEEP_ALL;
  int32_t history_depth = 0;
  dds_reliability_kind_t reliability = DDS_RELIABILITY_BEST_EFFORT;
  dds_duration_t max_blocking_time = 0;
  dds_durability_kind_t durability = DDS_DURABILITY_VOLATILE;
};

/// A participant of its own that watches discovery on a domain.
class DiscoveryProbe {
 public:
  explicit DiscoveryProbe(int domain);
  /// Waits until a live publication (or subscription) on `topic` satisfies
  /// `pred`; returns it, or nullopt on time-out.
  std::optional<EndpointInfo> waitForPublication(
      const std::string& topic, const std::function<bool(const EndpointInfo&)>& pred = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<EndpointInfo> waitForSubscription(
      const std::string& topic, const std::function<bool(const EndpointInfo&)>& pred = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits until a live participant has the entity name `name`.
  bool waitForParticipant(const std::string& name,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::optional<EndpointInfo> waitFor(dds_entity_t reader, const std::string& topic,
                                      const std::function<bool(const EndpointInfo&)>& pred,
                                      std::chrono::milliseconds timeout);
  std::shared_ptr<detail::Entity> participant_;
  detail::Entity publications_;
  detail::Entity subscriptions_;
  detail::Entity participants_;
};

/// Waits (20 s at most) until `writer` is matched by at least `readers`
/// readers.
bool waitForMatchedReaders(dds_entity_t writer, int readers = 1);
/// Waits (20 s at most) until `writer` is matched by exactly `readers`
/// readers: one that was released no longer counts.
bool waitForExactlyMatchedReaders(dds_entity_t writer, int readers);

/// A participant that speaks the service protocol by hand: the endpoints of
/// a service S that the test asks for, with the services' QoS.
class RawPeer {
 public:
  struct Ends {
    bool request_writer = false;
    bool request_reader = false;
    bool response_writer = false;
    bool response_reader = false;
  };
  RawPeer(int domain, const std::string& service, Ends ends);

  /// Waits until the writer is matched by at least `readers` readers.
  bool waitForReaders(dds_entity_t writer, int readers = 1);
  dds_entity_t requestWriter() const { return request_writer_.get(); }
  dds_entity_t responseWriter() const { return response_writer_.get(); }
  /// The response reader of a peer made without one, made now: a caller whose
  /// reader the server finds only after its request arrived.
  void openResponseReader();

  void writeRequest(const message::ServiceRequest& request);
  void writeResponse(const message::ServiceResponse& response);
  /// The next request or response, or nullopt after `timeout`.
  std::optional<message::ServiceRequest> takeRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<message::ServiceResponse> takeResponse(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::shared_ptr<detail::Entity> participant_;
  detail::Entity request_topic_;
  detail::Entity response_topic_;
  detail::Entity request_writer_;
  detail::Entity request_reader_;
  detail::Entity response_writer_;
  detail::Entity response_reader_;
};

}  // namespace tavixsdk::relayon::test
