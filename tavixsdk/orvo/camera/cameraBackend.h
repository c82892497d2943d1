#pragma once

// Camera back-ends: the objects that open one USB camera through one capture
// interface and read frames from it, and the registry that makes the
// back-end of a camera source.
//
// A back-end is built in two phases. Its constructor only stores the camera
// index, the frame size and the sensor model; open() then reads the model's
// capture presets and opens the device through the subclass's init(). The
// registry's create does both, so a back-end it hands out is always open and
// every subclass's own init() is the one that ran. The model files and the
// preset table are those of the back-end's camera context (cameraContext.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/enums.h"

namespace tavixsdk::orvo {

using tavixInterface::CameraSource;
using tavixInterface::SensorType;

/// One read: whether a frame was read, and the frame (height x width x 3
/// unsigned 8-bit BGR), empty when there is none.
using FramePair = std::pair<bool, cv::Mat>;

/// One frame with what tells it from the frames before and after it: the
/// camera numbers its frames 1, 2, ... in capture order (never reset by a
/// reopen), so a reader that sees the same sequence number again has been
/// handed a repeat. An empty record (no image, sequence 0) means no frame.
struct Frame {
  cv::Mat image;
  std::uint64_t sequence = 0;
  /// When the read that delivered the frame returned.
  std::chrono::steady_clock::time_point captured{};

  explicit operator bool() const { return !image.empty(); }
};

/// A capture property by name ("brightness") or, where reading, by its
/// position in the property table (negative positions count from the end).
using PropertyName = std::variant<std::string, int>;

/// A capture property value: a number, or a text that holds one.
using PropertyValue = std::variant<double, std::string>;

/// One sensor model's presets for one platform: property name and value, in
/// the order they are written.
using CameraPresets = std::vector<std::pair<std::string, PropertyValue>>;

/// One platform section of the preset table: model file name and presets, in
/// the order the files were first read.
using PresetSection = std::vector<std::pair<std::string, CameraPresets>>;

/// The preset table: the sections "linux" and "win".
using PresetTable = std::map<std::string, PresetSection, std::less<>>;

/// The calls the OpenCV back-ends make on a video capture; the kit's own is
/// cv::VideoCapture (makeOpenCvCapture), tests put a scripted one in its place.
class TAVIX_EXPORT VideoCaptureDevice {
 public:
  virtual ~VideoCaptureDevice() = default;
  /// Opens device `index` through capture API `api`, passing the open
  /// parameters (property id, value, property id, value, ...).
  virtual bool open(int index, int api, const std::vector<int>& params) = 0;
  /// Grabs and decodes one frame into `image` (which it may reuse).
  virtual bool read(cv::Mat& image) = 0;
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual void release() = 0;
};

/// A closed cv::VideoCapture behind the capture interface.
TAVIX_EXPORT std::unique_ptr<VideoCaptureDevice> makeOpenCvCapture();

/// What an FFmpeg input is opened on: a URL, an input format (empty: let
/// FFmpeg guess) and the format's options, in order.
struct AvInputRequest {
  std::string url;
  std::string format;
  std::vector<std::pair<std::string, std::string>> options;

  friend bool operator==(const AvInputRequest&, const AvInputRequest&) = default;
};

class CameraContext;

/// The base of every camera back-end: the construction sequence, the read
/// cycle (preRead, _read, postRead) and the preset table. Its device
/// operations are abstract and throw std::logic_error.
class TAVIX_EXPORT CameraBackend {
 public:
  /// Stores the arguments; the read time-out starts at 0.5 s. Opens nothing.
  CameraBackend(int cam_id, cv::Size img_size, SensorType sensor_type);
  virtual ~CameraBackend();
  CameraBackend(const CameraBackend&) = delete;
  CameraBackend& operator=(const CameraBackend&) = delete;

  /// The context whose model files and preset table the back-end uses: the
  /// one set, else the process's (CameraContext::kit()).
  std::shared_ptr<CameraContext> context() const;
  /// Makes `context` the back-end's (before open; a context's createBackend
  /// sets itself unless the creator set one).
  void setContext(std::shared_ptr<CameraContext> context);
  /// Whether a context was set.
  bool hasContext() const { return context_ != nullptr; }

  /// The second phase of construction: read_cam_conf with the sensor model,
  /// then init. Their errors reach the caller, and a device opened before
  /// the error is closed when the back-end is destroyed.
  void open();

  /// Loads the presets of every model file of the context's model directory
  /// whose name equals the sensor model's name, letter case aside, into the
  /// context's preset table.
  /// \throws the directory listing's and the model file's errors, and
  /// std::out_of_range when a file lacks "cam_params", "linux" or "win" (the
  /// "linux" presets are stored before "win" is looked up).
  virtual void read_cam_conf(const SensorType& sensor_type);

  /// Opens the device.
  virtual void init();

  /// preRead, _read, postRead: the frame of _read with postRead's flag.
  FramePair read();
  virtual FramePair _read();
  /// Called before each _read; does nothing here.
  virtual void preRead();
  /// Called after each _read with its flag; returns the final flag.
  virtual bool postRead(bool ret);

  virtual void setProperty(const PropertyName& name, const PropertyValue& value);
  virtual double getProperty(const PropertyName& name);
  /// Closes the device.
  virtual void release();

  /// The camera source a registered class serves; none for the bases.
  virtual std::optional<CameraSource> _api() const;

  int camId() const { return _cam_id; }
  cv::Size imgSize() const { return _img_size; }
  const SensorType& sensorType() const { return _sensor_type; }
  /// Seconds a timed read may take (0.5 unless changed); one per back-end.
  double timeOut() const { return _timeOut; }
  void setTimeOut(double seconds) { _timeOut = seconds; }

  /// The property table: the ten property names the kit knows, in order,
  /// with OpenCV's capture property ids.
  static const std::vector<std::pair<std::string, int>>& _property_dict();

  /// A copy of the process's preset table (CameraContext::kit()'s).
  static PresetTable _param_presets();

  /// The presets of `model` in `section` ("linux" or "win") of the process's
  /// preset table, exactly that name; none when no file of that name has
  /// been read.
  static std::optional<CameraPresets> presetsFor(std::string_view section, std::string_view model);

 protected:
  SensorType _sensor_type;
  int _cam_id;
  cv::Size _img_size;
  double _timeOut = 0.5;

 private:
  std::shared_ptr<CameraContext> context_;
};

/// Makes an unopened back-end from (camera index, frame size, sensor model).
using BackendCreator =
    std::function<std::unique_ptr<CameraBackend>(int, cv::Size, const SensorType&)>;

/// Captures through OpenCV's video capture: opens the device by index with
/// the frame size as open parameters, writes the model's presets, reads
/// frames and single properties. Not registered itself.
class TAVIX_EXPORT CV2ApiBackend : public CameraBackend {
 public:
  using CameraBackend::CameraBackend;
  ~CV2ApiBackend() override;

  FramePair _read() override;
  /// \throws std::out_of_range for a name outside the property table (or a
  /// position: only reads take positions), std::invalid_argument for a
  /// value that is not a number. Whether the device took it is not known.
  void setProperty(const PropertyName& name, const PropertyValue& value) override;
  /// \throws std::out_of_range for a name or position outside the table.
  double getProperty(const PropertyName& name) override;
  /// Opens the capture ("win" presets and DirectShow for CV2_MSMF and
  /// CV2_DSHOW, "linux" and V4L2 for CV2_V4L2 and AV_V4L2) and writes the
  /// presets. A device that does not open is no error here: reads fail.
  /// \throws std::invalid_argument for another source, std::out_of_range
  /// when the model has no presets for the platform.
  void init() override;
  /// Closes the capture; later reads fail and a second release does nothing.
  void release() override;

 protected:
  /// A new, closed capture.
  virtual std::unique_ptr<VideoCaptureDevice> newCapture();
  /// Opens a new capture of the camera through `api` with the frame size.
  void openCapture(int api);

  std::unique_ptr<VideoCaptureDevice> _backend;
};

/// Windows: OpenCV capture through DirectShow; a read that takes longer than
/// the time-out is reported as failed (its frame is still handed back).
class TAVIX_EXPORT WinCV2DSHOWBackend : public CV2ApiBackend {
 public:
  using CV2ApiBackend::CV2ApiBackend;
  std::optional<CameraSource> _api() const override;
  void preRead() override;
  bool postRead(bool ret) override;

 protected:
  /// Seconds of the wall clock.
  virtual double wallClock() const;

 private:
  double t0_ = 0;
};

/// Windows: presets written through DirectShow, frames read through Media
/// Foundation without a time-out.
class TAVIX_EXPORT WinCV2MSMFBackend : public WinCV2DSHOWBackend {
 public:
  using WinCV2DSHOWBackend::WinCV2DSHOWBackend;
  std::optional<CameraSource> _api() const override;
  void init() override;
  bool postRead(bool ret) override;
};

/// Linux: OpenCV capture through video4linux.
class TAVIX_EXPORT LinuxCV2V4L2Backend : public CV2ApiBackend {
 public:
  using CV2ApiBackend::CV2ApiBackend;
  std::optional<CameraSource> _api() const override;
};

class AvInputDevice;

/// Linux: the FFmpeg video4linux input with MJPEG decoding. Opening writes
/// the presets through a short-lived OpenCV capture, then asks the liveness
/// probe, then opens /dev/video<N> in MJPEG at the frame size, falling back
/// to the device's own format.
class TAVIX_EXPORT LinuxAVBackend : public LinuxCV2V4L2Backend {
 public:
  LinuxAVBackend(int cam_id, cv::Size img_size, SensorType sensor_type);
  ~LinuxAVBackend() override;

  std::optional<CameraSource> _api() const override;
  /// (false, empty) when the stream has ended or a frame cannot be read,
  /// decoded or converted.
  FramePair _read() override;
  /// \throws std::runtime_error "[ERROR] Cannot open camera <N> using av
  /// probe, check hardware connection." when the probe fails, and the
  /// FFmpeg error when the fallback open fails too.
  void init() override;
  /// \throws std::runtime_error "please use debug mode to check property
  /// using cv2 backend", always.
  double getProperty(const PropertyName& name) override;
  /// Only while opening (the presets); afterwards \throws std::runtime_error.
  void setProperty(const PropertyName& name, const PropertyValue& value) override;
  /// Closes the FFmpeg input.
  void release() override;

 protected:
  /// The liveness probe of the device (3 s).
  virtual bool probe();
  /// Where an FFmpeg input is really opened for `request`: unchanged here.
  virtual AvInputRequest resolveInput(AvInputRequest request);

 private:
  std::unique_ptr<AvInputDevice> input_;
};

/// The registry of camera back-ends by camera source of the process's camera
/// context (CameraContext::kit(), whose members these forward to). On Linux
/// it holds CV2_V4L2 and AV_V4L2; on Windows first CV2_DSHOW and CV2_MSMF as
/// well. The built-in entries are made before the first use of any operation.
class TAVIX_EXPORT CameraBackendFactory {
 public:
  /// Makes an unopened back-end from (camera index, frame size, sensor model).
  using Creator = BackendCreator;

  /// Stores `creator` under `name`. A second registration under the same
  /// source replaces the first and keeps its place.
  static void registerBackend(CameraSource name, Creator creator);

  /// registerBackend with T's constructor.
  template <typename T>
  static void registerClass(CameraSource name) {
    registerBackend(name, [](int cam_id, cv::Size img_size, const SensorType& sensor_type) {
      return std::make_unique<T>(cam_id, img_size, sensor_type);
    });
  }

  /// The registered sources in registration order.
  static std::vector<CameraSource> list_backends();

  /// A new, open back-end of `api`.
  /// \throws std::invalid_argument "Backend CameraSource.<X> is not
  /// registered." (a value of no member is written as its number);
  /// whatever the back-end's construction raises.
  static std::unique_ptr<CameraBackend> create(CameraSource api, int cam_id, cv::Size img_size,
                                               const SensorType& sensor_type);
};

}  // namespace tavixsdk::orvo
