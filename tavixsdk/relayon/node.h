#pragma once

// The pub/sub transport: a Node owns one DDS domain participant and the
// endpoints made through it: topic publishers and subscribers, service
// servers and service clients, and periodic timers.
//
// Topics are best effort, keep-last `qos_depth`, volatile. A service S is the
// topic pair S + "/request" (ServiceRequest) and S + "/response"
// (ServiceResponse), reliable with a maximum blocking time of 1 s, volatile,
// keep-last max(qos_depth, 1024), so requests and answers waiting their turn
// are not dropped (history is not matched between peers: depth-1 peers still
// match). A server that falls behind by more than that says so in its log.
// A server advertises its public actions, joined with "|", as the USER_DATA
// of its request reader and response writer ("None" until the first one).
//
// Threads: one loop per started subscriber and per started server, and one
// process-wide thread "ClientResponsePolling" that reads the responses of
// every client; each loop takes at most one sample per reader per cycle and
// then waits at most 1 ms for more data (10 ms after a failed cycle). Every
// loop thread co-owns its endpoint's state (callback, flags, logger, DDS
// entities), so an endpoint whose `destroy` gave up after its 1 s wait
// leaves the thread nothing freed to touch. A subscriber that delivers on
// arrival (Subscriber::Delivery::OnArrival) runs its callback inside DDS's
// listener instead; DDS cannot delete entities there, so endpoints released
// by such a callback are deleted by one process-wide releasing thread, soon
// after. Log lines go through the node's framework logger (logger.h), named
// after the node.
//
// Ownership: factories return std::shared_ptr. An endpoint keeps the node's
// participant alive until its own `destroy`; it refers to its node weakly.
// Destroying an endpoint or shutting a node down twice does nothing.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/relayon/context.h"
#include "tavixsdk/relayon/logger.h"
#include "tavixsdk/relayon/message.h"
#include "tavixsdk/relayon/rate.h"
#include "tavixsdk/utils/thread.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::relayon {

namespace detail {
class Entity;
class PeerDirectory;
struct PublisherState;
struct SubscriberState;
struct ServerState;
struct ClientState;
}  // namespace detail

using message::AnyMessage;
using message::MessageType;
using message::WireRecord;

class Node;

/// One participant of the pub/sub network, as the transport tells its
/// peers apart: the GUID of its DDS participant, which every writer and
/// reader of one node shares. Two nodes, in one process or in two, are two
/// peers.
struct TAVIX_EXPORT Peer {
  std::array<std::uint8_t, 16> guid{};
  auto operator<=>(const Peer&) const = default;
  /// The GUID as Cyclone prints it: four groups of eight hex digits joined
  /// by ":".
  std::string text() const;
};

/// Writes one topic: best effort, keep last `qos_depth`, volatile.
///
/// By default every publish sends its sample at once, one datagram each.
/// A publisher made with `batch_writes` gathers samples into datagrams
/// instead (Cyclone's write batching): a sample leaves when the datagram it
/// is in is full (the domain's MaxMessageSize, 14720 B by default), on
/// flush(), or at the latest kBatchDelay after the first sample still held,
/// sent by a thread of the publisher's own. For streams of small samples at
/// high rates: one system call carries a hundred samples of 100 B. Cyclone
/// can only switch batching for the whole process, and a writer takes the
/// switch as it is made: the kit turns it on only while it makes a batching
/// publisher's writer, so every other writer (the kit's, and those an
/// application makes with Cyclone's API directly) sends as before. A writer
/// another thread makes with Cyclone's API in that moment could batch too;
/// the kit's own writers flush each unbatched write from the first batching
/// publisher on.
class TAVIX_EXPORT Publisher {
 public:
  /// The longest a batching publisher holds a sample back.
  static constexpr std::chrono::microseconds kBatchDelay{1000};

  /// Creates the topic and the writer on `node`'s participant. Prefer
  /// Node::create_publisher, which keeps one publisher per topic.
  /// \throws detail DDS errors (std::runtime_error) when DDS refuses the
  /// topic (another type under that name) or the writer.
  static std::shared_ptr<Publisher> create(Node& node, const MessageType& msg_type,
                                           std::string topic, int qos_depth,
                                           bool batch_writes = false);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  /// Writes one sample; the record is not copied. Subscribers of this process
  /// that deliver on arrival run their callbacks before this returns.
  /// \throws std::runtime_error "Publisher 已被销毁" after destroy;
  /// std::invalid_argument "消息类型不匹配，期望 <class '…'>，得到 <class '…'>"
  /// for a record of another type (nothing is written); std::logic_error from
  /// inside an on-arrival callback of a subscriber of the same topic (see
  /// Subscriber::Delivery); what writing throws (an absent byte member, a DDS
  /// failure).
  template <WireRecord T>
  void publish(const T& msg);
  void publish(const AnyMessage& msg);

  /// Sends the samples a batching publisher still holds (nothing to do for
  /// one that does not batch).
  /// \throws std::runtime_error "Publisher 已被销毁" after destroy.
  void flush();

  /// Releases the writer and the topic (a batching publisher sends what it
  /// holds first); later publishes fail. Called from a callback that runs
  /// inside this publisher's own publish (an on-arrival subscriber of this
  /// process), the release happens as that publish returns.
  void destroy();

  const MessageType& msg_type() const;
  const std::string& topic_name() const;
  int qos_depth() const;
  bool batch_writes() const;
  bool destroyed() const;
  /// The node, or nullptr once destroyed (or the node is gone).
  std::shared_ptr<Node> node() const;

 private:
  Publisher() = default;
  std::shared_ptr<detail::PublisherState> state_;
  std::weak_ptr<Node> node_;
};

/// Reads one topic and hands every message to a callback (best effort, keep
/// last `qos_depth`, volatile), one call at a time and in the order the
/// reader received them.
class TAVIX_EXPORT Subscriber {
 public:
  using Callback = std::function<void(const AnyMessage&)>;
  /// A callback that is also told whose writer sent the message: its peer,
  /// or none when that writer left before the message was handed on.
  using SenderCallback = std::function<void(const AnyMessage&, const std::optional<Peer>&)>;

  /// Which thread runs the callback.
  enum class Delivery {
    /// The subscriber's own thread (the default): DDS's receive thread stores
    /// the message in the reader and wakes it. While the callback runs,
    /// messages wait in the reader, which keeps the newest `qos_depth`.
    OwnThread,
    /// Where the message arrives, with no thread between: DDS's receive
    /// thread for a message from another process, and the publishing thread,
    /// inside its publish(), for one from this process. For short callbacks:
    /// while one runs, every message the process receives on the domain
    /// waits in the socket (so the depth drops none of them; the socket's
    /// buffer may). It must not wait for messages or service answers, which
    /// come through the thread it holds up, and must not publish on its own
    /// topic (refused: DDS would hand the message back to the callback it is
    /// in, and wait for itself). The subscriber's thread then only waits for
    /// destroy, after handing on what its reader held before start.
    OnArrival,
  };

  /// Creates the topic and the reader; with `start` the receive thread runs
  /// when this returns. Prefer Node::create_subscriber.
  /// \throws DDS errors (std::runtime_error) when DDS refuses the topic or
  /// the reader.
  static std::shared_ptr<Subscriber> create(Node& node, const MessageType& msg_type,
                                            std::string topic, Callback callback, int qos_depth,
                                            bool start = true,
                                            Delivery delivery = Delivery::OwnThread);
  static std::shared_ptr<Subscriber> create(Node& node, const MessageType& msg_type,
                                            std::string topic, SenderCallback callback,
                                            int qos_depth, bool start = true,
                                            Delivery delivery = Delivery::OwnThread);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  /// Starts delivery: on a new thread, or with `threaded` false on the
  /// calling thread until another thread destroys the subscriber (Ctrl+C
  /// ends it there with utils::Interrupted). A second start while the
  /// thread runs only logs "订阅者 '<topic>' 线程已在运行".
  void start(bool threaded = true);

  /// Stops the loop, waits up to 1 s for it (logging "订阅线程 '<topic>'
  /// 未能在超时时间内结束" when it is still inside the callback), then
  /// releases the reader and the topic. Called from the callback itself it
  /// does not wait: the loop ends when the callback returns. No callback
  /// starts once this has begun. When the callback is still running (or this
  /// is called from it) an OnArrival subscriber's reader is released by a
  /// thread of its own once the callback has returned.
  void destroy();

  const MessageType& msg_type() const;
  const std::string& topic_name() const;
  int qos_depth() const;
  Delivery delivery() const;
  bool destroyed() const;
  /// Whether the receive thread runs.
  bool thread_alive() const;
  std::shared_ptr<Node> node() const;
  /// The peers whose writers of the topic the reader has found, each once:
  /// who publishes it as far as discovery knows now (a peer that died
  /// without leaving stays listed until its lease runs out). Empty once
  /// destroyed.
  /// \throws DDS errors (std::runtime_error).
  std::vector<Peer> publishers() const;

 private:
  Subscriber() = default;
  std::shared_ptr<detail::SubscriberState> state_;
  std::weak_ptr<Node> node_;
  mutable std::mutex thread_mutex_;
  utils::ThreadHandle thread_;  // guarded by thread_mutex_
};

/// "OwnThread" or "OnArrival".
TAVIX_EXPORT std::ostream& operator<<(std::ostream& out, Subscriber::Delivery delivery);

/// The answering side of a service: actions by name, run one at a time on
/// the server's thread.
class TAVIX_EXPORT ServiceServer {
 public:
  /// An action: the request's positional and keyword arguments in, one
  /// value out; an exception becomes the answer "Error in action: <action>,
  /// <what()>".
  using Callback =
      std::function<utils::Value(const std::vector<utils::Value>& args, const utils::ValueDict& kwargs)>;

  /// Creates the request reader and response writer, registers the private
  /// actions "echo" and "get_actions", and with `start` starts the loop.
  /// Prefer Node::create_service.
  /// \throws DDS errors (std::runtime_error).
  static std::shared_ptr<ServiceServer> create(Node& node, std::string service_name,
                                               bool start = true, int qos_depth = 1);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  /// Stores `callback` under `action` (replacing one of that name); a public
  /// registration re-advertises the public actions. Logs "注册服务动作:
  /// <service>/<action>".
  /// \throws std::runtime_error "ServiceServer 已被销毁" after destroy; DDS
  /// errors from the advertisement.
  void register_callback(const std::string& action, Callback callback, bool private_ = false);
  /// Sets the USER_DATA of the request reader and the response writer.
  void update_user_data(const std::string& data);
  /// Starts the loop (see Subscriber::start); a second start while it runs
  /// logs "Server thread already running.".
  void start(bool threaded = true);
  /// One pass of the request dispatch: at most one request taken, its
  /// action run, its answer written. A request whose payload does not
  /// decode gets no answer and runs nothing.
  /// \throws what decoding the payload or writing the answer throws.
  void _process_requests();
  /// Stops the loop, empties the action table, waits up to 1 s for the
  /// thread (logging "服务线程 '<service>' 未能在超时时间内结束"), then
  /// releases the endpoints. An answer still being computed is not sent.
  void destroy();

  /// The pair (positional arguments as a tuple, keyword arguments).
  static utils::Value _echo_callback(const std::vector<utils::Value>& args,
                                     const utils::ValueDict& kwargs);
  /// The set of public action names.
  utils::Value _get_actions() const;

  const std::string& service_name() const;
  int qos_depth() const;
  bool destroyed() const;
  bool thread_alive() const;
  std::shared_ptr<Node> node() const;

 private:
  ServiceServer() = default;
  std::shared_ptr<detail::ServerState> state_;
  std::weak_ptr<Node> node_;
  mutable std::mutex thread_mutex_;
  utils::ThreadHandle thread_;  // guarded by thread_mutex_
};

/// The calling side of a service. Answers reach waiting calls through the
/// process-wide thread "ClientResponsePolling"; an answer counts only when
/// its writer's participant also has a request reader matched to this
/// client (a participant that only writes responses cannot answer for a
/// server).
class TAVIX_EXPORT ServiceClient : public std::enable_shared_from_this<ServiceClient> {
 public:
  /// Calls one action by name: client.action("reset_sensor")(args).
  class TAVIX_EXPORT Action {
   public:
    Action(std::shared_ptr<ServiceClient> client, std::string name);
    /// `call` with `timeout_sec`, or `call_async` (empty result at once)
    /// when `async_call`.
    std::optional<utils::Value> operator()(const utils::Value& args = utils::Value::tuple(),
                                           const utils::ValueDict& kwargs = {},
                                           double timeout_sec = 5.0, bool async_call = false) const;
    const std::string& name() const { return name_; }

   private:
    std::shared_ptr<ServiceClient> client_;
    std::string name_;
  };

  /// Creates the request writer and the response reader and registers the
  /// client with the shared thread (the registration that starts the thread
  /// pauses 0.2 s). Prefer Node::create_client.
  /// \throws DDS errors (std::runtime_error); the client is then not
  /// registered.
  static std::shared_ptr<ServiceClient> create(Node& node, std::string service_name,
                                               int qos_depth = 1);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  /// Calls `action` with `args` (a tuple, or None) and `kwargs` and waits up
  /// to `timeout_sec` for the answer (interruptibly). The result: the
  /// action's value (a None result is present), or empty on time-out, on
  /// an unsuccessful answer (logged "服务调用失败: <message>") or when
  /// destroy wakes the call (logged "服务调用失败: No response").
  /// \throws std::runtime_error "ServiceClient 已被销毁" after destroy;
  /// std::invalid_argument for args that are not a tuple; what decoding the
  /// result or writing the request throws; utils::Interrupted.
  std::optional<utils::Value> call(const std::string& action,
                                   const utils::Value& args = utils::Value::tuple(),
                                   const utils::ValueDict& kwargs = {}, double timeout_sec = 2.0);
  /// Sends `action` with the request id "async"; no answer comes.
  /// \throws as call, without waiting.
  void call_async(const std::string& action, const utils::Value& args = utils::Value::tuple(),
                  const utils::ValueDict& kwargs = {});
  /// Whether "echo" is answered within 2 s; false on any failure.
  bool is_connected();
  /// The action proxy for `name`; nothing is sent until it is called.
  Action action(std::string name);
  /// Unregisters the client, wakes every waiting call, releases the
  /// endpoints.
  void destroy();

  const std::string& service_name() const;
  const std::string& request_topic_name() const;
  const std::string& response_topic_name() const;
  int qos_depth() const;
  bool destroyed() const;
  std::shared_ptr<Node> node() const;
  /// Calls waiting for their answer, and answers not yet collected.
  std::size_t pending_requests() const;
  std::size_t pending_responses() const;

  /// Whether the shared response thread is meant to run.
  static bool polling_running();
  /// The number of registered clients of the process.
  static std::size_t registered_clients();

  /// The peers whose request readers of the service the client's writer
  /// has found, each once: its servers, as far as discovery knows them now
  /// (one that died without leaving stays listed until its lease runs
  /// out). Empty once destroyed.
  /// \throws DDS errors (std::runtime_error).
  std::vector<Peer> servers() const;

  /// Requests of the service (this client's or any other's) seen answered
  /// by two servers: how many, and the two peers that answered the latest
  /// (`first` the one whose answer came first). Only the first answer to a
  /// call of this client counts for it.
  struct DuplicateAnswers {
    std::uint64_t count = 0;
    Peer first;
    Peer second;
  };
  DuplicateAnswers duplicate_answers() const;

 private:
  ServiceClient() = default;
  std::shared_ptr<detail::ClientState> state_;
  std::weak_ptr<Node> node_;
};

/// One participant of the pub/sub network and the owner of its endpoints and
/// timers. The participant's entity name is the node's name, which is what
/// discovery shows.
class TAVIX_EXPORT Node : public ContextNode, public std::enable_shared_from_this<Node> {
 protected:
  /// Nodes exist only as shared objects: construction needs this key, which
  /// only Node::create and derived classes can make.
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  template <typename T>
  using Table = std::vector<std::pair<std::string, std::shared_ptr<T>>>;

  /// Creates the participant on `domain_id` and the logger `name` at
  /// `log_level`; logs "节点 '<name>' 已创建在域 <domain_id>".
  /// \throws std::invalid_argument for an unknown level or a negative
  /// domain; DDS errors (std::runtime_error) when the participant cannot be
  /// made.
  static std::shared_ptr<Node> create(std::string name, int domain_id = 0,
                                      const Level& log_level = "INFO");
  Node(Passkey, std::string name, int domain_id = 0, const Level& log_level = "INFO");
  /// Tears down what shutdown would, without its log line, unless shutdown
  /// ran.
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string name() const override { return name_; }
  int domain_id() const { return domain_id_; }
  const Logger& logger() const { return logger_; }
  /// The participant's owner; empty after shutdown.
  const std::shared_ptr<detail::Entity>& participant() const { return participant_; }
  /// Who owns the endpoints discovery knows, as the node's endpoints look
  /// it up; empty after shutdown.
  const std::shared_ptr<detail::PeerDirectory>& peer_directory() const { return peers_; }

  const Table<Publisher>& publishers() const { return publishers_; }
  const Table<Subscriber>& subscribers() const { return subscribers_; }
  const Table<ServiceServer>& service_servers() const { return service_servers_; }
  const Table<ServiceClient>& service_clients() const { return service_clients_; }
  const std::vector<std::shared_ptr<Timer>>& timers() const { return timers_; }

  /// The publisher of `topic`: the one the node has (logging "话题 '<topic>'
  /// 的发布者已存在"; `msg_type`, `qos_depth` and `batch_writes` are then
  /// ignored) or a new one (logging "创建发布者: <topic>"). `batch_writes`:
  /// see Publisher.
  std::shared_ptr<Publisher> create_publisher(const MessageType& msg_type,
                                              const std::string& topic, int qos_depth = 1,
                                              bool batch_writes = false);
  template <WireRecord T>
  std::shared_ptr<Publisher> create_publisher(const std::string& topic, int qos_depth = 1,
                                              bool batch_writes = false) {
    return create_publisher(MessageType::of<T>(), topic, qos_depth, batch_writes);
  }
  /// The subscriber of `topic`, as create_publisher ("话题 '<topic>' 的订阅者
  /// 已存在", "创建订阅者: <topic>"; an existing one keeps its settings).
  /// `delivery`: see Subscriber::Delivery.
  std::shared_ptr<Subscriber> create_subscriber(
      const MessageType& msg_type, const std::string& topic, Subscriber::Callback callback,
      int qos_depth = 1, bool start = true,
      Subscriber::Delivery delivery = Subscriber::Delivery::OwnThread);
  template <WireRecord T>
  std::shared_ptr<Subscriber> create_subscriber(
      const std::string& topic, std::function<void(const T&)> callback, int qos_depth = 1,
      bool start = true, Subscriber::Delivery delivery = Subscriber::Delivery::OwnThread) {
    return create_subscriber(
        MessageType::of<T>(), topic,
        [callback = std::move(callback)](const AnyMessage& msg) { callback(std::get<T>(msg)); },
        qos_depth, start, delivery);
  }
  /// create_subscriber whose callback is also told each message's sender
  /// (Subscriber::SenderCallback).
  std::shared_ptr<Subscriber> create_sender_subscriber(
      const MessageType& msg_type, const std::string& topic, Subscriber::SenderCallback callback,
      int qos_depth = 1, bool start = true,
      Subscriber::Delivery delivery = Subscriber::Delivery::OwnThread);
  template <WireRecord T>
  std::shared_ptr<Subscriber> create_sender_subscriber(
      const std::string& topic, std::function<void(const T&, const std::optional<Peer>&)> callback,
      int qos_depth = 1, bool start = true,
      Subscriber::Delivery delivery = Subscriber::Delivery::OwnThread) {
    return create_sender_subscriber(
        MessageType::of<T>(), topic,
        [callback = std::move(callback)](const AnyMessage& msg, const std::optional<Peer>& sender) {
          callback(std::get<T>(msg), sender);
        },
        qos_depth, start, delivery);
  }
  /// The server of `service_name`, as create_publisher ("服务 '<name>'
  /// 已存在", "创建服务: <name>").
  std::shared_ptr<ServiceServer> create_service(const std::string& service_name, bool start = true,
                                                int qos_depth = 1);
  /// A client kept in service_clients (replacing the entry of that name),
  /// once the service answers within `timeout` seconds (probing every
  /// `interval`, with a progress line unless `quiet`); a `timeout` of 0 keeps
  /// it at once. Otherwise logs "客户端 '<name>' 创建失败", destroys it and
  /// returns nullptr.
  std::shared_ptr<ServiceClient> create_client(const std::string& service_name,
                                               double timeout = 5.0, double interval = 0.1,
                                               bool quiet = false, int qos_depth = 1);
  /// A runtime timer kept in timers and stopped by shutdown.
  std::shared_ptr<Timer> create_timer(double interval_ms, std::function<void()> callback,
                                      bool start = true, double delay_ms = 0);

  /// Whether the service answers "echo" (or, with a non-empty
  /// `action_name`, offers that public action in its "get_actions" reply)
  /// within 1 s, in one of `max_retries` tries. Without `client` a
  /// temporary one is made, 0.1 s given to it, and destroyed. Every failure
  /// gives false.
  bool service_is_ready(const std::string& service_name,
                        const std::optional<std::string>& action_name = std::nullopt,
                        std::shared_ptr<ServiceClient> client = nullptr, int max_retries = 1);
  /// Probes with service_is_ready every `interval` seconds until it holds
  /// (true) or a probe begun after `timeout` seconds failed (false); no
  /// timeout waits for ever. Unless `quiet` a progress line "Waiting for
  /// service <name>" is drawn.
  /// \throws utils::Interrupted on Ctrl+C; DDS errors making the temporary
  /// client.
  bool wait_for_service(const std::string& service_name,
                        const std::optional<std::string>& action_name = std::nullopt,
                        std::optional<double> timeout = std::nullopt, double interval = 0.5,
                        std::shared_ptr<ServiceClient> client = nullptr, bool quiet = false);
  /// Calls one action with the kept client of the service, or with a
  /// temporary one (create_client with 5 s, 0.1 s, quiet) destroyed and
  /// removed afterwards. Empty when no client could be made, on time-out or
  /// an unsuccessful answer.
  std::optional<utils::Value> call_service(const std::string& service_name,
                                           const std::string& action_name,
                                           const utils::Value& args = utils::Value::tuple(),
                                           const utils::ValueDict& kwargs = {},
                                           double timeout_sec = 5.0);

  /// The node's own peer: its participant's GUID, as others see it.
  /// \throws std::runtime_error after shutdown; DDS errors.
  Peer peer() const;
  /// How a peer shows in messages: "'<entity name>' at <address> (<GUID>)"
  /// as discovery announced it, the name or the address left out when the
  /// peer announced none, only the GUID for a peer discovery does not know
  /// (any more).
  /// \throws std::runtime_error after shutdown; DDS errors.
  std::string describe_peer(const Peer& peer) const;

  /// Logs "正在关闭节点 '<name>'", destroys the publishers, subscribers,
  /// servers and clients (each in creation order), stops the timers, empties
  /// the tables and releases the participant. A failing step passes to the
  /// caller and leaves the rest (and the tables) as they are.
  void shutdown() override;

  /// Runs `block` with the node, then shuts it down. When the block fails,
  /// the node is shut down, "Error in TmpNode: <what()>" is logged at error
  /// level and the failure goes on unchanged (utils::Interrupted too); a
  /// failing shutdown replaces it. Returns what the block returns.
  template <typename F>
  std::invoke_result_t<F&, Node&> scoped(F&& block) {
    using R = std::invoke_result_t<F&, Node&>;
    if constexpr (std::is_void_v<R>) {
      try {
        block(*this);
      } catch (...) {
        scopeFailed();
        throw;
      }
      shutdown();
    } else {
      std::optional<R> result;
      try {
        result.emplace(block(*this));
      } catch (...) {
        scopeFailed();
        throw;
      }
      shutdown();
      return std::move(*result);
    }
  }

 protected:
  /// For derived nodes: std::make_shared<T>(Passkey{}, args...).
  template <typename T, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
  }

 private:
  // Called inside the handler of the block's failure.
  void scopeFailed();
  // The subscriber of `topic` the node has, or the one `make` makes, kept.
  std::shared_ptr<Subscriber> keepSubscriber(
      const std::string& topic, const std::function<std::shared_ptr<Subscriber>()>& make);
  void destroyEndpoints();

  std::string name_;
  int domain_id_;
  std::shared_ptr<detail::Entity> participant_;
  std::shared_ptr<detail::PeerDirectory> peers_;
  Table<Publisher> publishers_;
  Table<Subscriber> subscribers_;
  Table<ServiceServer> service_servers_;
  Table<ServiceClient> service_clients_;
  std::vector<std::shared_ptr<Timer>> timers_;
  Logger logger_;
  bool shut_down_ = false;
};

/// Calls one action of a service through a temporary node `node_name` on
/// `domain_id` (log level "FATAL"), shut down afterwards on every path.
/// Empty when the service does not answer within 5 s, the answer does not
/// come within `timeout_sec`, or the action failed.
/// \throws std::invalid_argument for a negative domain; DDS errors when the
/// node cannot be made; utils::Interrupted.
TAVIX_EXPORT std::optional<utils::Value> call_service(
    const std::string& service_name, const std::string& action_name,
    const utils::Value& args = utils::Value::tuple(), const utils::ValueDict& kwargs = {},
    double timeout_sec = 5.0, const std::string& node_name = "temp_call_service_node",
    int domain_id = 0);

}  // namespace tavixsdk::relayon
