#include "tavixsdk/relayon/node.h"

#include <pthread.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <map>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tavixsdk/relayon/cli/detail/take.h"
#include "tavixsdk/relayon/detail/dds.h"
#include "tavixsdk/relayon/detail/wire.h"
#include "tavixsdk/relayon/wait.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/interrupt.h"

namespace tavixsdk::relayon {

using message::ServiceRequest;
using message::ServiceResponse;
using utils::Value;
using utils::ValueDict;
using namespace std::chrono_literals;

namespace detail {

namespace {

// A failed cycle of a loop pauses this long before the next one.
constexpr auto kBackOff = 10ms;
// The wait after every cycle ends early when data arrives.
constexpr dds_duration_t kCycleWait = DDS_MSECS(1);
constexpr std::chrono::duration<double> kJoinLimit = 1.0s;
// Service endpoints keep the last this many requests and answers (or
// qos_depth when more): a server held up in one action, or not scheduled
// for a while, falls behind by as many calls as come meanwhile, and a
// caller's answers can come in such a burst. A history of the last few
// dropped the rest. Kept-last, not kept-all: Cyclone holds a sample for a
// full kept-all reader of another process's writer by retrying its
// delivery, which stops every later sample from that process on the same
// delivery thread, and a reader deleted meanwhile waits on that thread. The
// server tells when it fell behind by the whole history.
constexpr int kServiceBacklog = 1024;
// How long a server holds an answer for a caller whose response reader it has
// not found yet. Each side discovers the other's endpoints on its own: on a
// busy machine a new caller's first request can arrive before the server
// knows where the answer goes, and a volatile writer drops what it writes
// for readers it does not know. Bounded, as one server thread answers every
// caller and one that went away must not hold up the rest for long.
constexpr auto kResponseReaderWait = 2s;

Qos topicQos(int depth) {
  Qos qos;
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  return qos;
}

int serviceBacklog(int depth) { return std::max(depth, kServiceBacklog); }

Qos serviceQos(int depth, const std::optional<std::string>& user_data) {
  Qos qos;
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, serviceBacklog(depth));
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  if (user_data) dds_qset_userdata(qos.get(), user_data->data(), user_data->size());
  return qos;
}

Entity makeTopic(const Entity& participant, const MessageType& type, const std::string& name) {
  return Entity(dds_create_topic(participant.get(), &descriptorOf(type), name.c_str(), nullptr,
                                 nullptr),
                fmt::format("Occurred when creating the topic '{}' of {}", name, type.name()));
}

// A best-effort writer keeps no history, so Cyclone lets go of a keyless
// topic's one instance after every write and makes it anew for the next, the
// release deferred through its collector thread: per sample an allocation,
// a free on that thread and a wake-up, which halved a flood of small
// samples. A registration holds the instance for the writer's life. It sends
// nothing (the topics have no key), and deleting the writer ends it as before.
void holdTheInstance(const Entity& writer, const MessageType& type, const std::string& topic) {
  // Only the key is read from the sample, and the records have none.
  std::vector<std::uint64_t> zero(descriptorOf(type).m_size / sizeof(std::uint64_t) + 1, 0);
  dds_instance_handle_t handle = 0;
  checkDds(dds_register_instance(writer.get(), &handle, zero.data()),
           "Occurred when registering the writer of '" + topic + "'");
}

// A waitset over one read condition of `reader`: the wait after a cycle.
Entity makeWaitset(const Entity& participant, const Entity& reader) {
  Entity waitset(dds_create_waitset(participant.get()), "Occurred when creating a waitset");
  const dds_entity_t condition = checkDds(dds_create_readcondition(reader.get(), DDS_ANY_STATE),
                                          "Occurred when creating a read condition");
  checkDds(dds_waitset_attach(waitset.get(), condition, 0), "Occurred when attaching a waitset");
  return waitset;
}

void waitForData(const Entity& waitset) {
  checkDds(dds_waitset_wait(waitset.get(), nullptr, 0, kCycleWait),
           "Occurred when waiting for data");
}

Peer peerOf(const dds_guid_t& guid) {
  Peer peer;
  std::memcpy(peer.guid.data(), guid.v, peer.guid.size());
  return peer;
}

// The handles of the endpoints `entity` has found: a writer's readers
// (with_readers) or a reader's writers. Only handles: Cyclone reads nothing
// of those endpoints' QoS to list them.
std::vector<dds_instance_handle_t> matchedHandles(dds_entity_t entity, bool with_readers) {
  std::vector<dds_instance_handle_t> handles(8);
  for (;;) {
    const dds_return_t n = checkDds(
        with_readers ? dds_get_matched_subscriptions(entity, handles.data(), handles.size())
                     : dds_get_matched_publications(entity, handles.data(), handles.size()),
        "Occurred when listing the matched endpoints");
    const bool all = static_cast<std::size_t>(n) <= handles.size();
    handles.resize(static_cast<std::size_t>(n));
    if (all) return handles;
  }
}

// "'<name>' at <address> (<guid>)" from the participant's discovery data,
// as the node listing shows it (the first unicast address, cut before its
// "@").
std::string describePeer(const Entity& participant, const Peer& peer) {
  const Entity reader(
      dds_create_reader(participant.get(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr),
      "Occurred when creating a reader of the participants");
  dds_builtintopic_participant_t key{};
  std::memcpy(key.key.v, peer.guid.data(), peer.guid.size());
  const dds_instance_handle_t instance = dds_lookup_instance(reader.get(), &key);
  std::optional<std::string> name;
  std::optional<std::string> address;
  if (instance != DDS_HANDLE_NIL) {
    void* sample = nullptr;
    dds_sample_info_t info{};
    const dds_return_t n = checkDds(dds_read_instance(reader.get(), &sample, &info, 1, 1, instance),
                                    "Occurred when reading a participant");
    if (n > 0) {
      const auto* data = static_cast<const dds_builtintopic_participant_t*>(sample);
      if (info.valid_data) {
        name = cli::detail::qosEntityName(data->qos);
        const auto addresses = cli::detail::qosProperty(data->qos, "__NetworkAddresses");
        if (const auto entry = addresses ? cli::detail::firstUnicastEntry(*addresses) : std::nullopt) {
          address = entry->substr(0, entry->find('@'));
        }
      }
      dds_return_loan(reader.get(), &sample, n);
    }
  }
  std::string text;
  if (name) text = "'" + *name + "'";
  if (address) text += (text.empty() ? "" : " ") + std::string("at ") + *address;
  return text.empty() ? peer.text() : text + " (" + peer.text() + ")";
}

// Lets Interrupted through, names anything else that is no std::exception.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const utils::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---------------------------------------------------------- peer directory

// Cyclone 0.10's dds_get_matched_{publication,subscription}_data copy the
// endpoint's QoS without the lock under which a change of that QoS (a
// server re-advertising its actions in its USER_DATA) frees the old one,
// on the changing thread or, for a peer elsewhere, on the discovery
// thread: asked meanwhile, they read freed memory. The built-in topics'
// samples are copies Cyclone makes under that lock, and their instances
// carry the same handles as the matched lists.
class PeerDirectory {
 public:
  // The readers are made here, with the node: a lookup may run inside a
  // listener (a subscriber delivering on arrival asks who sent each
  // message), where DDS must not be asked to make entities.
  explicit PeerDirectory(std::shared_ptr<Entity> participant)
      : participant_(std::move(participant)) {
    for (Endpoints* side : {&publications_, &subscriptions_}) {
      side->reader = Entity(dds_create_reader(participant_->get(), side->topic, nullptr, nullptr),
                            "Occurred when creating a reader of the discovered endpoints");
    }
  }
  PeerDirectory(const PeerDirectory&) = delete;
  PeerDirectory& operator=(const PeerDirectory&) = delete;

  // The participants of the endpoints `entity` has found, each once, in
  // the order Cyclone lists them: a writer's readers (with_readers) or a
  // reader's writers. One that left since it was listed is left out.
  std::vector<Peer> matchedPeers(dds_entity_t entity, bool with_readers) {
    const auto handles = matchedHandles(entity, with_readers);
    std::scoped_lock lock(mutex_);
    const auto& alive = current(with_readers ? subscriptions_ : publications_);
    std::vector<Peer> peers;
    for (const dds_instance_handle_t handle : handles) {
      const auto found = alive.find(handle);
      if (found == alive.end()) continue;
      if (std::find(peers.begin(), peers.end(), found->second) == peers.end()) {
        peers.push_back(found->second);
      }
    }
    return peers;
  }

  // The participant of the writer with this publication handle (a sample's
  // writer), while discovery knows it.
  std::optional<Peer> writerPeer(dds_instance_handle_t publication) {
    std::scoped_lock lock(mutex_);
    const auto& alive = current(publications_);
    const auto found = alive.find(publication);
    if (found == alive.end()) return std::nullopt;
    return found->second;
  }

  // Whether `writer` has found a reader of `participant`.
  bool matchesReaderOf(dds_entity_t writer, const Peer& participant) {
    try {
      const auto readers = matchedPeers(writer, true);
      return std::find(readers.begin(), readers.end(), participant) != readers.end();
    } catch (const DdsError&) {
      return false;
    }
  }

 private:
  // The endpoints of one built-in topic that are alive, by instance handle.
  struct Endpoints {
    dds_entity_t topic;
    Entity reader;
    std::unordered_map<dds_instance_handle_t, Peer> alive;
  };

  // Under mutex_: what discovery said since the last look taken in. The
  // reader keeps nothing taken, so gone endpoints cost nothing later.
  const std::unordered_map<dds_instance_handle_t, Peer>& current(Endpoints& side) {
    constexpr std::uint32_t kBatch = 32;
    for (;;) {
      std::array<void*, kBatch> samples{};
      std::array<dds_sample_info_t, kBatch> infos{};
      const dds_return_t n =
          checkDds(dds_take(side.reader.get(), samples.data(), infos.data(), kBatch, kBatch),
                   "Occurred when taking the discovered endpoints");
      const cli::detail::Loan loan{side.reader.get(), samples.data(), n};
      for (int i = 0; i < n; ++i) {
        const dds_sample_info_t& info = infos[static_cast<std::size_t>(i)];
        if (info.instance_state != DDS_IST_ALIVE) {
          side.alive.erase(info.instance_handle);
        } else if (info.valid_data) {
          const auto* endpoint =
              static_cast<const dds_builtintopic_endpoint_t*>(samples[static_cast<std::size_t>(i)]);
          side.alive.insert_or_assign(info.instance_handle, peerOf(endpoint->participant_key));
        }
      }
      if (static_cast<std::uint32_t>(n) < kBatch) return side.alive;
    }
  }

  std::mutex mutex_;
  // Declared before the readers: they go first, while it still exists.
  std::shared_ptr<Entity> participant_;
  Endpoints publications_{DDS_BUILTIN_TOPIC_DCPSPUBLICATION, {}, {}};   // guarded by mutex_
  Endpoints subscriptions_{DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, {}, {}};  // guarded by mutex_
};

/// "<lower-case hex 8-4-4-4-12>" from 16 random bytes, version 4.
std::string uuid4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

// ---------------------------------------------------------------- publisher

struct PublisherState {
  PublisherState(const MessageType& t, std::string topic, int depth, bool batch, Logger log,
                 int domain)
      : type(&t), topic_name(std::move(topic)), qos_depth(depth), batch_writes(batch),
        logger(std::move(log)), domain_id(domain) {}
  const MessageType* type;
  std::string topic_name;
  int qos_depth;
  bool batch_writes;
  Logger logger;
  const int domain_id;
  std::atomic<bool> destroyed{false};
  // Writes hold it shared; the release holds it alone, so no write ever
  // uses a released writer.
  std::shared_mutex io;
  std::shared_ptr<Entity> participant;  // guarded by io
  Entity topic;                         // guarded by io
  Entity writer;                        // guarded by io

  // A batching publisher's sender: woken by the first sample after a
  // flush, it flushes kBatchDelay later, so a sample waits at most that
  // long and the wake-ups are at most one per kBatchDelay.
  std::atomic<bool> held{false};  // samples written since the last flush
  std::mutex sender_mutex;
  std::condition_variable sender_wake;
  bool sender_stop = false;  // guarded by sender_mutex
  utils::ThreadHandle sender;

  // Under io (shared or alone), with the writer alive.
  void flushLocked() {
    held.store(false);
    dds_write_flush(writer.get());
  }

  void noteHeld() {
    if (held.exchange(true)) return;
    std::scoped_lock lock(sender_mutex);
    sender_wake.notify_one();
  }

  void senderLoop() {
    std::unique_lock lock(sender_mutex);
    while (true) {
      sender_wake.wait(lock, [&] { return sender_stop || held.load(); });
      if (sender_stop) return;
      if (sender_wake.wait_for(lock, Publisher::kBatchDelay, [&] { return sender_stop; })) return;
      lock.unlock();
      {
        std::shared_lock io_lock(io);
        if (!destroyed) flushLocked();
      }
      lock.lock();
    }
  }

  void stopSender() {
    if (sender.empty()) return;
    {
      std::scoped_lock lock(sender_mutex);
      sender_stop = true;
    }
    sender_wake.notify_one();
    sender.join();
  }

  // With `destroyed` set: sends what a batching writer holds and lets go of
  // the writer and the topic.
  void release() {
    stopSender();
    std::unique_lock lock(io);
    if (batch_writes) flushLocked();
    writer.reset();
    topic.reset();
    participant.reset();
  }
};

// --------------------------------------------------------------- subscriber

struct SubscriberState;

namespace {

// The on-arrival deliveries running on this thread, innermost last. DDS runs
// a reader's listener one call at a time and waits for a running one before
// it calls it again or deletes the reader: a callback that published on a
// topic delivered here, or released a reader delivering here, would wait for
// itself.
thread_local std::vector<const SubscriberState*> t_arrivals;

class ArrivalScope {
 public:
  explicit ArrivalScope(const SubscriberState* st) { t_arrivals.push_back(st); }
  ~ArrivalScope() { t_arrivals.pop_back(); }
  ArrivalScope(const ArrivalScope&) = delete;
  ArrivalScope& operator=(const ArrivalScope&) = delete;

 private:
  ListenerScope listener_;
};

// A mutex with a bounded wait, made of a mutex and a condition variable:
// libstdc++'s std::timed_mutex waits for a steady-clock deadline with
// pthread_mutex_clocklock, which ThreadSanitizer's runtime does not
// intercept, so a lock taken after such a wait went unseen (an unlock of a
// mutex it never saw locked) and the order the wait gives with it.
class TimedLock {
 public:
  void lock() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock_for(std::chrono::duration<double> limit) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_for(lock, limit, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    // Notified under the mutex: a waiter that takes the lock next may go on
    // to destroy this object as soon as the mutex is free.
    std::scoped_lock lock(mutex_);
    held_ = false;
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mutex_
};

// The on-arrival subscribers, by the number their reader's listener is handed
// in place of the subscriber's state. DDS orders a listener's first call
// after the reader's creation, and the reader's deletion after its last call,
// by means of its own that ThreadSanitizer cannot see and the kit cannot
// check; the kit's own memory is ordered by the kit instead. A state is
// entered once it is whole and withdrawn when it is released; a call finds it
// under this table's lock and keeps it alive while it delivers, so no call
// reads a state before it is built, and the last one to let go frees it.
// The table is never destroyed: DDS may call a listener until its reader is
// gone, also at exit.
class ArrivalTable {
 public:
  static ArrivalTable& instance() {
    static auto* table = new ArrivalTable();
    return *table;
  }

  // The number for the listener of a reader about to be made; never 0 and
  // never given twice.
  std::uintptr_t reserve() {
    std::scoped_lock lock(mutex_);
    return ++last_key_;
  }
  void enter(std::uintptr_t key, std::weak_ptr<SubscriberState> state) {
    std::scoped_lock lock(mutex_);
    states_.emplace(key, std::move(state));
  }
  void withdraw(std::uintptr_t key) noexcept {
    if (key == 0) return;
    std::scoped_lock lock(mutex_);
    states_.erase(key);
  }
  // The subscriber of `key`, or none once it was withdrawn or freed.
  std::shared_ptr<SubscriberState> find(std::uintptr_t key) noexcept {
    std::scoped_lock lock(mutex_);
    const auto it = states_.find(key);
    return it == states_.end() ? nullptr : it->second.lock();
  }

 private:
  ArrivalTable() = default;

  std::mutex mutex_;
  std::uintptr_t last_key_ = 0;                                            // guarded by mutex_
  std::unordered_map<std::uintptr_t, std::weak_ptr<SubscriberState>> states_;  // guarded by mutex_
};

}  // namespace

bool deliveringHere(const SubscriberState* st) {
  return std::find(t_arrivals.begin(), t_arrivals.end(), st) != t_arrivals.end();
}

struct SubscriberState {
  // One of the two callbacks; `with_sender` also wants each record's writer.
  struct Callbacks {
    Subscriber::Callback plain;
    Subscriber::SenderCallback with_sender;
  };

  SubscriberState(const MessageType& t, std::string topic, int depth, Logger log, bool senders,
                  Subscriber::Delivery how, int domain)
      : type(&t), topic_name(std::move(topic)), qos_depth(depth), logger(std::move(log)),
        wants_senders(senders), delivery(how), domain_id(domain) {}
  // The reader goes first, whatever order the members die in.
  ~SubscriberState() {
    ArrivalTable::instance().withdraw(arrival_key);
    reader.reset();
  }
  SubscriberState(const SubscriberState&) = delete;
  SubscriberState& operator=(const SubscriberState&) = delete;

  const MessageType* type;
  std::string topic_name;
  int qos_depth;
  Logger logger;
  const bool wants_senders;
  const Subscriber::Delivery delivery;
  const int domain_id;
  // OnArrival: what the reader's listener is handed (ArrivalTable); set
  // before the state is entered there.
  std::uintptr_t arrival_key = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> destroyed{false};
  std::mutex callback_mutex;
  std::shared_ptr<const Callbacks> callback;  // guarded by callback_mutex
  // OnArrival: held while records are taken and handed on (by the listener,
  // or by the loop for what the reader held before start), so they go one at
  // a time and in order, and destroy can wait for a callback in flight.
  TimedLock delivering;
  // OnArrival: the loop waits here for the flags to say stop.
  std::mutex loop_mutex;
  std::condition_variable loop_wake;
  // Takes and waits hold it; the release empties it, after which takes find
  // `destroyed` and touch no entity.
  std::mutex io;
  std::shared_ptr<Entity> participant;  // guarded by io
  std::shared_ptr<PeerDirectory> peers;  // guarded by io
  Entity topic;                         // guarded by io
  Entity reader;                        // guarded by io
  Entity waitset;                       // guarded by io; OwnThread only
  // Records of the last take not yet handed to the callback, oldest first,
  // and the next one's index (with their senders when wanted); touched only
  // by the loop's thread (OwnThread) or under `delivering` (OnArrival).
  std::vector<AnyMessage> pending;
  std::vector<std::optional<Peer>> pending_senders;
  std::size_t next_pending = 0;
  // Publication handles already looked up; a handle names one writer for
  // the life of the domain. Touched as `pending` is.
  std::unordered_map<dds_instance_handle_t, Peer> writer_peers;
  std::vector<dds_instance_handle_t> taken_writers;

  std::shared_ptr<const Callbacks> currentCallback() {
    std::scoped_lock lock(callback_mutex);
    return callback;
  }

  // Under io: the peers of the writers of the records just taken.
  void resolveSenders() {
    pending_senders.clear();
    for (const dds_instance_handle_t handle : taken_writers) {
      auto known = writer_peers.find(handle);
      if (known == writer_peers.end()) {
        const auto peer = peers->writerPeer(handle);
        if (!peer) {
          pending_senders.emplace_back();
          continue;
        }
        // Writers come and go with their hosts; the table never keeps more
        // than a few.
        if (writer_peers.size() >= 64) writer_peers.clear();
        known = writer_peers.emplace(handle, *peer).first;
      }
      pending_senders.emplace_back(known->second);
    }
    taken_writers.clear();
  }

  // Under io, with `pending` handed on: the next batch (0 when the reader
  // was empty). The records read before a failure are still handed on.
  std::size_t takeNext() {
    pending.clear();
    next_pending = 0;
    std::size_t taken = 0;
    try {
      taken = takeBatch(reader.get(), *type, pending, wants_senders ? &taken_writers : nullptr);
    } catch (...) {
      if (wants_senders) resolveSenders();
      throw;
    }
    if (wants_senders) resolveSenders();
    return taken;
  }

  // Hands the next record of the last take to the callback. Taken off the
  // list first: a callback that throws is not called again with the same
  // record, and the rest of the batch follows.
  void handOnNext(const Callbacks* cb) {
    const std::size_t at = next_pending++;
    const AnyMessage message = std::move(pending[at]);
    if (!cb) return;
    if (cb->with_sender) {
      cb->with_sender(message, at < pending_senders.size() ? pending_senders[at] : std::nullopt);
    } else if (cb->plain) {
      cb->plain(message);
    }
  }

  // One cycle: hands on what the last take left, or takes the next batch, or
  // waits when the reader is empty. False when the subscriber was destroyed
  // meanwhile: no callback runs after that, even for records already taken.
  bool cycle() {
    if (next_pending == pending.size()) {
      std::scoped_lock lock(io);
      if (destroyed) return false;
      if (takeNext() == 0) waitForData(waitset);
      if (pending.empty()) return true;
    }
    const auto cb = currentCallback();
    while (next_pending < pending.size()) {
      if (!running || destroyed) return false;
      utils::checkInterrupt();
      handOnNext(cb.get());
    }
    return true;
  }

  static void loop(const std::shared_ptr<SubscriberState>& st) {
    while (st->running && !st->destroyed) {
      try {
        utils::checkInterrupt();
        if (!st->cycle()) return;
      } catch (...) {
        st->logger.error("订阅线程异常: " + failureText(std::current_exception()));
        utils::sleepInterruptibly(kBackOff);
      }
    }
  }

  // ------------------------------------------------------- OnArrival

  // The reader's listener, called by DDS where a message arrived. Marked as
  // a listener all along: should this call let go of the state last, what
  // the state still owns is deleted by the releasing thread, not inside the
  // listener of the reader being deleted.
  static void onDataAvailable(dds_entity_t, void* arg) {
    const ListenerScope listener;
    if (const auto st = ArrivalTable::instance().find(reinterpret_cast<std::uintptr_t>(arg))) {
      st->deliverArrived();
    }
  }

  // Hands on what the reader holds, batch by batch: until it is empty for
  // the loop (`drain`), and for the listener until a take is not full, as DDS
  // calls the listener again for each message stored after that take. A
  // failing callback is logged as the loop logs it, but without the loop's
  // pause, which would hold up every message the process receives; the next
  // record follows. Before start the records wait in the reader. Never
  // throws: it runs inside DDS's C code.
  void deliverArrived(bool drain = false) noexcept {
    if (!running || destroyed) return;
    try {
      std::unique_lock lock(delivering);
      const ArrivalScope here(this);
      const auto cb = currentCallback();
      constexpr auto kFull = static_cast<std::size_t>(kTakeBatch);
      for (std::size_t taken = kFull; running && !destroyed && (drain || taken == kFull);) {
        {
          std::scoped_lock io_lock(io);
          if (destroyed || (taken = takeNext()) == 0) return;
        }
        while (next_pending < pending.size()) {
          if (!running || destroyed) return;
          try {
            handOnNext(cb.get());
          } catch (...) {
            reportArrivalFailure(std::current_exception());
          }
        }
      }
    } catch (...) {
      // A take failed: the next arrival tries again.
      reportArrivalFailure(std::current_exception());
    }
  }

  void reportArrivalFailure(const std::exception_ptr& failure) noexcept {
    try {
      try {
        std::rethrow_exception(failure);
      } catch (const utils::Interrupted&) {
        // A callback run inside a publish on the interruptible thread took
        // the Ctrl+C that was meant for that thread's waits: it is raised
        // again for the next one.
        if (utils::isInterruptibleThread()) {
          ::raise(SIGINT);
        } else {
          logger.error(std::string("订阅线程异常: ") + utils::Interrupted().what());
        }
      } catch (...) {
        logger.error("订阅线程异常: " + failureText(std::current_exception()));
      }
    } catch (...) {
    }
  }

  // Whether no delivery runs now or ends within `limit`; with `destroyed`
  // set, none starts afterwards.
  bool waitIdle(std::chrono::duration<double> limit) {
    std::unique_lock lock(delivering, std::defer_lock);
    return lock.try_lock_for(limit);
  }

  void wakeLoop() {
    std::scoped_lock lock(loop_mutex);
    loop_wake.notify_all();
  }

  // The loop of an OnArrival subscriber: hands on what the reader held before
  // start (no arrival sets the listener off for it), then waits for the flags
  // to say stop.
  static void arrivalLoop(const std::shared_ptr<SubscriberState>& st) {
    st->deliverArrived(true);
    const auto stop = [&] { return !st->running || st->destroyed; };
    if (!utils::isInterruptibleThread()) {
      std::unique_lock lock(st->loop_mutex);
      st->loop_wake.wait(lock, stop);
      return;
    }
    try {
      utils::waitInterruptibly([&](std::chrono::duration<double> slice) {
        std::unique_lock lock(st->loop_mutex);
        return st->loop_wake.wait_for(lock, slice, stop);
      });
    } catch (...) {
      // Ctrl+C ends a start(false) on the interruptible thread: delivery
      // stops with its loop, as an OwnThread subscriber's does.
      st->running = false;
      throw;
    }
  }

  // Lets go of the DDS entities: moved out under io, so a take that comes
  // later finds `destroyed` and nothing to use, and deleted outside it, as
  // DDS deletes a reader only once its listener has returned, and the
  // listener may be waiting for io. A listener call that starts from now on
  // finds no state; one in flight keeps it until it returns.
  void release() noexcept {
    ArrivalTable::instance().withdraw(arrival_key);
    Entity gone_waitset, gone_reader, gone_topic;
    std::shared_ptr<PeerDirectory> gone_peers;
    std::shared_ptr<Entity> gone_participant;
    {
      std::scoped_lock lock(io);
      gone_waitset = std::move(waitset);
      gone_reader = std::move(reader);
      gone_topic = std::move(topic);
      gone_peers = std::move(peers);
      gone_participant = std::move(participant);
    }
    gone_waitset.reset();
    gone_reader.reset();
    gone_topic.reset();
    gone_peers.reset();
  }
};

// Refuses a write on `topic` of `domain` from inside an on-arrival callback
// of a subscriber of that topic: DDS hands a sample to the readers of this
// process inside the write, and that reader's listener is the one running.
void refuseOwnTopic(int domain, const std::string& topic) {
  for (const SubscriberState* st : t_arrivals) {
    if (st->domain_id == domain && st->topic_name == topic) {
      throw std::logic_error("Cannot publish on '" + topic +
                             "' from a callback of an OnArrival subscriber of that topic: "
                             "DDS would hand the message back to the callback it is in");
    }
  }
}

// ------------------------------------------------------------------- server

struct ServerState {
  ServerState(std::string name, int depth, Logger log)
      : service_name(std::move(name)), qos_depth(depth), logger(std::move(log)) {}
  std::string service_name;
  int qos_depth;
  Logger logger;
  std::atomic<bool> running{false};
  std::atomic<bool> destroyed{false};

  std::recursive_mutex callbacks_lock;
  // Insertion-ordered; actions are few.
  std::vector<std::pair<std::string, std::shared_ptr<const ServiceServer::Callback>>>
      action_callbacks;                    // guarded by callbacks_lock
  std::vector<std::string> private_actions;  // guarded by callbacks_lock

  std::mutex io;
  std::shared_ptr<Entity> participant;  // guarded by io
  std::shared_ptr<PeerDirectory> peers;  // guarded by io
  Entity request_topic;                 // guarded by io
  Entity request_reader;                // guarded by io
  Entity response_topic;                // guarded by io
  Entity response_writer;               // guarded by io
  Entity waitset;                       // guarded by io

  std::shared_ptr<const ServiceServer::Callback> lookup(const std::string& action) {
    std::scoped_lock lock(callbacks_lock);
    for (const auto& [name, cb] : action_callbacks) {
      if (name == action) return cb;
    }
    return nullptr;
  }

  std::vector<std::string> publicActions() {
    std::scoped_lock lock(callbacks_lock);
    std::vector<std::string> names;
    for (const auto& entry : action_callbacks) {
      if (std::find(private_actions.begin(), private_actions.end(), entry.first) ==
          private_actions.end()) {
        names.push_back(entry.first);
      }
    }
    return names;
  }

  void setUserData(const std::string& data) {
    const Qos qos = serviceQos(qos_depth, data);
    std::scoped_lock lock(io);
    if (destroyed) throw std::runtime_error("ServiceServer 已被销毁");
    checkDds(dds_set_qos(request_reader.get(), qos.get()),
             "Occurred when advertising the actions of " + service_name);
    checkDds(dds_set_qos(response_writer.get(), qos.get()),
             "Occurred when advertising the actions of " + service_name);
  }

  static Value invoke(const ServiceServer::Callback& callback, const Value& payload) {
    if (payload.isNone()) throw std::invalid_argument("'NoneType' object is not subscriptable");
    const Value& args = payload.at("args");
    const Value& kwargs = payload.at("kwargs");
    if (!args.isList() && !args.isTuple()) {
      throw std::invalid_argument("argument after * must be an iterable, not " + args.typeName());
    }
    if (!kwargs.isDict()) {
      throw std::invalid_argument("argument after ** must be a mapping, not " + kwargs.typeName());
    }
    for (const auto& entry : kwargs.asDict()) {
      if (!entry.first.isStr()) throw std::invalid_argument("keywords must be strings");
    }
    return callback(args.items(), kwargs.asDict());
  }

  // A request taken from the reader and not yet handled, and who sent it.
  struct Queued {
    ServiceRequest request;
    std::optional<Peer> caller;
  };
  // Oldest first; guarded by io. The reader is drained into it before each
  // request is handled, so a drain that finds the whole history waiting
  // tells that the server fell behind by more than the reader keeps.
  std::deque<Queued> backlog;
  bool losing_requests = false;  // guarded by io

  // Under io. Moves what the reader holds to the backlog, which keeps at
  // most the history's depth (the oldest go first, as in the reader), and
  // reports when calls may have been lost.
  void drainRequests() {
    const std::size_t depth = static_cast<std::size_t>(serviceBacklog(qos_depth));
    std::vector<message::AnyMessage> taken;
    std::vector<dds_instance_handle_t> writers;
    std::size_t drained = 0;
    while (drained < depth) {
      const std::size_t n =
          takeBatch(request_reader.get(), MessageType::of<ServiceRequest>(), taken, &writers);
      drained += n;
      if (n < static_cast<std::size_t>(kTakeBatch)) break;
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      backlog.push_back(
          {std::get<ServiceRequest>(std::move(taken[i])), peers->writerPeer(writers[i])});
    }
    const bool overflowed = backlog.size() > depth;
    while (backlog.size() > depth) backlog.pop_front();
    // Once for each time it falls that far behind, not for every call
    // while it stays there.
    const bool losing = drained >= depth || overflowed;
    if (losing && !losing_requests) {
      logger.warning(fmt::format("服务 '{}' 积压的请求达到上限 {}: 更早的请求可能已被丢弃",
                                 service_name, depth));
    }
    losing_requests = losing;
  }

  void processRequests() {
    if (destroyed) return;
    Queued next;
    {
      std::scoped_lock lock(io);
      if (destroyed) return;
      drainRequests();
      if (backlog.empty()) return;
      next = std::move(backlog.front());
      backlog.pop_front();
    }
    const ServiceRequest& request = next.request;
    const std::optional<Peer>& caller = next.caller;
    const bool fire_and_forget = request.request_id == "async";
    const std::string& action = request.action;
    // Outside the guard: a payload that does not decode is answered by
    // nobody, and runs nothing.
    const Value payload = request.get_payload();
    ServiceResponse response;
    const auto callback = lookup(action);
    try {
      if (fire_and_forget) {
        if (callback) invoke(*callback, payload);
      } else {
        logger.debug(fmt::format("处理服务请求: {}/{} (ID: {})", service_name, action,
                                 request.request_id));
        if (callback) {
          const Value result = invoke(*callback, payload);
          response.success = true;
          response.set_ret(result);
          response.message = "Success";
        } else {
          response.success = false;
          response.set_ret(Value());
          response.message = "No action: " + action;
          logger.warning(fmt::format("未知的服务动作: {}/{}", service_name, action));
        }
      }
    } catch (...) {
      const std::string text = failureText(std::current_exception());
      response.success = false;
      response.set_ret(Value());
      response.message = "Error in action: " + action + ", " + text;
      logger.error(fmt::format("服务 '{}/{}' 处理请求时出错: {}", service_name, action, text));
    }
    if (fire_and_forget) return;
    response.request_id = request.request_id;
    const auto deadline = std::chrono::steady_clock::now() + kResponseReaderWait;
    for (;;) {
      {
        std::scoped_lock lock(io);
        if (destroyed) return;  // destroy gave up waiting: the answer is not sent
        if (!caller || peers->matchesReaderOf(response_writer.get(), *caller) ||
            std::chrono::steady_clock::now() >= deadline) {
          writeRecord(response_writer.get(), response);
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  static void loop(const std::shared_ptr<ServerState>& st) {
    while (st->running && !st->destroyed) {
      try {
        utils::checkInterrupt();
        st->processRequests();
        std::scoped_lock lock(st->io);
        if (st->destroyed) return;
        // Requests already taken are handled without a pause.
        if (st->backlog.empty()) waitForData(st->waitset);
      } catch (...) {
        st->logger.error("处理服务请求时出错: " + failureText(std::current_exception()));
        utils::sleepInterruptibly(kBackOff);
      }
    }
  }
};

// ------------------------------------------------------------------- client

struct ClientState {
  ClientState(std::string name, int depth, Logger log)
      : service_name(std::move(name)),
        request_topic_name(service_name + "/request"),
        response_topic_name(service_name + "/response"),
        qos_depth(depth),
        logger(std::move(log)) {}
  std::string service_name;
  std::string request_topic_name;
  std::string response_topic_name;
  int qos_depth;
  Logger logger;
  std::atomic<bool> destroyed{false};

  std::recursive_mutex requests_lock;
  std::map<std::string, std::shared_ptr<utils::Event>> pending_requests;  // guarded by requests_lock
  std::map<std::string, ServiceResponse> pending_responses;              // guarded by requests_lock

  // Serialises request writes and guards the writer against its release.
  std::mutex writer_lock;
  std::shared_ptr<Entity> participant;  // guarded by writer_lock and io together
  std::shared_ptr<PeerDirectory> peers;  // set before the client is shared; released under both
  Entity request_topic;                 // guarded by writer_lock
  Entity request_writer;                // guarded by writer_lock
  // Guards the reader (and what is matched through it) against its release.
  std::mutex io;
  Entity response_topic;   // guarded by io
  Entity response_reader;  // guarded by io
  dds_entity_t read_condition = 0;  // child of the reader; set once

  // Writers whose participant was found to serve this client's requests.
  std::unordered_map<dds_instance_handle_t, Peer> server_writers;  // guarded by io

  // The latest answers seen (to any client's requests) and who gave them,
  // oldest first: a second server's answer to a request comes within
  // moments of the first one's.
  static constexpr std::size_t kAnswersKept = 64;
  std::deque<std::pair<std::string, Peer>> answers;     // guarded by requests_lock
  ServiceClient::DuplicateAnswers duplicates;           // guarded by requests_lock

  // The participant of the response's writer when it also has a request
  // reader matched to our request writer: only a real server of the
  // service can answer. Positive findings are kept; negative ones are looked
  // up again, since discovery may still be under way.
  std::optional<Peer> answeringServer(const dds_sample_info_t& info) {
    const dds_instance_handle_t publication = info.publication_handle;
    if (const auto known = server_writers.find(publication); known != server_writers.end()) {
      return known->second;
    }
    const auto participant = peers->writerPeer(publication);
    if (!participant) return std::nullopt;
    std::scoped_lock lock(writer_lock);
    if (destroyed) return std::nullopt;
    if (!peers->matchesReaderOf(request_writer.get(), *participant)) return std::nullopt;
    server_writers[publication] = *participant;
    return participant;
  }

  // Under requests_lock. Whether `request_id` was answered before: then
  // this answer is not the first and, from another server, counted as a
  // duplicate. Otherwise it is noted as the first.
  bool answeredBefore(const std::string& request_id, const Peer& server) {
    const auto earlier = std::find_if(answers.begin(), answers.end(),
                                      [&](const auto& entry) { return entry.first == request_id; });
    if (earlier != answers.end()) {
      if (earlier->second != server) {
        ++duplicates.count;
        duplicates.first = earlier->second;
        duplicates.second = server;
      }
      return true;
    }
    answers.emplace_back(request_id, server);
    if (answers.size() > kAnswersKept) answers.pop_front();
    return false;
  }

  void processResponses() {
    if (destroyed) return;
    try {
      Taken taken;
      std::optional<Peer> server;
      {
        std::scoped_lock lock(io);
        if (destroyed) return;
        taken = takeOne(response_reader.get(), MessageType::of<ServiceResponse>());
        if (!taken.taken || !taken.valid) return;
        server = answeringServer(taken.info);
        if (!server) return;
      }
      auto& response = std::get<ServiceResponse>(taken.message);
      std::scoped_lock lock(requests_lock);
      // Two servers of one service both answer every call: the caller gets
      // the first answer, never one server's and then the other's.
      if (answeredBefore(response.request_id, *server)) return;
      const auto pending = pending_requests.find(response.request_id);
      if (pending == pending_requests.end()) return;
      const auto event = pending->second;
      pending_responses.insert_or_assign(response.request_id, std::move(response));
      event->set();
    } catch (const std::exception& e) {
      logger.error(std::string("处理服务响应时出错: ") + e.what());
    }
  }
};

// The process-wide state of all service clients: the registry (weak: a
// client nobody holds is destroyed and unregisters itself) and the one
// response thread, with its own running flag and waitset per start, so a
// thread that outlived its stop ends at its next test and never serves
// beside its successor.
class ClientRegistry {
 public:
  static ClientRegistry& instance() {
    // Never destroyed: the thread is stopped at exit (before static
    // destruction begins for anything made after the registry).
    static ClientRegistry* registry = [] {
      auto* made = new ClientRegistry();
      std::atexit([] { ClientRegistry::instance().stopAtExit(); });
      return made;
    }();
    return *registry;
  }

  bool pollingRunning() {
    std::scoped_lock lock(clients_lock_);
    return running_ && running_->load();
  }

  std::size_t size() {
    std::scoped_lock lock(clients_lock_);
    return clients_.size();
  }

  void add(const std::shared_ptr<ClientState>& client) {
    std::scoped_lock lock(clients_lock_);
    clients_.push_back(client);
    if (!running_ || !running_->load()) {
      start();
      attach(*client);
      std::this_thread::sleep_for(200ms);
    } else {
      attach(*client);
    }
  }

  void remove(const ClientState* client) {
    utils::ThreadHandle stopped;
    {
      std::scoped_lock lock(clients_lock_);
      const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& weak) {
        const auto locked = weak.lock();
        return locked.get() == client;
      });
      if (it == clients_.end()) return;
      clients_.erase(it);
      if (waitset_ && client->read_condition > 0) {
        dds_waitset_detach(waitset_->get(), client->read_condition);
      }
      if (clients_.empty() && running_ && running_->load()) stopped = stopLocked();
    }
    // Joined outside the lock: the thread may be waiting for it to copy the
    // registry.
    if (!stopped.empty() && !stopped.isCurrentThread()) stopped.joinFor(kJoinLimit);
  }

 private:
  ClientRegistry() = default;

  // Under clients_lock_.
  void start() {
    running_ = std::make_shared<std::atomic<bool>>(true);
    waitset_ = std::make_shared<Entity>(dds_create_waitset(DDS_CYCLONEDDS_HANDLE),
                                        "Occurred when creating the response waitset");
    thread_ = utils::ThreadHandle::spawn(
        "ClientResponsePolling", [this, running = running_, waitset = waitset_] {
          // The OS keeps the first 15 bytes of a thread's name.
          pthread_setname_np(pthread_self(), "ClientResponseP");
          pollingLoop(*running, *waitset);
        });
  }

  // Under clients_lock_.
  void attach(const ClientState& client) {
    if (waitset_ && client.read_condition > 0) {
      dds_waitset_attach(waitset_->get(), client.read_condition, 0);
    }
  }

  // Under clients_lock_; the caller joins the returned thread.
  utils::ThreadHandle stopLocked() {
    running_->store(false);
    running_.reset();
    waitset_.reset();  // the thread keeps its own reference until it ends
    return std::exchange(thread_, utils::ThreadHandle());
  }

  std::vector<std::shared_ptr<ClientState>> snapshot() {
    std::scoped_lock lock(clients_lock_);
    std::vector<std::shared_ptr<ClientState>> live;
    live.reserve(clients_.size());
    for (const auto& weak : clients_) {
      if (auto client = weak.lock()) live.push_back(std::move(client));
    }
    return live;
  }

  void pollingLoop(const std::atomic<bool>& running, const Entity& waitset) {
    while (running) {
      try {
        for (const auto& client : snapshot()) {
          if (client->destroyed) continue;
          try {
            client->processResponses();
          } catch (...) {
          }
        }
        checkDds(dds_waitset_wait(waitset.get(), nullptr, 0, kCycleWait),
                 "Occurred when waiting for responses");
      } catch (...) {
        std::this_thread::sleep_for(kBackOff);
      }
    }
  }

  void stopAtExit() {
    utils::ThreadHandle stopped;
    {
      std::scoped_lock lock(clients_lock_);
      if (running_ && running_->load()) stopped = stopLocked();
    }
    if (!stopped.empty() && !stopped.isCurrentThread()) stopped.joinFor(kJoinLimit);
  }

  std::recursive_mutex clients_lock_;
  std::vector<std::weak_ptr<ClientState>> clients_;       // guarded by clients_lock_
  std::shared_ptr<std::atomic<bool>> running_;            // guarded by clients_lock_
  std::shared_ptr<Entity> waitset_;                       // guarded by clients_lock_
  utils::ThreadHandle thread_;                            // guarded by clients_lock_
};

}  // namespace detail

namespace {

// Destructors must not throw: a failing teardown there is logged.
template <typename Endpoint>
void destroyQuietly(Endpoint& endpoint, const Logger& logger) noexcept {
  try {
    endpoint.destroy();
  } catch (const std::exception& e) {
    try {
      logger.error(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// The start of a subscriber's or server's loop: false (nothing started)
// when its thread runs already; with `threaded`, a new thread runs `loop`.
bool spawnLoop(std::mutex& mutex, utils::ThreadHandle& thread, bool threaded,
               const std::string& name, std::function<void()> loop) {
  std::scoped_lock lock(mutex);
  if (thread.alive()) return false;
  if (threaded) thread = utils::ThreadHandle::spawn(name, std::move(loop));
  return true;
}

// Waits at most 1 s for the loop's thread (not at all from the thread
// itself); false when it is still running.
bool joinLoop(std::mutex& mutex, const utils::ThreadHandle& handle) {
  utils::ThreadHandle thread;
  {
    std::scoped_lock lock(mutex);
    thread = handle;
  }
  if (thread.empty() || !thread.alive() || thread.isCurrentThread()) return true;
  return thread.joinFor(detail::kJoinLimit);
}

}  // namespace

// ---------------------------------------------------------------- Publisher

std::shared_ptr<Publisher> Publisher::create(Node& node, const MessageType& msg_type,
                                             std::string topic, int qos_depth, bool batch_writes) {
  const auto& participant = node.participant();
  if (!participant) throw std::runtime_error("Node '" + node.name() + "' 已关闭");
  auto state = std::make_shared<detail::PublisherState>(msg_type, std::move(topic), qos_depth,
                                                        batch_writes, node.logger(),
                                                        node.domain_id());
  state->participant = participant;
  state->topic = detail::makeTopic(*participant, msg_type, state->topic_name);
  const detail::Qos qos = detail::topicQos(qos_depth);
  state->writer = detail::createWriter(*participant, state->topic, qos.get(), batch_writes,
                                       "Occurred when creating the writer of '" + state->topic_name + "'");
  detail::holdTheInstance(state->writer, msg_type, state->topic_name);
  detail::PublisherState& st = *state;
  std::shared_ptr<Publisher> publisher(new Publisher());
  publisher->state_ = std::move(state);
  publisher->node_ = node.weak_from_this();
  if (batch_writes) {
    // The publisher's destroy stops and joins the thread before the state
    // can go.
    st.sender = utils::ThreadHandle::spawn("PublisherBatchSender", [&st] { st.senderLoop(); });
  }
  return publisher;
}

Publisher::~Publisher() {
  if (state_) destroyQuietly(*this, state_->logger);
}

template <WireRecord T>
void Publisher::publish(const T& msg) {
  std::shared_lock lock(state_->io);
  if (state_->destroyed) throw std::runtime_error("Publisher 已被销毁");
  const MessageType& given = MessageType::of<T>();
  if (&given != state_->type) {
    throw std::invalid_argument("消息类型不匹配，期望 " + state_->type->repr() + "，得到 " +
                                given.repr());
  }
  detail::refuseOwnTopic(state_->domain_id, state_->topic_name);
  detail::writeRecord(state_->writer.get(), msg, state_->batch_writes);
  if (state_->batch_writes) state_->noteHeld();
}

template TAVIX_EXPORT void Publisher::publish(const message::ServiceRequest&);
template TAVIX_EXPORT void Publisher::publish(const message::ServiceResponse&);
template TAVIX_EXPORT void Publisher::publish(const message::BytesMessage&);
template TAVIX_EXPORT void Publisher::publish(const message::PureBytesMessage&);
template TAVIX_EXPORT void Publisher::publish(const message::StringMessage&);
template TAVIX_EXPORT void Publisher::publish(const message::IntMessage&);
template TAVIX_EXPORT void Publisher::publish(const message::FloatMessage&);
template TAVIX_EXPORT void Publisher::publish(const message::BoolMessage&);

void Publisher::publish(const AnyMessage& msg) {
  std::visit([this](const auto& record) { publish(record); }, msg);
}

void Publisher::flush() {
  std::shared_lock lock(state_->io);
  if (state_->destroyed) throw std::runtime_error("Publisher 已被销毁");
  if (state_->batch_writes) state_->flushLocked();
}

void Publisher::destroy() {
  if (state_->destroyed.exchange(true)) return;
  if (detail::insideListener()) {
    // The release waits for the writes in flight, and one of them may be the
    // write this callback runs inside, or one waiting for this callback to
    // end: it happens once they are done.
    detail::releaseLater([state = state_] { state->release(); });
  } else {
    state_->release();
  }
  node_.reset();
}

const MessageType& Publisher::msg_type() const { return *state_->type; }
const std::string& Publisher::topic_name() const { return state_->topic_name; }
int Publisher::qos_depth() const { return state_->qos_depth; }
bool Publisher::batch_writes() const { return state_->batch_writes; }
bool Publisher::destroyed() const { return state_->destroyed; }
std::shared_ptr<Node> Publisher::node() const { return node_.lock(); }

// --------------------------------------------------------------- Subscriber

namespace {

// The state of a new subscriber: its topic and reader on the node's
// participant, the callbacks given. An OnArrival reader gets the listener
// that delivers; an OwnThread one the waitset its loop waits on.
std::shared_ptr<detail::SubscriberState> subscriberState(
    Node& node, const MessageType& msg_type, std::string topic,
    detail::SubscriberState::Callbacks callbacks, int qos_depth, Subscriber::Delivery delivery) {
  const auto& participant = node.participant();
  if (!participant) throw std::runtime_error("Node '" + node.name() + "' 已关闭");
  auto state = std::make_shared<detail::SubscriberState>(
      msg_type, std::move(topic), qos_depth, node.logger(), bool(callbacks.with_sender), delivery,
      node.domain_id());
  state->callback = std::make_shared<const detail::SubscriberState::Callbacks>(std::move(callbacks));
  state->participant = participant;
  state->peers = node.peer_directory();
  state->topic = detail::makeTopic(*participant, msg_type, state->topic_name);
  const detail::Qos qos = detail::topicQos(qos_depth);
  const std::string doing = "Occurred when creating the reader of '" + state->topic_name + "'";
  if (delivery == Subscriber::Delivery::OnArrival) {
    // The listener is handed the state's number; until the state is entered
    // under it, below, its calls find nothing, and the records wait in the
    // reader for the start. The reader keeps its own copy of the listener.
    auto& arrivals = detail::ArrivalTable::instance();
    state->arrival_key = arrivals.reserve();
    const detail::Listener listener(dds_create_listener(reinterpret_cast<void*>(state->arrival_key)));
    if (!listener) throw std::bad_alloc();
    dds_lset_data_available(listener.get(), &detail::SubscriberState::onDataAvailable);
    state->reader = detail::Entity(
        dds_create_reader(participant->get(), state->topic.get(), qos.get(), listener.get()), doing);
    arrivals.enter(state->arrival_key, state);
  } else {
    state->reader = detail::Entity(
        dds_create_reader(participant->get(), state->topic.get(), qos.get(), nullptr), doing);
    state->waitset = detail::makeWaitset(*participant, state->reader);
  }
  return state;
}

}  // namespace

std::shared_ptr<Subscriber> Subscriber::create(Node& node, const MessageType& msg_type,
                                               std::string topic, Callback callback,
                                               int qos_depth, bool start, Delivery delivery) {
  std::shared_ptr<Subscriber> subscriber(new Subscriber());
  subscriber->state_ = subscriberState(node, msg_type, std::move(topic),
                                       {.plain = std::move(callback)}, qos_depth, delivery);
  subscriber->node_ = node.weak_from_this();
  if (start) subscriber->start(true);
  return subscriber;
}

std::shared_ptr<Subscriber> Subscriber::create(Node& node, const MessageType& msg_type,
                                               std::string topic, SenderCallback callback,
                                               int qos_depth, bool start, Delivery delivery) {
  std::shared_ptr<Subscriber> subscriber(new Subscriber());
  subscriber->state_ = subscriberState(node, msg_type, std::move(topic),
                                       {.with_sender = std::move(callback)}, qos_depth, delivery);
  subscriber->node_ = node.weak_from_this();
  if (start) subscriber->start(true);
  return subscriber;
}

Subscriber::~Subscriber() {
  if (state_) destroyQuietly(*this, state_->logger);
}

void Subscriber::start(bool threaded) {
  state_->running = true;
  const auto loop = state_->delivery == Delivery::OnArrival ? &detail::SubscriberState::arrivalLoop
                                                            : &detail::SubscriberState::loop;
  if (!spawnLoop(thread_mutex_, thread_, threaded, "Subscriber " + state_->topic_name,
                 [state = state_, loop] { loop(state); })) {
    state_->logger.warning("订阅者 '" + state_->topic_name + "' 线程已在运行");
    return;
  }
  if (threaded) {
    state_->logger.info("订阅者 '" + state_->topic_name + "' 线程已启动");
  } else {
    loop(state_);
  }
}

void Subscriber::destroy() {
  auto& st = *state_;
  if (st.destroyed.exchange(true)) return;
  st.running = false;
  const auto tooLate = [&] {
    st.logger.warning("订阅线程 '" + st.topic_name + "' 未能在超时时间内结束");
  };
  if (st.delivery == Delivery::OwnThread) {
    if (!joinLoop(thread_mutex_, thread_)) tooLate();
    st.release();
  } else {
    st.wakeLoop();
    // A callback in flight is waited for as the loop is (from inside one,
    // nothing waits); none starts afterwards.
    const bool inside = detail::deliveringHere(&st);
    const bool idle = !inside && st.waitIdle(detail::kJoinLimit);
    if (!inside && !idle) tooLate();
    if (idle) joinLoop(thread_mutex_, thread_);
    if (idle && !detail::insideListener()) {
      st.release();
    } else {
      // DDS deletes nothing inside a listener, and a reader whose listener
      // runs a callback only once it has returned: the releasing thread
      // does it, and keeps the state till then.
      detail::releaseLater([state = state_] { state->release(); });
    }
  }
  node_.reset();
  std::scoped_lock lock(st.callback_mutex);
  st.callback.reset();
}

const MessageType& Subscriber::msg_type() const { return *state_->type; }
const std::string& Subscriber::topic_name() const { return state_->topic_name; }
int Subscriber::qos_depth() const { return state_->qos_depth; }
Subscriber::Delivery Subscriber::delivery() const { return state_->delivery; }
bool Subscriber::destroyed() const { return state_->destroyed; }
bool Subscriber::thread_alive() const {
  std::scoped_lock lock(thread_mutex_);
  return thread_.alive();
}
std::shared_ptr<Node> Subscriber::node() const { return node_.lock(); }

std::ostream& operator<<(std::ostream& out, Subscriber::Delivery delivery) {
  return out << (delivery == Subscriber::Delivery::OnArrival ? "OnArrival" : "OwnThread");
}

std::vector<Peer> Subscriber::publishers() const {
  std::scoped_lock lock(state_->io);
  if (state_->destroyed) return {};
  return state_->peers->matchedPeers(state_->reader.get(), false);
}

// ------------------------------------------------------------ ServiceServer

std::shared_ptr<ServiceServer> ServiceServer::create(Node& node, std::string service_name,
                                                     bool start, int qos_depth) {
  const auto& participant = node.participant();
  if (!participant) throw std::runtime_error("Node '" + node.name() + "' 已关闭");
  auto state = std::make_shared<detail::ServerState>(std::move(service_name), qos_depth,
                                                     node.logger());
  const std::string& name = state->service_name;
  const detail::Qos qos = detail::serviceQos(qos_depth, std::string("None"));
  state->participant = participant;
  state->peers = node.peer_directory();
  state->request_topic =
      detail::makeTopic(*participant, MessageType::of<ServiceRequest>(), name + "/request");
  state->request_reader = detail::Entity(
      dds_create_reader(participant->get(), state->request_topic.get(), qos.get(), nullptr),
      "Occurred when creating the request reader of " + name);
  state->response_topic =
      detail::makeTopic(*participant, MessageType::of<ServiceResponse>(), name + "/response");
  state->response_writer = detail::createWriter(*participant, state->response_topic, qos.get(), false,
                                                "Occurred when creating the response writer of " + name);
  state->waitset = detail::makeWaitset(*participant, state->request_reader);
  std::shared_ptr<ServiceServer> server(new ServiceServer());
  server->state_ = std::move(state);
  server->node_ = node.weak_from_this();
  server->register_callback("echo", &ServiceServer::_echo_callback, true);
  std::weak_ptr<detail::ServerState> weak = server->state_;
  server->register_callback(
      "get_actions",
      [weak](const std::vector<Value>&, const ValueDict&) {
        const auto st = weak.lock();
        std::vector<Value> names;
        if (st) {
          for (auto& name : st->publicActions()) names.emplace_back(std::move(name));
        }
        return Value::set(std::move(names));
      },
      true);
  if (start) server->start(true);
  return server;
}

ServiceServer::~ServiceServer() {
  if (state_) destroyQuietly(*this, state_->logger);
}

void ServiceServer::register_callback(const std::string& action, Callback callback,
                                      bool private_) {
  if (state_->destroyed) throw std::runtime_error("ServiceServer 已被销毁");
  auto stored = std::make_shared<const Callback>(std::move(callback));
  {
    std::scoped_lock lock(state_->callbacks_lock);
    auto& table = state_->action_callbacks;
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const auto& entry) { return entry.first == action; });
    if (it != table.end()) {
      it->second = std::move(stored);
    } else {
      table.emplace_back(action, std::move(stored));
    }
    if (!private_) {
      std::string advertised;
      for (const auto& name : state_->publicActions()) {
        if (!advertised.empty()) advertised += '|';
        advertised += name;
      }
      update_user_data(advertised);
    }
  }
  if (private_) {
    std::scoped_lock lock(state_->callbacks_lock);
    state_->private_actions.push_back(action);
  }
  state_->logger.info("注册服务动作: " + state_->service_name + "/" + action);
}

void ServiceServer::update_user_data(const std::string& data) { state_->setUserData(data); }

void ServiceServer::start(bool threaded) {
  state_->running = true;
  if (!spawnLoop(thread_mutex_, thread_, threaded, "Service " + state_->service_name,
                 [state = state_] { detail::ServerState::loop(state); })) {
    state_->logger.warning("Server thread already running.");
    return;
  }
  if (threaded) {
    state_->logger.info("服务 '" + state_->service_name + "' 线程已启动");
  } else {
    detail::ServerState::loop(state_);
  }
}

void ServiceServer::_process_requests() { state_->processRequests(); }

void ServiceServer::destroy() {
  if (state_->destroyed.exchange(true)) return;
  state_->running = false;
  {
    std::scoped_lock lock(state_->callbacks_lock);
    state_->action_callbacks.clear();
  }
  if (!joinLoop(thread_mutex_, thread_)) {
    state_->logger.warning("服务线程 '" + state_->service_name + "' 未能在超时时间内结束");
  }
  {
    std::scoped_lock lock(state_->io);
    state_->waitset.reset();
    state_->request_reader.reset();
    state_->response_writer.reset();
    state_->request_topic.reset();
    state_->response_topic.reset();
    state_->peers.reset();
    state_->participant.reset();
  }
  node_.reset();
}

Value ServiceServer::_echo_callback(const std::vector<Value>& args, const ValueDict& kwargs) {
  return Value::tuple({Value::tuple(args), Value::dict(kwargs)});
}

Value ServiceServer::_get_actions() const {
  std::vector<Value> names;
  for (auto& name : state_->publicActions()) names.emplace_back(std::move(name));
  return Value::set(std::move(names));
}

const std::string& ServiceServer::service_name() const { return state_->service_name; }
int ServiceServer::qos_depth() const { return state_->qos_depth; }
bool ServiceServer::destroyed() const { return state_->destroyed; }
bool ServiceServer::thread_alive() const {
  std::scoped_lock lock(thread_mutex_);
  return thread_.alive();
}
std::shared_ptr<Node> ServiceServer::node() const { return node_.lock(); }

// ------------------------------------------------------------ ServiceClient

ServiceClient::Action::Action(std::shared_ptr<ServiceClient> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {}

std::optional<Value> ServiceClient::Action::operator()(const Value& args, const ValueDict& kwargs,
                                                       double timeout_sec, bool async_call) const {
  if (async_call) {
    client_->call_async(name_, args, kwargs);
    return std::nullopt;
  }
  return client_->call(name_, args, kwargs, timeout_sec);
}

std::shared_ptr<ServiceClient> ServiceClient::create(Node& node, std::string service_name,
                                                     int qos_depth) {
  const auto& participant = node.participant();
  if (!participant) throw std::runtime_error("Node '" + node.name() + "' 已关闭");
  auto state = std::make_shared<detail::ClientState>(std::move(service_name), qos_depth,
                                                     node.logger());
  const detail::Qos qos = detail::serviceQos(qos_depth, std::nullopt);
  state->participant = participant;
  state->peers = node.peer_directory();
  state->request_topic = detail::makeTopic(*participant, MessageType::of<ServiceRequest>(),
                                           state->request_topic_name);
  state->request_writer =
      detail::createWriter(*participant, state->request_topic, qos.get(), false,
                           "Occurred when creating the request writer of " + state->service_name);
  state->response_topic = detail::makeTopic(*participant, MessageType::of<ServiceResponse>(),
                                            state->response_topic_name);
  state->response_reader = detail::Entity(
      dds_create_reader(participant->get(), state->response_topic.get(), qos.get(), nullptr),
      "Occurred when creating the response reader of " + state->service_name);
  state->read_condition =
      detail::checkDds(dds_create_readcondition(state->response_reader.get(), DDS_ANY_STATE),
                       "Occurred when creating a read condition");
  std::shared_ptr<ServiceClient> client(new ServiceClient());
  client->state_ = state;
  client->node_ = node.weak_from_this();
  detail::ClientRegistry::instance().add(state);
  return client;
}

ServiceClient::~ServiceClient() {
  if (state_) destroyQuietly(*this, state_->logger);
}

std::optional<Value> ServiceClient::call(const std::string& action, const Value& args,
                                         const ValueDict& kwargs, double timeout_sec) {
  auto& st = *state_;
  if (st.destroyed) throw std::runtime_error("ServiceClient 已被销毁");
  ServiceRequest request;
  request.action = action;
  request.request_id = detail::uuid4();
  request.set_payload(args, Value::dict(kwargs));
  const auto event = std::make_shared<utils::Event>();
  {
    std::scoped_lock lock(st.requests_lock);
    st.pending_requests[request.request_id] = event;
  }
  const auto forget = [&] {
    std::scoped_lock lock(st.requests_lock);
    st.pending_requests.erase(request.request_id);
    st.pending_responses.erase(request.request_id);
  };
  try {
    {
      std::scoped_lock lock(st.writer_lock);
      if (st.destroyed) throw std::runtime_error("ServiceClient 已被销毁");
      detail::writeRecord(st.request_writer.get(), request);
    }
    if (!utils::waitInterruptibly(*event, std::chrono::duration<double>(std::max(timeout_sec, 0.0)))) {
      forget();
      return std::nullopt;
    }
  } catch (...) {
    forget();
    throw;
  }
  std::optional<ServiceResponse> response;
  {
    std::scoped_lock lock(st.requests_lock);
    if (const auto found = st.pending_responses.find(request.request_id);
        found != st.pending_responses.end()) {
      response = std::move(found->second);
      st.pending_responses.erase(found);
    }
    st.pending_requests.erase(request.request_id);
  }
  if (response && response->success) return response->get_ret();
  st.logger.error("服务调用失败: " + (response ? response->message : std::string("No response")));
  return std::nullopt;
}

void ServiceClient::call_async(const std::string& action, const Value& args,
                               const ValueDict& kwargs) {
  auto& st = *state_;
  if (st.destroyed) throw std::runtime_error("ServiceClient 已被销毁");
  ServiceRequest request;
  request.action = action;
  request.request_id = "async";
  request.set_payload(args, Value::dict(kwargs));
  std::scoped_lock lock(st.writer_lock);
  if (st.destroyed) throw std::runtime_error("ServiceClient 已被销毁");
  detail::writeRecord(st.request_writer.get(), request);
}

bool ServiceClient::is_connected() {
  try {
    return call("echo", Value::tuple(), {}, 2.0).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

ServiceClient::Action ServiceClient::action(std::string name) {
  return Action(shared_from_this(), std::move(name));
}

void ServiceClient::destroy() {
  auto& st = *state_;
  if (st.destroyed.exchange(true)) return;
  detail::ClientRegistry::instance().remove(state_.get());
  {
    std::scoped_lock lock(st.requests_lock);
    for (const auto& entry : st.pending_requests) entry.second->set();
    st.pending_requests.clear();
    st.pending_responses.clear();
  }
  {
    std::scoped_lock lock(st.writer_lock, st.io);
    st.request_writer.reset();
    st.response_reader.reset();
    st.request_topic.reset();
    st.response_topic.reset();
    st.peers.reset();
    st.participant.reset();
  }
  node_.reset();
}

const std::string& ServiceClient::service_name() const { return state_->service_name; }
const std::string& ServiceClient::request_topic_name() const {
  return state_->request_topic_name;
}
const std::string& ServiceClient::response_topic_name() const {
  return state_->response_topic_name;
}
int ServiceClient::qos_depth() const { return state_->qos_depth; }
bool ServiceClient::destroyed() const { return state_->destroyed; }
std::shared_ptr<Node> ServiceClient::node() const { return node_.lock(); }
std::size_t ServiceClient::pending_requests() const {
  std::scoped_lock lock(state_->requests_lock);
  return state_->pending_requests.size();
}
std::size_t ServiceClient::pending_responses() const {
  std::scoped_lock lock(state_->requests_lock);
  return state_->pending_responses.size();
}
std::vector<Peer> ServiceClient::servers() const {
  std::scoped_lock lock(state_->writer_lock);
  if (state_->destroyed) return {};
  return state_->peers->matchedPeers(state_->request_writer.get(), true);
}

ServiceClient::DuplicateAnswers ServiceClient::duplicate_answers() const {
  std::scoped_lock lock(state_->requests_lock);
  return state_->duplicates;
}

bool ServiceClient::polling_running() { return detail::ClientRegistry::instance().pollingRunning(); }
std::size_t ServiceClient::registered_clients() { return detail::ClientRegistry::instance().size(); }

// --------------------------------------------------------------------- Node

std::string Peer::text() const {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}:{:02x}{:02x}{:02x}{:02x}:{:02x}{:02x}{:02x}{:02x}:"
                     "{:02x}{:02x}{:02x}{:02x}",
                     guid[0], guid[1], guid[2], guid[3], guid[4], guid[5], guid[6], guid[7],
                     guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

namespace {

template <typename T>
std::shared_ptr<T> findEntry(const Node::Table<T>& table, const std::string& key) {
  for (const auto& [name, endpoint] : table) {
    if (name == key) return endpoint;
  }
  return nullptr;
}

// Whether a reply of get_actions holds `name`.
bool offers(const Value& reply, const std::string& name) {
  if (reply.isList() || reply.isTuple()) {
    const auto& items = reply.items();
    return std::find(items.begin(), items.end(), Value(name)) != items.end();
  }
  return reply.contains(Value(name));
}

// Destroys a temporary client on every way out.
struct TemporaryClient {
  std::shared_ptr<ServiceClient> client;
  ~TemporaryClient() {
    if (client) {
      try {
        client->destroy();
      } catch (...) {
      }
    }
  }
};

}  // namespace

std::shared_ptr<Node> Node::create(std::string name, int domain_id, const Level& log_level) {
  return std::make_shared<Node>(Passkey{}, std::move(name), domain_id, log_level);
}

Node::Node(Passkey, std::string name, int domain_id, const Level& log_level)
    : name_(std::move(name)),
      domain_id_(domain_id),
      participant_(detail::createParticipant(domain_id, name_)),
      peers_(std::make_shared<detail::PeerDirectory>(participant_)),
      logger_(name_, log_level) {
  logger_.info(fmt::format("节点 '{}' 已创建在域 {}", name_, domain_id_));
}

Node::~Node() {
  if (shut_down_) return;
  for (auto& entry : publishers_) destroyQuietly(*entry.second, logger_);
  for (auto& entry : subscribers_) destroyQuietly(*entry.second, logger_);
  for (auto& entry : service_servers_) destroyQuietly(*entry.second, logger_);
  for (auto& entry : service_clients_) destroyQuietly(*entry.second, logger_);
  for (auto& timer : timers_) {
    try {
      timer->stop();
    } catch (...) {
    }
  }
}

std::shared_ptr<Publisher> Node::create_publisher(const MessageType& msg_type,
                                                  const std::string& topic, int qos_depth,
                                                  bool batch_writes) {
  if (auto existing = findEntry(publishers_, topic)) {
    logger_.warning("话题 '" + topic + "' 的发布者已存在");
    return existing;
  }
  auto publisher = Publisher::create(*this, msg_type, topic, qos_depth, batch_writes);
  publishers_.emplace_back(topic, publisher);
  logger_.info("创建发布者: " + topic);
  return publisher;
}

std::shared_ptr<Subscriber> Node::keepSubscriber(
    const std::string& topic, const std::function<std::shared_ptr<Subscriber>()>& make) {
  if (auto existing = findEntry(subscribers_, topic)) {
    logger_.warning("话题 '" + topic + "' 的订阅者已存在");
    return existing;
  }
  auto subscriber = make();
  subscribers_.emplace_back(topic, subscriber);
  logger_.info("创建订阅者: " + topic);
  return subscriber;
}

std::shared_ptr<Subscriber> Node::create_subscriber(const MessageType& msg_type,
                                                    const std::string& topic,
                                                    Subscriber::Callback callback, int qos_depth,
                                                    bool start, Subscriber::Delivery delivery) {
  return keepSubscriber(topic, [&] {
    return Subscriber::create(*this, msg_type, topic, std::move(callback), qos_depth, start,
                              delivery);
  });
}

std::shared_ptr<Subscriber> Node::create_sender_subscriber(const MessageType& msg_type,
                                                           const std::string& topic,
                                                           Subscriber::SenderCallback callback,
                                                           int qos_depth, bool start,
                                                           Subscriber::Delivery delivery) {
  return keepSubscriber(topic, [&] {
    return Subscriber::create(*this, msg_type, topic, std::move(callback), qos_depth, start,
                              delivery);
  });
}

std::shared_ptr<ServiceServer> Node::create_service(const std::string& service_name, bool start,
                                                    int qos_depth) {
  if (auto existing = findEntry(service_servers_, service_name)) {
    logger_.warning("服务 '" + service_name + "' 已存在");
    return existing;
  }
  auto server = ServiceServer::create(*this, service_name, start, qos_depth);
  service_servers_.emplace_back(service_name, server);
  logger_.info("创建服务: " + service_name);
  return server;
}

std::shared_ptr<ServiceClient> Node::create_client(const std::string& service_name,
                                                   double timeout, double interval, bool quiet,
                                                   int qos_depth) {
  auto client = ServiceClient::create(*this, service_name, qos_depth);
  logger_.info("创建客户端: " + service_name);
  if (timeout != 0) {
    bool ready = false;
    try {
      ready = wait_for_service(service_name, std::nullopt, timeout, interval, client, quiet);
    } catch (...) {
      client->destroy();
      throw;
    }
    if (!ready) {
      logger_.error("客户端 '" + service_name + "' 创建失败");
      client->destroy();
      return nullptr;
    }
  }
  const auto it = std::find_if(service_clients_.begin(), service_clients_.end(),
                               [&](const auto& entry) { return entry.first == service_name; });
  if (it != service_clients_.end()) {
    it->second = client;
  } else {
    service_clients_.emplace_back(service_name, client);
  }
  return client;
}

std::shared_ptr<Timer> Node::create_timer(double interval_ms, std::function<void()> callback,
                                          bool start, double delay_ms) {
  // Started once it is in the table: its first call may already use the
  // node's tables (a timer that shuts its node down reads them).
  auto timer = std::make_shared<Timer>(interval_ms, std::move(callback), false, delay_ms);
  timers_.push_back(timer);
  if (start) timer->start();
  logger_.debug("Create timer");
  return timer;
}

bool Node::service_is_ready(const std::string& service_name,
                            const std::optional<std::string>& action_name,
                            std::shared_ptr<ServiceClient> client, int max_retries) {
  try {
    TemporaryClient temporary;
    if (!client) {
      temporary.client = ServiceClient::create(*this, service_name);
      client = temporary.client;
      utils::sleepInterruptibly(0.1s);
    }
    const bool by_action = action_name && !action_name->empty();
    std::optional<Value> reply;
    for (int i = 0; i < max_retries; ++i) {
      reply = client->call(by_action ? "get_actions" : "echo", Value::tuple(), {}, 1.0);
      if (reply && !reply->isNone()) break;
    }
    if (!reply || reply->isNone()) return false;
    return by_action ? offers(*reply, *action_name) : true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Node::wait_for_service(const std::string& service_name,
                            const std::optional<std::string>& action_name,
                            std::optional<double> timeout, double interval,
                            std::shared_ptr<ServiceClient> client, bool quiet) {
  TemporaryClient temporary;
  if (!client) {
    temporary.client = ServiceClient::create(*this, service_name);
    client = temporary.client;
  }
  WaitOptions options;
  options.desc = "Waiting for service " + service_name;
  options.timeout = timeout;
  options.interval = interval;
  options.quiet = quiet;
  const Value result = wait_for_condition(
      [&] { return Value(service_is_ready(service_name, action_name, client, 1)); }, options);
  return result.isBool() && result.asBool();
}

std::optional<Value> Node::call_service(const std::string& service_name,
                                        const std::string& action_name, const Value& args,
                                        const ValueDict& kwargs, double timeout_sec) {
  auto client = findEntry(service_clients_, service_name);
  if (client) return client->call(action_name, args, kwargs, timeout_sec);
  client = create_client(service_name, 5.0, 0.1, true);
  if (!client) return std::nullopt;
  struct Cleanup {
    Node& node;
    const std::string& name;
    std::shared_ptr<ServiceClient>& client;
    ~Cleanup() {
      try {
        client->destroy();
      } catch (...) {
      }
      std::erase_if(node.service_clients_,
                    [&](const auto& entry) { return entry.first == name; });
    }
  } cleanup{*this, service_name, client};
  return client->call(action_name, args, kwargs, timeout_sec);
}

Peer Node::peer() const {
  if (!participant_) throw std::runtime_error("Node '" + name_ + "' 已关闭");
  dds_guid_t guid;
  detail::checkDds(dds_get_guid(participant_->get(), &guid), "Occurred when reading the participant's GUID");
  return detail::peerOf(guid);
}

std::string Node::describe_peer(const Peer& peer) const {
  if (!participant_) throw std::runtime_error("Node '" + name_ + "' 已关闭");
  return detail::describePeer(*participant_, peer);
}

void Node::shutdown() {
  if (shut_down_) return;
  logger_.info("正在关闭节点 '" + name_ + "'");
  for (auto& entry : publishers_) entry.second->destroy();
  for (auto& entry : subscribers_) entry.second->destroy();
  for (auto& entry : service_servers_) entry.second->destroy();
  for (auto& entry : service_clients_) entry.second->destroy();
  for (auto& timer : timers_) timer->stop();
  publishers_.clear();
  subscribers_.clear();
  service_servers_.clear();
  service_clients_.clear();
  timers_.clear();
  peers_.reset();
  participant_.reset();
  shut_down_ = true;
}

void Node::scopeFailed() {
  shutdown();
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    // utils::Interrupted, like Python's KeyboardInterrupt, has no text.
  }
  logger_.error("Error in TmpNode: " + text);
}

std::optional<Value> call_service(const std::string& service_name, const std::string& action_name,
                                  const Value& args, const ValueDict& kwargs, double timeout_sec,
                                  const std::string& node_name, int domain_id) {
  return Node::create(node_name, domain_id, "FATAL")->scoped([&](Node& node) {
    return node.call_service(service_name, action_name, args, kwargs, timeout_sec);
  });
}

}  // namespace tavixsdk::relayon
