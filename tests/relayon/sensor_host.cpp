// The stand-in sensor host: what the kit expects of a host on a robot,
// played on the loopback network so the remote camera and the remote
// calibration meet a real peer in another process.
//
//   relayon_peer sensor <serial> <address> [options]
//
// Sensor node (service and data topic <serial>): "reset_sensor" (width,
// height), "calibrate", "reset_fetch_types" (set of OutputType),
// "export_runtime" (peerRuntime's file), "config" (peerConfig's stored
// form). Once a type set has arrived it publishes, every 1/30 s, one
// LZ4-framed pickled map {OutputType: array} of the set (sensor_host.h).
// Master node masterServiceName(<address>) ("master_127_0_0_1", the one
// master of master_host.h): "launch_sensor" (serial number), "system_info"
// (the sensor it hosts).
// Every action received prints "CALL <action> <arguments>" and, once
// answered, "DONE <action> <how many answered so far>"; "READY" once the
// nodes are up. Options script the host's failures:
//   --domain D        pub/sub domain (0)
//   --offline         no sensor node until "launch_sensor" asks for it
//   --master M        ok: launch answers True; false: answers False;
//                     absent: no master node (default ok)
//   --config-after N  "config" answers None the first N times
//   --no-config       "config" always answers None
//   --error-at N      the N-th publication is the text "ERROR", followed by
//                     a second without publications
//   --stop-after N    publishes N payloads, then falls silent
//   --withhold TYPE   leaves TYPE (a member name) out of every map
//   --tag T           adds the entry "host": T to every map, so a test can
//                     tell whose payload it holds when two hosts serve one
//                     serial number
// and its frames:
//   --replay DIR      a sensor of its own plays DIR/press.h5 (press_replay.h):
//                     each publication is one request of it, "calibrate"
//                     takes its new reference, "config" and "export_runtime"
//                     answer with its calibration; the recording's frames
//                     keep their size whatever "reset_sensor" asks (they are
//                     rectified already). Without it the maps are output()'s
//                     numbered arrays.
//   --keep DIR        writes each published map into DIR before sending it
//                     (press_replay::keep, named by its number)

#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/relayon/sensor_host.h"
#include "tests/relayon/master_host.h"
#include "tests/relayon/press_replay.h"
#include "tavixsdk/relayon/context.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/_version.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::test::sensor_host {

namespace {

using relayon::Node;
using tavixInterface::OutputType;
using utils::Value;
using utils::ValueDict;

struct Script {
  std::string serial;
  std::string address;
  int domain = 0;
  bool offline = false;
  std::string master = "ok";
  long config_after = 0;
  bool no_config = false;
  long error_at = 0;
  long stop_after = -1;
  std::optional<OutputType> withhold;
  std::optional<std::string> tag;
  std::filesystem::path replay;
  std::filesystem::path keep;
};

Script parse(const std::vector<std::string>& args) {
  if (args.size() < 2) throw std::invalid_argument("sensor <serial> <address> [options]");
  Script s;
  s.serial = args[0];
  s.address = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--domain") s.domain = std::stoi(next());
    else if (a == "--offline") s.offline = true;
    else if (a == "--master") s.master = next();
    else if (a == "--config-after") s.config_after = std::stol(next());
    else if (a == "--no-config") s.no_config = true;
    else if (a == "--error-at") s.error_at = std::stol(next());
    else if (a == "--stop-after") s.stop_after = std::stol(next());
    else if (a == "--withhold") s.withhold = tavixInterface::fromName<OutputType>(next());
    else if (a == "--tag") s.tag = next();
    else if (a == "--replay") s.replay = next();
    else if (a == "--keep") s.keep = next();
    else throw std::invalid_argument("unknown option " + a);
  }
  return s;
}

std::string argsText(const std::vector<Value>& args) {
  std::string text;
  for (const Value& v : args) {
    if (!text.empty()) text += " ";
    if (v.isSet()) {
      std::string names;
      for (const Value& t : v.asSet()) {
        const auto member = tavixInterface::outputTypeOf(t);
        names += (names.empty() ? "" : ",") +
                 (member ? std::string(tavixInterface::name(*member)) : utils::pyRepr(t));
      }
      text += "{" + names + "}";
    } else {
      text += utils::pyStr(v);
    }
  }
  return text;
}

// The sensor node's state, shared by its actions (service thread) and its
// publishing timer.
class SensorNode {
 public:
  // `replay`: the sensor whose requests make the maps; none for the
  // numbered arrays. The runtime file is sealed once, before the node is
  // announced: the key derivation takes long enough under the sanitizers on
  // a loaded machine to outlast the client's "export_runtime" time-out if it
  // ran per call.
  SensorNode(const Script& script, std::shared_ptr<tavixInterface::Sensor> replay)
      : script_(script),
        replay_(std::move(replay)),
        runtime_(replay_ ? runtimeOf(replay_->config_manager()) : peerRuntime(script.serial)) {}

  void start() {
    node_ = Node::create("host_sensor_" + script_.serial, script_.domain, "ERROR");
    relayon::Context::instance().add_node(node_);
    publisher_ = node_->create_publisher<relayon::message::BytesMessage>(script_.serial);
    auto server = node_->create_service(script_.serial);
    const auto action = [&](const std::string& name, auto body) {
      server->register_callback(name, [this, name, body](const std::vector<Value>& a,
                                                         const ValueDict&) -> Value {
        utils::printLine("CALL " + name + (a.empty() ? "" : " " + argsText(a)));
        Value result = body(a);
        utils::printLine("DONE " + name + " " + std::to_string(++answered_[name]));
        return result;
      });
    };
    action("reset_sensor", [this](const std::vector<Value>& a) {
      std::scoped_lock lock(mutex_);
      width_ = static_cast<int>(a.at(0).asInt());
      height_ = static_cast<int>(a.at(1).asInt());
      return Value();
    });
    action("calibrate", [this](const std::vector<Value>&) {
      if (replay_) {
        std::scoped_lock lock(replay_mutex_);
        replay_->resetReferenceImage();
      }
      return Value();
    });
    action("reset_fetch_types", [this](const std::vector<Value>& a) {
      std::vector<OutputType> types;
      for (const Value& t : a.at(0).asSet()) {
        if (const auto member = tavixInterface::outputTypeOf(t)) types.push_back(*member);
      }
      std::scoped_lock lock(mutex_);
      types_ = std::move(types);
      return Value();
    });
    action("export_runtime", [this](const std::vector<Value>&) {
      return Value::bytes(runtime_);
    });
    action("config", [this](const std::vector<Value>&) {
      const long n = ++config_calls_;
      if (script_.no_config || n <= script_.config_after) return Value();
      return replay_ ? replay_->config_manager().toValue() : peerConfig(script_.serial).toValue();
    });
    node_->create_timer(1000.0 / 30.0, [this] { publish(); });
  }

 private:
  void publish() {
    std::vector<OutputType> types;
    int width = 0;
    int height = 0;
    {
      std::scoped_lock lock(mutex_);
      types = types_;
      width = width_;
      height = height_;
    }
    if (types.empty()) return;
    if (quiet_ticks_ > 0) {
      --quiet_ticks_;
      return;
    }
    if (script_.stop_after >= 0 && published_ >= script_.stop_after) return;
    const std::int64_t frame = ++published_;
    if (frame == script_.error_at) {
      publisher_->publish(relayon::message::BytesMessage(Value("ERROR")));
      // A second's pause after the notice, so a reader that keeps only the
      // newest message takes it before the next map arrives.
      quiet_ticks_ = 30;
      return;
    }
    std::erase_if(types, [this](OutputType t) { return script_.withhold && *script_.withhold == t; });
    Value map = Value::dict();
    try {
      std::vector<Value> values;
      if (replay_) {
        std::scoped_lock lock(replay_mutex_);
        values = replay_->dagRunner().selectSensorInfoList(std::span<const OutputType>(types));
      } else {
        for (OutputType t : types) values.push_back(output(t, width, height, frame));
      }
      for (std::size_t i = 0; i < types.size(); ++i) {
        map.asDict().set(tavixInterface::outputTypeValue(types[i]), std::move(values.at(i)));
      }
      if (!script_.keep.empty()) press_replay::keep(script_.keep, frame, map);
      if (script_.tag) map.asDict().set(Value("host"), Value(*script_.tag));
    } catch (const std::exception& e) {
      // A host whose sensor fails publishes nothing; the line says why.
      if (!failed_) utils::printLine(std::string("PUBLISH FAILED ") + e.what());
      failed_ = true;
      return;
    }
    publisher_->publish(relayon::message::BytesMessage(map));
  }

  const Script& script_;
  // Taken by the publishing timer and the actions that change the sensor.
  std::mutex replay_mutex_;
  std::shared_ptr<tavixInterface::Sensor> replay_;
  const std::string runtime_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<relayon::Publisher> publisher_;
  std::mutex mutex_;
  std::vector<OutputType> types_;  // guarded by mutex_
  int width_ = kDefaultWidth;      // guarded by mutex_
  int height_ = kDefaultHeight;    // guarded by mutex_
  std::atomic<long> config_calls_{0};
  // Answers per action; the service thread alone touches it.
  std::map<std::string, int> answered_;
  std::int64_t published_ = 0;  // timer thread only
  int quiet_ticks_ = 0;         // timer thread only
  bool failed_ = false;         // timer thread only
};

}  // namespace

int run(const std::vector<std::string>& args) {
  const Script script = parse(args);
  tavixInterface::allowPickledConfigClasses();
  SensorNode sensor(script, script.replay.empty() ? nullptr : press_replay::open(script.replay));
  std::once_flag started;
  int launches = 0;  // master's service thread only
  std::shared_ptr<Node> master;
  if (script.master != "absent") {
    MasterActions actions;
    actions.system_info = [&script] {
      return Value::dict({{"sensor_dict", Value::dict({{script.serial, "Orvo"}})},
                          {"cams", Value::list({})},
                          {"tavixsdk_ver", tavixsdk::__version__},
                          {"tavixgripper_ver", Value()}});
    };
    actions.launch_sensor = [&](const std::vector<Value>& a) -> Value {
      utils::printLine("CALL launch_sensor " + argsText(a));
      std::shared_ptr<void> done(nullptr, [&](void*) {
        utils::printLine("DONE launch_sensor " + std::to_string(++launches));
      });
      if (!a.empty() && a.at(0).isStr() && a.at(0).asStr() == script.serial) {
        std::call_once(started, [&] { sensor.start(); });
      }
      return Value(script.master != "false");
    };
    master = startMaster(script.address, script.domain, std::move(actions));
  }
  if (!script.offline) std::call_once(started, [&] { sensor.start(); });
  utils::printLine("READY");
  relayon::spin();
  return 0;
}

}  // namespace tavixsdk::test::sensor_host
