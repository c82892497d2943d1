#include "tavixsdk/orvo/remote/remoteCamera.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "tavixsdk/vistane/functions/containers.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/event.h"

namespace tavixsdk::orvo {

using tavixInterface::OutputType;
using utils::Value;

namespace detail {

// What the data node shares with its subscriber's callback.
//
// Whose payloads it hands out: a sensor host's sensor node is one peer,
// which publishes the data topic and serves the service of the serial
// number. The first peer to publish is the host. Another one is held back
// while the host is still there: a host restarted with a new participant
// takes over once discovery has let the old one go, and until then its
// payloads wait. Two peers that both publish (each after the other began),
// or two servers that answer one request, are two sensor hosts claiming
// one serial number: from then on nothing is handed out, until discovery
// shows one of them gone.
struct DataNodeState {
  // The two newest payloads; get returns the newest (none after a clear).
  vistane::CircularBuffer<std::shared_ptr<const RemotePayload>> buffer{2};
  utils::Event new_data_event;
  std::shared_ptr<utils::CallbackManager> callbacks;
  std::atomic<std::uint64_t> received{0};

  // Set before the subscriber's thread starts.
  std::weak_ptr<relayon::Subscriber> subscriber;

  // When a peer's messages came, in arrival numbers.
  struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  struct Conflict {
    relayon::Peer first;
    relayon::Peer second;
    // The report, once it was made.
    std::optional<std::string> text;
  };
  std::mutex sources_mutex;
  std::optional<relayon::Peer> host;        // guarded by sources_mutex
  std::map<relayon::Peer, Span> spans;       // guarded by sources_mutex
  std::uint64_t arrivals = 0;                // guarded by sources_mutex
  // Moves on when a conflict begins or ends: a message admitted before is
  // not stored after.
  std::uint64_t epoch = 0;                   // guarded by sources_mutex
  std::optional<Conflict> conflict;          // guarded by sources_mutex
  std::uint64_t duplicates_taken = 0;        // guarded by sources_mutex
  std::atomic<bool> withheld{false};         // conflict.has_value()

  // Under sources_mutex.
  void beginConflict(const relayon::Peer& a, const relayon::Peer& b) {
    conflict = Conflict{a, b, std::nullopt};
    withheld = true;
    ++epoch;
    buffer.clear();
    // A request waiting for a payload gives up at once.
    new_data_event.set();
  }

  // Under sources_mutex.
  void endConflict() {
    conflict.reset();
    withheld = false;
    host.reset();
    spans.clear();
    ++epoch;
    buffer.clear();
  }

  // Under sources_mutex.
  bool stillPublishing(const relayon::Peer& peer) {
    const auto sub = subscriber.lock();
    if (!sub) return true;
    const auto publishers = sub->publishers();
    return std::find(publishers.begin(), publishers.end(), peer) != publishers.end();
  }

  // The epoch a message of `sender` is handed on in, or none when it is held
  // back (another host's, a conflict's, or a writer's that left before it
  // was handed on: nobody to tell it by).
  std::optional<std::uint64_t> admit(const std::optional<relayon::Peer>& sender) {
    if (!sender) return std::nullopt;
    std::scoped_lock lock(sources_mutex);
    const std::uint64_t now = ++arrivals;
    Span& mine = spans[*sender];
    if (mine.first == 0) mine.first = now;
    mine.last = now;
    if (conflict) return std::nullopt;
    if (!host) host = sender;
    if (*sender == *host) {
      for (const auto& [peer, span] : spans) {
        if (peer != *host && span.last > mine.first) {
          beginConflict(*host, peer);
          return std::nullopt;
        }
      }
      return epoch;
    }
    if (spans[*host].last > mine.first) {
      beginConflict(*host, *sender);
      return std::nullopt;
    }
    // The host has said nothing since this peer began: it may have gone.
    if (stillPublishing(*host)) return std::nullopt;
    host = sender;
    const Span kept = mine;
    spans.clear();
    spans[*sender] = kept;
    return epoch;
  }

  // Stores a payload admitted in `admitted` as the newest, unless a
  // conflict began or ended since.
  void store(std::uint64_t admitted, std::shared_ptr<RemotePayload> entry) {
    std::scoped_lock lock(sources_mutex);
    if (admitted != epoch) return;
    entry->sequence = ++received;
    entry->received = std::chrono::steady_clock::now();
    buffer.put(std::move(entry));
    new_data_event.set();
  }

  // Whether a notice admitted in `admitted` still counts; sets the event.
  bool noticeCounts(std::uint64_t admitted) {
    std::scoped_lock lock(sources_mutex);
    if (admitted != epoch) return false;
    new_data_event.set();
    return true;
  }
};

}  // namespace detail

namespace {

// Set on a thread while it runs the camera's callbacks for a silent or
// returning host, so the connection flag's own callback tells those from
// an "ERROR" notice.
thread_local bool t_link_notice = false;

struct LinkNotice {
  LinkNotice() { t_link_notice = true; }
  ~LinkNotice() { t_link_notice = false; }
  LinkNotice(const LinkNotice&) = delete;
  LinkNotice& operator=(const LinkNotice&) = delete;
};

const std::string& serialText(const Value& serial_number) {
  if (!serial_number.isStr()) {
    throw std::invalid_argument("Camera serial number must be a string");
  }
  return serial_number.asStr();
}

Value typeSet(std::span<const OutputType> types) {
  std::vector<Value> items;
  items.reserve(types.size());
  for (OutputType t : types) items.push_back(tavixInterface::outputTypeValue(t));
  return Value::set(std::move(items));
}

// One message of the data topic: held back unless it is the host's (see
// DataNodeState); an "ERROR" notice sets the event and notifies the
// callbacks; a map is numbered and stored as the newest; anything else is
// logged and dropped, the event left as it was.
void deliverPayload(detail::DataNodeState& state, const relayon::Logger& logger,
                    const relayon::message::BytesMessage& msg,
                    const std::optional<relayon::Peer>& sender) {
  // Before decoding: a payload held back is not even looked at.
  const auto admitted = state.admit(sender);
  if (!admitted) return;
  const Value payload = msg.get_data();
  if (payload.isStr() && payload.asStr() == "ERROR") {
    if (state.noticeCounts(*admitted)) state.callbacks->_notify_callbacks();
    return;
  }
  if (!payload.isDict()) {
    logger.warning("Dropped a payload of the sensor host that is neither \"ERROR\" nor a map: " +
                   payload.typeName());
    return;
  }
  auto entry = std::make_shared<RemotePayload>();
  entry->data = payload;
  state.store(*admitted, std::move(entry));
}

// Seconds to wait for the first payload after a new set, and the pause
// between two requests of one camera.
constexpr double kFirstPayloadWait = 4.0;
constexpr double kRequestPause = 0.01;
// How long the data node waits for the host's service.
constexpr double kServiceWait = 4.0;
// What a host action may take before its reply is given up.
constexpr double kHostActionTimeout = 5.0;

}  // namespace

// ---------------------------------------------------------------- DataNode

std::shared_ptr<DataNode> DataNode::create(const Value& serial_number,
                                           std::shared_ptr<utils::CallbackManager> callbacks,
                                           int domain_id) {
  const std::string& serial = serialText(serial_number);
  // Stored maps are keyed by the kit's enumerations: the reader must know them.
  tavixInterface::allowPickledEnumerations();
  auto node = make<DataNode>(serial, std::move(callbacks), domain_id);
  node->connect_to_sensor_node(serial);
  return node;
}

DataNode::DataNode(Passkey key, const std::string& serial_number,
                   std::shared_ptr<utils::CallbackManager> callbacks, int domain_id)
    : Node(key, serial_number + "x", domain_id, "WARNING"),
      serial_number_(serial_number),
      state_(std::make_shared<detail::DataNodeState>()) {
  state_->callbacks = callbacks ? std::move(callbacks) : std::make_shared<utils::CallbackManager>();
}

DataNode::~DataNode() = default;

const std::shared_ptr<utils::CallbackManager>& DataNode::callback_manager() const {
  return state_->callbacks;
}

void DataNode::connect_to_sensor_node(const std::string& serial_number) {
  state_->new_data_event.clear();
  client_ = create_client(serial_number, kServiceWait, 0.1, true);
  // The callback holds the shared state and the logger, never the node: a
  // delivery that outlives the node's shutdown finds both alive.
  auto deliver = [state = state_, logger = logger()](const relayon::message::BytesMessage& msg,
                                                     const std::optional<relayon::Peer>& sender) {
    deliverPayload(*state, logger, msg, sender);
  };
  subscriber_ = create_sender_subscriber<relayon::message::BytesMessage>(
      serial_number, std::move(deliver), 1, false);
  state_->subscriber = subscriber_;
  subscriber_->start();
}

void DataNode::on_fetch_data(const relayon::message::BytesMessage& msg,
                             const std::optional<relayon::Peer>& sender) {
  deliverPayload(*state_, logger(), msg, sender);
}

std::optional<std::string> DataNode::host_conflict() {
  auto& st = *state_;
  std::scoped_lock lock(st.sources_mutex);
  if (client_) {
    const auto duplicates = client_->duplicate_answers();
    if (duplicates.count > st.duplicates_taken) {
      st.duplicates_taken = duplicates.count;
      if (!st.conflict) st.beginConflict(duplicates.first, duplicates.second);
    }
  }
  if (!st.conflict) return std::nullopt;
  if (!st.conflict->text) {
    st.conflict->text = "Two sensor hosts claim the sensor '" + serial_number_ + "' on domain " +
                        std::to_string(domain_id()) + ": " + describe_peer(st.conflict->first) +
                        " and " + describe_peer(st.conflict->second);
    logger().warning(*st.conflict->text + "; its data is withheld until one of them leaves");
  }
  // Over once discovery shows no second publisher and no second server.
  const auto publishers = subscriber_ ? subscriber_->publishers() : std::vector<relayon::Peer>{};
  const auto servers = client_ ? client_->servers() : std::vector<relayon::Peer>{};
  if (publishers.size() > 1 || servers.size() > 1) return st.conflict->text;
  std::string left;
  if (!publishers.empty() || !servers.empty()) {
    left = ": " + describe_peer(publishers.empty() ? servers.front() : publishers.front());
  }
  logger().warning("One sensor host is left for the sensor '" + serial_number_ + "'" + left +
                   "; its data is handed out again");
  st.endConflict();
  return std::nullopt;
}

void DataNode::reset_fetch_types(std::span<const OutputType> types) {
  if (!client_) {
    throw std::runtime_error("No client of the sensor node '" + serial_number_ +
                             "': it did not answer");
  }
  client_->action("reset_fetch_types")(Value::tuple({typeSet(types)}), {}, kHostActionTimeout);
  state_->buffer.clear();
  state_->new_data_event.clear();
}

std::optional<RemotePayload> DataNode::get_payload(double timeout) {
  if (!state_->new_data_event.wait(std::chrono::duration<double>(timeout))) return std::nullopt;
  if (state_->withheld) return std::nullopt;
  const auto newest = state_->buffer.get();
  if (!newest || !*newest) return std::nullopt;
  return **newest;
}

std::optional<Value> DataNode::get_data(double timeout) {
  auto payload = get_payload(timeout);
  if (!payload) return std::nullopt;
  return std::move(payload->data);
}

// ------------------------------------------------------------- RemoteCamera

namespace {

// The kit setting "remote_stale_after": seconds, a positive number up to a
// day; kStaleAfter when neither the settings file nor the environment has
// it.
std::chrono::nanoseconds staleAfterSetting() {
  std::string text;
  try {
    text = kitSetting("remote_stale_after");
  } catch (const std::out_of_range&) {
    return RemoteCamera::kStaleAfter;
  }
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, seconds);
  if (error != std::errc() || at != end || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    throw std::invalid_argument("remote_stale_after must be a number of seconds above 0 and up to 86400, not '" +
                                text + "'");
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

RemoteCamera::RemoteCamera(const std::string& camera_serial, std::string ip_address,
                           const CameraParams& params, int domain_id, relayon::PacingClock clock)
    : domain_id_(domain_id),
      master_ip_(std::move(ip_address)),
      clock_(std::move(clock)),
      stale_after_(staleAfterSetting()),
      callbacks_(std::make_shared<utils::CallbackManager>()),
      link_(std::make_shared<LinkFlags>()),
      data_loop_time_(clock_.now()) {
  // Registered before the node exists, so no notice is missed in between.
  // The camera's own notices of a silent host run the same list: they are
  // no "ERROR".
  callbacks_->register_callback([link = link_] {
    if (t_link_notice) return;
    link->error_seen.store(true);
    link->connected.store(false);
  });
  init(Value(camera_serial));
  try {
    rectify_ = std::make_unique<VirtualRectify>(cv::Size(640, 480));
    if (params.rectify_size) {
      callHost("reset_sensor",
               Value::tuple({params.rectify_size->width, params.rectify_size->height}));
      rectify_ = std::make_unique<VirtualRectify>(*params.rectify_size);
    }
    reset_reference();
  } catch (...) {
    release();
    throw;
  }
}

RemoteCamera::~RemoteCamera() {
  try {
    release();
  } catch (const std::exception&) {
    // Shutting a node down only fails inside DDS; nothing is left to do.
  }
}

void RemoteCamera::init(const Value& serial_number) {
  release();
  const std::string& serial = serialText(serial_number);
  auto node = DataNode::create(serial_number, callbacks_, domain_id_);
  {
    std::scoped_lock lock(node_mutex_);
    serial_number_ = serial;
    node_ = std::move(node);
  }
  std::scoped_lock lock(request_mutex_);
  // A new host knows nothing of the set asked of the old one.
  resend_types_ = !types_.empty();
}

std::shared_ptr<DataNode> RemoteCamera::data_node() const {
  std::scoped_lock lock(node_mutex_);
  return node_;
}

std::string RemoteCamera::serial_number() const {
  std::scoped_lock lock(node_mutex_);
  return serial_number_;
}

std::vector<OutputType> RemoteCamera::types_from_remote() const {
  std::scoped_lock lock(request_mutex_);
  return types_;
}

std::shared_ptr<DataNode> RemoteCamera::requireNode() const {
  auto node = data_node();
  if (!node) throw std::runtime_error("The remote camera is released: it has no data node");
  return node;
}

std::shared_ptr<relayon::ServiceClient> RemoteCamera::hostClient(const std::string& action) const {
  auto node = requireNode();
  auto client = node->client();
  if (!client) {
    throw std::runtime_error("Cannot call '" + action + "' of the sensor node '" +
                             node->serial_number() + "': it did not answer");
  }
  return client;
}

void RemoteCamera::callHost(const std::string& action, const Value& args) {
  hostClient(action)->action(action)(args, {}, kHostActionTimeout);
}

void RemoteCamera::init(const CameraTarget& target, std::optional<cv::Size>,
                        std::optional<CameraSource>) {
  if (const auto* serial = std::get_if<std::string>(&target)) {
    init(Value(*serial));
  } else {
    init(Value(std::get<int>(target)));  // released, then refused: an index names no host
  }
}

void RemoteCamera::refuseTwoHosts() const {
  if (const auto conflict = requireNode()->host_conflict()) throw std::runtime_error(*conflict);
}

std::optional<std::string> RemoteCamera::export_runtime(double timeout_sec) {
  const auto client = hostClient("export_runtime");
  refuseTwoHosts();
  const std::optional<Value> reply = client->call("export_runtime", Value::tuple(), {}, timeout_sec);
  // Both hosts answered: whose file came first is anybody's guess.
  refuseTwoHosts();
  if (!reply || !reply->isBytes()) return std::nullopt;
  return reply->asBytes();
}

bool RemoteCamera::connected() const {
  if (!link_->connected.load()) return false;
  const auto node = data_node();
  return !(node && node->host_conflict());
}

std::optional<RemotePayload> RemoteCamera::fetch(std::span<const OutputType> types) {
  std::optional<RemotePayload> payload;
  std::optional<bool> notice;
  {
    std::scoped_lock lock(request_mutex_);
    const double elapsed = clock_.now() - data_loop_time_;
    if (elapsed < kRequestPause) clock_.sleep(kRequestPause - elapsed);
    data_loop_time_ = clock_.now();

    auto node = requireNode();
    bool added = false;
    for (OutputType t : types) {
      if (std::find(types_.begin(), types_.end(), t) == types_.end()) {
        types_.push_back(t);
        added = true;
      }
    }
    if (!added && !resend_types_) {
      payload = node->get_payload(0);
    } else {
      node->reset_fetch_types(types_);
      resend_types_ = false;
      payload = node->get_payload(kFirstPayloadWait);
    }
    notice = judgeLink(payload, node->host_conflict().has_value());
    if (silent_) payload.reset();
  }
  // Outside the lock: a callback may make requests of its own.
  if (notice) {
    utils::printLine("In SDK: [Network] Camera " + serial_number() + (*notice ? " connected" : " disconnected"));
    LinkNotice running;
    callbacks_->_notify_callbacks();
  }
  return payload;
}

std::optional<bool> RemoteCamera::judgeLink(const std::optional<RemotePayload>& payload,
                                            bool two_hosts) {
  bool down = two_hosts;
  if (!down) {
    // Nothing since the set was sent: nothing to judge by.
    if (!payload) return std::nullopt;
    down = std::chrono::steady_clock::now() - payload->received > stale_after_;
  }
  if (down == silent_) return std::nullopt;
  silent_ = down;
  // After an "ERROR" notice the camera stays disconnected and says nothing
  // more.
  if (link_->error_seen.load()) return std::nullopt;
  link_->connected.store(!down);
  return !down;
}

std::optional<Value> RemoteCamera::get_data(std::span<const OutputType> types) {
  auto payload = fetch(types);
  if (!payload) return std::nullopt;
  return std::move(payload->data);
}

std::shared_ptr<tavixInterface::GraphCache> RemoteCamera::get_data(
    const std::vector<OutputType>& types) {
  auto payload = fetch(types);
  if (!payload) return nullptr;
  std::scoped_lock lock(cache_mutex_);
  if (cached_map_ && cached_sequence_ == payload->sequence) return cached_map_;
  auto map = std::make_shared<tavixInterface::GraphCache>();
  if (payload->data.isDict()) {
    for (const auto& [key, value] : payload->data.asDict()) {
      if (const auto type = tavixInterface::outputTypeOf(key)) map->set(*type, value);
    }
  }
  cached_map_ = map;
  cached_sequence_ = payload->sequence;
  return map;
}

namespace {

cv::Mat rectifiedImage(const Value& map) {
  const Value& image = map.asDict().at(tavixInterface::outputTypeValue(OutputType::Rectify));
  if (!image.isArray()) {
    throw std::invalid_argument("The sensor host's Rectify entry is no image array, got " +
                                image.typeName());
  }
  return image.toMat();
}

}  // namespace

FramePair RemoteCamera::get_raw_frame() {
  const OutputType rectify_only[] = {OutputType::Rectify};
  auto payload = fetch(rectify_only);
  if (!payload) return {false, cv::Mat()};
  return {true, rectifiedImage(payload->data)};
}

Frame RemoteCamera::get_raw_frame_record() {
  const OutputType rectify_only[] = {OutputType::Rectify};
  auto payload = fetch(rectify_only);
  if (!payload) return {};
  return Frame{rectifiedImage(payload->data), payload->sequence, payload->received};
}

void RemoteCamera::reset_reference() {
  if (!data_node()) return;
  callHost("calibrate", Value::tuple());
}

void RemoteCamera::release() {
  std::shared_ptr<DataNode> node;
  {
    std::scoped_lock lock(node_mutex_);
    node = std::move(node_);
  }
  if (node) node->shutdown();
}

}  // namespace tavixsdk::orvo
