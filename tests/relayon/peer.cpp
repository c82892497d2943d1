// A second process on the loopback network, for the transport tests.
// Usage:
//   relayon_peer serve <domain> <node> <service>   serves add and pid until SIGTERM
//   relayon_peer call <domain> <service> <threads> <calls>
//                                                   calls add from threads; "OK <n>"
//   relayon_peer publish <domain> <node> <topic>   publishes a frame every 20 ms
//   relayon_peer echo <domain> <in> <out>          IntMessages of <in> again on <out>
//                                                   (both keep 4096), until SIGTERM
//   relayon_peer participant <domain>              makes one node; "OK" or "ERROR <what>"
//   relayon_peer burst <domain> <topic> <n> <batch>
//                                                   n IntMessages on <topic> (batching
//                                                   publisher if <batch> is 1) once an echo
//                                                   of <topic> on <topic>_back answers;
//                                                   "DATAGRAMS <d>": the UDP datagrams this
//                                                   network namespace sent for them
//   relayon_peer graph <domain> <tag>              nodes with topics, services and clients
//                                                   (see graph()) until SIGTERM
//   relayon_peer sensor <serial> <address> [...]   a sensor host (sensor_host.cpp)
//   relayon_peer host <domain> <address>:<kind> ... sensor-host master nodes
//   relayon_peer tool <domain> <tag>               a service and one topic per
//                                                   record type (peer_cli.cpp)
// Lines go to standard output whole; the node's own lines are the
// framework's.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relayon/sensor_host.h"
#include "tavixsdk/relayon/context.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/console.h"
#include "tests/relayon/peer_cli.h"

using namespace tavixsdk;
using relayon::Node;
using utils::Value;
using utils::ValueDict;

namespace {

// The frame the publisher sends: an image of odd size and a counter.
Value frame(int counter) {
  utils::NDArray image(utils::DType::UInt8, {37, 61, 3});
  for (std::size_t i = 0; i < image.size(); ++i) image.data()[i] = static_cast<std::uint8_t>(i % 251);
  return Value::dict({{"image", Value(image)}, {"n", counter}, {"host", "传感器"}});
}

int serve(int domain, const std::string& name, const std::string& service) {
  auto& context = relayon::Context::instance();
  auto node = Node::create(name, domain);
  context.add_node(node);
  auto server = node->create_service(service);
  server->register_callback("add", [](const std::vector<Value>& a, const ValueDict&) {
    return Value(a.at(0).asInt() + a.at(1).asInt());
  });
  server->register_callback("pid", [](const std::vector<Value>&, const ValueDict&) {
    return Value(static_cast<std::int64_t>(::getpid()));
  });
  utils::printLine("READY");
  relayon::spin();
  return 0;
}

int call(int domain, const std::string& service, int threads, int calls) {
  auto node = Node::create("peer_caller_" + std::to_string(::getpid()), domain, "ERROR");
  auto client = node->create_client(service, 20.0, 0.1, true);
  if (!client) {
    utils::printLine("FAIL no service");
    return 1;
  }
  std::atomic<int> right{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const int x = ::getpid() % 1000 * 1000 + t * 100 + i;
        const auto r = client->call("add", Value::tuple({x, 1}), {}, 20.0);
        if (r && r->isInt() && r->asInt() == x + 1) ++right;
      }
    });
  }
  for (auto& w : workers) w.join();
  utils::printLine((right == threads * calls ? "OK " : "FAIL ") + std::to_string(right.load()));
  node->shutdown();
  return right == threads * calls ? 0 : 1;
}

int publish(int domain, const std::string& name, const std::string& topic) {
  auto& context = relayon::Context::instance();
  auto node = Node::create(name, domain, "ERROR");
  context.add_node(node);
  auto publisher = node->create_publisher<relayon::message::BytesMessage>(topic);
  utils::printLine("READY");
  for (int i = 0; context.ok(); ++i) {
    publisher->publish(relayon::message::BytesMessage(frame(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int echo(int domain, const std::string& in, const std::string& out) {
  auto& context = relayon::Context::instance();
  auto node = Node::create("peer_echo", domain, "ERROR");
  context.add_node(node);
  constexpr int kDepth = 4096;
  auto publisher = node->create_publisher<relayon::message::IntMessage>(out, kDepth);
  node->create_subscriber<relayon::message::IntMessage>(
      in, [&](const relayon::message::IntMessage& m) { publisher->publish(m); }, kDepth);
  utils::printLine("READY");
  relayon::spin();
  return 0;
}

// UDP datagrams sent from this process's network namespace so far.
long long udpDatagramsSent() {
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream name_words(names), value_words(line);
    std::string name, value;
    while (name_words >> name && value_words >> value) {
      if (name == "OutDatagrams") return std::stoll(value);
    }
  }
  throw std::runtime_error("no UDP OutDatagrams in /proc/net/snmp");
}

int burst(int domain, const std::string& topic, int count, bool batch) {
  using relayon::message::IntMessage;
  auto node = Node::create("peer_burst", domain, "ERROR");
  constexpr int kDepth = 4096;
  auto publisher = node->create_publisher<IntMessage>(topic, kDepth, batch);
  std::mutex mutex;
  std::condition_variable back;
  std::int64_t last = -2;  // guarded by mutex
  node->create_subscriber<IntMessage>(topic + "_back", [&](const IntMessage& m) {
    std::scoped_lock lock(mutex);
    last = m.data;
    back.notify_all();
  }, kDepth);
  const auto echoed = [&](std::int64_t value, std::chrono::seconds within) {
    std::unique_lock lock(mutex);
    return back.wait_for(lock, within, [&] { return last == value; });
  };
  // Matched both ways once a probe comes back.
  bool matched = false;
  for (int attempt = 0; attempt < 600 && !matched; ++attempt) {
    publisher->publish(IntMessage(-1));
    publisher->flush();
    matched = echoed(-1, std::chrono::seconds(1));
  }
  if (!matched) {
    utils::printLine("FAIL no echo");
    return 1;
  }
  // Everything written has gone to the socket once flush returns; the echo
  // of the burst itself sends from the other side.
  const long long before = udpDatagramsSent();
  for (std::int64_t i = 0; i < count; ++i) publisher->publish(IntMessage(i));
  publisher->flush();
  utils::printLine("DATAGRAMS " + std::to_string(udpDatagramsSent() - before));
  node->shutdown();
  return 0;
}

// A small network for the listing tests, every name starting with `tag`:
//   <tag>_相机      publishes <tag>/image (BytesMessage) and <tag>/state
//                   (StringMessage); serves <tag>_svc (add, pid) and
//                   <tag>_idle (no action yet: "None")
//   <tag>_caller    calls <tag>_svc; publishes <tag>/count (IntMessage)
//   <tag>_b\tell\x1b[31m  a name with control characters, nothing else
//   temp_call_service_node and "/": names a listing leaves out
int graph(int domain, const std::string& tag) {
  auto& context = relayon::Context::instance();
  std::vector<std::shared_ptr<Node>> nodes;
  const auto node = [&](const std::string& name) {
    nodes.push_back(Node::create(name, domain, "ERROR"));
    context.add_node(nodes.back());
    return nodes.back();
  };
  auto camera = node(tag + "_相机");
  camera->create_publisher<relayon::message::BytesMessage>(tag + "/image");
  camera->create_publisher<relayon::message::StringMessage>(tag + "/state");
  auto server = camera->create_service(tag + "_svc");
  server->register_callback("add", [](const std::vector<Value>& a, const ValueDict&) {
    return Value(a.at(0).asInt() + a.at(1).asInt());
  });
  server->register_callback("pid", [](const std::vector<Value>&, const ValueDict&) {
    return Value(static_cast<std::int64_t>(::getpid()));
  });
  camera->create_service(tag + "_idle");
  auto caller = node(tag + "_caller");
  caller->create_client(tag + "_svc", 0.0);
  caller->create_publisher<relayon::message::IntMessage>(tag + "/count");
  node(tag + "_b\tell\x1b[31m");
  auto temp = node("temp_call_service_node");
  temp->create_publisher<relayon::message::IntMessage>(tag + "/hidden");
  node("/");
  utils::printLine("READY");
  relayon::spin();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "serve") return serve(std::stoi(args[1]), args[2], args[3]);
    if (args.size() == 5 && args[0] == "call") {
      return call(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
    }
    if (args.size() == 4 && args[0] == "publish") {
      return publish(std::stoi(args[1]), args[2], args[3]);
    }
    if (args.size() == 3 && args[0] == "graph") return graph(std::stoi(args[1]), args[2]);
    if (args.size() == 4 && args[0] == "echo") return echo(std::stoi(args[1]), args[2], args[3]);
    if (args.size() == 5 && args[0] == "burst") {
      return burst(std::stoi(args[1]), args[2], std::stoi(args[3]), args[4] == "1");
    }
    if (!args.empty() && args[0] == "sensor") {
      return test::sensor_host::run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.size() >= 3 && args[0] == "host") {
      return relayon::test::host(std::stoi(args[1]), {args.begin() + 2, args.end()});
    }
    if (args.size() == 3 && args[0] == "tool") return relayon::test::tool(std::stoi(args[1]), args[2]);
    if (args.size() == 2 && args[0] == "participant") {
      auto node = Node::create("peer_participant", std::stoi(args[1]), "ERROR");
      utils::printLine("OK");
      return 0;
    }
  } catch (const std::exception& e) {
    utils::printLine(std::string("ERROR ") + e.what());
    return 1;
  }
  utils::printLine("usage: relayon_peer serve|call|publish|echo|participant|graph|host|tool ...");
  return 2;
}
