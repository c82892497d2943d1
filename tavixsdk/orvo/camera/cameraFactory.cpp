#include "tavixsdk/orvo/camera/cameraFactory.h"

#include <fmt/format.h>

#include <stdexcept>

#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/console.h"

namespace tavixsdk::orvo {

using tavixInterface::ConnectionType;

Camera::~Camera() = default;

bool CameraFactory::remoteAvailable() {
  // Fixed once, at the factory's first use: the remote camera comes with the
  // publish/subscribe layer, which this build does not hold.
  static const bool available = [] {
    utils::printLine("relayon disabled");
    return false;
  }();
  return available;
}

CameraParams CameraFactory::params(const tavixInterface::ConfigManager& config_manager) {
  const auto& sensor = config_manager.sensor_config;
  const auto& rectify = config_manager.rectify_config;
  CameraParams out{sensor.camera_source, sensor.sensor_type, std::nullopt, std::nullopt};
  // Only the heights say whether a size is given.
  if (sensor.height && *sensor.height != 0) {
    if (!sensor.width) {
      throw std::invalid_argument(fmt::format(
          "The sensor configuration has a frame height ({}) but no width", *sensor.height));
    }
    out.size = cv::Size(*sensor.width, *sensor.height);
  }
  if (rectify.height != 0) out.rectify_size = cv::Size(rectify.width, rectify.height);
  return out;
}

std::unique_ptr<Camera> CameraFactory::create(const tavixInterface::ConfigManager& config_manager) {
  remoteAvailable();
  const auto& sensor = config_manager.sensor_config;
  const CameraParams settings = params(config_manager);
  if (!sensor.connection_type) return nullptr;
  switch (*sensor.connection_type) {
    case ConnectionType::Local:
      if (!sensor.camera_id) throw std::runtime_error("init camera None fail");
      return std::make_unique<OrvoCamera>(*sensor.camera_id,
                                          settings.size.value_or(cv::Size(640, 480)), settings.api,
                                          settings.sensor_type);
    case ConnectionType::Virtual:
      throw std::runtime_error("The replay camera is not available in this build");
    case ConnectionType::Remote:
      throw std::runtime_error("The remote camera is not available: relayon disabled");
    case ConnectionType::Solver:
      break;
  }
  return nullptr;
}

}  // namespace tavixsdk::orvo
