// Nodes, publishers and subscribers on the loopback network.

#include "tavixsdk/relayon/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "tavixsdk/relayon/detail/dds.h"
#include "tavixsdk/relayon/detail/wire.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/interrupt.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using namespace std::chrono_literals;
using message::BoolMessage;
using message::BytesMessage;
using message::FloatMessage;
using message::IntMessage;
using message::PureBytesMessage;
using message::StringMessage;
using test::DiscoveryProbe;
using test::LogCapture;
using test::uniqueName;
using utils::Value;

using Delivery = Subscriber::Delivery;

class NodeTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
};

// What holds for a subscriber wherever its callback runs.
class DeliveryTest : public NodeTest, public ::testing::WithParamInterface<Delivery> {};

INSTANTIATE_TEST_SUITE_P(Either, DeliveryTest,
                         ::testing::Values(Delivery::OwnThread, Delivery::OnArrival),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                           std::ostringstream name;
                           name << info.param;
                           return name.str();
                         });

// What a callback saw, in order, with a wait for the next one.
template <typename T>
class Inbox {
 public:
  void put(T value) {
    std::scoped_lock lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  bool waitForItem(const T& item, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(items_.begin(), items_.end(), item) != items_.end(); });
  }
  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
  }
  std::vector<T> items() {
    std::scoped_lock lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Best effort and volatile: a sample written before the reader matched is
// lost, so publish until the first one arrives.
template <typename T, typename Box>
bool publishUntilReceived(Publisher& publisher, const T& message, Box& inbox, std::size_t n = 1) {
  for (int i = 0; i < 400; ++i) {
    publisher.publish(message);
    if (inbox.waitFor(n, 50ms)) return true;
  }
  return false;
}

TEST_F(NodeTest, ConstructionGivesANamedParticipantAndEmptyTables) {
  const std::string name = uniqueName("节点-ü");
  LogCapture log(name);
  // Only a name: domain 0 (loopback here as everywhere in the tests).
  auto node = Node::create(name);
  EXPECT_EQ(node->name(), name);
  EXPECT_EQ(node->domain_id(), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO 节点 '" + name + "' 已创建在域 0"});
  EXPECT_TRUE(node->publishers().empty() && node->subscribers().empty() &&
              node->service_servers().empty() && node->service_clients().empty() &&
              node->timers().empty());
  node->logger().debug("hidden at INFO");
  EXPECT_EQ(log.count("DEBUG hidden at INFO"), 0);
  // The participant carries the name and nothing else of ours.
  dds_qos_t* qos = dds_create_qos();
  ASSERT_EQ(dds_get_qos(node->participant()->get(), qos), DDS_RETCODE_OK);
  char* entity_name = nullptr;
  ASSERT_TRUE(dds_qget_entity_name(qos, &entity_name));
  EXPECT_EQ(std::string(entity_name), name);
  dds_free(entity_name);
  void* user_data = nullptr;
  size_t size = 0;
  EXPECT_FALSE(dds_qget_userdata(qos, &user_data, &size) && size > 0);
  dds_delete_qos(qos);
  // Another participant sees it by that name.
  DiscoveryProbe probe(0);
  EXPECT_TRUE(probe.waitForParticipant(name));

  auto other = Node::create(uniqueName("n"), domain, "WARNING");
  EXPECT_EQ(other->domain_id(), domain);
  EXPECT_THROW_MSG(Node::create("bad", domain, "LOUD"), std::invalid_argument,
                   "Unknown level: 'LOUD'");
  EXPECT_THROW_MSG(Node::create("bad", -1), std::invalid_argument,
                   "domain_id must not be negative, got -1");
}

TEST_F(NodeTest, TablesKeepCreationOrderAndAnExistingEndpointIsReturned) {
  const std::string name = uniqueName("tables");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string zeta = uniqueName("zeta"), alpha = uniqueName("alpha");
  auto p1 = node->create_publisher<StringMessage>(zeta);
  auto p2 = node->create_publisher<IntMessage>(alpha);
  ASSERT_EQ(node->publishers().size(), 2u);
  EXPECT_EQ(node->publishers()[0].first, zeta);
  EXPECT_EQ(node->publishers()[1].first, alpha);
  // The same topic again: the first publisher, its type and depth kept.
  EXPECT_EQ(node->create_publisher<FloatMessage>(zeta, 5), p1);
  EXPECT_EQ(&p1->msg_type(), &MessageType::of<StringMessage>());
  EXPECT_EQ(p1->qos_depth(), 1);
  auto s1 = node->create_subscriber<StringMessage>(zeta, [](const StringMessage&) {}, 1, false);
  EXPECT_EQ(node->create_subscriber<StringMessage>(zeta, [](const StringMessage&) {}), s1);
  EXPECT_FALSE(s1->thread_alive());  // the second call did not start it
  auto server = node->create_service(zeta);
  EXPECT_EQ(node->create_service(zeta, false, 4), server);
  EXPECT_EQ(log.count("WARNING 话题 '" + zeta + "' 的发布者已存在"), 1);
  EXPECT_EQ(log.count("WARNING 话题 '" + zeta + "' 的订阅者已存在"), 1);
  EXPECT_EQ(log.count("WARNING 服务 '" + zeta + "' 已存在"), 1);
  EXPECT_EQ(log.count("INFO 创建发布者: " + zeta), 1);
  EXPECT_EQ(log.count("INFO 创建订阅者: " + zeta), 1);
  EXPECT_EQ(log.count("INFO 创建服务: " + zeta), 1);

  // What DDS refuses (a history of depth 0) leaves the tables as they were.
  const std::string refused = uniqueName("refused");
  EXPECT_THROW(node->create_subscriber<IntMessage>(refused, [](const IntMessage&) {}, 0),
               std::runtime_error);
  EXPECT_THROW(node->create_publisher<IntMessage>(refused, 0), std::runtime_error);
  EXPECT_EQ(node->subscribers().size(), 1u);
  EXPECT_EQ(node->publishers().size(), 2u);
  EXPECT_EQ(log.countPrefix("INFO 创建发布者: " + refused), 0);
}

TEST_F(NodeTest, EndpointQosIsWhatPeersSee) {
  const std::string name = uniqueName("qos");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("topic"), service = uniqueName("service");
  node->create_publisher<BytesMessage>(topic);
  node->create_subscriber<BytesMessage>(topic, [](const BytesMessage&) {});
  node->create_service(service);
  node->create_client(service, 0);
  DiscoveryProbe probe(domain);
  const auto expect = [](const std::optional<test::EndpointInfo>& e, std::string type,
                         dds_reliability_kind_t reliability, int depth,
                         std::optional<std::string> user_data) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type_name, "tavixsdk::relayon::message::" + type);
    EXPECT_EQ(e->history, DDS_HISTORY_KEEP_LAST);
    EXPECT_EQ(e->history_depth, depth);
    EXPECT_EQ(e->reliability, reliability);
    if (reliability == DDS_RELIABILITY_RELIABLE) EXPECT_EQ(e->max_blocking_time, DDS_SECS(1));
    EXPECT_EQ(e->durability, DDS_DURABILITY_VOLATILE);
    EXPECT_EQ(e->user_data, user_data);
  };
  expect(probe.waitForPublication(topic), "BytesMessage", DDS_RELIABILITY_BEST_EFFORT, 1, {});
  expect(probe.waitForSubscription(topic), "BytesMessage", DDS_RELIABILITY_BEST_EFFORT, 1, {});
  // Services keep at least 1024 samples; the server advertises "None".
  const auto server_side = [](const test::EndpointInfo& e) { return e.user_data.has_value(); };
  const auto client_side = [](const test::EndpointInfo& e) { return !e.user_data.has_value(); };
  expect(probe.waitForSubscription(service + "/request", server_side), "ServiceRequest",
         DDS_RELIABILITY_RELIABLE, 1024, "None");
  expect(probe.waitForPublication(service + "/response", server_side), "ServiceResponse",
         DDS_RELIABILITY_RELIABLE, 1024, "None");
  expect(probe.waitForPublication(service + "/request", client_side), "ServiceRequest",
         DDS_RELIABILITY_RELIABLE, 1024, {});
  expect(probe.waitForSubscription(service + "/response", client_side), "ServiceResponse",
         DDS_RELIABILITY_RELIABLE, 1024, {});
  auto deep = node->create_client(uniqueName("deep"), 0, 0.1, true, 3000);
  expect(probe.waitForPublication(deep->request_topic_name()), "ServiceRequest",
         DDS_RELIABILITY_RELIABLE, 3000, {});
}

TEST_F(NodeTest, EveryDataRecordTravelsBetweenNodes) {
  auto sender = Node::create(uniqueName("sender"), domain, "ERROR");
  auto receiver = Node::create(uniqueName("receiver"), domain, "ERROR");
  const auto roundTrip = [&](const auto& message, auto check) {
    using T = std::decay_t<decltype(message)>;
    const std::string topic = uniqueName("records");
    Inbox<T> inbox;
    receiver->create_subscriber<T>(topic, [&](const T& m) { inbox.put(m); });
    auto publisher = sender->create_publisher<T>(topic);
    ASSERT_TRUE(publishUntilReceived(*publisher, message, inbox)) << topic;
    check(inbox.items().front());
  };
  roundTrip(StringMessage("传感器 ü"), [](const StringMessage& m) { EXPECT_EQ(m.data, "传感器 ü"); });
  roundTrip(IntMessage(-42), [](const IntMessage& m) { EXPECT_EQ(m.data, -42); });
  roundTrip(FloatMessage(2.5), [](const FloatMessage& m) { EXPECT_EQ(m.data, 2.5); });
  roundTrip(BoolMessage(true), [](const BoolMessage& m) { EXPECT_TRUE(m.data); });
  roundTrip(PureBytesMessage(std::string("\0\x01\xfe", 3)),
            [](const PureBytesMessage& m) { EXPECT_EQ(*m.data, std::string("\0\x01\xfe", 3)); });
  const Value frame = Value::dict({{"rectify", Value(utils::NDArray(utils::DType::UInt8, {37, 61, 3}))},
                                   {"t", 1.25}});
  roundTrip(BytesMessage(frame), [&](const BytesMessage& m) {
    EXPECT_TRUE(m.compress);
    EXPECT_TRUE(identical(m.get_data(), frame));
  });
  roundTrip(BytesMessage(frame, false), [&](const BytesMessage& m) {
    EXPECT_FALSE(m.compress);
    EXPECT_TRUE(identical(m.get_data(), frame));
  });
  // A subscriber of a type picked at run time gets the variant.
  const std::string topic = uniqueName("any");
  Inbox<AnyMessage> inbox;
  receiver->create_subscriber(*MessageType::fromTypeName("tavixsdk::relayon::message::IntMessage"),
                              topic, [&](const AnyMessage& m) { inbox.put(m); });
  auto publisher = sender->create_publisher<IntMessage>(topic);
  ASSERT_TRUE(publishUntilReceived(*publisher, AnyMessage(IntMessage(7)), inbox));
  EXPECT_EQ(std::get<IntMessage>(inbox.items().front()).data, 7);
}

// Who sent each message: the peer of the publishing node, whichever of
// two nodes (one in a name of its own alphabet) wrote it. The subscriber
// lists both as publishers until one leaves.
TEST_P(DeliveryTest, SenderSubscriberTellsEachMessagesPeer) {
  const std::string topic = uniqueName("senders");
  auto reader_node = Node::create(uniqueName("reader"), domain, "ERROR");
  auto first = Node::create(uniqueName("первый"), domain, "ERROR");
  auto second = Node::create(uniqueName("second"), domain, "ERROR");
  ASSERT_NE(first->peer(), second->peer());
  Inbox<std::pair<std::int64_t, std::optional<Peer>>> inbox;
  auto subscriber = reader_node->create_sender_subscriber<IntMessage>(
      topic, [&](const IntMessage& m, const std::optional<Peer>& sender) { inbox.put({m.data, sender}); },
      1, true, GetParam());
  EXPECT_EQ(subscriber->delivery(), GetParam());
  auto a = first->create_publisher<IntMessage>(topic);
  auto b = second->create_publisher<IntMessage>(topic);
  ASSERT_TRUE(publishUntilReceived(*a, IntMessage(1), inbox));
  const std::size_t after_a = inbox.items().size();
  ASSERT_TRUE(publishUntilReceived(*b, IntMessage(2), inbox, after_a + 1));
  a->publish(IntMessage(3));
  ASSERT_TRUE(inbox.waitForItem({3, first->peer()}));
  for (const auto& [value, sender] : inbox.items()) {
    ASSERT_TRUE(sender.has_value()) << value;
    EXPECT_EQ(*sender, value == 2 ? second->peer() : first->peer()) << value;
  }
  auto publishers = subscriber->publishers();
  std::sort(publishers.begin(), publishers.end());
  std::vector<Peer> both{first->peer(), second->peer()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(publishers, both);
  // Another participant describes them as discovery announced them.
  const std::string described = reader_node->describe_peer(first->peer());
  EXPECT_EQ(described.rfind("'" + first->name() + "' at ", 0), 0u) << described;
  EXPECT_NE(described.find(" (" + first->peer().text() + ")"), std::string::npos) << described;
  Peer nobody;
  nobody.guid.fill(0xab);
  EXPECT_EQ(reader_node->describe_peer(nobody), "abababab:abababab:abababab:abababab");

  second->shutdown();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (subscriber->publishers().size() != 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(subscriber->publishers(), std::vector<Peer>{first->peer()});
  subscriber->destroy();
  EXPECT_TRUE(subscriber->publishers().empty());
}

TEST_F(NodeTest, PublishChecksTypeAndRefusesAfterDestroy) {
  auto node = Node::create(uniqueName("publish"), domain, "ERROR");
  auto publisher = node->create_publisher<StringMessage>(uniqueName("t"));
  EXPECT_THROW_MSG(publisher->publish(IntMessage(1)), std::invalid_argument,
                   "消息类型不匹配，期望 <class 'tavixsdk.relayon.message.StringMessage'>，得到 "
                   "<class 'tavixsdk.relayon.message.IntMessage'>");
  EXPECT_THROW_MSG(publisher->publish(AnyMessage(BoolMessage(true))), std::invalid_argument,
                   "消息类型不匹配，期望 <class 'tavixsdk.relayon.message.StringMessage'>，得到 "
                   "<class 'tavixsdk.relayon.message.BoolMessage'>");
  publisher->publish(StringMessage("fine"));
  EXPECT_EQ(publisher->node(), node);
  publisher->destroy();
  EXPECT_TRUE(publisher->destroyed());
  EXPECT_EQ(publisher->node(), nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW_MSG(publisher->publish(StringMessage("late")), std::runtime_error,
                     "Publisher 已被销毁");
  }
  publisher->destroy();  // again: nothing
  node->shutdown();      // destroys it a third time: nothing
}

TEST_F(NodeTest, SubscriberDeliversTheNewestAfterABusyCallback) {
  auto node = Node::create(uniqueName("busy"), domain, "ERROR");
  const std::string topic = uniqueName("burst");
  Inbox<std::int64_t> inbox;
  utils::Event entered, release;
  node->create_subscriber<IntMessage>(topic, [&](const IntMessage& m) {
    inbox.put(m.data);
    if (m.data == 0) {
      entered.set();
      release.wait(30s);
    }
  });
  auto publisher = node->create_publisher<IntMessage>(topic);
  ASSERT_TRUE(publishUntilReceived(*publisher, IntMessage(0), inbox));
  ASSERT_TRUE(entered.wait(20s));
  // Local readers receive inside the write: all ten are in the reader's
  // one-sample history, one after the other.
  for (int i = 1; i <= 10; ++i) publisher->publish(IntMessage(i));
  release.set();
  ASSERT_TRUE(inbox.waitFor(2));
  publisher->publish(IntMessage(99));
  ASSERT_TRUE(inbox.waitFor(3));
  const auto got = inbox.items();
  // Repeats of 0 may have arrived before the callback was entered.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], 10);
  EXPECT_EQ(got.back(), 99);
}

// Holds the subscriber's first callback until a burst of several takes'
// worth sits in the reader (local readers receive inside the write, and
// the history is deep enough for all of it), then lets the loop drain it.
class HeldBurst {
 public:
  // Not a multiple of a take, so the last batch is a partial one.
  static constexpr std::int64_t kCount = 5 * detail::kTakeBatch + 7;

  HeldBurst(Node& node, std::function<void(std::int64_t)> after)
      : topic_(uniqueName("burst")), after_(std::move(after)) {
    subscriber_ = node.create_subscriber<IntMessage>(
        topic_,
        [this](const IntMessage& m) {
          inbox.put(m.data);
          if (m.data < 0) {
            entered_.set();
            release_.wait(30s);
            return;
          }
          after_(m.data);
        },
        kDepth);
    publisher_ = node.create_publisher<IntMessage>(topic_, kDepth);
  }
  // The callback reaches into this object: its loop ends first.
  ~HeldBurst() {
    release_.set();
    subscriber_->destroy();
  }
  HeldBurst(const HeldBurst&) = delete;
  HeldBurst& operator=(const HeldBurst&) = delete;

  // Publishes -1 until the callback holds it, then 0 .. kCount-1, then lets go.
  void run() {
    ASSERT_TRUE(publishUntilReceived(*publisher_, IntMessage(-1), inbox));
    ASSERT_TRUE(entered_.wait(20s));
    for (std::int64_t i = 0; i < kCount; ++i) publisher_->publish(IntMessage(i));
    release_.set();
  }

  // What arrived after the held -1 (repeats of -1 may have come first).
  std::vector<std::int64_t> burst() {
    auto got = inbox.items();
    got.erase(got.begin(), std::find_if(got.begin(), got.end(), [](auto v) { return v >= 0; }));
    return got;
  }

  Subscriber& subscriber() { return *subscriber_; }
  Inbox<std::int64_t> inbox;

 private:
  static constexpr int kDepth = static_cast<int>(kCount) + 16;
  std::string topic_;
  std::function<void(std::int64_t)> after_;
  utils::Event entered_, release_;
  std::shared_ptr<Subscriber> subscriber_;
  std::shared_ptr<Publisher> publisher_;
};

TEST_F(NodeTest, BurstOfSeveralTakesArrivesOnceAndInOrder) {
  auto node = Node::create(uniqueName("drain"), domain, "ERROR");
  HeldBurst burst(*node, [](std::int64_t) {});
  burst.run();
  std::vector<std::int64_t> expected(HeldBurst::kCount);
  std::iota(expected.begin(), expected.end(), 0);
  ASSERT_TRUE(burst.inbox.waitForItem(HeldBurst::kCount - 1));
  EXPECT_EQ(burst.burst(), expected);
}

// Write batching across processes (inside one, Cyclone hands a sample to
// local readers as it is written, batched or not): a peer echoes what a
// batching publisher here sends. A few held samples must leave by the
// publisher's own sender, a burst of many datagrams must come whole and in
// order, and a publisher that does not batch, or a writer made with
// Cyclone's API, must still send each sample by itself once a batching
// publisher exists (nothing else would send a lone sample held in its
// writer).
TEST_F(NodeTest, BatchedWritesLeaveByThemselvesAndUnbatchedOnesStillAtOnce) {
  const std::string tag = uniqueName("batch");
  test::Subprocess peer(TAVIX_RELAYON_PEER, {"echo", std::to_string(domain), tag + "_in", tag + "_out"});
  ASSERT_TRUE(peer.waitForOutput("READY")) << peer.err();
  auto node = Node::create(uniqueName("batcher"), domain, "ERROR");
  constexpr int kDepth = 4096;
  Inbox<std::int64_t> back;
  node->create_subscriber<IntMessage>(tag + "_out", [&](const IntMessage& m) { back.put(m.data); }, kDepth);
  auto batched = node->create_publisher<IntMessage>(tag + "_in", kDepth, true);
  EXPECT_TRUE(batched->batch_writes());

  // Matched both ways once a probe comes back; then three samples, never
  // flushed by the test.
  ASSERT_TRUE(publishUntilReceived(*batched, IntMessage(-1), back));
  for (std::int64_t i = 0; i < 3; ++i) batched->publish(IntMessage(i));
  ASSERT_TRUE(back.waitForItem(2)) << "held samples were never sent";

  // Three thousand samples are about thirty datagrams of Cyclone's.
  constexpr std::int64_t kBurst = 3000;
  for (std::int64_t i = 100; i < 100 + kBurst; ++i) batched->publish(IntMessage(i));
  batched->flush();
  ASSERT_TRUE(back.waitForItem(100 + kBurst - 1));
  std::vector<std::int64_t> burst;
  for (auto v : back.items()) {
    if (v >= 100) burst.push_back(v);
  }
  std::vector<std::int64_t> expected(kBurst);
  std::iota(expected.begin(), expected.end(), 100);
  EXPECT_EQ(burst, expected);

  // A lone sample of a publisher that does not batch, with batching on.
  auto plain = node->create_publisher<IntMessage>(tag + "_in_plain", kDepth);
  Inbox<std::int64_t> plain_back;
  test::Subprocess plain_peer(TAVIX_RELAYON_PEER,
                              {"echo", std::to_string(domain), tag + "_in_plain", tag + "_out_plain"});
  ASSERT_TRUE(plain_peer.waitForOutput("READY")) << plain_peer.err();
  node->create_subscriber<IntMessage>(tag + "_out_plain", [&](const IntMessage& m) { plain_back.put(m.data); },
                                      kDepth);
  ASSERT_TRUE(publishUntilReceived(*plain, IntMessage(-1), plain_back));
  plain->publish(IntMessage(7));
  EXPECT_TRUE(plain_back.waitForItem(7)) << "an unbatched sample stayed in its writer";

  // A writer the application makes with Cyclone's API once batching
  // publishers exist sends a lone sample by itself, as without the kit
  // (nothing would ever flush it).
  const detail::Entity raw_topic(dds_create_topic(node->participant()->get(),
                                                  &detail::descriptorOf(MessageType::of<IntMessage>()),
                                                  (tag + "_in_plain").c_str(), nullptr, nullptr),
                                 "the application's topic");
  detail::Qos raw_qos;
  dds_qset_reliability(raw_qos.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
  const detail::Entity raw_writer(dds_create_writer(node->participant()->get(), raw_topic.get(), raw_qos.get(),
                                                    nullptr),
                                  "the application's writer");
  ASSERT_TRUE(test::waitForMatchedReaders(raw_writer.get()));
  const struct {
    std::int64_t data;  // the IntMessage record's C form
  } raw_sample{8};
  // The echo's reader drops samples until it has found the writer in turn, so
  // the sample goes again until it comes back; a hundred of them (5 KB) are
  // too few to fill a datagram, so a writer that batched would never send.
  bool echoed = false;
  for (int attempt = 0; attempt < 100 && !echoed; ++attempt) {
    ASSERT_EQ(dds_write(raw_writer.get(), &raw_sample), DDS_RETCODE_OK);
    echoed = plain_back.waitForItem(8, 200ms);
  }
  EXPECT_TRUE(echoed) << "the application's sample stayed in its writer";

  batched->destroy();
  EXPECT_THROW_MSG(batched->flush(), std::runtime_error, "Publisher 已被销毁");
}

TEST_F(NodeTest, SubscriberDestroyedInsideATakeRunsNoFurtherCallback) {
  // Stops on a record in the middle of the second take, from the callback
  // itself or from another thread while the callback runs.
  constexpr std::int64_t kStop = detail::kTakeBatch + detail::kTakeBatch / 2 + 3;
  for (const bool from_callback : {true, false}) {
    SCOPED_TRACE(from_callback ? "from the callback" : "from another thread");
    const std::string name = uniqueName("midway");
    LogCapture log(name);
    auto node = Node::create(name, domain);
    utils::Event stopping, go_on;
    HeldBurst* self = nullptr;
    HeldBurst burst(*node, [&](std::int64_t value) {
      if (value != kStop) return;
      if (from_callback) {
        self->subscriber().destroy();
        return;
      }
      stopping.set();
      go_on.wait(30s);
    });
    self = &burst;
    burst.run();
    if (!from_callback) {
      ASSERT_TRUE(stopping.wait(20s));
      std::thread releaser([&] {
        while (!burst.subscriber().destroyed()) std::this_thread::sleep_for(1ms);
        go_on.set();
      });
      burst.subscriber().destroy();
      releaser.join();
    }
    ASSERT_TRUE(burst.inbox.waitForItem(kStop));
    for (int i = 0; i < 2000 && burst.subscriber().thread_alive(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The loop has ended: nothing more can arrive.
    ASSERT_FALSE(burst.subscriber().thread_alive());
    std::vector<std::int64_t> expected(kStop + 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(burst.burst(), expected);
    EXPECT_EQ(log.countPrefix("WARNING"), 0);
    EXPECT_EQ(log.countPrefix("ERROR"), 0);
  }
}

TEST_P(DeliveryTest, SubscriberStartedLaterGetsWhatWaitedInItsReader) {
  const std::string name = uniqueName("later");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("waiting");
  Inbox<std::string> inbox;
  auto subscriber = Subscriber::create(
      *node, MessageType::of<StringMessage>(), topic,
      [&](const AnyMessage& m) { inbox.put(std::get<StringMessage>(m).data); }, 3, false,
      GetParam());
  EXPECT_FALSE(subscriber->thread_alive());
  EXPECT_TRUE(node->subscribers().empty());  // made directly: not in the table
  auto publisher = node->create_publisher<StringMessage>(topic, 8);
  for (const char* text : {"a", "b", "c", "d"}) publisher->publish(StringMessage(text));
  subscriber->start();
  EXPECT_TRUE(log.waitFor("INFO 订阅者 '" + topic + "' 线程已启动"));
  // Keep-last 3: the newest three, in order.
  ASSERT_TRUE(inbox.waitFor(3));
  EXPECT_EQ(inbox.items(), (std::vector<std::string>{"b", "c", "d"}));
  subscriber->start();
  EXPECT_EQ(log.count("WARNING 订阅者 '" + topic + "' 线程已在运行"), 1);
  node->shutdown();  // not the node's: still running
  EXPECT_TRUE(subscriber->thread_alive());
  subscriber->destroy();
  EXPECT_FALSE(subscriber->thread_alive());
}

TEST_P(DeliveryTest, FailingCallbackIsLoggedAndTheNextMessageArrives) {
  const std::string name = uniqueName("failing");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("t");
  Inbox<std::string> inbox;
  node->create_subscriber<StringMessage>(
      topic,
      [&](const StringMessage& m) {
        if (m.data == "bad") throw std::runtime_error("坏消息 " + m.data);
        if (m.data == "odd") throw 42;
        inbox.put(m.data);
      },
      1, true, GetParam());
  auto publisher = node->create_publisher<StringMessage>(topic);
  for (int i = 0; i < 400 && log.countPrefix("ERROR 订阅线程异常: ") == 0; ++i) {
    publisher->publish(StringMessage("bad"));
    log.waitForPrefix("ERROR 订阅线程异常: ", 1, 50ms);
  }
  EXPECT_GE(log.count("ERROR 订阅线程异常: 坏消息 bad"), 1);
  publisher->publish(StringMessage("odd"));
  EXPECT_TRUE(log.waitFor("ERROR 订阅线程异常: unknown error"));
  ASSERT_TRUE(publishUntilReceived(*publisher, StringMessage("good"), inbox));
}

TEST_F(NodeTest, DestroyWaitsOneSecondForACallbackAndLeavesItNothingFreed) {
  const std::string name = uniqueName("slow");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("t");
  utils::Event entered, release, released;
  std::atomic<int> calls{0};
  Inbox<int> inbox;
  // Set when the callback object, and what it holds, is freed: by the loop
  // thread, after the callback returned.
  struct Sentinel {
    explicit Sentinel(utils::Event* e) : freed(e) {}
    Sentinel(const Sentinel&) = delete;
    ~Sentinel() { freed->set(); }
    utils::Event* freed;
  };
  auto sentinel = std::make_shared<Sentinel>(&released);
  auto subscriber = node->create_subscriber<IntMessage>(
      topic, [&, sentinel](const IntMessage& m) {
        ++calls;
        inbox.put(static_cast<int>(m.data));
        entered.set();
        release.wait(30s);
      });
  sentinel.reset();
  auto publisher = node->create_publisher<IntMessage>(topic);
  ASSERT_TRUE(publishUntilReceived(*publisher, IntMessage(1), inbox));
  ASSERT_TRUE(entered.wait(20s));
  subscriber->destroy();  // gives up after 1 s
  EXPECT_EQ(log.count("WARNING 订阅线程 '" + topic + "' 未能在超时时间内结束"), 1);
  EXPECT_TRUE(subscriber->thread_alive());
  EXPECT_EQ(subscriber->node(), nullptr);
  node->shutdown();  // the participant goes too; the thread keeps its state
  EXPECT_FALSE(released.isSet());
  release.set();
  EXPECT_TRUE(released.wait(20s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.countPrefix("ERROR"), 0);

  // A callback that returns within the second: waited for, nothing logged.
  const std::string quick = uniqueName("quick");
  utils::Event quick_entered, quick_release;
  Inbox<int> quick_inbox;
  auto node2 = Node::create(name, domain);
  auto s2 = node2->create_subscriber<IntMessage>(quick, [&](const IntMessage&) {
    quick_inbox.put(1);
    quick_entered.set();
    quick_release.wait(30s);
  });
  auto p2 = node2->create_publisher<IntMessage>(quick);
  ASSERT_TRUE(publishUntilReceived(*p2, IntMessage(1), quick_inbox));
  ASSERT_TRUE(quick_entered.wait(20s));
  std::thread releaser([&] { quick_release.set(); });
  s2->destroy();
  releaser.join();
  EXPECT_EQ(log.countPrefix("WARNING"), 1);
  EXPECT_FALSE(s2->thread_alive());
}

TEST_F(NodeTest, DestroyFromTheCallbackAndNonThreadedStart) {
  const std::string name = uniqueName("self");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("t");
  auto publisher = node->create_publisher<IntMessage>(topic);

  // A callback that ends its own subscription: no wait, no warning.
  std::shared_ptr<Subscriber> self;
  utils::Event done;
  std::mutex self_mutex;
  {
    std::scoped_lock lock(self_mutex);
    self = node->create_subscriber<IntMessage>(topic, [&](const IntMessage&) {
      std::scoped_lock inner(self_mutex);
      self->destroy();
      done.set();
    });
  }
  for (int i = 0; i < 400 && !done.isSet(); ++i) {
    publisher->publish(IntMessage(1));
    done.wait(50ms);
  }
  ASSERT_TRUE(done.isSet());
  EXPECT_TRUE(self->destroyed());
  EXPECT_EQ(log.countPrefix("WARNING"), 0);

  // start(false) keeps its caller in the loop until another thread destroys
  // the subscriber; the callback runs on that caller.
  std::thread::id loop_thread, callback_thread;
  Inbox<int> inbox;
  auto second = Subscriber::create(
      *node, MessageType::of<IntMessage>(), topic + "_b",
      [&](const AnyMessage&) {
        callback_thread = std::this_thread::get_id();
        inbox.put(1);
      },
      1, false);
  std::thread caller([&] {
    loop_thread = std::this_thread::get_id();
    second->start(false);
  });
  auto b = node->create_publisher<IntMessage>(topic + "_b");
  EXPECT_TRUE(publishUntilReceived(*b, IntMessage(2), inbox));
  second->destroy();
  caller.join();
  EXPECT_EQ(callback_thread, loop_thread);
  EXPECT_EQ(log.countPrefix("INFO 订阅者 '" + topic + "_b' 线程已启动"), 0);
}

TEST_P(DeliveryTest, InterruptEndsANonThreadedLoopOnTheInterruptibleThread) {
  auto node = Node::create(uniqueName("ctrl_c"), domain, "ERROR");
  auto subscriber = Subscriber::create(*node, MessageType::of<IntMessage>(), uniqueName("t"),
                                       [](const AnyMessage&) {}, 1, false, GetParam());
  utils::InterruptHandler handler;
  // Pending until the loop's first check on this thread.
  ::raise(SIGINT);
  EXPECT_THROW(subscriber->start(false), utils::Interrupted);
  EXPECT_FALSE(subscriber->destroyed());
}

// The teardown order shows in the warnings of endpoints whose threads are
// still busy: every subscriber before any server, each table in creation
// order, and the publishers already gone.
TEST_F(NodeTest, ShutdownTearsDownInOrderOnce) {
  const std::string name = uniqueName("order");
  LogCapture log(name);
  auto node = Node::create(name, domain, "DEBUG");
  const std::string zeta = uniqueName("zeta"), alpha = uniqueName("alpha");
  // The held callbacks outlive the shutdown: what they touch is shared with
  // them, not borrowed from this frame.
  struct Held {
    utils::Event release;
    Inbox<std::string> inbox;
  };
  const auto held = std::make_shared<Held>();
  auto& release = held->release;
  auto& inbox = held->inbox;
  std::vector<std::shared_ptr<Publisher>> publishers;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  for (const auto& topic : {zeta, alpha}) {
    subscribers.push_back(
        node->create_subscriber<StringMessage>(topic, [held, topic](const StringMessage&) {
          held->inbox.put(topic);
          held->release.wait(30s);
        }));
    publishers.push_back(node->create_publisher<StringMessage>(topic));
  }
  const std::string service = uniqueName("svc");
  auto server = node->create_service(service);
  server->register_callback("hold", [held](const auto&, const auto&) {
    held->inbox.put("hold");
    held->release.wait(30s);
    return Value();
  });
  auto client = node->create_client(service, 10.0, 0.1, true);
  ASSERT_NE(client, nullptr);
  client->call_async("hold");
  ASSERT_TRUE(inbox.waitForItem("hold"));
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& topic = i == 0 ? zeta : alpha;
    for (int tries = 0; tries < 400 && !inbox.waitForItem(topic, 50ms); ++tries) {
      publishers[i]->publish(StringMessage("x"));
    }
    ASSERT_TRUE(inbox.waitForItem(topic, 0ms)) << topic;
  }
  auto t1 = node->create_timer(50, [] {});
  auto t2 = node->create_timer(60, [] {}, false);
  EXPECT_EQ(log.count("DEBUG Create timer"), 2);
  ASSERT_EQ(node->timers().size(), 2u);
  EXPECT_EQ(node->timers()[0], t1);
  log.clear();

  node->shutdown();
  release.set();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO 正在关闭节点 '" + name + "'",
                             "WARNING 订阅线程 '" + zeta + "' 未能在超时时间内结束",
                             "WARNING 订阅线程 '" + alpha + "' 未能在超时时间内结束",
                             "WARNING 服务线程 '" + service + "' 未能在超时时间内结束",
                         }));
  EXPECT_TRUE(publishers[0]->destroyed() && publishers[1]->destroyed());
  EXPECT_TRUE(server->destroyed() && client->destroyed());
  EXPECT_FALSE(t1->alive());
  EXPECT_TRUE(node->publishers().empty() && node->subscribers().empty() &&
              node->service_servers().empty() && node->service_clients().empty() &&
              node->timers().empty());
  EXPECT_EQ(node->participant(), nullptr);
  log.clear();
  node->shutdown();  // again: nothing, not even the line
  EXPECT_TRUE(log.lines().empty());
  EXPECT_THROW(node->create_publisher<IntMessage>(uniqueName("t")), std::runtime_error);

  // Released, the loops end on their own; none may still run at exit.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto anyAlive = [&] {
    return server->thread_alive() ||
           std::any_of(subscribers.begin(), subscribers.end(),
                       [](const auto& s) { return s->thread_alive(); });
  };
  while (anyAlive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(anyAlive());
}

TEST_F(NodeTest, AFailingStepEndsTheShutdownAndKeepsTheRest) {
  const std::string name = uniqueName("failing_shutdown");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  auto publisher = node->create_publisher<IntMessage>(uniqueName("t"));
  auto client = node->create_client(uniqueName("s"), 0);
  // A timer that shuts its own node down: stopping it from its own thread
  // fails, after the endpoints were torn down.
  std::string failure;
  utils::Event ran;
  node->create_timer(10, [&] {
    if (ran.isSet()) return;
    try {
      node->shutdown();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ran.set();
  });
  ASSERT_TRUE(ran.wait(20s));
  EXPECT_EQ(failure, "cannot join current thread");
  EXPECT_TRUE(publisher->destroyed() && client->destroyed());
  EXPECT_EQ(node->publishers().size(), 1u);
  EXPECT_EQ(node->timers().size(), 1u);
  EXPECT_NE(node->participant(), nullptr);
  node->shutdown();  // from here it completes
  EXPECT_EQ(node->participant(), nullptr);
  EXPECT_EQ(log.count("INFO 正在关闭节点 '" + name + "'"), 2);
}

TEST_F(NodeTest, ScopedUseShutsDownAndReportsTheFailure) {
  const std::string name = uniqueName("scoped");
  LogCapture log(name);
  const auto closing = "INFO 正在关闭节点 '" + name + "'";

  auto node = Node::create(name, domain);
  EXPECT_EQ(node->scoped([](Node& n) { return n.name().size(); }), name.size());
  EXPECT_EQ(node->participant(), nullptr);
  EXPECT_EQ(log.count(closing), 1);
  EXPECT_EQ(log.countPrefix("ERROR"), 0);

  node = Node::create(name, domain);
  EXPECT_THROW_MSG(node->scoped([](Node&) { throw std::out_of_range("范围 boom"); }),
                   std::out_of_range, "范围 boom");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], closing);
  EXPECT_EQ(lines.back(), "ERROR Error in TmpNode: 范围 boom");
  EXPECT_EQ(node->participant(), nullptr);

  node = Node::create(name, domain);
  EXPECT_THROW(node->scoped([](Node&) { throw utils::Interrupted(); }), utils::Interrupted);
  EXPECT_EQ(log.lines().back(), "ERROR Error in TmpNode: ");
  EXPECT_EQ(node->participant(), nullptr);
}

TEST_F(NodeTest, ANodeLetGoTearsItsEndpointsDownQuietly) {
  const std::string name = uniqueName("dropped");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  auto publisher = node->create_publisher<IntMessage>(uniqueName("t"));
  auto subscriber = node->create_subscriber<IntMessage>(uniqueName("t"), [](const IntMessage&) {});
  auto client = node->create_client(uniqueName("s"), 0);
  log.clear();
  node.reset();
  EXPECT_TRUE(publisher->destroyed() && subscriber->destroyed() && client->destroyed());
  EXPECT_FALSE(subscriber->thread_alive());
  EXPECT_THROW_MSG(publisher->publish(IntMessage(1)), std::runtime_error, "Publisher 已被销毁");
  EXPECT_TRUE(log.lines().empty());
}


// ------------------------------------------------------ delivery on arrival

// A message and the thread that handed it to the callback.
using Arrival = std::pair<std::int64_t, std::thread::id>;

auto holds(std::int64_t value) {
  return [value](const std::vector<Arrival>& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const Arrival& a) { return a.first == value; });
  };
}

// Set when what a callback holds is freed.
struct FreedSignal {
  explicit FreedSignal(utils::Event* e) : freed(e) {}
  FreedSignal(const FreedSignal&) = delete;
  FreedSignal& operator=(const FreedSignal&) = delete;
  ~FreedSignal() { freed->set(); }
  utils::Event* freed;
};

// The readers of `topic` that a writer of a participant of its own finds: a
// subscriber's reader counts until it is released.
class ReaderCount {
 public:
  ReaderCount(int domain, const std::string& topic)
      : participant_(detail::createParticipant(domain, uniqueName("counter"))),
        topic_(dds_create_topic(participant_->get(), &detail::descriptorOf(MessageType::of<IntMessage>()),
                                topic.c_str(), nullptr, nullptr),
               "the counted topic") {
    detail::Qos qos;
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
    writer_ = detail::Entity(dds_create_writer(participant_->get(), topic_.get(), qos.get(), nullptr),
                             "the counting writer");
  }
  bool waitFor(int readers) { return test::waitForExactlyMatchedReaders(writer_.get(), readers); }
  int now() const {
    dds_publication_matched_status_t status{};
    dds_get_publication_matched_status(writer_.get(), &status);
    return static_cast<int>(status.current_count);
  }

 private:
  std::shared_ptr<detail::Entity> participant_;
  detail::Entity topic_;
  detail::Entity writer_;
};

// Publishes `value` until `done` holds (best effort: one may be lost).
template <typename Done>
bool publishUntil(Publisher& publisher, std::int64_t value, Done&& done) {
  for (int i = 0; i < 400; ++i) {
    publisher.publish(IntMessage(value));
    if (done(50ms)) return true;
  }
  return false;
}

// Another process's messages reach every subscriber of the topic, in order,
// on the thread that received them: one thread hands each message to both
// subscribers that deliver on arrival, none of them the subscriber's own; a
// message of this process reaches them inside its publish.
TEST_F(NodeTest, OnArrivalRunsWhereEachMessageArrivesInOrderForEverySubscriberOfItsTopic) {
  const std::string tag = uniqueName("arrival");
  test::Subprocess peer(TAVIX_RELAYON_PEER, {"echo", std::to_string(domain), tag + "_in", tag + "_out"});
  ASSERT_TRUE(peer.waitForOutput("READY")) << peer.err();
  constexpr int kDepth = 4096;
  auto first = Node::create(uniqueName("first"), domain, "ERROR");
  auto second = Node::create(uniqueName("второй"), domain, "ERROR");
  Inbox<Arrival> a, b, own;
  const auto into = [](Inbox<Arrival>& box) {
    return [&box](const IntMessage& m) { box.put({m.data, std::this_thread::get_id()}); };
  };
  auto on_a = first->create_subscriber<IntMessage>(tag + "_out", into(a), kDepth, true, Delivery::OnArrival);
  auto on_b = second->create_subscriber<IntMessage>(tag + "_out", into(b), kDepth, true, Delivery::OnArrival);
  // A third subscriber of the topic in the same node, on its own thread.
  auto on_own = Subscriber::create(
      *first, MessageType::of<IntMessage>(), tag + "_out",
      [&own](const AnyMessage& m) { own.put({std::get<IntMessage>(m).data, std::this_thread::get_id()}); },
      kDepth);
  EXPECT_EQ(on_a->delivery(), Delivery::OnArrival);
  EXPECT_EQ(on_own->delivery(), Delivery::OwnThread);
  auto publisher = first->create_publisher<IntMessage>(tag + "_in", kDepth);
  const auto everyoneHas = [&](std::int64_t value) {
    return [&, value](std::chrono::milliseconds wait) {
      return a.waitUntil(holds(value), wait) && b.waitUntil(holds(value), wait) &&
             own.waitUntil(holds(value), wait);
    };
  };
  // Matched all the way round once a probe has come back to all three.
  ASSERT_TRUE(publishUntil(*publisher, -1, everyoneHas(-1)));
  constexpr std::int64_t kBurst = 500;
  for (std::int64_t i = 0; i < kBurst; ++i) publisher->publish(IntMessage(i));
  ASSERT_TRUE(publishUntil(*publisher, kBurst, everyoneHas(kBurst)));

  const auto burst = [&](Inbox<Arrival>& box) {
    std::vector<Arrival> got;
    for (const auto& arrival : box.items()) {
      if (arrival.first >= 0 && arrival.first < kBurst) got.push_back(arrival);
    }
    return got;
  };
  const auto got_a = burst(a), got_b = burst(b), got_own = burst(own);
  const auto increasing = [](const std::vector<Arrival>& got) {
    return std::adjacent_find(got.begin(), got.end(), [](const Arrival& x, const Arrival& y) {
             return x.first >= y.first;
           }) == got.end();
  };
  ASSERT_FALSE(got_a.empty());
  EXPECT_TRUE(increasing(got_a));
  EXPECT_TRUE(increasing(got_own));
  // The same messages reached both, each on a thread that received it, none
  // the test's or a subscriber's own. A datagram is handed to both by the
  // thread that received it; one a reader missed under load comes again as a
  // retransmission, on whichever receive thread takes that one, so only most
  // messages share their thread.
  const auto values = [](const std::vector<Arrival>& got) {
    std::vector<std::int64_t> v;
    for (const auto& arrival : got) v.push_back(arrival.first);
    return v;
  };
  ASSERT_EQ(values(got_a), values(got_b));
  std::size_t shared = 0;
  for (std::size_t i = 0; i < got_a.size(); ++i) {
    for (const Arrival& arrival : {got_a[i], got_b[i]}) {
      EXPECT_NE(arrival.second, std::this_thread::get_id()) << arrival.first;
      EXPECT_NE(arrival.second, got_own.front().second) << arrival.first;
    }
    shared += got_a[i].second == got_b[i].second;
  }
  EXPECT_GT(shared, got_a.size() / 2);
  EXPECT_TRUE(std::all_of(got_own.begin(), got_own.end(),
                          [&](const Arrival& x) { return x.second == got_own.front().second; }));

  // A message of this process: handed on inside the publish, on this thread.
  auto local = second->create_publisher<IntMessage>(tag + "_out");
  ASSERT_TRUE(publishUntil(*local, 10000, [&](std::chrono::milliseconds wait) {
    return a.waitUntil(holds(10000), wait) && b.waitUntil(holds(10000), wait);
  }));
  local->publish(IntMessage(10001));
  for (auto* box : {&a, &b}) {
    const auto seen = box->items();
    const auto it = std::find_if(seen.begin(), seen.end(), [](const Arrival& x) { return x.first == 10001; });
    ASSERT_NE(it, seen.end()) << "not handed on inside the publish";
    EXPECT_EQ(it->second, std::this_thread::get_id());
  }
}

// However destroy meets a running callback, no callback starts once it has
// begun; the reader is released once the callback has returned, and the
// callback freed after it.
TEST_F(NodeTest, OnArrivalStartsNoCallbackOnceDestroyHasBegun) {
  enum class Destroy { FromTheCallback, WhileACallbackRuns, AfterACallbackHeldPastTheWait };
  constexpr std::int64_t kStop = 5;
  for (const Destroy how :
       {Destroy::FromTheCallback, Destroy::WhileACallbackRuns, Destroy::AfterACallbackHeldPastTheWait}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string tag = uniqueName("arrival_end");
    test::Subprocess peer(TAVIX_RELAYON_PEER, {"echo", std::to_string(domain), tag + "_in", tag + "_out"});
    ASSERT_TRUE(peer.waitForOutput("READY")) << peer.err();
    const std::string name = uniqueName("ending");
    LogCapture log(name);
    auto node = Node::create(name, domain);
    auto witness_node = Node::create(uniqueName("witness"), domain, "ERROR");
    Inbox<Arrival> seen, witnessed;
    utils::Event entered, release, freed, ended_itself;
    std::mutex self_mutex;
    std::shared_ptr<Subscriber> self;
    auto sentinel = std::make_shared<FreedSignal>(&freed);
    {
      std::scoped_lock lock(self_mutex);
      self = node->create_subscriber<IntMessage>(
          tag + "_out",
          [&, sentinel](const IntMessage& m) {
            seen.put({m.data, std::this_thread::get_id()});
            if (m.data != kStop) return;
            if (how == Destroy::FromTheCallback) {
              std::scoped_lock inner(self_mutex);
              self->destroy();
              ended_itself.set();
              return;
            }
            entered.set();
            release.wait(30s);
          },
          4096, true, Delivery::OnArrival);
    }
    sentinel.reset();
    witness_node->create_subscriber<IntMessage>(
        tag + "_out", [&](const IntMessage& m) { witnessed.put({m.data, std::this_thread::get_id()}); },
        4096, true, Delivery::OnArrival);
    ReaderCount readers(domain, tag + "_out");
    ASSERT_TRUE(readers.waitFor(2));
    auto publisher = witness_node->create_publisher<IntMessage>(tag + "_in", 4096);
    ASSERT_TRUE(publishUntil(*publisher, -1, [&](std::chrono::milliseconds wait) {
      return seen.waitUntil(holds(-1), wait) && witnessed.waitUntil(holds(-1), wait);
    }));
    for (std::int64_t i = 0; i <= kStop; ++i) publisher->publish(IntMessage(i));
    switch (how) {
      case Destroy::FromTheCallback:
        ASSERT_TRUE(ended_itself.wait(20s));
        break;
      case Destroy::WhileACallbackRuns: {
        ASSERT_TRUE(entered.wait(20s));
        std::thread releaser([&] {
          while (!self->destroyed()) std::this_thread::sleep_for(1ms);
          release.set();
        });
        self->destroy();
        releaser.join();
        break;
      }
      case Destroy::AfterACallbackHeldPastTheWait:
        ASSERT_TRUE(entered.wait(20s));
        self->destroy();  // gives up after 1 s
        EXPECT_EQ(log.count("WARNING 订阅线程 '" + tag + "_out' 未能在超时时间内结束"), 1);
        // The callback still runs: its reader and what it holds stay.
        EXPECT_EQ(readers.now(), 2);
        EXPECT_FALSE(freed.isSet());
        release.set();
        break;
    }
    EXPECT_TRUE(self->destroyed());
    // Later messages reach the witness, never the destroyed subscriber.
    ASSERT_TRUE(publishUntil(*publisher, 100, [&](std::chrono::milliseconds wait) {
      return witnessed.waitUntil(holds(100), wait);
    }));
    std::vector<std::int64_t> values;
    for (const auto& [value, thread] : seen.items()) {
      if (value >= 0) values.push_back(value);
    }
    std::vector<std::int64_t> expected(kStop + 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(values, expected);
    EXPECT_TRUE(readers.waitFor(1)) << "the reader was never released";
    EXPECT_TRUE(freed.wait(20s)) << "the callback was never let go";
    for (int i = 0; i < 2000 && self->thread_alive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(self->thread_alive());
    EXPECT_EQ(log.countPrefix("WARNING"), how == Destroy::AfterACallbackHeldPastTheWait ? 1 : 0);
    EXPECT_EQ(log.countPrefix("ERROR"), 0);
  }
}

// On-arrival subscribers end one after another, each the way a program ends
// one, while another process keeps sending on their topic, so listener calls
// still come in while each ends: once the end has returned, no callback runs,
// what the callback held is let go, and nothing is logged.
TEST_F(NodeTest, OnArrivalSubscribersEndWhileAnotherProcessKeepsSending) {
  enum class End { Destroy, NodeShutdown, NodeLetGo };
  const std::string tag = uniqueName("arrival_churn");
  test::Subprocess peer(TAVIX_RELAYON_PEER, {"echo", std::to_string(domain), tag + "_in", tag + "_out"});
  ASSERT_TRUE(peer.waitForOutput("READY")) << peer.err();
  auto sending_node = Node::create(uniqueName("sending"), domain, "ERROR");
  Inbox<Arrival> witnessed;
  sending_node->create_subscriber<IntMessage>(
      tag + "_out", [&](const IntMessage& m) { witnessed.put({m.data, std::this_thread::get_id()}); },
      4096, true, Delivery::OnArrival);
  auto publisher = sending_node->create_publisher<IntMessage>(tag + "_in", 4096);
  std::atomic<std::int64_t> sent{0};
  const std::jthread sender([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      publisher->publish(IntMessage(sent++));
      std::this_thread::sleep_for(200us);
    }
  });
  for (int round = 0; round < 6; ++round) {
    for (const End how : {End::Destroy, End::NodeShutdown, End::NodeLetGo}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", end " + std::to_string(static_cast<int>(how)));
      const std::string name = uniqueName("ending");
      LogCapture log(name);
      auto node = Node::create(name, domain);
      std::atomic<int> calls{0};
      utils::Event called, freed;
      auto sentinel = std::make_shared<FreedSignal>(&freed);
      auto subscriber = node->create_subscriber<IntMessage>(
          tag + "_out",
          [&, sentinel](const IntMessage&) {
            ++calls;
            called.set();
          },
          4096, true, Delivery::OnArrival);
      sentinel.reset();
      ASSERT_TRUE(called.wait(20s)) << "no message reached the subscriber";
      switch (how) {
        case End::Destroy: subscriber->destroy(); break;
        case End::NodeShutdown: node->shutdown(); break;
        case End::NodeLetGo: node.reset(); break;
      }
      const int calls_at_end = calls;
      EXPECT_TRUE(subscriber->destroyed());
      // Let go at once, while calls for the released reader may still be
      // coming in; then the witness sees messages sent after the end, which
      // that reader had too until it was released.
      subscriber.reset();
      node.reset();
      const std::int64_t after = sent + 50;
      ASSERT_TRUE(witnessed.waitUntil([&](const std::vector<Arrival>& seen) {
        return !seen.empty() && seen.back().first >= after;
      })) << "the witness stopped receiving";
      EXPECT_EQ(calls.load(), calls_at_end);
      EXPECT_TRUE(freed.wait(20s)) << "the callback was never let go";
      EXPECT_EQ(log.countPrefix("WARNING"), 0);
      EXPECT_EQ(log.countPrefix("ERROR"), 0);
    }
  }
}

// A callback on the thread a message arrived on may publish on other topics,
// make and destroy endpoints, and shut its own node down, also inside the
// publish of a publisher of that node; publishing on its own topic, which
// DDS would hand back to the callback it is in, is refused instead.
TEST_F(NodeTest, OnArrivalCallbackPublishesCreatesAndDestroysEndpoints) {
  for (const bool from_peer : {false, true}) {
    SCOPED_TRACE(from_peer ? "message from another process" : "message of this process");
    const std::string tag = uniqueName("acting");
    const std::string topic = tag + "_out";
    std::optional<test::Subprocess> peer;
    if (from_peer) {
      peer.emplace(TAVIX_RELAYON_PEER, std::vector<std::string>{"echo", std::to_string(domain), tag + "_in", topic});
      ASSERT_TRUE(peer->waitForOutput("READY")) << peer->err();
    }
    const std::string name = uniqueName("actor");
    LogCapture log(name);
    auto node = Node::create(name, domain);
    auto others = Node::create(uniqueName("others"), domain, "ERROR");
    Inbox<std::string> told;
    Inbox<std::int64_t> forwarded, made_got;
    others->create_subscriber<IntMessage>(tag + "_fwd", [&](const IntMessage& m) { forwarded.put(m.data); });
    auto victim = others->create_subscriber<IntMessage>(tag + "_victim", [](const IntMessage&) {}, 1, true,
                                                        Delivery::OnArrival);
    auto forward = node->create_publisher<IntMessage>(tag + "_fwd");
    auto on_own_topic = others->create_publisher<IntMessage>(topic);
    // What the callback makes; read here once `told` has its line.
    std::shared_ptr<Publisher> made_publisher;
    std::shared_ptr<Subscriber> made_subscriber;
    std::atomic<bool> acted{false};
    auto subscriber = node->create_subscriber<IntMessage>(
        topic,
        [&](const IntMessage& m) {
          if (m.data == 0) {
            told.put("probe");
          } else if (m.data == 1 && !acted.exchange(true)) {
            forward->publish(IntMessage(1));
            try {
              on_own_topic->publish(IntMessage(99));
              told.put("published on its own topic");
            } catch (const std::logic_error& e) {
              told.put(e.what());
            }
            made_subscriber = node->create_subscriber<IntMessage>(
                tag + "_made", [&](const IntMessage& x) { made_got.put(x.data); }, 1, true,
                Delivery::OnArrival);
            made_publisher = node->create_publisher<IntMessage>(tag + "_made");
            victim->destroy();
            told.put("done");
          } else if (m.data == 2) {
            node->shutdown();
            told.put("shut down");
          }
        },
        1, true, Delivery::OnArrival);
    ReaderCount readers(domain, topic);
    // The node's own publisher of the topic, or one whose messages the peer
    // brings back.
    auto trigger = from_peer ? others->create_publisher<IntMessage>(tag + "_in")
                             : node->create_publisher<IntMessage>(topic);
    const auto toldOf = [&](const std::string& line) {
      return [&, line](std::chrono::milliseconds wait) { return told.waitForItem(line, wait); };
    };
    ASSERT_TRUE(publishUntil(*trigger, 0, toldOf("probe")));
    ASSERT_TRUE(publishUntil(*trigger, 1, toldOf("done")));
    EXPECT_TRUE(told.waitForItem("Cannot publish on '" + topic +
                                 "' from a callback of an OnArrival subscriber of that topic: DDS would "
                                 "hand the message back to the callback it is in",
                                 0ms));
    EXPECT_TRUE(forwarded.waitForItem(1));
    EXPECT_TRUE(victim->destroyed());
    ASSERT_NE(made_publisher, nullptr);
    EXPECT_TRUE(publishUntilReceived(*made_publisher, IntMessage(7), made_got));

    if (from_peer) {
      ASSERT_TRUE(publishUntil(*trigger, 2, toldOf("shut down")));
    } else {
      // Shut down inside the trigger's own publish, which then completes.
      trigger->publish(IntMessage(2));
      EXPECT_TRUE(told.waitForItem("shut down", 0ms));
      EXPECT_TRUE(trigger->destroyed());
      EXPECT_THROW_MSG(trigger->publish(IntMessage(3)), std::runtime_error, "Publisher 已被销毁");
    }
    EXPECT_TRUE(subscriber->destroyed() && made_subscriber->destroyed() && forward->destroyed());
    EXPECT_EQ(node->participant(), nullptr);
    EXPECT_TRUE(readers.waitFor(0)) << "the reader was never released";
    EXPECT_EQ(log.countPrefix("WARNING"), 0);
    EXPECT_EQ(log.countPrefix("ERROR"), 0);
  }
}

// A callback run inside a publish on the interruptible thread may take the
// Ctrl+C meant for that thread: it is kept for the thread's next wait.
TEST_F(NodeTest, OnArrivalKeepsACtrlCThatACallbackTookInsideAPublish) {
  const std::string name = uniqueName("ctrl_c_inside");
  LogCapture log(name);
  auto node = Node::create(name, domain);
  const std::string topic = uniqueName("t");
  Inbox<std::int64_t> inbox;
  utils::InterruptHandler handler;
  node->create_subscriber<IntMessage>(
      topic,
      [&](const IntMessage& m) {
        inbox.put(m.data);
        if (m.data == 1) utils::sleepInterruptibly(30s);
      },
      1, true, Delivery::OnArrival);
  auto publisher = node->create_publisher<IntMessage>(topic);
  ASSERT_TRUE(publishUntilReceived(*publisher, IntMessage(0), inbox));
  ::raise(SIGINT);
  publisher->publish(IntMessage(1));  // the callback's sleep ends at once
  EXPECT_TRUE(inbox.waitForItem(1, 0ms));
  EXPECT_THROW(utils::checkInterrupt(), utils::Interrupted);
  EXPECT_NO_THROW(utils::checkInterrupt());  // once per signal
  EXPECT_EQ(log.countPrefix("ERROR"), 0);
}

// start(false) holds its caller until destroy; the caller hands on what
// waited in the reader, later messages are handed on where they arrive.
TEST_F(NodeTest, OnArrivalStartWithoutAThreadHoldsItsCallerUntilDestroy) {
  auto node = Node::create(uniqueName("held_caller"), domain, "ERROR");
  const std::string topic = uniqueName("t");
  Inbox<Arrival> inbox;
  auto subscriber = Subscriber::create(
      *node, MessageType::of<IntMessage>(), topic,
      [&](const AnyMessage& m) { inbox.put({std::get<IntMessage>(m).data, std::this_thread::get_id()}); },
      1, false, Delivery::OnArrival);
  auto publisher = node->create_publisher<IntMessage>(topic);
  publisher->publish(IntMessage(1));  // waits in the reader
  std::thread caller([&] { subscriber->start(false); });
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.items().front(), Arrival(1, caller.get_id()));
  // Once the caller has emptied the reader, a message is handed on inside
  // its publish (until then the caller may still take it).
  bool inside_publish = false;
  for (std::int64_t value = 2; value < 400 && !inside_publish; ++value) {
    publisher->publish(IntMessage(value));
    const auto seen = inbox.items();
    inside_publish = std::find(seen.begin(), seen.end(), Arrival(value, std::this_thread::get_id())) !=
                     seen.end();
  }
  EXPECT_TRUE(inside_publish);
  EXPECT_FALSE(subscriber->thread_alive());  // no thread of its own: the caller's
  subscriber->destroy();
  caller.join();
}

}  // namespace
}  // namespace tavixsdk::relayon
