#pragma once

// The sensor facade: one object through which an application uses a tactile
// sensor, local, replayed or remote, or a camera-less solver built from a
// runtime file. It owns the configuration manager, the camera, the flow
// tracker, the FEM model, the graph runner and the recorder, and shares the
// process-wide inference engine.
//
// Sensors exist only as shared objects (create, createSolver): the graph
// runner and the recorder hold the sensor weakly, and a request running on
// the recorder's thread co-owns it for its duration. Destroying the last
// owner releases the sensor (never throwing; a failure goes to standard
// error); release() itself reports failures.

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::orvo {
class Camera;
class CameraContext;
}  // namespace tavixsdk::orvo
namespace tavixsdk::orvo::fem {
class FemModel;
}
namespace tavixsdk::tavixInfer {
class FlowTracker;
class InferBase;
}  // namespace tavixsdk::tavixInfer

namespace tavixsdk::tavixInterface {

class SensorSolver;

/// The eleven parameters of Sensor::create, with its defaults.
struct SensorArgs {
  /// A camera index or a serial number; none replays `video_path`.
  std::optional<CamId> cam_id = CamId(0);
  /// A calibration file to use instead of the sensor's own.
  std::optional<std::filesystem::path> config_path;
  /// Let the inference engine use the GPU.
  bool use_gpu = true;
  /// The camera source instead of the platform default.
  std::optional<CameraSource> api;
  /// (width, height) at the inference boundary.
  Size2 infer_size{144, 240};
  /// Refuse a camera index for which no sensor serial number is known.
  bool check_serial = true;
  /// (width, height) of rectified images; none leaves it to the configuration.
  std::optional<Size2> rectify_size;
  /// Network address of a remote sensor host.
  std::optional<std::string> ip_address;
  /// A recorded video to replay (with cam_id none).
  std::optional<std::filesystem::path> video_path;
  /// (width, height) of raw camera frames.
  std::optional<Size2> raw_size;
  /// Link address of a remote sensor host; replaces ip_address when given.
  std::optional<std::string> mac_addr;
};

/// A save directory given as text (created with its parents when missing) or
/// as a path (used as it is).
using SaveDir = std::variant<std::string, std::filesystem::path>;

/// The kit setting "keep_freed_memory" (a yes/no word, yes when unset):
/// whether opening a sensor asks the allocator to keep freed memory for
/// reuse (utils::keepFreedMemory).
/// \throws std::invalid_argument "keep_freed_memory must be a yes/no word,
/// not '<text>'".
TAVIX_EXPORT bool keepFreedMemorySetting();

class TAVIX_EXPORT Sensor : public GraphSensor,
                            public RecordingSource,
                            public std::enable_shared_from_this<Sensor> {
 public:
  using OutputType = tavixInterface::OutputType;

  /// Opens the sensor `args` names (see SensorArgs) with `kwargs` as its
  /// processing settings ("infer_type", "fineness", "binary_threshold",
  /// "models" …).
  /// \throws std::invalid_argument "Sensor.create() got multiple values for
  /// keyword argument '<name>'" when kwargs holds "camera_api" or the name
  /// of a parameter, before anything is built; the configuration manager's
  /// errors ("Bad cam_id: 0", "Bad serial number: X"); every error of the
  /// construction (camera, FEM model, engine, graph runner).
  /// The camera comes from `camera_context` (the process's when null).
  static std::shared_ptr<Sensor> create(SensorArgs args = {}, Kwargs kwargs = {},
                                        std::shared_ptr<orvo::CameraContext> camera_context =
                                            nullptr);

  /// The sensor around a finished configuration manager (what create does
  /// after making the manager): recorder, camera, tracker and FEM model,
  /// engine, graph runner, marker detection, in that order.
  /// `engine`, when given, is shared instead of the factory's (an
  /// application's own engine, or a test's). The camera, and every camera
  /// a later reset opens, comes from `camera_context` (the process's when
  /// null): its back-ends, model files and camera kinds.
  /// \throws the first failing step's error; what was built is released.
  static std::shared_ptr<Sensor> make(std::unique_ptr<ConfigManager> config_manager,
                                      bool use_gpu = true,
                                      std::shared_ptr<const tavixInfer::InferBase> engine = nullptr,
                                      std::shared_ptr<orvo::CameraContext> camera_context =
                                          nullptr);

  /// A camera-less solver from a runtime file; null, after the printed line
  /// "Read runtime from <path> failed! <reason>", when the file is missing,
  /// does not open under the file password or is no runtime file.
  /// \throws the solver construction's errors.
  static std::shared_ptr<SensorSolver> createSolver(const std::filesystem::path& runtime_path);

  /// The attached sensors now: serial number to camera index (a fresh scan,
  /// which prints what it found; the process-wide map is not touched).
  static SerialNumberMap scanSerialNumber();

  /// `config_path`/`serial_number` when that exists; otherwise prints
  /// "Cann't find config file for <serial>" and returns none.
  static std::optional<std::filesystem::path> extract_config(
      const std::filesystem::path& config_path, const std::string& serial_number);
  static std::optional<std::filesystem::path> extract_config(
      const std::filesystem::path& config_path, long long serial_number);

  /// The serial number the process-wide map gives camera index `cam_id`.
  static std::optional<std::string> _camid_to_serial(int cam_id);

  /// Releases what exists (never throws; failures go to standard error).
  ~Sensor() override;
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // Properties, read afresh at every call. Sizes are (width, height).
  bool has_marker() override;
  bool config_ready() const;
  cv::Size infer_size() override;
  cv::Size grid_coord_size() override;
  cv::Size rectify_size() override;
  SensorType sensor_type() const;
  bool using_cpu() const { return using_cpu_; }

  /// The types' values from one request: the value itself for one type, a
  /// list for several, an empty list for none.
  /// \throws std::invalid_argument "Bad OutputType: <type>" for a type the
  /// graph refuses; the graph's errors.
  virtual utils::Value selectSensorInfo(std::span<const OutputType> types);
  utils::Value selectSensorInfo(std::initializer_list<OutputType> types) {
    return selectSensorInfo(std::span<const OutputType>(types.begin(), types.size()));
  }

  /// "src_img", "diff_img", "depth_map", "marker", "marker_3d", "force" from
  /// one request. With `image`, that rectified image replaces the camera's.
  virtual utils::ValueDict getAllSensorInfo(const std::optional<cv::Mat>& image = std::nullopt);
  /// The camera's current rectified frame; empty before its first frame.
  /// \throws std::logic_error on a solver (no camera).
  cv::Mat getRectifyImage();

  /// Decides has_marker from a current frame (more than 100 marker blobs)
  /// for local and replayed sensors, and prints the yellow warning when it
  /// is false.
  void detectMarker();

  cv::Mat drawMarker(const cv::Mat& img, const cv::Mat& marker,
                     const cv::Scalar& color = {3, 253, 253}, int radius = 2,
                     int thickness = 2) const;
  cv::Mat drawMarkerMove(const cv::Mat& img) const;

  // Calibration access (copies) and replacement.
  utils::ValueDict fetchRectifyConfig() const;
  cv::Mat fetchRectifyMap() const;
  utils::ValueDict fetchMarkerConfig() const;
  virtual void resetReferenceImage();
  void calibrateSensor() { resetReferenceImage(); }
  void resetRectifyConfig(const utils::ValueDict& rectify_config);
  void resetCamera(const CamId& cam_id);
  void resetMarkerConfig(const utils::ValueDict& config_dict);
  /// Re-reads the calibration from the sensor's flash with the camera
  /// closed, then reopens it; returns what the configuration manager reports.
  /// \throws std::logic_error naming the operation, before anything is
  /// released, for a camera without an index (replay, remote, solver).
  bool readConfigFlash();
  bool saveConfigFlash();

  /// Loads a calibration file, re-applies the rectification and reopens
  /// the camera. "size" and "api" in `kwargs` reach the camera's reopening.
  /// \throws std::invalid_argument "cannot read from config file : <data>".
  void loadConfig(const std::filesystem::path& data, const Kwargs& kwargs = {});
  /// Writes the calibration to an encrypted file; a failure prints
  /// "Wrong save file path" and returns.
  void saveConfig(const std::filesystem::path& dst_path);

  /// Writes "runtime_<serial>" in `save_dir` (nothing returned), or with
  /// `binary` returns the runtime file's bytes. A failure prints "Error
  /// occurs in export runtime config." and returns none.
  /// \throws utils::OSError when a text directory cannot be created.
  std::optional<std::string> exportRuntimeConfig(const SaveDir& save_dir = std::string("."),
                                                 bool binary = false);

  // Recording.
  /// Starts recording `data_to_save` into the existing directory `path`;
  /// none records every type the graph can serve. Does nothing while a
  /// recording runs.
  void startSaveSensorInfo(const std::filesystem::path& path,
                           const std::optional<std::vector<OutputType>>& data_to_save);
  void stopSaveSensorInfo();
  bool isRecording() const;
  /// The recorder (a solver has none: std::logic_error).
  DataRecorder& dataRecorder();

  // Camera status.
  void registerCallback(std::function<void()> callback);
  int getCameraID();
  bool getNetworkStatus();

  /// Stops a recording, releases the camera's device, then stops its
  /// threads; harmless when repeated.
  virtual void release();

  /// Scoped use: runs `body` with the sensor, then release() on every exit.
  /// An error of `body` passes on; a failure of release() passes in its place.
  template <typename F>
  decltype(auto) scoped(F&& body) {
    using R = decltype(std::forward<F>(body)(*this));
    bool released = false;
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(body)(*this);
        released = true;
        release();
      } else {
        R result = std::forward<F>(body)(*this);
        released = true;
        release();
        return result;
      }
    } catch (...) {
      // A failure of release() here takes the place of the body's error.
      if (!released) release();
      throw;
    }
  }

  // What the graph runner reads.
  GraphCamera* real_camera() override;
  RemoteGraphCamera* remote_camera() override;
  std::shared_ptr<const tavixInfer::InferBase> infer_engine() override { return infer_engine_; }
  tavixInfer::FlowTracker& flow_tracker() override;
  orvo::fem::FemModel& fem() override;
  const ConfigManager& config_manager() override { return *config_manager_; }

  /// The camera (null for a solver).
  orvo::Camera* camera() { return camera_.get(); }
  /// The graph runner.
  DAGBase& dagRunner();

  // What the recorder reads.
  std::vector<utils::Value> recordingRequest(std::span<const OutputType> types) override;
  std::optional<std::string> recordingSerialNumber() override;
  std::vector<std::int64_t> markerShape() override;

 protected:
  struct Passkey {};
  Sensor(Passkey, std::unique_ptr<ConfigManager> config_manager);

  /// The construction steps that need the shared object.
  void construct(bool use_gpu, std::shared_ptr<const tavixInfer::InferBase> engine);
  void _initCamera(const std::optional<CamId>& cam_id = std::nullopt,
                   std::optional<cv::Size> size = std::nullopt,
                   std::optional<CameraSource> api = std::nullopt);
  /// The rectification from the configuration, applied to `camera`, whose
  /// difference output is switched off.
  void applyRectification(orvo::Camera& camera);
  void _initFlowTrackerAndFem();
  void _initInferEngine(bool use_gpu);
  void _initDAGRunner();
  void setUsingCpu();

  /// Releases recorder and camera, as far as they exist; no virtual call.
  void releaseParts();
  orvo::Camera& requireCamera(std::string_view operation);
  /// The runtime file's bytes of this sensor (envelope, pickle protocol 4).
  virtual std::string runtimeBytes();

  // Member order is destruction order, last first: the runner and the
  // recorder go before the camera, the configuration last.
  std::unique_ptr<ConfigManager> config_manager_;
  std::shared_ptr<orvo::CameraContext> camera_context_;  // null: the process's
  std::unique_ptr<orvo::Camera> camera_;
  std::unique_ptr<GraphCamera> graph_camera_;
  std::unique_ptr<tavixInfer::FlowTracker> flow_tracker_;
  std::unique_ptr<orvo::fem::FemModel> fem_;
  std::shared_ptr<const tavixInfer::InferBase> infer_engine_;
  std::shared_ptr<DAGBase> dag_runner_;
  std::unique_ptr<DataRecorder> data_recorder_;
  bool using_cpu_ = false;
  // Guards the configuration records against replacement while another
  // thread (the recorder's) reads them through the properties.
  mutable std::mutex config_mutex_;

  friend class SensorSolver;
};

/// A sensor without camera or recorder: each request brings the rectified
/// image it is computed from.
class TAVIX_EXPORT SensorSolver : public Sensor {
 public:
  /// \throws std::out_of_range naming "ReferenceImage" or
  /// "ReferenceImageBinary" when the map lacks it; engine and runner errors.
  static std::shared_ptr<SensorSolver> make(const utils::Value& runtime);

  using Sensor::selectSensorInfo;
  /// \throws std::invalid_argument "'rectify_image' must be provided for solver".
  utils::Value selectSensorInfo(std::span<const OutputType> types) override;
  utils::Value selectSensorInfo(std::span<const OutputType> types, const cv::Mat& rectify_image);
  utils::Value selectSensorInfo(std::initializer_list<OutputType> types,
                                const cv::Mat& rectify_image) {
    return selectSensorInfo(std::span<const OutputType>(types.begin(), types.size()),
                            rectify_image);
  }
  utils::ValueDict getAllSensorInfo(const std::optional<cv::Mat>& image = std::nullopt) override;
  /// Nothing: the references are the runtime file's.
  void resetReferenceImage() override {}
  /// Nothing: a solver holds no camera or recorder.
  void release() override {}

  SensorSolver(Passkey, std::unique_ptr<ConfigManager> config_manager);
};

}  // namespace tavixsdk::tavixInterface
