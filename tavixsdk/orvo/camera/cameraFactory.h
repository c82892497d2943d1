#pragma once

// The camera interface every camera kind offers, and the factory that turns
// a sensor's configuration into the camera of its connection type.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/utils/callback_manager.h"

namespace tavixsdk::tavixInterface {
class ConfigManager;
}

namespace tavixsdk::orvo {

class CameraContext;
class CameraKinds;

/// What a camera is reopened on: a camera index, or a text (a remote
/// camera's serial number, a replay camera's path). The same type as the
/// configuration's CamId.
using CameraTarget = std::variant<int, std::string>;

/// What the sensor facade, the processing graph and the reference refresher
/// use of a camera, whatever its kind. Kind-specific entries (a local
/// camera's index and connection callbacks, a remote camera's data) are on
/// the kinds themselves.
class TAVIX_EXPORT Camera {
 public:
  virtual ~Camera();

  /// The newest frame rectified (and, where the kind has it and it is on,
  /// turned into the difference image); (false, empty) without a frame.
  virtual FramePair get_frame() = 0;
  /// The newest raw frame; (false, empty) without one.
  virtual FramePair get_raw_frame() = 0;
  /// The newest frame as get_frame makes it, with the sequence number and
  /// capture time of the raw frame it was made from; an empty record
  /// without a frame. Not paced: a caller compares the sequence number to
  /// tell a new frame from a repeat.
  virtual Frame get_frame_record() = 0;
  /// The newest raw frame with its sequence number and capture time; an
  /// empty record without one. Not paced.
  virtual Frame get_raw_frame_record() = 0;
  /// The rectification the caller reconfigures in place with set.
  virtual Rectify& rectify() = 0;
  /// Switches the difference output of get_frame (a kind without one
  /// accepts the call and does nothing).
  virtual void set_diff_enabled(bool enabled) = 0;
  /// Closes the device or source; harmless when already closed.
  virtual void release() = 0;
  /// Stops the camera's own threads; harmless when already stopped.
  virtual void destroyFetchThread() = 0;

  // What the sensor facade needs of some kinds only. A kind without the
  // operation refuses with MissingOperation naming it.

  /// The kind's name in messages ("OrvoCamera", "VirtualCamera" …).
  virtual std::string kindName() const;
  /// Reopens the camera on `target`: a local camera's index, a remote
  /// camera's serial number, a replay camera's path; a given `size` or `api`
  /// first replaces the frame size or capture source.
  virtual void init(const CameraTarget& target, std::optional<cv::Size> size = std::nullopt,
                    std::optional<CameraSource> api = std::nullopt);
  /// The camera index it was last opened on.
  virtual int id() const;
  /// Whether the camera is connected (frames arrive, or the host reports no
  /// error).
  virtual bool _connected() const;
  /// The callbacks called on the camera's own thread at each change of the
  /// connection.
  virtual utils::CallbackManager& _callback_manager();
  /// The bytes of the sensor host's runtime file (its action
  /// "export_runtime"), none when the call brought nothing back within
  /// `timeout_sec`.
  virtual std::optional<std::string> export_runtime(double timeout_sec = 5.0);
};

/// A camera kind without the operation asked for: what() is Python's
/// "'<kind>' object has no attribute '<operation>'".
class TAVIX_EXPORT MissingOperation : public std::logic_error {
 public:
  MissingOperation(std::string_view kind, std::string_view operation);
};

/// The settings the factory hands to whichever camera kind it makes; each
/// kind uses those it understands.
struct CameraParams {
  /// The camera source (the local camera's back-end).
  std::optional<CameraSource> api;
  std::optional<SensorType> sensor_type;
  /// The raw frame size (width, height), when the configuration's height is
  /// set and not 0.
  std::optional<cv::Size> size;
  /// The rectified image size (width, height), when the rectification
  /// record's height is not 0.
  std::optional<cv::Size> rectify_size;
  /// Where a local camera's back-ends and model files come from (the
  /// process's camera context when null).
  std::shared_ptr<CameraContext> camera_context;

  friend bool operator==(const CameraParams&, const CameraParams&) = default;
};

/// Makes the camera of one connection type from a sensor's configuration and
/// the settings the factory derived from it; null for "no camera".
using CameraMaker = std::function<std::unique_ptr<Camera>(
    const tavixInterface::ConfigManager& config_manager, const CameraParams& params)>;

/// Turns a sensor's configuration into the camera of its connection type,
/// through a registry of makers by connection type. Each camera context
/// (cameraContext.h) has its registry, starting with the kit's own kinds
/// (filled once, before its first use): the sensor camera, the replay camera
/// (VirtualCamera) and no camera. A kind registered in a context serves the
/// cameras made in that context only; one registered in the process's
/// context (CameraContext::kit()) serves every context that has none of its
/// own. The publish/subscribe layer registers the remote camera in the
/// process's context, so this target never links it. Without it, asking for
/// the remote kind fails, and the first use of the factory prints "relayon
/// disabled".
class TAVIX_EXPORT CameraFactory {
 public:
  /// A new, open camera: the sensor camera (OrvoCamera) on the local camera
  /// index for the Local connection type; the replay camera on the
  /// configured video path for Virtual; nothing (null) for Solver or an
  /// unset connection type; for another kind, what its registered maker
  /// makes. Nothing is kept: every call builds a new camera.
  /// The camera comes from `camera_context` (the process's when null): its
  /// registered kinds first, then the process's, then the kit's own; a
  /// local camera takes its back-ends from it, and the makers see it in
  /// their settings.
  /// \throws std::runtime_error "init camera <index> fail" when the sensor
  /// camera cannot be opened, and for the remote kind while none is
  /// registered and the pub/sub layer (libtavixsdk_relayon, which registers
  /// it as it loads: loaded here when it lies beside the core) cannot be
  /// loaded, naming the library; the replay camera's errors; the errors of
  /// params and of a registered maker.
  static std::unique_ptr<Camera> create(const tavixInterface::ConfigManager& config_manager,
                                        std::shared_ptr<CameraContext> camera_context = nullptr);

  /// The settings create hands to the camera.
  /// \throws std::invalid_argument for a frame height without a width.
  static CameraParams params(const tavixInterface::ConfigManager& config_manager);

  /// Whether the remote camera kind is available: whether, at the factory's
  /// first use, a maker for the Remote connection type was registered in the
  /// process's context or the pub/sub layer's library lay beside the core,
  /// to be loaded when a remote camera is first asked for (fixed for the
  /// process from then on).
  static bool remoteAvailable();

  /// A registered maker; dropping it removes that maker, whatever was
  /// registered or dropped since: the newest registration still held for a
  /// connection type is the one used.
  class TAVIX_EXPORT Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CameraFactory;
    Registration(std::shared_ptr<CameraKinds> kinds, std::uint64_t id);
    std::shared_ptr<CameraKinds> kinds_;  // null once moved from
    std::uint64_t id_;
  };

  /// Makes `maker` the maker of connection type `type` in the process's
  /// context (thread-safe). A layer that registers for the process keeps
  /// the registration alive until exit.
  /// \throws std::invalid_argument for an empty maker.
  [[nodiscard]] static Registration registerKind(tavixInterface::ConnectionType type,
                                                 CameraMaker maker);
  /// The same in `context` only: the cameras made in other contexts do not
  /// see it. A registration may outlive its context.
  [[nodiscard]] static Registration registerKind(CameraContext& context,
                                                 tavixInterface::ConnectionType type,
                                                 CameraMaker maker);

 private:
  // `context`'s kinds, filled with the kit's own on first use.
  static const std::shared_ptr<CameraKinds>& kindsOf(CameraContext& context);
};

}  // namespace tavixsdk::orvo
