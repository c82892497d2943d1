/*
 * Fetches the calibration of a sensor served by another host and lets the camera factory build
 * remote cameras. NodeRemoteCalibration::read contacts the sensor's node through a temporary node,
 * asks the host's master service to launch the sensor if it is not ready, and polls for a stored
 * ConfigManager. It then merges that reply into the caller's manager. enableRemoteSensors
 * registers both the camera kind and this reader.
 */
#include "tavixsdk/orvo/remote/remoteCalibration.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/remote/remoteCamera.h"
#include "tavixsdk/relayon/node.h"
#include "tavixsdk/relayon/wait.h"
#include "tavixsdk/utils/console.h"

namespace tavixsdk::orvo {

using tavixInterface::ConfigManager;
using utils::Value;

namespace {

// An absent reply, a plain value and a record of another class all count as not ready yet, so
// polling goes on.
bool isStoredManager(const std::optional<Value>& reply) {
  return reply && reply->isRecord() && reply->asRecord().cls == ConfigManager::storedClass();
}

}  // namespace

std::string masterServiceName(std::string_view address) {
  std::string name = "master_";
  for (char c : address) {
    // Explicit ASCII ranges keep the result independent of the locale: "lab-2.local" becomes
    // "master_lab_2_local", and an empty address gives "master_".
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
    name.push_back(kept ? c : '_');
  }
  return name;
}

bool NodeRemoteCalibration::read(ConfigManager& manager, const std::string& serial_number,
                                 const std::string& ip_address) {
  // The peer's reply carries the kit's records and enumerations.
  tavixInterface::allowPickledConfigClasses();
  std::optional<Value> reply;
  auto node = relayon::Node::create("TmpNode", domain_id_, "WARNING");
  node->scoped([&](relayon::Node& n) {
    if (!n.service_is_ready(serial_number, std::nullopt, nullptr, 3)) {
      n.logger().info("Sensor " + serial_number + " is not online, trying to start it.");
      const auto launched = n.call_service(masterServiceName(ip_address), "launch_sensor",
                                           Value::tuple({serial_number}));
      if (!launched) throw std::runtime_error("Failed to launch sensor " + serial_number);
    }
    auto client = n.create_client(serial_number, 10.0, 0.1, false);
    relayon::wait_for_condition(
        [&]() -> Value {
          if (!client) {
            throw std::runtime_error("No client of the sensor node '" + serial_number + "'");
          }
          // `reply` lives outside the lambda and the node's scope, so the last answer is still
          // there for the merge.
          reply = client->action("config")(Value::tuple(), {}, 5.0);
          return isStoredManager(reply) ? Value(true) : Value();
        },
        {.desc = "Waiting for sensor initializing", .timeout = 15.0, .interval = 1.0});
  });
  // The wait's own result is not used, so the reply is tested again before it is converted.
  if (!isStoredManager(reply)) throw std::runtime_error("Failed to initialize sensor " + serial_number);

  utils::printLine("Remote sensor " + serial_number + " initialized successfully.");
  // Everything is built aside, so a reply that does not fit changes nothing.
  const ConfigManager peer = ConfigManager::fromValue(*reply);
  tavixInterface::SensorConfig sensor = manager.sensor_config;
  tavixInterface::SensorConfigUpdate update;
  update.sensor_type = peer.sensor_config.sensor_type;
  update.force_calibrate_param = peer.sensor_config.force_calibrate_param;
  // The serial number is the one the caller asked for, not the one in the peer's record.
  update.serial_number = serial_number;
  sensor.set_data(update, manager.sources().model_dir);
  sensor.has_marker = peer.sensor_config.has_marker;
  orvo::RectifyConfig rectify = peer.rectify_config;
  // The frame size stays the caller's; rotation, shifts, scale, padding and grid come from the
  // peer.
  rectify.width = manager.rectify_config.width;
  rectify.height = manager.rectify_config.height;

  manager.sensor_config = std::move(sensor);
  manager.marker_config = peer.marker_config;
  manager.rectify_config = std::move(rectify);
  return true;
}

void enableRemoteSensors() {
  static std::once_flag once;
  // If the callable throws, call_once leaves the flag unset and a later call tries again; a
  // `registration` that was already made is static and is not repeated.
  std::call_once(once, [] {
    // Kept for the process: dropping a registration would put the kit's
    // refusal back.
    static auto registration = CameraFactory::registerKind(
        tavixInterface::ConnectionType::Remote,
        [](const ConfigManager& config, const CameraParams& params) -> std::unique_ptr<Camera> {
          const auto& sensor = config.sensor_config;
          // This runs when a camera is created, not at registration, so a missing serial number
          // surfaces only then. A missing address is passed on as an empty string.
          if (!sensor.serial_number) {
            throw std::invalid_argument("Camera serial number must be a string");
          }
          return std::make_unique<RemoteCamera>(*sensor.serial_number,
                                                sensor.ip_address.value_or(""), params);
        });
    tavixInterface::registerKitRemoteCalibration(std::make_shared<NodeRemoteCalibration>());
  });
}

}  // namespace tavixsdk::orvo
