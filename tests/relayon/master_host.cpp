/*
 * Plays a sensor host's master for the tests: one function builds the reply values, the other puts
 * a node and service on the network that answer through the functions the caller passes in. A
 * reply is made anew on each call, so a throw in it surfaces during that call, not at start-up.
 */
#include "tests/relayon/master_host.h"

#include <stdexcept>

#include "tavixsdk/orvo/remote/remoteCalibration.h"
#include "tavixsdk/relayon/context.h"

namespace tavixsdk::test {

using utils::Value;
using utils::ValueDict;

Value systemInfo(const std::string& kind) {
  if (kind == "full") {
    // The values mix string, dict and number, and a tab in a key and an escape sequence in a
    // version confront readers with control characters.
    return Value::dict({
        {"sensor_dict", Value::dict({{"相机1", "GL-00017"},
                                     {"left_gripper", Value::dict({{"fps", 30}, {"ok", true}})},
                                     {"b\tad", 2.5}})},
        {"cams", Value::list({2, 10})},
        {"tavixsdk_ver", "1.4.2"},
        {"tavixgripper_ver", "0.9\x1b[2J"},
    });
  }
  if (kind == "empty") {
    // Keys stay present with an empty dict or a default-constructed Value, so readers cannot rely
    // on presence alone.
    return Value::dict({{"sensor_dict", Value::dict()},
                        {"cams", Value()},
                        {"tavixsdk_ver", "1.4.2"},
                        {"tavixgripper_ver", Value()}});
  }
  if (kind == "text") return Value("not a dict");
  // Any kind not matched above ends here, "failing" and a misspelt one alike.
  throw std::runtime_error("传感器主机暂不可用");
}

std::shared_ptr<relayon::Node> startMaster(const std::string& address, int domain,
                                           MasterActions actions) {
  const std::string name = orvo::masterServiceName(address);
  auto node = relayon::Node::create(name, domain, "ERROR");
  relayon::Context::instance().add_node(node);
  auto server = node->create_service(name);
  if (actions.system_info) {
    // The lambda holds its own copy of the function, since `actions` is gone once startMaster
    // returns.
    server->register_callback("system_info",
                              [info = actions.system_info](const std::vector<Value>&,
                                                           const ValueDict&) { return info(); });
  }
  if (actions.launch_sensor) {
    server->register_callback(
        "launch_sensor",
        [launch = actions.launch_sensor](const std::vector<Value>& a, const ValueDict&) {
          return launch(a);
        });
  }
  return node;
}

}  // namespace tavixsdk::test
