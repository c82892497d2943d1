#pragma once

// The processing graph's runners. A request names output types; the runner
// computes each, and everything it needs, at most once for that request by
// walking its node table depth first and keeping every value in a
// per-request cache. Requests run concurrently on the caller's thread, so a
// runner keeps no per-request state of its own.

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/snapshot.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer {
class InferBase;
class FlowTracker;
}  // namespace tavixsdk::tavixInfer

namespace tavixsdk::orvo::fem {
class FemModel;
}

namespace tavixsdk::tavixInterface {

class ConfigManager;

/// What a runner reads of the camera of its sensor.
class TAVIX_EXPORT GraphCamera {
 public:
  virtual ~GraphCamera();
  /// (true, the current rectified 8-bit BGR frame), or (false, an empty Mat)
  /// while the camera has no frame.
  virtual std::pair<bool, cv::Mat> get_frame() = 0;
  /// (true, the newest camera frame itself, 8-bit BGR), or (false, an empty
  /// Mat) while the camera has no frame.
  virtual std::pair<bool, cv::Mat> get_raw_frame() = 0;
  /// The camera's rectification of a raw frame.
  virtual cv::Mat rectify(const cv::Mat& img) = 0;
};

class GraphCache;

/// What the remote runner uses of the remote camera.
class TAVIX_EXPORT RemoteGraphCamera {
 public:
  virtual ~RemoteGraphCamera();
  /// The newest peer map holding `types` (subscribing the peer to types it
  /// does not send yet): the same object on every call until a newer peer
  /// message replaces it; null when no message came.
  virtual std::shared_ptr<GraphCache> get_data(const std::vector<OutputType>& types) = 0;
  /// Asks the peer to take a new reference image.
  virtual void reset_reference() = 0;
};

/// What a runner reads of its sensor, at the moment a node runs. The sensor
/// facade implements it; the runner holds it weakly, so a runner (or a
/// refresher) that outlives its sensor finds it gone.
class TAVIX_EXPORT GraphSensor {
 public:
  virtual ~GraphSensor();
  /// The camera; null for the camera-less solver and a remote sensor.
  virtual GraphCamera* real_camera() = 0;
  /// The remote camera of a remote sensor; null otherwise.
  virtual RemoteGraphCamera* remote_camera() { return nullptr; }
  /// The inference engine; null for a remote sensor.
  virtual std::shared_ptr<const tavixInfer::InferBase> infer_engine() = 0;
  virtual tavixInfer::FlowTracker& flow_tracker() = 0;
  virtual orvo::fem::FemModel& fem() = 0;
  virtual const ConfigManager& config_manager() = 0;
  /// (width, height) of the inference images.
  virtual cv::Size infer_size() = 0;
  /// (width, height) of the rectified image.
  virtual cv::Size rectify_size() = 0;
  /// (width, height) of the frame marker positions are expressed in.
  virtual cv::Size grid_coord_size() = 0;
  virtual bool has_marker() = 0;
};

/// The per-request cache: output type -> value, in the order written, plus
/// the "Private" flag that marks a cache opened by a request operation.
/// Arrays share their data with the Mats stored; nothing is copied. A Mat
/// that is a view (an ROI, not continuous) is kept as that view for the
/// nodes; only handing it out as a Value makes a continuous copy, once.
class TAVIX_EXPORT GraphCache {
 public:
  GraphCache() = default;
  GraphCache(const GraphCache& other);
  GraphCache& operator=(const GraphCache& other);
  GraphCache(GraphCache&& other) noexcept;
  GraphCache& operator=(GraphCache&& other) noexcept;

  bool contains(OutputType type) const { return find(type) != nullptr; }
  /// The entry of `type`.
  /// \throws std::out_of_range naming the type (OutputType.Depth) when absent.
  const utils::Value& at(OutputType type) const;
  /// The entry's array as a Mat over the same data (the view itself for a
  /// view that was stored).
  /// \throws std::out_of_range naming the type when absent.
  cv::Mat mat(OutputType type) const;
  /// Stores `value` under `type`, replacing an entry already there.
  void set(OutputType type, utils::Value value);
  /// Stores an array, keeping a view as a view.
  void set(OutputType type, const cv::Mat& mat);
  /// Removes the entry; false when there was none.
  bool erase(OutputType type);
  /// Adds the entries of `other` whose types this cache lacks, in their order.
  void adoptMissing(const GraphCache& other);
  /// The types held, in the order first written.
  std::vector<OutputType> keys() const;
  std::size_t size() const { return entries_.size(); }

  /// The "Private" entry (value 1 when present). Atomic: a peer map is
  /// tested and claimed by one request while others look at the flag.
  bool isPrivate() const { return private_.load(); }
  void setPrivate(bool on) { private_.store(on); }

 private:
  struct Entry {
    OutputType type;
    mutable std::optional<utils::Value> value;  // made from `view` on first use
    cv::Mat view;                               // set only for a non-continuous Mat
  };
  const Entry* find(OutputType type) const;
  std::vector<Entry> entries_;
  std::atomic<bool> private_{false};
};

/// The bound on the output types a request may name: `text` as Python's
/// int() reads decimal digits (white space around, an optional sign); 100
/// when unset. A value beyond 64 bits saturates, since only the comparison
/// with a type's value matters.
/// \throws std::invalid_argument "invalid literal for int() with base 10: '<text>'".
TAVIX_EXPORT std::int64_t parseOutputTypeBound(const std::optional<std::string>& text);

/// The bound read from TAVIX_OTVALUE now.
TAVIX_EXPORT std::int64_t readOutputTypeBound();

/// The rest state of the gel: the marker-free image of a reference frame
/// (H x W x 3, float32) and that frame's marker mask (H x W x 1, float32),
/// replaced together so a request never pairs one capture's image with
/// another's mask.
struct ReferenceImages {
  cv::Mat image;
  cv::Mat binary;
};

/// The base of every runner: request operations, evaluator, node table.
class TAVIX_EXPORT DAGBase {
 public:
  /// One row of the node table: the function that writes the row's type
  /// (and its by-products) into the cache, and the types it needs first.
  /// `step` names the function: rows with the same step run one function,
  /// which writes all of their types. Steps that do not need each other may
  /// run at once, each on a copy of the request's cache, when the process
  /// may use more than one CPU; a row without a step makes every request
  /// that reaches it run in order on the caller's thread.
  struct Node {
    std::function<void(GraphCache&)> function;
    std::vector<OutputType> require;
    const void* step = nullptr;
  };
  using NodeTable = std::unordered_map<OutputType, Node>;

  virtual ~DAGBase();
  DAGBase(const DAGBase&) = delete;
  DAGBase& operator=(const DAGBase&) = delete;

  /// The request, typed: one value per requested type, in order (a type
  /// named twice gives the same object twice). `TimeStamp` becomes the
  /// wall-clock time in seconds, read after every node ran. With `cache`,
  /// that map is the cache: it keeps "Private" and every entry written.
  /// \throws std::invalid_argument "Bad OutputType: <type>" for a type not
  /// below the bound, after the types before it were computed;
  /// std::out_of_range naming a type without a row; node errors unchanged.
  std::vector<utils::Value> selectSensorInfoList(std::span<const OutputType> types,
                                                 GraphCache* cache = nullptr);
  /// The request as the kit's API answers it: an empty list for no type, the
  /// value itself for one, a list for several.
  utils::Value selectSensorInfo(std::span<const OutputType> types, GraphCache* cache = nullptr);
  utils::Value selectSensorInfo(std::initializer_list<OutputType> types,
                                GraphCache* cache = nullptr) {
    return selectSensorInfo(std::span<const OutputType>(types.begin(), types.size()), cache);
  }
  /// The same with types as dynamic values: anything that is no OutputType
  /// member fails with "Bad OutputType: " and its text form ("… 3").
  utils::Value selectSensorInfo(std::span<const utils::Value> types, GraphCache* cache = nullptr);

  /// The request's cache without its "Private" entry: every entry written
  /// (TimeStamp holds the OutputType.TimeStamp member, not a time). With
  /// `cache`, that map is filled and returned.
  GraphCache selectSensorInfoDict(std::span<const OutputType> types, GraphCache* cache = nullptr);

  /// The evaluator: afterwards `cache` holds `data_type` (when the nodes
  /// keep their contract).
  /// \throws std::runtime_error "Private function cannot be called" for a
  /// cache no request operation opened; std::out_of_range naming a type
  /// without a row.
  void _getOutputType(OutputType data_type, GraphCache& cache);

  /// The types a request may name: below the bound and with a row (or
  /// supplied by the peer), in declaration order.
  std::vector<OutputType> requestableTypes() const;

  /// The sensor, while it lives.
  /// \throws std::runtime_error when it is gone.
  std::shared_ptr<GraphSensor> sensor() const;
  const std::weak_ptr<GraphSensor>& weakSensor() const { return sensor_; }

  std::int64_t otvalue() const { return otvalue_; }

  /// The reference image (the held array, not a copy); empty before the
  /// first capture.
  cv::Mat reference_image() const;
  /// The reference marker mask; empty before the first capture.
  cv::Mat reference_image_binary() const;
  /// Both, as one generation.
  std::shared_ptr<const ReferenceImages> references() const { return references_.load(); }

  /// Takes a new reference pair: `image_float` (H x W x 3 inference image)
  /// from the camera's current frame when not given, `image_ref` (its
  /// marker-free image, kept without a copy) from the engine when not
  /// given; the mask from the all-in-one network or from the marker mask
  /// step with the setting "binary_threshold". Both are computed before
  /// either is stored, so a failed capture changes neither.
  /// In the split graph, when the engine made `image_ref`, the first
  /// marker-free image asked for after the capture is this one when its
  /// network input is the very same (size, type and every byte, the same
  /// engine): the open's marker check on a camera that still holds the
  /// reference's frame runs the network once, not twice. Any other input,
  /// and every later request, runs the network.
  /// \throws std::runtime_error when the camera has no frame; engine and
  /// step errors unchanged; std::out_of_range "binary_threshold" when the
  /// setting is missing.
  virtual void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                                   std::optional<cv::Mat> image_ref = std::nullopt);

 protected:
  /// Stores the sensor and reads the bound.
  /// \throws std::invalid_argument when TAVIX_OTVALUE is no integer.
  explicit DAGBase(std::weak_ptr<GraphSensor> sensor);

  /// The request behind selectSensorInfo and selectSensorInfoList: the
  /// values in request order, TimeStamp already a clock reading. Runners
  /// whose inputs come from elsewhere override it to supply the cache.
  virtual std::vector<utils::Value> request(std::span<const utils::Value> types,
                                            GraphCache* cache);

  /// The request steps shared by every form: open the cache, then check and
  /// evaluate each type in order.
  void evaluateRequest(std::span<const utils::Value> types, GraphCache& cache,
                       std::vector<utils::Value>* results);

  /// Installs the node table.
  /// \throws std::logic_error for a table whose requirements form a cycle.
  void installNodes(NodeTable table);
  /// The row of `type`; null when the table has none.
  const Node* findNode(OutputType type) const;
  /// Types a request may name without a row of their own (peer-supplied).
  virtual bool suppliedWithoutRow(OutputType) const { return false; }

 public:
  // Node functions: each takes the request's cache, reads its requirements
  // there and writes its results (and by-products) there. Public so a
  // caller can run one on a cache of its own, as the deprecated force nodes
  // are meant to be run.

  /// The node of TimeStamp: stores the OutputType.TimeStamp member.
  void _get_timestamp(GraphCache& cache);

  // Image-level nodes. Each reads its requirements from the cache and writes
  // its results (and by-products) there; see the split table for which
  // writes what.
  /// Rectify (the camera's rectification of its newest frame), then Raw
  /// (that frame itself).
  void _cal_rectify(GraphCache& cache);
  /// ImgFloat, ImgMarkerFree, ImgObjEnhance and Difference (8-bit, the
  /// rectified size, x255 truncated).
  void _cal_diff(GraphCache& cache);
  /// ImgMarkerEnhance with the setting "binary_threshold".
  void _cal_marker_enhance(GraphCache& cache);
  /// FineDepth at the rectified size.
  void _cal_fine_depth(GraphCache& cache);
  /// One marker-network call: CoarseDepth, Flow (a view), Marker2D (the grid
  /// this request's tracker update returned) and Marker2DFlip.
  void _cal_marker_2d(GraphCache& cache);
  /// Depth: fineness x FineDepth + (1 - fineness) x CoarseDepth with
  /// markers, the FineDepth array itself without.
  void _cal_depth(GraphCache& cache);

  // Force and geometry nodes, through the sensor's FEM model. The FEM model
  // reads depth negated and mirrored left to right, and Marker2DFlip.
  /// Marker3DFlow, then Marker3D = marker_xyz_init + Marker3DFlow.
  void _cal_marker_3d(GraphCache& cache);
  /// Force, ForceNorm with the sensor's force calibration factors.
  void _cal_force_approx(GraphCache& cache);
  /// ForceResultant: six values.
  void _cal_force_resultant(GraphCache& cache);
  /// Mesh3DFlow, Mesh3DNorm, then Mesh3D = top_xyz + Mesh3DFlow.
  void _cal_mesh_flow(GraphCache& cache);
  /// The fixed rest shapes, the objects themselves.
  void _get_marker_2d_init(GraphCache& cache);
  void _get_marker_3d_init(GraphCache& cache);
  void _get_mesh_3d_init(GraphCache& cache);

  /// MarkerUnorder: centres of the marker blobs of ImgMarkerEnhance whose
  /// box covers more than 80 px, in the grid's coordinate frame.
  void _cal_marker_unorder(GraphCache& cache);
  /// MarkerUnorderNonFix: the same with the calibrated `min_area`.
  void _cal_nonfix_marker_unorder(GraphCache& cache);

  /// One all-in-one network call: ImgFloat, ImgMarkerFree,
  /// ImgMarkerEnhance, Flow, Difference (network size), FineDepth, then
  /// CoarseDepth (with markers) and Depth.
  void _cal_infer(GraphCache& cache);
  /// The tracker update from Flow: Marker2D, Marker2DFlip.
  void _cal_marker_allinone(GraphCache& cache);

  /// Force by the FEM model's full solve from Mesh3DFlow. Deprecated (warns
  /// "Use _cal_force_approx instead", attributed to the caller); in no table.
  void _cal_force(GraphCache& cache,
                  const std::source_location& caller = std::source_location::current());
  /// ForceNorm the same way from Mesh3DNorm. Deprecated likewise.
  void _cal_force_norm(GraphCache& cache,
                       const std::source_location& caller = std::source_location::current());

 protected:
  /// Runs the step a runner takes once it is complete (the reference
  /// capture of the camera runners). Called by the factory right after the
  /// constructor, so the override of the actual class runs.
  virtual void initialise() {}

  /// Constructs a runner, then initialises it.
  template <typename Runner, typename... Args>
  static std::shared_ptr<Runner> build(Args&&... args) {
    std::shared_ptr<Runner> runner(new Runner(std::forward<Args>(args)...));
    runner->initialise();
    return runner;
  }

  /// Stores a reference pair as one generation.
  void storeReferences(cv::Mat image, cv::Mat binary);

  /// The current frame as an inference image.
  /// \throws std::runtime_error when there is no camera or no frame.
  cv::Mat cameraInferenceImage(GraphSensor& sensor) const;

 private:
  OutputType checkedType(const utils::Value& type) const;

  // Evaluates `data_type` by steps, two at a time where they are
  // independent; false (nothing run) when the request cannot go that way.
  bool evaluateBySteps(OutputType data_type, GraphCache& cache);

  // The marker-free image of a request's frame: the one the last reference
  // capture made, when this is the first look since and sees the very same
  // network input; else the engine's.
  cv::Mat markerFreeImage(const std::shared_ptr<const tavixInfer::InferBase>& engine,
                          const cv::Mat& img_float);

  class StepHelper;
  struct ReferenceFrame;
  std::weak_ptr<GraphSensor> sensor_;
  std::int64_t otvalue_;
  NodeTable nodes_;
  // The second thread of a request's independent steps; null where the
  // process may use one CPU only.
  std::shared_ptr<StepHelper> helper_;
  utils::Snapshot<ReferenceImages> references_;
  // What the last capture ran the marker-free network on, until the next
  // marker-free image is asked for (split graph only).
  utils::Snapshot<ReferenceFrame> reference_frame_;
};

/// The runner with the three separate networks (marker-free, depth, marker).
class TAVIX_EXPORT SplitDAGRunner : public DAGBase {
 protected:
  /// Installs the split table; the reference capture follows in
  /// initialise(), once the runner is complete.
  explicit SplitDAGRunner(std::weak_ptr<GraphSensor> sensor);
  /// Base construction only, for runners that install a table of their own.
  struct BaseOnly {};
  SplitDAGRunner(std::weak_ptr<GraphSensor> sensor, BaseOnly);

  void initialise() override { resetReferenceImage(); }

  friend class DAGBase;
};

/// The runner with one all-in-one network call per request.
class TAVIX_EXPORT AllInOneDAGRunner : public DAGBase {
 protected:
  /// Installs the all-in-one table; the capture follows in initialise().
  explicit AllInOneDAGRunner(std::weak_ptr<GraphSensor> sensor);

  void initialise() override { resetReferenceImage(); }

  friend class DAGBase;
};

/// What the camera-less solver runners add: references handed in.
class TAVIX_EXPORT SolverRunner {
 public:
  virtual ~SolverRunner();
  /// Stores `ref` and `ref_binary` as the reference pair, as they are (no
  /// copy, no check): the nodes that read them fail at the next request
  /// when they do not fit.
  virtual void setReferenceImage(cv::Mat ref, cv::Mat ref_binary) = 0;
};

/// The split graph fed with rectified images by the caller (a Rectify entry
/// in each request's cache); builds without touching a camera.
class TAVIX_EXPORT SolverDAGRunner : public SplitDAGRunner, public SolverRunner {
 public:
  void setReferenceImage(cv::Mat ref, cv::Mat ref_binary) override;
  /// Does nothing: the references come only from setReferenceImage.
  void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                           std::optional<cv::Mat> image_ref = std::nullopt) override;

 protected:
  using SplitDAGRunner::SplitDAGRunner;
  friend class DAGBase;
};

/// The all-in-one graph fed by the caller; see SolverDAGRunner.
class TAVIX_EXPORT SolverAllInOneDAGRunner : public AllInOneDAGRunner, public SolverRunner {
 public:
  void setReferenceImage(cv::Mat ref, cv::Mat ref_binary) override;
  void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                           std::optional<cv::Mat> image_ref = std::nullopt) override;

 protected:
  using AllInOneDAGRunner::AllInOneDAGRunner;
  friend class DAGBase;
};

/// The runner of a remote sensor: the image-level outputs come from the
/// peer, one peer message per request; only the FEM-side outputs, the
/// initial-state outputs and TimeStamp are computed here.
class TAVIX_EXPORT RemoteDAGRunner : public SplitDAGRunner {
 public:
  /// The types taken from the peer, in this order.
  static const std::vector<OutputType>& remoteTypes();

  /// Asks the peer for a new reference image; the runner's own references
  /// stay empty. The arguments are refused: the peer captures its own.
  /// \throws std::invalid_argument when either argument is given.
  void resetReferenceImage(std::optional<cv::Mat> image_float = std::nullopt,
                           std::optional<cv::Mat> image_ref = std::nullopt) override;

 protected:
  explicit RemoteDAGRunner(std::weak_ptr<GraphSensor> sensor);

  /// Fetches the peer map first and makes it the cache.
  /// \throws std::invalid_argument for a caller's cache (the cache is the
  /// peer's map); std::out_of_range naming a type neither remote nor with a
  /// row, before anything is fetched; std::runtime_error "Remote data fetch
  /// failed" / "Remote data fetch failed, check connection".
  std::vector<utils::Value> request(std::span<const utils::Value> types,
                                    GraphCache* cache) override;
  bool suppliedWithoutRow(OutputType type) const override;
  /// Nothing: the peer keeps the reference, and building contacts no peer.
  void initialise() override {}

  friend class DAGBase;

 private:
  std::shared_ptr<GraphCache> fetchRemoteData(const std::vector<OutputType>& types);
  RemoteGraphCamera& remoteCamera() const;
  // Held from a map's acceptance test until it is marked private, so one
  // peer message serves one request.
  std::mutex claim_mutex_;
};

/// Builds the runner a sensor needs.
class TAVIX_EXPORT DAGManager : public DAGBase {
 public:
  DAGManager() = delete;
  /// By the sensor's connection type and graph type: Remote -> remote
  /// runner; Solver -> split or all-in-one solver runner; otherwise the
  /// split or all-in-one runner, which captures its reference now. The
  /// runner holds `sensor` weakly.
  /// \throws what the runner's construction and capture throw.
  static std::shared_ptr<DAGBase> create(const std::shared_ptr<GraphSensor>& sensor);
};

}  // namespace tavixsdk::tavixInterface
