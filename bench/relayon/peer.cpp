// The far side of the transport benchmark, in a process of its own.
//   bench_relayon_peer echo <domain> <prefix> [thread|arrival]
//     <prefix>_pure_ping (PureBytesMessage) and <prefix>_bytes_ping
//     (BytesMessage) come back unchanged on <prefix>_pure_pong and
//     <prefix>_bytes_pong; a PureBytesMessage on <prefix>_stamp, whose first
//     8 bytes are a CLOCK_MONOTONIC time in ns, is answered on <prefix>_oneway
//     with an IntMessage: the ns it took to arrive. The subscribers answer on
//     their own threads, or with "arrival" where the message arrives
//     (Subscriber::Delivery::OnArrival). Runs until SIGTERM.
//   bench_relayon_peer sink <domain> <topic> <seconds> [<depth>]
//     counts the PureBytesMessages of <topic> (a sequence number in their
//     first 8 bytes; the reader keeps the last <depth>, by default 1) for
//     <seconds> after the first one, then prints
//     "received <n> lost <m> seconds <s>".
//   bench_relayon_peer ping <domain> <prefix> <trips>
//     the near side of the echo: <trips> round trips of an 840 KB
//     PureBytesMessage through <prefix>_pure_ping/_pong (after one to warm
//     up; a try unanswered in 1 s is sent again), then prints
//     "median_us <m> p90_us <p> retries <r>" (none answered: "NO ECHO").
//   bench_relayon_peer flood <domain> <topic>
//     publishes 840 KB PureBytesMessages numbered in their first 8 bytes on
//     <topic> as fast as it can, until it is ended.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/relayon/context.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/event.h"

using namespace tavixsdk;
using namespace tavixsdk::relayon;
using message::BytesMessage;
using message::IntMessage;
using message::PureBytesMessage;

namespace {

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::uint64_t head(const std::string& data) {
  std::uint64_t value = 0;
  if (data.size() >= sizeof value) std::memcpy(&value, data.data(), sizeof value);
  return value;
}

int echo(int domain, const std::string& prefix, Subscriber::Delivery delivery) {
  auto& context = Context::instance();
  auto node = Node::create("bench_echo", domain, "ERROR");
  context.add_node(node);
  auto pure_pong = node->create_publisher<PureBytesMessage>(prefix + "_pure_pong");
  auto bytes_pong = node->create_publisher<BytesMessage>(prefix + "_bytes_pong");
  auto oneway = node->create_publisher<IntMessage>(prefix + "_oneway");
  node->create_subscriber<PureBytesMessage>(
      prefix + "_pure_ping", [&](const PureBytesMessage& m) { pure_pong->publish(m); }, 1, true,
      delivery);
  node->create_subscriber<BytesMessage>(
      prefix + "_bytes_ping", [&](const BytesMessage& m) { bytes_pong->publish(m); }, 1, true,
      delivery);
  node->create_subscriber<PureBytesMessage>(
      prefix + "_stamp",
      [&](const PureBytesMessage& m) {
        const std::int64_t now = monotonicNs();
        oneway->publish(IntMessage(now - static_cast<std::int64_t>(head(*m.data))));
      },
      1, true, delivery);
  utils::printLine("READY");
  spin();
  return 0;
}

int sink(int domain, const std::string& topic, double seconds, int depth) {
  auto node = Node::create("bench_sink", domain, "ERROR");
  std::mutex mutex;
  std::int64_t first_seq = -1, last_seq = -1, received = 0;
  std::int64_t first_ns = 0;
  utils::Event started;
  node->create_subscriber<PureBytesMessage>(topic, [&](const PureBytesMessage& m) {
    std::scoped_lock lock(mutex);
    const auto seq = static_cast<std::int64_t>(head(*m.data));
    if (first_seq < 0) {
      first_seq = seq;
      first_ns = monotonicNs();
      started.set();
    }
    last_seq = std::max(last_seq, seq);
    ++received;
  }, depth);
  utils::printLine("READY");
  started.wait();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::scoped_lock lock(mutex);
  const double elapsed = static_cast<double>(monotonicNs() - first_ns) / 1e9;
  const std::int64_t sent = last_seq - first_seq + 1;
  utils::printLine("received " + std::to_string(received) + " lost " +
                   std::to_string(sent - received) + " seconds " + std::to_string(elapsed));
  node->shutdown();
  return 0;
}

constexpr std::size_t kFrameBytes = 840000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)))];
}

int ping(int domain, const std::string& prefix, int trips) {
  auto node = Node::create("bench_ping", domain, "ERROR");
  auto publisher = node->create_publisher<PureBytesMessage>(prefix + "_pure_ping");
  std::mutex mutex;
  std::uint64_t want = 0;  // guarded by mutex
  utils::Event got;
  node->create_subscriber<PureBytesMessage>(prefix + "_pure_pong", [&](const PureBytesMessage& m) {
    std::scoped_lock lock(mutex);
    if (m.data && head(*m.data) == want) got.set();
  });
  PureBytesMessage frame(std::string(kFrameBytes, '\x5a'));
  int retries = 0;
  // The round trip of `counter` in microseconds, or a negative number.
  auto trip = [&](std::uint64_t counter) -> double {
    for (int attempt = 0; attempt < 5; ++attempt) {
      {
        std::scoped_lock lock(mutex);
        want = counter;
        got.clear();
      }
      std::memcpy(frame.data->data(), &counter, sizeof counter);
      const std::int64_t t0 = monotonicNs();
      publisher->publish(frame);
      if (got.wait(std::chrono::seconds(1))) return static_cast<double>(monotonicNs() - t0) / 1e3;
      ++retries;
    }
    return -1;
  };
  // Warm-up: discovery and the first large sample. The echo may still be
  // matching: keep trying for a while.
  bool answered = false;
  for (int i = 0; i < 6 && !answered; ++i) answered = trip(1) >= 0;
  if (!answered) {
    utils::printLine("NO ECHO");
    return 1;
  }
  retries = 0;
  std::vector<double> us;
  for (int i = 0; i < trips; ++i) {
    const double t = trip(static_cast<std::uint64_t>(i) + 2);
    if (t >= 0) us.push_back(t);
  }
  if (us.empty()) {
    utils::printLine("NO ECHO");
    return 1;
  }
  utils::printLine("median_us " + std::to_string(percentile(us, 0.5)) + " p90_us " +
                   std::to_string(percentile(us, 0.9)) + " retries " + std::to_string(retries));
  node->shutdown();
  return 0;
}

int flood(int domain, const std::string& topic) {
  auto node = Node::create("bench_flood", domain, "ERROR");
  auto publisher = node->create_publisher<PureBytesMessage>(topic);
  PureBytesMessage frame(std::string(kFrameBytes, '\x11'));
  utils::printLine("READY");
  for (std::uint64_t seq = 0;; ++seq) {
    std::memcpy(frame.data->data(), &seq, sizeof seq);
    publisher->publish(frame);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && (argc == 4 || argc == 5)) {
    const std::string how = argc == 5 ? argv[4] : "thread";
    if (how == "thread" || how == "arrival") {
      return echo(std::stoi(argv[2]), argv[3],
                  how == "arrival" ? Subscriber::Delivery::OnArrival : Subscriber::Delivery::OwnThread);
    }
  }
  if (mode == "sink" && (argc == 5 || argc == 6)) {
    return sink(std::stoi(argv[2]), argv[3], std::stod(argv[4]), argc == 6 ? std::stoi(argv[5]) : 1);
  }
  if (mode == "ping" && argc == 5) return ping(std::stoi(argv[2]), argv[3], std::stoi(argv[4]));
  if (mode == "flood" && argc == 4) return flood(std::stoi(argv[2]), argv[3]);
  utils::printLine(
      "usage: bench_relayon_peer echo <domain> <prefix> [thread|arrival] | sink <domain> <topic> <s> [<depth>] | "
      "ping <domain> <prefix> <trips> | flood <domain> <topic>");
  return 2;
}
