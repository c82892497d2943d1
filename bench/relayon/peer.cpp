// The far side of the transport benchmark, in a process of its own.
//   bench_relayon_peer echo <domain> <prefix>
//     <prefix>_pure_ping (PureBytesMessage) and <prefix>_bytes_ping
//     (BytesMessage) come back unchanged on <prefix>_pure_pong and
//     <prefix>_bytes_pong; a PureBytesMessage on <prefix>_stamp, whose first
//     8 bytes are a CLOCK_MONOTONIC time in ns, is answered on <prefix>_oneway
//     with an IntMessage: the ns it took to arrive. Runs until SIGTERM.
//   bench_relayon_peer sink <domain> <topic> <seconds>
//     counts the PureBytesMessages of <topic> (a sequence number in their
//     first 8 bytes) for <seconds> after the first one, then prints
//     "received <n> lost <m> seconds <s>".

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

int echo(int domain, const std::string& prefix) {
  auto& context = Context::instance();
  auto node = Node::create("bench_echo", domain, "ERROR");
  context.add_node(node);
  auto pure_pong = node->create_publisher<PureBytesMessage>(prefix + "_pure_pong");
  auto bytes_pong = node->create_publisher<BytesMessage>(prefix + "_bytes_pong");
  auto oneway = node->create_publisher<IntMessage>(prefix + "_oneway");
  node->create_subscriber<PureBytesMessage>(
      prefix + "_pure_ping", [&](const PureBytesMessage& m) { pure_pong->publish(m); });
  node->create_subscriber<BytesMessage>(prefix + "_bytes_ping",
                                        [&](const BytesMessage& m) { bytes_pong->publish(m); });
  node->create_subscriber<PureBytesMessage>(prefix + "_stamp", [&](const PureBytesMessage& m) {
    const std::int64_t now = monotonicNs();
    oneway->publish(IntMessage(now - static_cast<std::int64_t>(head(*m.data))));
  });
  utils::printLine("READY");
  spin();
  return 0;
}

int sink(int domain, const std::string& topic, double seconds) {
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
  });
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 4) return echo(std::stoi(argv[2]), argv[3]);
  if (mode == "sink" && argc == 5) return sink(std::stoi(argv[2]), argv[3], std::stod(argv[4]));
  utils::printLine("usage: bench_relayon_peer echo <domain> <prefix> | sink <domain> <topic> <s>");
  return 2;
}
