// The publisher monitor against subscriptions on the loopback network, with
// short intervals; its log lines are captured by logger name.

#include <gtest/gtest.h>

#include <atomic>

#include "tavixsdk/relayon/cli/publisher_monitor.h"
#include "tavixsdk/relayon/node.h"
#include "tests/relayon/transport_support.h"
#include "tests/support/dds.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon::cli {
namespace {

using namespace std::chrono_literals;
using tavixsdk::test::Counter;
using tavixsdk::test::StdoutCapture;
using test::LogCapture;
using test::uniqueName;

// Polls `condition` (a DDS-side fact, not a timer) until it holds.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class MonitorTest : public tavixsdk::test::DdsTest {
 protected:
  int domain = tavixsdk::test::ddsTestDomain();
  std::string log_name = uniqueName("monitor");
  LogCapture log{log_name};  // before the logger: no console handler then
  Logger logger{log_name, "DEBUG"};

  std::vector<std::string> topics(const PublisherMonitor& m) {
    std::vector<std::string> out;
    for (const auto& s : m.monitored_publishers()) out.push_back(s->topic_name);
    return out;
  }
};

TEST_F(MonitorTest, DefaultsAndTheProcessWideMonitor) {
  PublisherMonitor own;
  EXPECT_EQ(own.domain_id(), 0);
  EXPECT_EQ(own.check_interval(), 10.0);
  EXPECT_EQ(own.timeout_seconds(), 600.0);
  EXPECT_EQ(own.logger().name(), "relayon");
  EXPECT_FALSE(own.running());

  // Made (not started) by the first use, whichever it is; later arguments
  // are ignored.
  unmonitor_publisher("nothing");
  PublisherMonitor& global = get_global_monitor(5, 1.0, 1.0);
  EXPECT_EQ(&global, &get_global_monitor());
  EXPECT_EQ(global.domain_id(), 0);
  EXPECT_EQ(global.check_interval(), 30.0);
  EXPECT_EQ(global.timeout_seconds(), 600.0);
  EXPECT_FALSE(global.running());
  monitor_publisher("话题/一", [] {});
  monitor_publisher("话题/二");
  EXPECT_TRUE(global.running());
  EXPECT_EQ(topics(global), (std::vector<std::string>{"话题/一", "话题/二"}));
  unmonitor_publisher("话题/一");
  EXPECT_EQ(topics(global), std::vector<std::string>{"话题/二"});
  global.stop_monitoring();
}

TEST_F(MonitorTest, TableKeepsOrderTimesAndCallbacks) {
  PublisherMonitor m(domain, 600.0, 10.0, logger);
  int calls_a = 0;
  m.register_publisher("a", [&] { ++calls_a; });
  // The first pass runs at once: no subscriber yet, nothing used up.
  ASSERT_TRUE(log.waitFor("INFO 话题 a 无订阅者 0.0 分钟，还剩 10.0 分钟"));
  m.register_publisher("b");
  const double first = m.monitored_publishers().front()->last_subscribed_time;
  m.register_publisher("a");  // again: same place, new time, no callback
  EXPECT_EQ(topics(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_GE(m.monitored_publishers().front()->last_subscribed_time.load(), first);
  EXPECT_FALSE(m.monitored_publishers().front()->cleanup_callback);

  m.monitored_publishers().back()->last_subscribed_time = 0;
  m.refresh_publisher("b");
  EXPECT_GT(m.monitored_publishers().back()->last_subscribed_time.load(), 1e9);
  m.refresh_publisher("missing");
  m.unregister_publisher("missing");
  m.force_cleanup("missing");

  m.unregister_publisher("a");  // removed without its callback
  m.register_publisher("a");    // back, at the end
  EXPECT_EQ(topics(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(calls_a, 0);

  StdoutCapture out;
  m.force_cleanup("b");  // no callback: still removed and reported
  EXPECT_EQ(out.text(), "发布者清理完成: b\n");
  EXPECT_EQ(topics(m), std::vector<std::string>{"a"});
  for (const char* line : {"DEBUG 注册发布者监控: a", "DEBUG 注册发布者监控: b", "DEBUG 刷新发布者订阅时间: b",
                           "DEBUG 取消发布者监控: a", "INFO 开始清理发布者: b"}) {
    EXPECT_GE(log.count(line), 1) << line;
  }
  EXPECT_EQ(log.countPrefix("DEBUG 刷新发布者订阅时间: missing"), 0);
  EXPECT_EQ(log.countPrefix("DEBUG 取消发布者监控: missing"), 0);
  EXPECT_EQ(log.countPrefix("INFO 开始清理发布者: missing"), 0);
}

// Short intervals: a topic without a reader is cleaned up after the time-out;
// one with a reader in another node is kept and its time renewed.
TEST_F(MonitorTest, CleansUpTopicsNobodyReads) {
  const std::string read = uniqueName("read/topic");
  const std::string unread = uniqueName("unread");
  auto node = Node::create(uniqueName("reader"), domain, "ERROR");
  node->create_subscriber<message::StringMessage>(read, [](const message::StringMessage&) {});

  PublisherMonitor m(domain, 0.05, 0.005, logger);  // 0.3 s without a reader
  ASSERT_TRUE(eventually([&] { return m.check_topic_subscribers(read); }));
  EXPECT_FALSE(m.check_topic_subscribers(unread));
  EXPECT_FALSE(m.check_topic_subscribers(read.substr(0, read.size() - 1)));

  Counter cleaned;
  Counter kept;
  StdoutCapture out;
  m.register_publisher(read, [&] { kept.increment(); });
  m.register_publisher(unread, [&] { cleaned.increment(); });
  ASSERT_TRUE(cleaned.waitFor(1, 30s));
  ASSERT_TRUE(log.waitFor("INFO 话题 " + read + " 有订阅者，更新时间", 5));
  EXPECT_EQ(kept.value(), 0);
  EXPECT_EQ(topics(m), std::vector<std::string>{read});
  EXPECT_EQ(log.count("INFO 开始清理发布者: " + unread), 1);
  EXPECT_EQ(log.countPrefix("WARNING 话题 " + unread + " 已 0."), 1);
  EXPECT_GE(log.countPrefix("INFO 话题 " + unread + " 无订阅者 0.0 分钟，还剩 0."), 1);
  m.stop_monitoring();
  EXPECT_TRUE(log.waitFor("INFO 发布者监控器已停止"));
  EXPECT_EQ(out.text(), "发布者清理完成: " + unread + "\n");
}

TEST_F(MonitorTest, CallbacksThatFailOrChangeTheMonitor) {
  PublisherMonitor m(domain, 0.05, 0.0, logger);
  Counter done;
  StdoutCapture out;
  m.register_publisher("fails", [&] {
    done.increment();
    throw std::runtime_error("boom");
  });
  m.register_publisher("leaves", [&] {
    m.unregister_publisher("leaves");  // its own topic, under the held lock
    done.increment();
  });
  m.register_publisher("returns", [&] {
    if (done.value() < 10) m.register_publisher("returns");  // a new record stays
    done.increment();
  });
  ASSERT_TRUE(done.waitFor(3, 30s));
  ASSERT_TRUE(log.waitFor("ERROR 清理回调执行失败: boom"));
  EXPECT_TRUE(eventually([&] {
    const auto t = topics(m);
    return std::find(t.begin(), t.end(), "fails") == t.end() &&
           std::find(t.begin(), t.end(), "leaves") == t.end();
  }));
  m.stop_monitoring();
  ASSERT_TRUE(log.waitFor("INFO 发布者监控器已停止"));
  const std::string text = out.text();
  EXPECT_NE(text.find("发布者清理完成: fails\n"), std::string::npos) << text;
  EXPECT_NE(text.find("发布者清理完成: leaves\n"), std::string::npos) << text;
}

TEST_F(MonitorTest, StoppingEndsTheSleepAndDestroyingStopsTheThread) {
  {
    PublisherMonitor m(domain, 3600.0, 10.0, logger);
    m.stop_monitoring();  // never started: only the flag
    m.start_monitoring();
    m.start_monitoring();  // running: no second thread
    m.stop_monitoring();   // the hour's sleep ends now
    ASSERT_TRUE(log.waitFor("INFO 发布者监控器已停止", 1, 20s));
    EXPECT_FALSE(m.running());
    m.start_monitoring();  // a new thread over the same table
    EXPECT_TRUE(m.running());
  }  // destroyed while running
  ASSERT_TRUE(log.waitFor("INFO 发布者监控器已停止", 2, 20s));

  // A cleanup callback run by a pass stops its own monitor: no waiting for
  // itself, the loop ends after that pass.
  PublisherMonitor m(domain, 0.05, 0.0, logger);
  Counter stopped;
  m.register_publisher("x", [&] {
    m.stop_monitoring();
    stopped.increment();
  });
  ASSERT_TRUE(stopped.waitFor(1, 30s));
  EXPECT_TRUE(log.waitFor("INFO 发布者监控器已停止", 3, 20s));
  EXPECT_FALSE(m.running());
  EXPECT_EQ(log.count("INFO 发布者监控器已停止"), 3);
}

// Every live subscription counts, not only the first batch the reader hands
// out; one that is deleted stops counting.
TEST_F(MonitorTest, SeesEveryLiveSubscription) {
  auto node = Node::create(uniqueName("many"), domain, "ERROR");
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) {
    names.push_back(uniqueName("t" + std::to_string(i)));
    node->create_subscriber<message::IntMessage>(names.back(), [](const message::IntMessage&) {});
  }
  PublisherMonitor m(domain, 600.0, 10.0, logger);
  for (const auto& name : names) {
    EXPECT_TRUE(eventually([&] { return m.check_topic_subscribers(name); })) << name;
  }
  node->shutdown();
  EXPECT_TRUE(eventually([&] { return !m.check_topic_subscribers(names.front()); }));
}

}  // namespace
}  // namespace tavixsdk::relayon::cli
