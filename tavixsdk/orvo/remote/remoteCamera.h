#pragma once

// The camera of a sensor that a sensor host on another machine drives: the
// host rectifies the frames and computes the outputs, and publishes them on
// a data topic named by the sensor's serial number; its sensor node's
// service (named the same) takes the requests. The camera reaches both
// through its data node.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/relayon/rate.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/callback_manager.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::orvo {

/// One payload of the host as the data node keeps it: the decoded map from
/// OutputType to value, numbered in arrival order (from 1, per data node)
/// and stamped with the steady clock when it was decoded.
struct RemotePayload {
  utils::Value data;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point received{};
};

namespace detail {
struct DataNodeState;
}

/// The remote camera's link to one sensor node of a sensor host: a node
/// named "<serial>x" (log level WARNING) with a client of the service and a
/// subscriber of the data topic, both named by the serial number. Payloads
/// arrive on the subscriber's thread into a two-slot ring; an "ERROR" notice
/// is passed to the callback list instead.
class TAVIX_EXPORT DataNode : public relayon::Node {
 public:
  /// Makes the node and connects it (waits up to 4 s for the service; the
  /// client is null when it does not answer, the subscriber is made
  /// anyway). `callbacks` is the list notified on "ERROR" notices; a new
  /// one when null.
  /// \throws std::invalid_argument "Camera serial number must be a string"
  /// for a serial number that is no text (no node is made); DDS errors.
  static std::shared_ptr<DataNode> create(
      const utils::Value& serial_number,
      std::shared_ptr<utils::CallbackManager> callbacks = nullptr, int domain_id = 0);

  DataNode(Passkey, const std::string& serial_number,
           std::shared_ptr<utils::CallbackManager> callbacks, int domain_id);
  ~DataNode() override;

  /// Creates `client` and `subscriber` (see create); the new-data event
  /// starts clear.
  void connect_to_sensor_node(const std::string& serial_number);

  /// Asks the host to publish `types` from now on (waits up to 5 s; the
  /// reply is ignored), then empties the ring and clears the event, so a
  /// payload from before the request is never returned.
  /// \throws std::runtime_error when the node has no client.
  void reset_fetch_types(std::span<const tavixInterface::OutputType> types);

  /// The subscriber's callback, with the peer that sent the message: the
  /// host's message is decoded and the map stored, or on "ERROR" the event
  /// set and the callbacks notified once each; a payload that is neither
  /// is logged and dropped. Another peer's message is held back (see
  /// host_conflict), as is one whose sender is unknown.
  /// \throws what decoding throws (the subscriber logs it and goes on); DDS
  /// errors looking the host up.
  void on_fetch_data(const relayon::message::BytesMessage& msg,
                     const std::optional<relayon::Peer>& sender);

  /// Whether two sensor hosts claim the serial number on the domain: a
  /// second peer publishing its topic while the host does, or a second
  /// server answering one request of its service. Then the report ("Two
  /// sensor hosts claim the sensor '<serial>' on domain <d>: <peer> and
  /// <peer>", logged once as a warning through the node's logger), and no
  /// payload is handed out, until discovery shows at most one publisher
  /// and one server again (logged as well). None otherwise. The first
  /// peer to publish is the host; a host that restarts under a new
  /// participant is followed once the old one has left discovery.
  /// \throws DDS errors.
  std::optional<std::string> host_conflict();

  /// Waits up to `timeout` seconds (0: only looks) for the event; once it
  /// is set, the newest map (none right after a reset, and while two hosts
  /// claim the serial number), else none. Reading does not clear the
  /// event.
  std::optional<utils::Value> get_data(double timeout = 0);
  /// get_data with the payload's number and arrival time.
  std::optional<RemotePayload> get_payload(double timeout = 0);

  /// The client of the sensor node's service; null when it did not answer.
  std::shared_ptr<relayon::ServiceClient> client() const { return client_; }
  std::shared_ptr<relayon::Subscriber> subscriber() const { return subscriber_; }
  /// The list notified on "ERROR" notices.
  const std::shared_ptr<utils::CallbackManager>& callback_manager() const;
  const std::string& serial_number() const { return serial_number_; }

 private:
  std::string serial_number_;
  // Co-owned by the subscriber's callback, which may outlive the node by a
  // late delivery.
  std::shared_ptr<detail::DataNodeState> state_;
  std::shared_ptr<relayon::ServiceClient> client_;
  std::shared_ptr<relayon::Subscriber> subscriber_;
};

/// The camera of the Remote connection type. No device and no thread of its
/// own: get_data asks the host for output types and hands back the host's
/// newest map. Calls from several threads (the application's, the
/// recorder's) are serialised.
class TAVIX_EXPORT RemoteCamera : public Camera, public tavixInterface::RemoteGraphCamera {
 public:
  /// Connects to the host's sensor node `camera_serial` (waiting up to 4 s
  /// for it), asks for the rectified size when `params.rectify_size` is
  /// set ("reset_sensor" width, height), then for a new reference
  /// ("calibrate"). `ip_address` is kept, not used. `domain_id` is the
  /// pub/sub domain (0, as the hosts use). `clock` paces get_data.
  /// \throws std::invalid_argument "remote_stale_after must be a number of
  /// seconds above 0 and up to 86400, not '<text>'" first;
  /// std::runtime_error when the host's service did not answer (the node
  /// made for it is shut down); DDS errors.
  RemoteCamera(const std::string& camera_serial, std::string ip_address,
               const CameraParams& params = {}, int domain_id = 0,
               relayon::PacingClock clock = relayon::PacingClock::steady());
  ~RemoteCamera() override;
  RemoteCamera(const RemoteCamera&) = delete;
  RemoteCamera& operator=(const RemoteCamera&) = delete;

  /// Releases the current data node and connects to `serial_number`. The
  /// camera's callback list carries over to the new node, and the next
  /// get_data sends the whole requested set to the new host. Sends neither
  /// "reset_sensor" nor "calibrate".
  /// \throws std::invalid_argument "Camera serial number must be a string"
  /// (the old node is released already); DDS errors.
  void init(const utils::Value& serial_number);

  /// The host's newest map for `types`: paced 10 ms after the previous
  /// call; types not requested before are added to the set and the whole
  /// set sent ("reset_fetch_types"), then up to 4 s are given to the first
  /// payload after it; otherwise the newest payload at once. None when
  /// nothing arrived, when the newest payload is stale, and while two
  /// hosts claim the serial number (see connected()). The map is the
  /// host's, unchanged: it may hold more
  /// types or, right after the set changed, fewer.
  /// \throws std::runtime_error after release, or when a new set must be
  /// sent and the node has no client.
  std::optional<utils::Value> get_data(std::span<const tavixInterface::OutputType> types);

  /// The host's newest map for `types` as get_data(span) fetches it, as the
  /// remote processing graph reads it: one cache of the map's output types,
  /// the same object for every call until a newer payload arrives; null
  /// when nothing arrived. Keys that are no output type are left out.
  /// \throws as get_data(span).
  std::shared_ptr<tavixInterface::GraphCache> get_data(
      const std::vector<tavixInterface::OutputType>& types) override;

  /// (true, the host's rectified image) or (false, empty) when no payload
  /// came.
  /// \throws std::out_of_range when the payload has no Rectify entry;
  /// std::invalid_argument when the entry is no image array; get_data's.
  FramePair get_raw_frame() override;
  FramePair get_frame() override { return get_raw_frame(); }
  /// The image of get_raw_frame with the payload's number and arrival time
  /// (the same number again is the same payload); empty without one.
  Frame get_raw_frame_record() override;
  Frame get_frame_record() override { return get_raw_frame_record(); }

  /// Asks the host for a new reference image ("calibrate"); nothing after
  /// release.
  void reset_reference() override;
  /// The host makes no difference image here: nothing to switch.
  void set_diff_enabled(bool) override {}
  /// Shuts the data node down; nothing when already released.
  void release() override;
  void destroyFetchThread() override { release(); }
  /// Frames arrive rectified: a VirtualRectify, for 640 x 480 or the
  /// rectified size asked for.
  Rectify& rectify() override { return *rectify_; }

  /// True from construction; false from the host's first "ERROR" notice on,
  /// for good; false also while the host is silent: when the newest payload
  /// a request finds is older than staleAfter() (a cut link, a host that
  /// died without its notice), and true again with the next fresh payload;
  /// false as well while two sensor hosts claim the serial number
  /// (DataNode::host_conflict), and true again with the next payload once
  /// one is left. Requests find the host silent or back, or two hosts, and
  /// then print "In SDK: [Network] Camera <serial> disconnected" (or
  /// "connected") and notify the callbacks.
  bool connected() const;

  /// A payload older than this is stale: the kit setting
  /// "remote_stale_after" in seconds, read at construction (the kit's file
  /// says 2: sixty frames of a 30 Hz host; kStaleAfter without one).
  std::chrono::nanoseconds staleAfter() const { return stale_after_; }
  static constexpr std::chrono::seconds kStaleAfter{2};
  /// The callbacks notified (on the subscriber's thread, without arguments)
  /// on each "ERROR" notice; shared with every data node of the camera.
  const std::shared_ptr<utils::CallbackManager>& callback_manager() const { return callbacks_; }
  // The camera interface's operations of a remote camera.

  /// "RemoteCamera".
  std::string kindName() const override { return "RemoteCamera"; }
  /// init(serial number) for a text target. A size or capture source means
  /// nothing to a host and is ignored.
  /// \throws std::invalid_argument "Camera serial number must be a string"
  /// for a camera index (the old node is released already).
  void init(const CameraTarget& target, std::optional<cv::Size> size = std::nullopt,
            std::optional<CameraSource> api = std::nullopt) override;
  /// connected().
  bool _connected() const override { return connected(); }
  /// The shared callback list of callback_manager().
  utils::CallbackManager& _callback_manager() override { return *callbacks_; }
  /// The host's runtime file: its action "export_runtime" through the data
  /// node's client, waiting up to `timeout_sec`; none when no answer came
  /// or the answer is not bytes.
  /// \throws std::runtime_error after release or when the node has no
  /// client; with DataNode::host_conflict's report while two hosts claim
  /// the serial number (whose file an answer is cannot be told).
  std::optional<std::string> export_runtime(double timeout_sec = 5.0) override;

  /// The current data node; null after release.
  std::shared_ptr<DataNode> data_node() const;
  std::string serial_number() const;
  const std::string& master_ip() const { return master_ip_; }
  /// Every type asked of a host since construction, in order.
  std::vector<tavixInterface::OutputType> types_from_remote() const;

 private:
  // The payload for `types` as get_data finds it, with its number; none
  // when it is stale.
  std::optional<RemotePayload> fetch(std::span<const tavixInterface::OutputType> types);
  // Whether the payload a request found says the host fell silent or came
  // back, or two hosts claim the serial number: the connection state to
  // report (none: no change to report).
  // Under request_mutex_.
  std::optional<bool> judgeLink(const std::optional<RemotePayload>& payload, bool two_hosts);
  // Throws the report while two hosts claim the serial number.
  void refuseTwoHosts() const;
  std::shared_ptr<DataNode> requireNode() const;
  // The current node's client for calling `action`. Throws after release
  // or when there is no client.
  std::shared_ptr<relayon::ServiceClient> hostClient(const std::string& action) const;
  // Calls a host action through the current node's client, ignoring the
  // reply. Throws when there is no client.
  void callHost(const std::string& action, const utils::Value& args);

  const int domain_id_;
  const std::string master_ip_;
  const relayon::PacingClock clock_;
  const std::chrono::nanoseconds stale_after_;
  const std::shared_ptr<utils::CallbackManager> callbacks_;
  // The connection flag and whether an "ERROR" notice came. Written by the
  // callback on the subscriber's thread (which holds them, not the camera)
  // and by requests that find the host silent or back.
  struct LinkFlags {
    std::atomic<bool> connected{true};
    std::atomic<bool> error_seen{false};
  };
  const std::shared_ptr<LinkFlags> link_;
  std::unique_ptr<VirtualRectify> rectify_;

  // Serialises get_data: pacing time, requested set and resend flag.
  mutable std::mutex request_mutex_;
  double data_loop_time_;                              // guarded by request_mutex_
  std::vector<tavixInterface::OutputType> types_;      // guarded by request_mutex_
  bool resend_types_ = false;                          // guarded by request_mutex_
  bool silent_ = false;                                // guarded by request_mutex_

  // The cache handed to the graph for the payload numbered cached_sequence_.
  std::mutex cache_mutex_;
  std::shared_ptr<tavixInterface::GraphCache> cached_map_;  // guarded by cache_mutex_
  std::uint64_t cached_sequence_ = 0;                      // guarded by cache_mutex_

  mutable std::mutex node_mutex_;
  std::string serial_number_;          // guarded by node_mutex_
  std::shared_ptr<DataNode> node_;     // guarded by node_mutex_
};

}  // namespace tavixsdk::orvo
