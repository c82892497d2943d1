#include "tavixsdk/orvo/camera/cameraFactory.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/camera/cameraContext.h"
#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/settings.h"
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

// The makers by connection type of one camera context: the kit's own, and
// the registrations held, newest last. Read under the lock: a maker is
// copied out and called without it, so a maker may itself use the factory.
class CameraKinds {
 public:
  CameraKinds();

  // The newest registration of `type`, else none (an empty maker).
  CameraMaker registered(ConnectionType type) const {
    std::scoped_lock lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->type == type) return it->maker;
    return {};
  }
  // The kit's own maker of `type`, else none.
  CameraMaker own(ConnectionType type) const {
    const auto it = own_.find(type);
    return it == own_.end() ? CameraMaker() : it->second;
  }
  std::uint64_t add(ConnectionType type, CameraMaker maker) {
    std::scoped_lock lock(mutex_);
    entries_.push_back({next_id_, type, std::move(maker)});
    return next_id_++;
  }
  void remove(std::uint64_t id) {
    CameraMaker dropped;  // destroyed after the lock: it may own anything
    std::scoped_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        dropped = std::move(it->maker);
        entries_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    ConnectionType type;
    CameraMaker maker;
  };
  std::map<ConnectionType, CameraMaker> own_;  // fixed after construction
  mutable std::mutex mutex_;                   // guards entries_, next_id_
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

namespace {

// The pub/sub layer registers the remote kind as it loads.
constexpr std::string_view kRemoteLayer = "relayon";

[[noreturn]] void remoteUnavailable() {
  std::string message = "The remote camera is not available: relayon disabled";
  // A shared core looked for the layer beside itself and can say where.
  const std::filesystem::path library = tavixsdk::detail::layerLibrary(kRemoteLayer);
  if (!library.empty()) {
    message += tavixsdk::detail::layerPresent(kRemoteLayer)
                   ? " (" + library.string() + " registered no remote camera)"
                   : " (no " + library.string() + ")";
  }
  throw std::runtime_error(message);
}

}  // namespace

CameraKinds::CameraKinds() {
  own_[ConnectionType::Local] = [](const tavixInterface::ConfigManager& config,
                                   const CameraParams& settings) -> std::unique_ptr<Camera> {
    const auto& sensor = config.sensor_config;
    if (!sensor.camera_id) throw std::runtime_error("init camera None fail");
    return std::make_unique<OrvoCamera>(*sensor.camera_id,
                                        settings.size.value_or(cv::Size(640, 480)), settings.api,
                                        settings.sensor_type, settings.camera_context);
  };
  own_[ConnectionType::Virtual] = [](const tavixInterface::ConfigManager& config,
                                     const CameraParams& settings) -> std::unique_ptr<Camera> {
    const auto& path = config.sensor_config.video_path;
    return std::make_unique<VirtualCamera>(
        path ? std::optional<std::filesystem::path>(*path) : std::nullopt, settings);
  };
  own_[ConnectionType::Remote] = [](const auto&, const auto&) -> std::unique_ptr<Camera> {
    remoteUnavailable();
  };
  own_[ConnectionType::Solver] = [](const auto&, const auto&) -> std::unique_ptr<Camera> {
    return nullptr;
  };
}

const std::shared_ptr<CameraKinds>& CameraFactory::kindsOf(CameraContext& context) {
  std::call_once(context.kinds_once_, [&] { context.kinds_ = std::make_shared<CameraKinds>(); });
  return context.kinds_;
}

bool CameraFactory::remoteAvailable() {
  // Fixed once, at the factory's first use.
  static const bool available = [] {
    // The layer itself is loaded only when a remote camera is asked for: a
    // program that never opens one maps no DDS.
    const bool available =
        static_cast<bool>(kindsOf(*CameraContext::kit())->registered(ConnectionType::Remote)) ||
        tavixsdk::detail::layerPresent(kRemoteLayer);
    if (!available) utils::printLine("relayon disabled");
    return available;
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
  if (!sensor.connection_type) return nullptr;
  const ConnectionType type = *sensor.connection_type;
  CameraContext& process = *CameraContext::kit();
  CameraContext& context = camera_context ? *camera_context : process;
  CameraMaker maker = kindsOf(context)->registered(type);
  if (!maker && &context != &process) maker = kindsOf(process)->registered(type);
  if (!maker && type == ConnectionType::Remote && tavixsdk::detail::layerPresent(kRemoteLayer)) {
    // Linked with --as-needed, or not linked at all: the layer comes now and
    // registers the kind in the process's context as it loads.
    tavixsdk::detail::loadLayer(kRemoteLayer, "The remote camera");
    maker = kindsOf(process)->registered(type);
  }
  if (!maker) maker = kindsOf(context)->own(type);
  if (!maker) return nullptr;
  settings.camera_context = std::move(camera_context);
  return maker(config_manager, settings);
}

CameraFactory::Registration CameraFactory::registerKind(ConnectionType type, CameraMaker maker) {
  return registerKind(*CameraContext::kit(), type, std::move(maker));
}

CameraFactory::Registration CameraFactory::registerKind(CameraContext& context, ConnectionType type,
                                                        CameraMaker maker) {
  if (!maker) throw std::invalid_argument("registerKind: the camera maker is empty");
  const std::shared_ptr<CameraKinds>& kinds = kindsOf(context);
  const std::uint64_t id = kinds->add(type, std::move(maker));
  return Registration(kinds, id);
}

CameraFactory::Registration::Registration(std::shared_ptr<CameraKinds> kinds, std::uint64_t id)
    : kinds_(std::move(kinds)), id_(id) {}

CameraFactory::Registration::Registration(Registration&& other) noexcept
    : kinds_(std::move(other.kinds_)), id_(other.id_) {}

CameraFactory::Registration::~Registration() {
  if (kinds_) kinds_->remove(id_);
}

}  // namespace tavixsdk::orvo
