// Modes of the peer program for the `relayon` command's tests:
//   host <domain> <address>:<kind> ...   one sensor-host master node per
//       argument (master_host.h: named masterServiceName(<address>), so
//       "10_0_0_1" and "10.0.0.1" both give "master_10_0_0_1"), answering
//       "system_info" by <kind>: full, empty (no sensor, no camera), failing
//       (the action fails) or text (a reply that is no dict)
//   tool <domain> <tag>   node "<tag>_tool": service "<tag>_svc" with the
//       actions args (its arguments as a list), none, text, map and fail;
//       publishes <tag>/string, /bytes, /int, /float, /bool and /pure every
//       30 ms
// Both print READY and run until SIGTERM.

#include "tests/relayon/peer_cli.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tavixsdk/relayon/context.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/console.h"
#include "tests/relayon/master_host.h"

namespace tavixsdk::relayon::test {

namespace {

using utils::Value;
using utils::ValueDict;
using Args = std::vector<Value>;

}  // namespace

int host(int domain, const std::vector<std::string>& hosts) {
  std::vector<std::shared_ptr<Node>> nodes;
  for (const auto& spec : hosts) {
    const auto colon = spec.rfind(':');
    const std::string kind = spec.substr(colon + 1);
    tavixsdk::test::MasterActions actions;
    actions.system_info = [kind] { return tavixsdk::test::systemInfo(kind); };
    nodes.push_back(tavixsdk::test::startMaster(spec.substr(0, colon), domain, std::move(actions)));
  }
  utils::printLine("READY");
  spin();
  return 0;
}

int tool(int domain, const std::string& tag) {
  auto& context = Context::instance();
  auto node = Node::create(tag + "_tool", domain, "ERROR");
  context.add_node(node);
  auto server = node->create_service(tag + "_svc");
  server->register_callback("args", [](const Args& a, const ValueDict&) { return Value::list(a); });
  server->register_callback("none", [](const Args&, const ValueDict&) { return Value(); });
  server->register_callback("text", [](const Args&, const ValueDict&) {
    return Value("第一行\n\x1b[31mred");
  });
  server->register_callback("map", [](const Args&, const ValueDict&) {
    return Value::dict({{"名字", Value::list({"it's", 1, 0.1})}, {"ok", true}});
  });
  server->register_callback("fail", [](const Args&, const ValueDict&) -> Value {
    throw std::runtime_error("action failed");
  });
  auto string_pub = node->create_publisher<message::StringMessage>(tag + "/string");
  auto bytes_pub = node->create_publisher<message::BytesMessage>(tag + "/bytes");
  auto int_pub = node->create_publisher<message::IntMessage>(tag + "/int");
  auto float_pub = node->create_publisher<message::FloatMessage>(tag + "/float");
  auto bool_pub = node->create_publisher<message::BoolMessage>(tag + "/bool");
  auto pure_pub = node->create_publisher<message::PureBytesMessage>(tag + "/pure");
  const message::BytesMessage bytes(
      Value::dict({{"x", 1}, {"名", Value::list({1.5, "a"})}}));
  utils::printLine("READY");
  while (context.ok()) {
    string_pub->publish(message::StringMessage("你好\x1b[31m"));
    bytes_pub->publish(bytes);
    int_pub->publish(message::IntMessage(-42));
    float_pub->publish(message::FloatMessage(0.1));
    bool_pub->publish(message::BoolMessage(true));
    pure_pub->publish(message::PureBytesMessage("raw"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return 0;
}

}  // namespace tavixsdk::relayon::test
