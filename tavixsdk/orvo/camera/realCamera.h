#pragma once

// The camera object of one local USB camera: its back-end, a background
// grab thread that keeps a five-entry ring of the newest frames filled, the
// connection state with its notices and callbacks, and the capture
// properties.
//
// Threads. The grab thread reads the back-end; callers take frames from the
// ring, open, reopen and close the device and read or write properties. One
// lock of the camera keeps every back-end read, close, replacement and
// property access apart, so no read ever runs on a closed or replaced
// back-end. The thread co-owns the camera's state. Connection callbacks run
// on the grab thread (a release announces its disconnect on the releasing
// thread); they may call any operation of the camera, destroyFetchThread
// included.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/orvo/camera/cameraContext.h"
#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/utils/callback_manager.h"

namespace tavixsdk::orvo {

#if defined(_WIN32)
/// The platform the camera module serves.
inline constexpr std::string_view PLATFORM = "WIN";
/// The camera source used when a caller names none.
inline constexpr CameraSource DEFAULT_API = CameraSource::CV2_DSHOW;
#elif defined(__unix__) || defined(__APPLE__)
inline constexpr std::string_view PLATFORM = "LINUX";
inline constexpr CameraSource DEFAULT_API = CameraSource::CV2_V4L2;
#else
#error "Unsupported OS"
#endif

/// Blocks the calling thread for `seconds` (nothing for 0 or less): a
/// high-resolution waitable timer on Windows, the ordinary sleep elsewhere.
TAVIX_EXPORT void accurate_sleep(double seconds);

class TAVIX_EXPORT RealCamera {
 public:
  /// Opens camera `cam_id` at `size` (width, height) through `api`
  /// (DEFAULT_API when unset) with the presets of `sensor_type` (the Orvo
  /// model when unset), and starts the grab thread. The back-ends come from
  /// `context` (the process's when null).
  /// \throws what init throws.
  explicit RealCamera(int cam_id = 0, cv::Size size = {640, 480},
                      std::optional<CameraSource> api = std::nullopt,
                      std::optional<SensorType> sensor_type = std::nullopt,
                      std::shared_ptr<CameraContext> context = nullptr);
  /// Stops the grab thread and closes the back-end, without notices.
  virtual ~RealCamera();
  RealCamera(const RealCamera&) = delete;
  RealCamera& operator=(const RealCamera&) = delete;

  /// The camera index.
  int id() const;

  /// Opens or reopens the device: closes the open back-end, makes a new one
  /// for the current settings (an unset `size` or `api` keeps the current
  /// one), reads up to three times until a frame comes, puts it into the
  /// ring and starts a grab thread unless one runs.
  /// \throws the registry's and the back-end's errors, and
  /// std::runtime_error "[ERROR] Cannot open camera <N>" after three failed
  /// reads (the new back-end then stays, no thread is started).
  void init(int cam_id, std::optional<cv::Size> size = std::nullopt,
            std::optional<CameraSource> api = std::nullopt);

  /// Calls every connection callback, on the calling thread.
  void informUINetworkStatus();

  /// The newest frame of the ring. Calls are let through at most once per
  /// 10 ms per camera (a call may sleep that long); the call does not wait
  /// for a new frame. (false, empty) before the first frame, after release
  /// and after the grab thread died: a stale frame is never served.
  /// The frame is shared with every other caller and never written again by
  /// the camera: treat it as read-only (clone it to change it).
  FramePair get_raw_frame();
  /// The newest frame of the ring with its sequence number and capture time
  /// (filled by the grab thread and the opening reads); an empty record
  /// where get_raw_frame gives (false, empty). Not paced. The image is
  /// shared as get_raw_frame's is.
  Frame get_raw_frame_record() const;

  /// A capture property of the back-end, by name or table position.
  /// \throws std::runtime_error when the camera is released; the back-end's
  /// errors unchanged.
  virtual double get_property(const PropertyName& name);
  /// Writes a capture property. Errors as get_property.
  virtual void set_property(const PropertyName& name, const PropertyValue& value);
  /// set_property for every entry, in order; the first error stops it.
  void set_properties(const std::vector<std::pair<std::string, PropertyValue>>& properties);
  /// get_property of every name of the property table, in table order.
  std::vector<std::pair<std::string, double>> get_properties();

  /// Closes the back-end (nothing when there is none). The grab thread goes
  /// on idle; the ring is emptied and a connected camera announces its
  /// disconnect.
  /// \throws the back-end's release error (the back-end then stays).
  void release();

  /// Stops the grab thread and waits for it (at most one grab cycle). From a
  /// callback on the grab thread it only stops it.
  void destroyFetchThread();

  /// True while the grab thread's reads succeed.
  bool _connected() const;
  /// The connection callbacks.
  utils::CallbackManager& _callback_manager();

  CameraSource api() const;
  /// The context the camera's back-ends come from.
  const std::shared_ptr<CameraContext>& context() const;
  cv::Size size() const;
  SensorType sensorType() const;
  /// Whether a grab thread of this camera runs.
  bool fetchThreadAlive() const;
  /// How many grab threads this camera has started.
  int grabThreadsStarted() const;

 protected:
  /// Makes the back-end for the current settings the camera's.
  void selectBackend();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The camera of a sensor attached to this machine: a real camera whose
/// frames come out rectified (the dome sensor's built-in 12 x 7 grid onto a
/// 400 x 700 image until the caller sets its calibration through rectify())
/// and, while switched on, as difference images against a reference that
/// every sensor camera of its camera context (the process's, unless given
/// another) shares.
class TAVIX_EXPORT OrvoCamera : public RealCamera, public Camera {
 public:
  /// Opens the camera as RealCamera does and sets up the rectification.
  /// \throws std::runtime_error "init camera <cam_id> fail" for any failure.
  explicit OrvoCamera(int cam_id = 0, cv::Size size = {640, 480},
                      std::optional<CameraSource> api = std::nullopt,
                      std::optional<SensorType> sensor_type = std::nullopt,
                      std::shared_ptr<CameraContext> context = nullptr);

  /// The newest frame rectified, then turned into the difference image while
  /// that is on; (false, empty) when there is no frame.
  /// \throws the errors of the rectification and the difference (a
  /// reference of another size than the rectified frame).
  FramePair get_frame() override;
  /// get_frame's image made from the newest raw frame record, with that
  /// frame's sequence number and capture time. Not paced.
  Frame get_frame_record() override;
  Frame get_raw_frame_record() override { return RealCamera::get_raw_frame_record(); }

  /// Switches the difference image on or off. Switching on takes a reference
  /// first when the shared difference has none.
  void set_diff_enabled(bool enabled) override;

  /// Makes the current rectified frame the shared reference (nothing when
  /// there is no frame); the scale stays.
  void update_diff();

  /// The camera's rectification; reconfigure it in place with set.
  Rectify& rectify() override { return *rectify_; }

  FramePair get_raw_frame() override { return RealCamera::get_raw_frame(); }
  void release() override { RealCamera::release(); }
  void destroyFetchThread() override { RealCamera::destroyFetchThread(); }

  std::string kindName() const override { return "OrvoCamera"; }
  using RealCamera::init;
  /// Reopens on a camera index (RealCamera::init).
  /// \throws std::invalid_argument for a serial number or path instead of an index.
  void init(const CameraTarget& target, std::optional<cv::Size> size = std::nullopt,
            std::optional<CameraSource> api = std::nullopt) override;
  int id() const override { return RealCamera::id(); }
  bool _connected() const override { return RealCamera::_connected(); }
  utils::CallbackManager& _callback_manager() override { return RealCamera::_callback_manager(); }

  /// The difference transform shared by every sensor camera of the process's
  /// camera context.
  static std::shared_ptr<Diff> diff();

  /// The built-in source grid: 12 rows of 7 (x, y) points in the 640 x 480
  /// frame, row 0 the right-hand edge of the image from top to bottom.
  static cv::Mat builtInGrid();

 private:
  // The rectified (and, while on, difference) image of a raw frame.
  cv::Mat process(const cv::Mat& raw);

  std::unique_ptr<Rectify> rectify_;
  std::atomic<bool> _diff_enabled{false};
};

namespace detail {

/// The waitable timer's due time for a wait of `seconds`: a negative count
/// of 100-nanosecond intervals (relative to now), truncated toward zero.
long long waitableTimerDueTime(double seconds);

}  // namespace detail

}  // namespace tavixsdk::orvo
