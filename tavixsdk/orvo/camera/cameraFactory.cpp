#include "tavixsdk/orvo/camera/cameraFactory.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/console.h"

namespace tavixsdk::orvo {

using tavixInterface::ConnectionType;

Camera::~Camera() = default;

MissingOperation::MissingOperation(std::string_view kind, std::string_view operation)
    : std::logic_error(fmt::format("'{}' object has no attribute '{}'", kind, operation)) {}

std::string Camera::kindName() const { return "Camera"; }

void Camera::init(const CameraTarget&, std::optional<cv::Size>, std::optional<CameraSource>) {
  throw MissingOperation(kindName(), "init");
}

int Camera::id() const { throw MissingOperation(kindName(), "id"); }

bool Camera::_connected() const { throw MissingOperation(kindName(), "_connected"); }

utils::CallbackManager& Camera::_callback_manager() {
  throw MissingOperation(kindName(), "_callback_manager");
}

std::optional<std::string> Camera::export_runtime(double) {
  throw MissingOperation(kindName(), "export_runtime");
}

namespace {

// The makers by connection type. Read under the lock: a maker is copied out
// and called without it, so a maker may itself use the factory.
struct Kinds {
  std::mutex mutex;
  std::map<ConnectionType, CameraMaker> makers;  // guarded by mutex
  // Whether Remote holds a maker other than the kit's refusal.
  bool remote_registered = false;  // guarded by mutex
};

[[noreturn]] void unavailable(const char* message) { throw std::runtime_error(message); }

Kinds& kinds() {
  static Kinds k;
  static std::once_flag once;
  std::call_once(once, [] {
    // The kit's own kinds, before any lookup or registration.
    k.makers[ConnectionType::Local] = [](const tavixInterface::ConfigManager& config,
                                         const CameraParams& settings) -> std::unique_ptr<Camera> {
      const auto& sensor = config.sensor_config;
      if (!sensor.camera_id) throw std::runtime_error("init camera None fail");
      return std::make_unique<OrvoCamera>(*sensor.camera_id,
                                          settings.size.value_or(cv::Size(640, 480)), settings.api,
                                          settings.sensor_type, settings.camera_context);
    };
    k.makers[ConnectionType::Virtual] = [](const tavixInterface::ConfigManager& config,
                                           const CameraParams& settings) -> std::unique_ptr<Camera> {
      const auto& path = config.sensor_config.video_path;
      return std::make_unique<VirtualCamera>(
          path ? std::optional<std::filesystem::path>(*path) : std::nullopt, settings);
    };
    k.makers[ConnectionType::Remote] = [](const auto&, const auto&) -> std::unique_ptr<Camera> {
      unavailable("The remote camera is not available: relayon disabled");
    };
    k.makers[ConnectionType::Solver] = [](const auto&, const auto&) -> std::unique_ptr<Camera> {
      return nullptr;
    };
  });
  return k;
}

// Puts `maker` in place for `type`; returns the maker and the Remote flag it
// replaced.
std::pair<CameraMaker, bool> exchangeMaker(ConnectionType type, CameraMaker maker,
                                           bool remote_registered) {
  Kinds& k = kinds();
  std::scoped_lock lock(k.mutex);
  const bool was_registered = k.remote_registered;
  if (type == ConnectionType::Remote) k.remote_registered = remote_registered;
  return {std::exchange(k.makers[type], std::move(maker)), was_registered};
}

}  // namespace

bool CameraFactory::remoteAvailable() {
  // Fixed once, at the factory's first use.
  static const bool available = [] {
    Kinds& k = kinds();
    bool registered = false;
    {
      std::scoped_lock lock(k.mutex);
      registered = k.remote_registered;
    }
    if (!registered) utils::printLine("relayon disabled");
    return registered;
  }();
  return available;
}

CameraParams CameraFactory::params(const tavixInterface::ConfigManager& config_manager) {
  const auto& sensor = config_manager.sensor_config;
  const auto& rectify = config_manager.rectify_config;
  CameraParams out{sensor.camera_source, sensor.sensor_type, std::nullopt, std::nullopt, nullptr};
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

std::unique_ptr<Camera> CameraFactory::create(const tavixInterface::ConfigManager& config_manager,
                                              std::shared_ptr<CameraContext> camera_context) {
  remoteAvailable();
  const auto& sensor = config_manager.sensor_config;
  CameraParams settings = params(config_manager);
  settings.camera_context = std::move(camera_context);
  if (!sensor.connection_type) return nullptr;
  CameraMaker maker;
  {
    Kinds& k = kinds();
    std::scoped_lock lock(k.mutex);
    const auto it = k.makers.find(*sensor.connection_type);
    if (it == k.makers.end()) return nullptr;
    maker = it->second;
  }
  return maker(config_manager, settings);
}

CameraFactory::Registration CameraFactory::registerKind(ConnectionType type, CameraMaker maker) {
  if (!maker) throw std::invalid_argument("registerKind: the camera maker is empty");
  auto [previous, was_registered] = exchangeMaker(type, std::move(maker), true);
  return Registration(type, std::move(previous), was_registered);
}

CameraFactory::Registration::Registration(ConnectionType type, CameraMaker previous,
                                          bool previous_registered)
    : type_(type), previous_(std::move(previous)), previous_registered_(previous_registered) {}

CameraFactory::Registration::Registration(Registration&& other) noexcept
    : type_(other.type_),
      previous_(std::move(other.previous_)),
      previous_registered_(other.previous_registered_),
      active_(std::exchange(other.active_, false)) {}

CameraFactory::Registration::~Registration() {
  if (active_) exchangeMaker(type_, std::move(previous_), previous_registered_);
}

}  // namespace tavixsdk::orvo
