/*
 * Replays recordings with known contacts through the sensor's graph, once per engine, and scores
 * what comes out against the truth. `evaluate` pairs the networks with the recordings and runs the
 * pairs in turn or on worker threads; within a pair, the replays step through the scenes together,
 * so one scene's outputs can be scored and compared before the next is read. The scores then go
 * through `summarise` and `summariseTargets`, which pool them into medians and maxima, and end as
 * CSV or Markdown. Scenes must come in rising frame order, as a replay reads its camera forwards.
 * A figure that could not be measured stays an empty optional, while a reading that missed
 * altogether is infinity.
 */
#include "tools/evaluate/evaluation.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/thread.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::evaluate {

namespace fs = std::filesystem;
using tavixInterface::OutputType;

// These names are what `engineOf` accepts and what the CSV and the tables print, so changing one
// changes the accepted input and the output together.
const char* engineName(Engine engine) {
  switch (engine) {
    case Engine::Onnx:
      return "onnx";
    case Engine::Torch:
      return "torch";
    case Engine::Npu:
      return "npu";
  }
  // Reached by a value outside the three enumerators, which a cast integer can produce; the switch
  // has no default.
  return "?";
}

// Goes through `engineName`, so the spellings live in one place. The match is exact: "onnx" is
// found and "ONNX" throws. A new engine has to be added to this list and to the message below as
// well as to the switch.
Engine engineOf(const std::string& text) {
  for (Engine e : {Engine::Onnx, Engine::Torch, Engine::Npu}) {
    if (text == engineName(e)) return e;
  }
  throw std::invalid_argument("unknown engine '" + text + "' (onnx, torch, npu)");
}

// ---- one scene ---------------------------------------------------------------

DepthScore scoreDepth(const Scene& scene, const SceneMaps& truth, const cv::Mat& depth, std::string_view name) {
  // The maps are compared pixel by pixel, so they must share one size. `name` tells which of the
  // three depth maps was at fault.
  if (depth.size() != truth.depth_mm.size()) {
    throw std::invalid_argument(fmt::format("frame {}: the sensor's {} is {} x {}, the truth {} x {}", scene.frame,
                                            name, depth.cols, depth.rows, truth.depth_mm.cols, truth.depth_mm.rows));
  }
  DepthScore s;
  s.peak_mm = depthPeak(depth).value;
  // A rest frame has no press to be relative to: its reading's peak is its whole score, and the
  // other members stay at their defaults.
  if (scene.rest) return s;
  const double true_peak = depthPeak(truth.depth_mm).value;
  if (true_peak >= kPeakFloorMm) {
    // Signed, so that reading too shallow is negative: 0.9 mm read for a true 1.0 mm gives (0.9 -
    // 1.0) / 1.0 = -0.1. Under the floor the division would blow up small readings, so the error
    // stays empty.
    s.peak_error = (s.peak_mm - true_peak) / true_peak;
    const double true_volume = depthVolume(truth.depth_mm, 1.0);
    // The same pixel pitch of 1.0 is given for both volumes, so it cancels in the ratio and no
    // real pitch is needed.
    if (true_volume > 0) s.volume_error = (depthVolume(depth, 1.0) - true_volume) / true_volume;
  }
  std::vector<cv::Point2d> centres;
  // All contacts go in, also those too shallow to be scored, so that a shallow contact still
  // claims its own region and its depth is not counted to a neighbour. Label k therefore stays the
  // index into `scene.contacts`.
  for (const ContactTruth& c : scene.contacts) centres.push_back(c.centre);
  const cv::Mat labels = nearestCentreLabels(truth.depth_mm.size(), centres);
  for (std::size_t k = 0; k < centres.size(); ++k) {
    const int label = static_cast<int>(k);
    if (scene.contacts[k].depth_mm < kPeakFloorMm) continue;
    const auto want = depthCentroid(truth.depth_mm, labels, label);
    if (!want) continue;  // the contact lies off the gel
    const auto got = depthCentroid(depth, labels, label);
    // A contact the depth misses altogether is as far off as can be.
    s.centroid_px.push_back(got ? std::hypot(got->x - want->x, got->y - want->y)
                                : std::numeric_limits<double>::infinity());
    // The contact as the frame shows it (an edge may cut its deepest part
    // off): its own region's deepest true point and the gel pressed at
    // least half that deep.
    const cv::Mat region = labels == label;
    // The depth stated for the contact may lie outside the frame, so the scale is measured again
    // from the visible region, and a contact whose visible part is too shallow is passed over here
    // even though it passed the first check.
    double deepest = 0;
    cv::Point apex;
    cv::minMaxLoc(truth.depth_mm, nullptr, &deepest, nullptr, &apex, region);
    if (deepest < kPeakFloorMm) continue;
    // Both operands are 0 / 255 byte masks, so the bitwise and keeps this contact's region where
    // the truth reaches half its depth. For a region 1.2 mm deep that is the part at 0.6 mm or
    // more.
    const cv::Mat inside = region & (truth.depth_mm >= 0.5 * deepest);
    cv::Mat error;
    // The difference is taken in double so that negative errors survive whatever type the two maps
    // have.
    cv::subtract(depth, truth.depth_mm, error, cv::noArray(), CV_64F);
    const double n = cv::countNonZero(inside);
    // NORM_L2SQR is the sum of squared errors over the mask. A sum of 0.25 over 100 pixels at a
    // depth of 1.0 mm gives sqrt(0.25 / 100) / 1.0 = 0.05, a profile 5 % off.
    if (n > 0) s.profile_rms.push_back(std::sqrt(cv::norm(error, cv::NORM_L2SQR, inside) / n) / deepest);
    // The other kinds may have a flat top or a ridge, where the highest pixel could be one of
    // many; a sphere has a single deepest point to compare with.
    if (scene.contacts[k].kind == "sphere") {
      double highest = 0;
      cv::Point at;
      cv::minMaxLoc(depth, nullptr, &highest, nullptr, &at, region);
      // A region read as all zero has no highest point, and the place reported for it would mean
      // nothing, so it counts as infinitely far.
      s.apex_px.push_back(highest > 0 ? std::hypot(at.x - apex.x, at.y - apex.y)
                                      : std::numeric_limits<double>::infinity());
    }
  }
  return s;
}

// Gives one frame its full score: the depth of all three paths first, then the force, and for
// pressed frames the marker shift and the lateral share. The rest frames leave before those last
// two, which need a contact.
SceneScore scoreScene(const Scene& scene, const SceneMaps& truth, const Estimate& estimate,
                      cv::Vec2d to_rectified, const NormalAt& normal_at) {
  SceneScore s;
  // Fills the `DepthScore` base of the result, which stands for the blended depth; `pathOf` later
  // hands out that same base for the blend. The fine and coarse scores are members beside it.
  static_cast<DepthScore&>(s) = scoreDepth(scene, truth, estimate.depth, "Depth");
  // An empty map means the engine or the sensor type gave no such depth. Its score then stays an
  // empty optional, not a score of zero.
  if (!estimate.fine_depth.empty()) s.fine = scoreDepth(scene, truth, estimate.fine_depth, "FineDepth");
  if (!estimate.coarse_depth.empty()) s.coarse = scoreDepth(scene, truth, estimate.coarse_depth, "CoarseDepth");
  s.frame = scene.frame;
  s.canonical = scene.canonical;
  s.rest = scene.rest;
  s.pure_press = scene.pure_press;
  // The condition, pair, hold and drift marks are carried along because the summaries see the
  // scores alone and group them by these.
  s.condition = scene.condition;
  s.pair = scene.pair;
  s.hold = scene.hold;
  s.drifted = scene.drifted;
  s.true_peak_mm = depthPeak(truth.depth_mm).value;
  // The first three of the six resultant values are the force; the last three are not used here.
  const cv::Vec3d force(estimate.resultant[0], estimate.resultant[1], estimate.resultant[2]);
  s.force = cv::norm(force);
  if (scene.rest) return s;

  std::vector<cv::Point2d> centres;
  std::vector<double> depths;
  for (const ContactTruth& c : scene.contacts) {
    // `centres` and `depths` are filled in step with `scene.contacts`, so the index k below means
    // the same contact in all three.
    centres.push_back(c.centre);
    depths.push_back(c.depth_mm);
  }
  const MarkerGrid grid{estimate.marker, estimate.marker_init, to_rectified};
  for (std::size_t k = 0; k < centres.size(); ++k) {
    const double shear = cv::norm(scene.contacts[k].shear_px);
    // The error is divided by the shear, so a contact that hardly slides is left out: its small
    // denominator would turn pixel noise into a large share.
    if (shear < kShearFloorPx) continue;
    const auto under = shiftUnderContact(grid, truth.depth_mm, truth.displacement_px, centres, depths, k);
    // A length relative to the contact's own slide: a gap of 1 px between measured and true shift
    // under a contact sliding 4 px gives 0.25. With no result for the contact, nothing is added.
    if (under) s.shift_error.push_back(cv::norm(under->measured - under->truth) / shear);
  }

  if (scene.pure_press && normal_at) {
    cv::Vec3d normal(0, 0, 0);
    // The gel normals are summed with the contact depths as weights, so the deeper contact leads:
    // contacts of 1.0 mm and 0.5 mm count two to one.
    for (const ContactTruth& c : scene.contacts) normal += c.depth_mm * normal_at(c.centre);
    const LocalForce local = inLocalFrame(force, normal);
    // A pure press should push along the normal, so the share is best near 0: 0.3 lateral against
    // 2.0 normal gives 0.15. Without any normal force the share is infinite, which also holds when
    // the force is zero altogether.
    s.lateral_share = std::abs(local.normal) > 0 ? local.lateral / std::abs(local.normal)
                                                 : std::numeric_limits<double>::infinity();
  }
  return s;
}

// Returns a function from a depth pixel to the force model's rest normal at the nearest mesh node.
// It looks the pixel up in the model's own coordinates through `forceModelPosition`, which needs
// both the depth's size and the grid's.
NormalAt forceModelNormal(const orvo::fem::FemModel& fem, cv::Size depth_size, cv::Size grid_size) {
  cv::Mat nodes, normals;
  fem.mesh_uv_init().convertTo(nodes, CV_64F);
  fem.top_normal_axis().convertTo(normals, CV_64F);
  // The two matrices are captured by value and share their converted buffers by reference count,
  // so the function stays usable after `fem` is gone.
  return [nodes, normals, depth_size, grid_size](cv::Point2d p) {
    const cv::Point node = nearestNode(nodes, forceModelPosition(p, depth_size, grid_size));
    return normals.at<cv::Vec3d>(node);
  };
}

// The gap between neighbouring float16 values at size v, used as the unit for comparing networks.
// With 10 stored fraction bits the gap at 1.0 is 2^-10, and at 3.0, whose exponent is 1, it is
// 2^-9.
double float16Step(double v) {
  v = std::abs(v);
  // Below 2^-14 float16 values are subnormal and evenly spaced by 2^-24. The negated comparison
  // sends NaN here too, and zero gets a step above zero, so `float16Steps` never divides by 0.
  if (!(v >= std::ldexp(1.0, -14))) return std::ldexp(1.0, -24);
  return std::ldexp(1.0, std::ilogb(v) - 10);
}

// ---- replay ----------------------------------------------------------------------

namespace {

// What every replay asks for, in this order, the fine depth last; then the
// rectified frame when the networks' inputs are made again as the split
// graph makes them. The split graph's coarse depth is no output an
// application asks for: it is read from the request's cache (the
// all-in-one graph's is what its blend adds to the fine depth).
constexpr OutputType kRequest[] = {OutputType::Depth, OutputType::Difference, OutputType::Marker2D,
                                   OutputType::Marker2DInit, OutputType::ForceResultant, OutputType::FineDepth};

// One sensor on a type's recording, its engine from `networks`.
class Replay {
 public:
  // `keep_inputs`: the estimates carry the networks' inputs too (split
  // graph only).
  Replay(const TypeSet& set, const Networks& networks, Engine engine, bool keep_inputs = false)
      : set_(set), keep_inputs_(keep_inputs && engine != Engine::Npu) {
    tavixInterface::ConfigManagerArgs args;
    args.video_path = set.recording;
    args.config_path = set.calibration;
    args.infer_size = engine == Engine::Npu ? tavixInterface::Size2{96, 160} : tavixInterface::Size2{144, 240};
    const auto type = engine == Engine::Torch ? tavixInterface::InferType::Torch
                      : engine == Engine::Npu ? tavixInterface::InferType::RKNN
                                              : tavixInterface::InferType::ONNX;
    args.kwargs.set("infer_type", tavixInterface::toValue(type));
    if (set.rectified) args.rectify_size = tavixInterface::Size2{set.rectified->width, set.rectified->height};
    // The fineness and the threshold are overridden where the type set states them; otherwise the
    // configuration's own values stand. Both are read back from the sensor later, so the code uses
    // what is in force and not what was asked for.
    if (set.fineness) args.kwargs.set("fineness", *set.fineness);
    if (set.binary_threshold) args.kwargs.set("binary_threshold", *set.binary_threshold);
    auto manager = std::make_unique<tavixInterface::ConfigManager>(std::move(args));
    if (engine == Engine::Npu) {
      // The stand-in runs where the NPU would: the board decides the store.
      manager->infer_config.machine_type = tavixInterface::MachineType::RK3588;
      // Both settings have to be in place before the engine is created, because
      // `InferBase::create` is handed this manager.
      manager->infer_config.dag_type = tavixInterface::DAGType::AllInOne;
    }
    auto infer = tavixInfer::InferBase::create(*manager, true, networks.store_dir);
    // The manager is moved into the sensor here, so the engine above had to be made from it first.
    // Later code reaches the configuration through the sensor.
    sensor_ = tavixInterface::Sensor::make(std::move(manager), true, std::move(infer));
    camera_ = dynamic_cast<orvo::VirtualCamera*>(sensor_->camera());
    if (!camera_) throw std::logic_error("the sensor did not open a replay camera");

    // The force model's rest from frame 1, a rest frame with its own noise.
    camera_->init(set.recording);
    // Frame 0 is read and dropped. The force request below then runs on frame 1, so the first
    // scene `next` can serve is at frame 2.
    if (!camera_->get_frame().first) throw std::runtime_error("cannot read frame 0 of " + set.recording.string());
    // The old rest is cleared before the force request, which makes the frame of that request the
    // new one. The result itself is not needed.
    sensor_->fem().reset_disp_init();
    const OutputType force = OutputType::ForceResultant;
    sensor_->dagRunner().selectSensorInfoList(std::span<const OutputType>(&force, 1));

    grid_size_ = sensor_->grid_coord_size();
    rectified_ = sensor_->rectify_size();
    request_.assign(std::begin(kRequest), std::end(kRequest));
    split_ = engine != Engine::Npu;
    if (keep_inputs_) request_.push_back(OutputType::Rectify);
    const utils::Value* fineness = sensor_->config_manager().kwargs.find(utils::Value("fineness"));
    // The fineness is needed to work the coarse depth out of the blend, so a configuration without
    // one stops here and not in the middle of a recording.
    if (!fineness) throw std::runtime_error("the sensor has no fineness");
    fineness_ = utils::numberOf(*fineness, utils::gotType("fineness must be a number"));
    // Depth is judged at the rectified size (see next()).
    normal_at_ = forceModelNormal(sensor_->fem(), rectified_, grid_size_);
  }

  ~Replay() {
    // The sensor is released explicitly, not left to its destructor. That is also why copying is
    // deleted below: two copies would share one sensor and release it twice.
    if (sensor_) sensor_->release();
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Advances to the scene's frame, runs the graph on it once and returns matrices of its own. Call
  // it in rising frame order, since there is no way back: a frame already passed ends in the error
  // below.
  Estimate next(const Scene& scene) {
    // Frames of scenes left out are read and passed over.
    std::int64_t at = camera_->count();
    // The count is the frame that comes next. After a scene at frame 2 it is 3; for a scene at
    // frame 5, frames 3 and 4 are read and dropped. A count of 0 means the replay is back at its
    // start, and stopping there keeps a short recording from being read round and round.
    while (at != 0 && at < scene.frame) {
      camera_->get_frame();
      at = camera_->count();
    }
    if (at != scene.frame) {
      throw std::runtime_error(fmt::format("{} ends before frame {} of its scenes (the replay is at frame {})",
                                           set_.recording.string(), scene.frame, at));
    }
    tavixInterface::GraphCache cache;
    const std::vector<utils::Value> values =
        sensor_->dagRunner().selectSensorInfoList(std::span<const OutputType>(request_), &cache);
    Estimate e;
    // The outputs are cloned so that the estimate keeps its pixels whatever the graph does with
    // its buffers on later frames.
    e.depth = values[0].toMat().clone();
    e.fine_depth = values[5].toMat().clone();
    if (split_) {
      if (cache.contains(OutputType::CoarseDepth)) e.coarse_depth = cache.mat(OutputType::CoarseDepth).clone();
    } else if (sensor_->has_marker() && fineness_ < 1) {
      // Depth = fineness x fine + (1 - fineness) x coarse, solved for coarse.
      cv::addWeighted(e.depth, 1.0 / (1.0 - fineness_), e.fine_depth, -fineness_ / (1.0 - fineness_), 0.0,
                      e.coarse_depth);
    }
    // The all-in-one graph gives its maps at the inference size; judged at
    // the rectified frame's, resized as the split graph resizes its fine
    // depth.
    for (cv::Mat* m : {&e.depth, &e.fine_depth, &e.coarse_depth}) {
      // `scoreDepth` refuses a depth whose size differs from the truth's, and the truth is drawn
      // at the rectified size.
      if (!m->empty() && m->size() != rectified_) cv::resize(*m, *m, rectified_, 0, 0, cv::INTER_LINEAR);
    }
    e.difference = values[1].toMat().clone();
    e.marker = values[2].toMat().clone();
    e.marker_init = values[3].toMat().clone();
    cv::Mat six;
    // Whatever shape the resultant comes in, it is laid out as one row of doubles. The loop stops
    // at the shorter of 6 and its length, so missing components keep the estimate's initial
    // values.
    values[4].toMat().reshape(1, 1).convertTo(six, CV_64F);
    for (int i = 0; i < 6 && i < six.cols; ++i) e.resultant[i] = six.at<double>(0, i);
    if (keep_inputs_) {
      // The graph's own steps on this sensor's engine and references.
      e.img_float = tavixInterface::convertUint8ToInfer(values.back().toMat(), sensor_->infer_size());
      const cv::Mat marker_free = tavixInterface::convertMarkerFree(engine(), e.img_float);
      const auto references = sensor_->dagRunner().references();
      if (!references) throw std::runtime_error("the sensor holds no reference images");
      e.obj_enhance = tavixInterface::convertObjectEnhance(marker_free, references->image);
      const utils::Value* threshold = sensor_->config_manager().kwargs.find(utils::Value("binary_threshold"));
      if (!threshold) throw std::runtime_error("the sensor has no binary_threshold");
      e.marker_enhance = tavixInterface::convertMarkerEnhance(
          e.img_float, marker_free,
          static_cast<float>(utils::numberOf(*threshold, utils::gotType("binary_threshold must be a number"))));
    }
    return e;
  }

  // Factors that take a point from the marker grid's coordinates to rectified pixels, one per
  // axis. The casts keep the fraction: 400 over 160 is 2.5, where whole-number division would give
  // 2.
  cv::Vec2d toRectified() const {
    return {double(rectified_.width) / grid_size_.width, double(rectified_.height) / grid_size_.height};
  }

  const NormalAt& normalAt() const { return normal_at_; }
  tavixInterface::Sensor& sensor() const { return *sensor_; }
  const tavixInfer::InferBase& engine() const { return *sensor_->infer_engine(); }
  // The reference marker mask the sensor's flow network compares with.
  cv::Mat referenceMask() const {
    // An empty mask is refused here, where the cause can be named, and not passed on to a network.
    cv::Mat mask = sensor_->dagRunner().reference_image_binary();
    if (mask.empty()) throw std::runtime_error("the sensor holds no reference marker mask");
    return mask;
  }

 private:
  // Refers to the caller's type set; in this file it serves the error text in `next`.
  const TypeSet& set_;
  bool keep_inputs_ = false;
  std::shared_ptr<tavixInterface::Sensor> sensor_;
  orvo::VirtualCamera* camera_ = nullptr;  // the sensor's
  cv::Size grid_size_, rectified_;
  NormalAt normal_at_;
  std::vector<OutputType> request_;
  // True for the split graph, whose coarse depth lies in the cache. False for the all-in-one
  // graph, where it has to be solved from the blend.
  bool split_ = true;
  double fineness_ = 1;
};

// The force model of `sensor`'s type on the truth: a model of its own (the
// sensor's holds the replay's rest), its rest taken at zero depth and the
// rest grid, the sensor's calibration factors; the truth reaches it as the
// graph hands it Depth and Marker2DFlip.
class TruthForceModel {
 public:
  // Reads what it needs from the sensor and keeps no reference to it, so the model stays
  // independent of the replay it was made from. The sensor must already be set up, as its grid,
  // type and calibration are taken here.
  explicit TruthForceModel(tavixInterface::Sensor& sensor)
      : grid_size_(sensor.grid_coord_size()), rectified_(sensor.rectify_size()) {
    sensor.flow_tracker().grid_init().convertTo(rest_, CV_32F);
    fem_ = orvo::fem::FemModel::create(sensor.sensor_type(), sensor.flow_tracker().grid_init(), grid_size_);
    const auto& factors = sensor.config_manager().sensor_config.force_calibrate_param;
    if (!factors) throw std::runtime_error("the calibration has no force factors");
    for (const utils::Number& n : *factors) factors_.push_back(utils::toDouble(n));
    // The result is dropped on purpose: the call gives the model its rest, from an unmoved grid
    // and no depth, and must come before the first `resultant`. Otherwise the first true press
    // would itself be taken as the rest.
    fem_->get_approx_force(tavixInterface::convertMarkerToFem(rest_, grid_size_),
                           cv::Mat::zeros(rectified_, CV_32F), factors_);
    normal_at_ = forceModelNormal(*fem_, rectified_, grid_size_);
  }

  // ForceResultant of a scene's truth; none for truth maps of another size
  // than the sensor's frame.
  std::optional<cv::Vec6d> resultant(const SceneMaps& truth) {
    if (truth.depth_mm.size() != rectified_) return std::nullopt;
    // Marker2D lives in the grid's frame, the truth in the rectified one.
    const cv::Vec2d k(double(rectified_.width) / grid_size_.width, double(rectified_.height) / grid_size_.height);
    cv::Mat moved = rest_.clone();
    for (int r = 0; r < moved.rows; ++r) {
      for (int c = 0; c < moved.cols; ++c) {
        cv::Vec2f& p = moved.at<cv::Vec2f>(r, c);
        // The displacement is sampled at the node's rest position, before the node is moved. With
        // a factor of 2, a node at x = 100 samples pixel 200, and a displacement of 6 px there
        // moves it by 3 in its own frame.
        const cv::Vec2d d = sampleBilinear(truth.displacement_px, {p[0] * k[0], p[1] * k[1]});
        p += cv::Vec2f(static_cast<float>(d[0] / k[0]), static_cast<float>(d[1] / k[1]));
      }
    }
    cv::Mat mirrored;  // the graph hands the force model Depth negated and mirrored
    // Flip code 1 mirrors left to right. The rest in the constructor needs neither the sign nor
    // the mirroring, because a depth of all zeros is the same either way.
    cv::flip(-truth.depth_mm, mirrored, 1);
    const cv::Mat force =
        fem_->get_approx_force(tavixInterface::convertMarkerToFem(moved, grid_size_), mirrored, factors_).first;
    return fem_->get_force_resultant(force);
  }

  // A pure press's lateral share of `r` in the gel's frame at its contacts.
  double lateralShare(const Scene& scene, const cv::Vec6d& r) const {
    cv::Vec3d normal(0, 0, 0);
    for (const ContactTruth& c : scene.contacts) normal += c.depth_mm * normal_at_(c.centre);
    const LocalForce local = inLocalFrame({r[0], r[1], r[2]}, normal);
    return std::abs(local.normal) > 0 ? local.lateral / std::abs(local.normal)
                                      : std::numeric_limits<double>::infinity();
  }

 private:
  // The declaration order matters for the two sizes: they are set in the initialiser list and the
  // constructor body relies on them.
  cv::Size grid_size_, rectified_;
  cv::Mat rest_;
  std::unique_ptr<orvo::fem::FemModel> fem_;
  std::vector<double> factors_;
  NormalAt normal_at_;
};

// Matrices of different shape count as infinitely far apart, so a mismatch shows in the report and
// does not end the run. Both sides are brought to double first, since the norm of two matrices
// needs them to share a type.
double largestDifference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.channels() != b.channels()) return std::numeric_limits<double>::infinity();
  cv::Mat da, db;
  a.convertTo(da, CV_64F);
  b.convertTo(db, CV_64F);
  return cv::norm(da, db, cv::NORM_INF);
}

// The largest |a - b| in float16 steps at a's largest magnitude.
double float16Steps(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.channels() != b.channels()) return std::numeric_limits<double>::infinity();
  double largest = 0;
  // The scale is the larger magnitude of the two ends, so an output from -3.0 to 1.5 is measured
  // at 3.0, where a step is 2^-9. A gap of 2^-10 there counts as half a step.
  cv::minMaxIdx(a.reshape(1), nullptr, &largest);
  double smallest = 0;
  cv::minMaxIdx(a.reshape(1), &smallest, nullptr);
  return largestDifference(a, b) / float16Step(std::max(std::abs(largest), std::abs(smallest)));
}

int nodesDiffering(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat da, db;
  a.convertTo(da, CV_64F);
  b.convertTo(db, CV_64F);
  // The matrices are laid out with one row per node and its channels as columns, so a node whose x
  // and y both differ counts once. A 9 x 7 grid of points becomes 63 rows of 2.
  const cv::Mat pa = da.reshape(1, static_cast<int>(da.total())), pb = db.reshape(1, static_cast<int>(db.total()));
  int n = 0;
  // Any difference above exactly zero counts, however small. If one grid has more nodes than the
  // other, the surplus is not compared.
  for (int r = 0; r < pa.rows && r < pb.rows; ++r) n += cv::norm(pa.row(r), pb.row(r), cv::NORM_INF) > 0;
  return n;
}

}  // namespace

namespace {

// What one (networks, type) gives: a run per engine, the engines' agreement
// when ONNX and Torch both run, the truth's forces when asked for.
struct PairResult {
  // In the order of the requested engines, so index i here belongs to replay i in `evaluatePair`.
  std::vector<RunScores> runs;
  std::optional<Agreement> agreement;
  std::optional<TruthForces> truth;
};

// Runs one recording through all requested engines side by side and scores each scene as it goes.
// Just one scene's maps and estimates are held at a time; what is kept are the scores and the
// pairs of peaks and forces that can be judged only at the end.
PairResult evaluatePair(const TypeSet& type, const Networks& networks, bool with_truth, const Options& options,
                        std::FILE* progress) {
  // The index of the engine's first entry, or the list's size when it was not asked for. It is a
  // valid index into the replays and runs only after a check, which `compare` makes for the two
  // engines it needs.
  const auto position = [&](Engine e) {
    return std::find(options.engines.begin(), options.engines.end(), e) - options.engines.begin();
  };
  const bool compare = position(Engine::Onnx) < std::ssize(options.engines) &&
                       position(Engine::Torch) < std::ssize(options.engines);
  PairResult out;
  std::vector<std::unique_ptr<Replay>> replays;
  for (Engine e : options.engines) {
    // Only the ONNX replay keeps its inputs, and only when there is something to compare: both
    // engines' networks are later fed these same inputs.
    replays.push_back(std::make_unique<Replay>(type, networks, e, compare && e == Engine::Onnx));
    // The empty list in the middle is for the scene scores, which the loop below fills frame by
    // frame.
    out.runs.push_back({networks.name, e, type.type, {}, type.variant});
  }
  Agreement agree{networks.name, type.type};
  agree.variant = type.variant;
  // Per frame: the two engines' depth peaks and |F|, judged once the
  // recording's largest |F| is known.
  std::vector<std::pair<double, double>> peaks, forces;
  std::optional<TruthForceModel> truth_model;
  if (with_truth && !replays.empty()) {
    // The replay's constructor has run by now, so the sensor is ready to lend its grid and
    // calibration. The first engine's sensor serves for all of them, as the truth's forces do not
    // depend on the engine.
    truth_model.emplace(replays.front()->sensor());
    out.truth = TruthForces{type.type, std::nullopt, {}};
  }
  double force_gap = 0;
  std::optional<utils::ProgressBar> bar;
  if (progress) bar.emplace(type.type, type.scenes.size(), progress);
  for (std::size_t k = 0; k < type.scenes.size(); ++k) {
    const Scene& scene = type.scenes[k];
    std::vector<Estimate> estimates;
    // All replays move to the same frame before anything is scored, so index i of the estimates
    // belongs to index i of the replays. Each has its own camera and position.
    for (auto& r : replays) estimates.push_back(r->next(scene));
    const SceneMaps truth = type.maps(scene);
    // The force model is run on the truth for the two kinds of scene whose result is used: the
    // canonical press gives the yardstick force, the pure presses give the lateral shares.
    if (truth_model && !scene.rest && (scene.pure_press || scene.canonical)) {
      // There is no result when the truth maps are not the size of the sensor's frame; the type's
      // entry then stays without figures.
      if (const auto r = truth_model->resultant(truth)) {
        if (scene.canonical) out.truth->canonical_force = cv::norm(cv::Vec3d((*r)[0], (*r)[1], (*r)[2]));
        if (scene.pure_press) out.truth->lateral_share.push_back(truth_model->lateralShare(scene, *r));
      }
    }
    for (std::size_t i = 0; i < replays.size(); ++i) {
      out.runs[i].scenes.push_back(
          scoreScene(scene, truth, estimates[i], replays[i]->toRectified(), replays[i]->normalAt()));
    }
    if (compare) {
      const Estimate& a = estimates[position(Engine::Onnx)];
      const Estimate& b = estimates[position(Engine::Torch)];
      ++agree.frames;
      agree.depth_mm = std::max(agree.depth_mm, largestDifference(a.depth, b.depth));
      agree.depth_peak_mm = std::max(agree.depth_peak_mm, depthPeak(a.depth).value);
      agree.difference = std::max(agree.difference, largestDifference(a.difference, b.difference));
      agree.marker_px = std::max(agree.marker_px, largestDifference(a.marker, b.marker));
      // Summed over the frames, unlike the maxima around it. A node that differs in ten frames
      // counts ten times.
      agree.marker_nodes += nodesDiffering(a.marker, b.marker);
      const cv::Vec3d fa(a.resultant[0], a.resultant[1], a.resultant[2]);
      const cv::Vec3d fb(b.resultant[0], b.resultant[1], b.resultant[2]);
      force_gap = std::max(force_gap, cv::norm(fa - fb));
      peaks.emplace_back(depthPeak(a.depth).value, depthPeak(b.depth).value);
      forces.emplace_back(cv::norm(fa), cv::norm(fa - fb));
      // The networks alone, on the very same inputs.
      const tavixInfer::InferBase& ea = replays[position(Engine::Onnx)]->engine();
      const tavixInfer::InferBase& eb = replays[position(Engine::Torch)]->engine();
      agree.diff_steps =
          std::max(agree.diff_steps, float16Steps(ea.inferDiff(a.img_float), eb.inferDiff(a.img_float)));
      agree.depth_steps =
          std::max(agree.depth_steps, float16Steps(ea.inferDepth(a.obj_enhance), eb.inferDepth(a.obj_enhance)));
      // The mask is taken from the ONNX replay for both calls, for the same reason as the inputs.
      const cv::Mat ref_mask = replays[position(Engine::Onnx)]->referenceMask();
      agree.flow_steps = std::max(agree.flow_steps, float16Steps(ea.inferMarker(a.marker_enhance, ref_mask),
                                                                 eb.inferMarker(a.marker_enhance, ref_mask)));
    }
    if (bar) bar->update(k + 1);
  }
  if (bar) bar->finish();
  if (compare) {
    for (const SceneScore& s : out.runs[position(Engine::Onnx)].scenes) {
      // The largest force gap of any frame, as a share of the ONNX run's reading of the canonical
      // press: 0.02 against 4.0 gives 0.005. Without a canonical press that gives force, the share
      // keeps its initial value.
      if (s.canonical && s.force > 0) agree.force_share = force_gap / s.force;
    }
    for (const auto& [pa, pb] : peaks) {
      // The gap is divided by what is allowed, the larger of a fixed depth and a share of the ONNX
      // peak. The fixed part keeps shallow peaks, where a share would allow next to nothing, from
      // counting as apart. A value of exactly 1 is still within the allowance.
      const double share = std::abs(pa - pb) / std::max(kPeakAgreeMm, kPeakAgreeShare * pa);
      agree.peak_worst = std::max(agree.peak_worst, share);
      agree.peak_frames_over += share > 1;
    }
    double largest = 0;
    // A first pass finds the recording's largest force, since the allowance of each frame depends
    // on it. This is why the gaps were collected and not judged in the frame loop.
    for (const auto& [f, gap] : forces) largest = std::max(largest, f);
    for (const auto& [f, gap] : forces) {
      // When the recording has no force at all there is nothing to be relative to: equal zeros
      // count as agreement and any gap as infinite.
      const double share = largest > 0 ? gap / (kForceAgreeShare * largest) : (gap > 0 ? INFINITY : 0.0);
      agree.force_worst = std::max(agree.force_worst, share);
      agree.force_frames_over += share > 1;
    }
    out.agreement = agree;
  }
  return out;
}

}  // namespace

// Returns the runs in table order whatever order the work finishes in. A failing pair ends in an
// exception, not in a partial report.
Report evaluate(const EvalSet& set, const Options& options) {
  std::mutex said;
  auto say = [&](const std::string& line) {
    // Workers report from several threads, so the lock lets the caller's function be written as if
    // there were one.
    std::scoped_lock lock(said);
    if (options.say) options.say(line);
  };
  // Every (networks, type), in the table's order; the truth's forces once
  // per type, with the first networks.
  struct Pair {
    // The two pointers refer into `options` and `set`, which stay alive and unchanged for the
    // whole call.
    const Networks* networks;
    const TypeSet* type;
    bool with_truth;
    PairResult result = {};
    std::exception_ptr error = nullptr;
  };
  std::vector<Pair> pairs;
  for (const Networks& networks : options.networks) {
    // The addresses are compared, not the names, so just the first entry computes the truth's
    // forces, even if two networks share a name.
    for (const TypeSet& type : set.types) pairs.push_back({&networks, &type, &networks == &options.networks.front()});
  }
  auto run = [&](Pair& p, std::FILE* progress) {
    say(fmt::format("{} networks on {} ({} scenes): {}", p.networks->name, p.type->type, p.type->scenes.size(),
                    p.networks->store_dir.string()));
    p.result = evaluatePair(*p.type, *p.networks, p.with_truth, options, progress);
    if (!progress) say(fmt::format("{} networks on {}: done", p.networks->name, p.type->type));
  };
  // At least one and at most one per pair: 8 jobs for 3 pairs become 3, and 0 jobs become 1. With
  // no pairs at all the result is 1, and the plain loop below does nothing.
  const int jobs = std::max(1, std::min(options.jobs, static_cast<int>(pairs.size())));
  if (jobs == 1) {
    // In turn, an exception leaves straight from here and the remaining pairs are not run. The
    // progress bar is shown in this case alone, since bars of several workers would write over
    // each other.
    for (Pair& p : pairs) run(p, options.progress);
  } else {
    // Workers take the next pair until none is left; each pair's sensors are
    // its own. The workers are joined before anything they touch goes.
    std::atomic<std::size_t> next{0};
    std::vector<utils::ThreadHandle> workers;
    for (int w = 0; w < jobs; ++w) {
      workers.push_back(utils::ThreadHandle::spawn("evaluation", [&] {
        // `fetch_add` hands each index to a single worker, so a pair's result and error are
        // written without a lock. The vector was completed before the first worker started and
        // does not grow again.
        for (std::size_t i; (i = next.fetch_add(1)) < pairs.size();) {
          try {
            run(pairs[i], nullptr);
          } catch (...) {
            // The exception is kept with its pair, because one that left the thread's function
            // could not be caught by the caller. The worker then goes on to the next pair.
            pairs[i].error = std::current_exception();
          }
        }
      }));
    }
    // After the joins no worker writes any more, so the results can be read and moved below
    // without a lock.
    for (const utils::ThreadHandle& w : workers) w.join();
  }
  Report report;
  for (Pair& p : pairs) {
    // The pairs are visited in table order, so with several failures the first in the table is the
    // one thrown, whichever happened first.
    if (p.error) std::rethrow_exception(p.error);
    for (RunScores& r : p.result.runs) report.runs.push_back(std::move(r));
    if (p.result.agreement) report.agreements.push_back(*p.result.agreement);
    if (p.result.truth) report.truth_forces.push_back(std::move(*p.result.truth));
  }
  return report;
}

// ---- summary -------------------------------------------------------------------

Summary summarise(const std::vector<const RunScores*>& runs, const std::vector<TruthForces>& truth) {
  Summary out;
  std::vector<double> peak_abs, peak_signed, centroid, volume, shift, rest_peak, rest_force, rest_force_true, lateral;
  for (const RunScores* run : runs) {
    std::optional<double> canonical, true_canonical;
    // Looked for in a pass of its own: the rest frames are divided by this force, and the
    // canonical press may come after them in the recording.
    for (const SceneScore& s : run->scenes) {
      if (s.canonical) canonical = s.force;
    }
    for (const TruthForces& t : truth) {
      if (t.type == run->type && t.canonical_force && *t.canonical_force > 0) true_canonical = t.canonical_force;
    }
    for (const SceneScore& s : run->scenes) {
      // The conditions have figures of their own (summariseTargets).
      if (s.condition != "base") continue;
      ++out.scenes;
      if (s.rest) {
        ++out.rest;
        rest_peak.push_back(s.peak_mm);
        if (canonical) {
          // The rest forces would be divided by this value, so a canonical press read without
          // force is an error that names the run. NaN fails the comparison and ends here as well.
          if (!(*canonical > 0)) {
            throw std::runtime_error(fmt::format("{} networks, {} engine, {}: the canonical press gives no force",
                                                 run->networks, engineName(run->engine), run->type));
          }
          // A rest reading of 0.3 against a canonical press of 6.0 gives 0.05, reported as 5 %.
          rest_force.push_back(s.force / *canonical);
        }
        if (true_canonical) rest_force_true.push_back(s.force / *true_canonical);
        continue;
      }
      ++out.pressed;
      if (s.peak_error) {
        peak_abs.push_back(std::abs(*s.peak_error));
        // The signed list shows a bias which the absolute one hides: errors of -0.1 and +0.1 have
        // an absolute median of 0.1 and a signed one of 0.
        peak_signed.push_back(*s.peak_error);
      }
      if (s.volume_error) volume.push_back(std::abs(*s.volume_error));
      // One entry per contact, not per frame, so a frame with three scored contacts adds three
      // values.
      centroid.insert(centroid.end(), s.centroid_px.begin(), s.centroid_px.end());
      shift.insert(shift.end(), s.shift_error.begin(), s.shift_error.end());
      if (s.lateral_share) lateral.push_back(*s.lateral_share);
    }
  }
  // Nothing measured gives no figure, which the tables print as a dash; a zero there would read as
  // a perfect score.
  auto med = [](const std::vector<double>& v) { return v.empty() ? std::nullopt : std::optional(median(v)); };
  auto p90 = [](const std::vector<double>& v) { return v.empty() ? std::nullopt : std::optional(percentile(v, 90)); };
  out.peak_error_median = med(peak_abs);
  out.peak_error_p90 = p90(peak_abs);
  out.peak_bias = med(peak_signed);
  out.centroid_median_px = med(centroid);
  out.volume_error_median = med(volume);
  out.shift_error_median = med(shift);
  out.shift_contacts = static_cast<int>(shift.size());
  if (!rest_peak.empty()) {
    out.rest_peak_max_mm = *std::max_element(rest_peak.begin(), rest_peak.end());
    out.rest_peak_median_mm = median(rest_peak);
  }
  if (!rest_force.empty()) {
    out.rest_force_max = *std::max_element(rest_force.begin(), rest_force.end());
    out.rest_force_median = median(rest_force);
  }
  if (!rest_force_true.empty()) {
    out.rest_force_true_max = *std::max_element(rest_force_true.begin(), rest_force_true.end());
    out.rest_force_true_median = median(rest_force_true);
  }
  out.lateral_median = med(lateral);
  out.lateral_p90 = p90(lateral);
  out.pure_presses = static_cast<int>(lateral.size());
  return out;
}

// ---- the targets ------------------------------------------------------------------

namespace {

std::optional<double> largest(const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  return *std::max_element(v.begin(), v.end());
}

std::optional<double> medianOf(const std::vector<double>& v) {
  return v.empty() ? std::nullopt : std::optional(median(v));
}

// The scene conditions whose depth profiles count beside the base scenes.
bool shapeCondition(const std::string& c) {
  return c == "base" || c == "shallow" || c == "edge" || c == "three" || c == "flat_face" || c == "ridge";
}

}  // namespace

// The pointer leads into `s` and is valid as long as `s` is. It is null when the run gave no such
// depth, which callers must check; the blend is the score's own base and is always there.
const DepthScore* pathOf(const SceneScore& s, Path path) {
  switch (path) {
    case Path::Blend: return &s;
    case Path::Fine: return s.fine ? &*s.fine : nullptr;
    case Path::Coarse: return s.coarse ? &*s.coarse : nullptr;
  }
  return nullptr;
}

// A drift pair is judged as the other relative figures are, on presses that
// reach kPeakFloorMm: a press a few hundredths of a millimetre deep reads
// next to nothing clean, and any reading under drift would be a change of
// hundreds of times.
namespace {
// Both halves of the pair must have been found. The depth is checked on the clean press, which is
// the one the change is measured against.
bool judgedPair(const std::pair<const SceneScore*, const SceneScore*>& pr) {
  return pr.first && pr.second && pr.first->true_peak_mm >= kPeakFloorMm;
}
}  // namespace

// Pools the figures the targets are set on, for each of the three depth paths, from all recordings
// of the given runs. Figures of the frame as a whole, such as forces and counts, are gathered
// outside the loops over the paths, since inside they would be counted three times.
TargetSummary summariseTargets(const std::vector<const RunScores*>& runs) {
  TargetSummary out;
  // The drift the targets judge ("drift") and the one beyond training
  // ("beyond"), apart.
  struct Drift {
    std::vector<double> rest, change;
  };
  struct Values {
    std::vector<double> abs, signed_, shallow, profile, apex, hold_spread, lattice;
    Drift drift, beyond;
  };
  // Indexed by the integer value of `Path`, as are `out.paths` and the bounds in `paths`, so the
  // enumerators have to stay 0, 1 and 2.
  std::array<Values, 3> v;
  std::vector<double> hold_force_spread;
  Drift drift_force, beyond_force;
  // Sorts the frames into the judged drift, 0, the drift beyond training, 1, and all other
  // conditions, -1, which the drift figures pass over.
  const auto driftCondition = [](const std::string& condition) -> int {
    return condition == "drift" ? 0 : condition == "beyond" ? 1 : -1;
  };
  for (const RunScores* run : runs) {
    std::optional<double> canonical;
    for (const SceneScore& s : run->scenes) {
      // A canonical press without force is passed over and does not throw as in `summarise`; the
      // rest forces of that run are then left out while its rest frames are still counted.
      if (s.canonical && s.force > 0) canonical = s.force;
    }
    // True for any variant that starts with "lattice", since `rfind` from position 0 can match at
    // the very beginning alone.
    const bool lattice = run->variant.rfind("lattice", 0) == 0;
    // By (drift condition, pair): clean, drifted.
    std::map<std::pair<int, int>, std::pair<const SceneScore*, const SceneScore*>> pairs;
    std::map<int, std::vector<const SceneScore*>> holds;
    for (const SceneScore& s : run->scenes) {
      const int drift = driftCondition(s.condition);
      if (s.pair >= 0) {
        auto& pr = pairs[{drift, s.pair}];
        (s.drifted ? pr.second : pr.first) = &s;
      }
      if (s.hold >= 0 && !s.rest) holds[s.hold].push_back(&s);
      if (drift >= 0 && s.rest && s.drifted) {
        ++(drift == 0 ? out.drift_rests : out.beyond_rests);
        if (canonical) (drift == 0 ? drift_force : beyond_force).rest.push_back(s.force / *canonical);
      }
    }
    for (int p = 0; p < 3; ++p) {
      const Path path = static_cast<Path>(p);
      Values& x = v[static_cast<std::size_t>(p)];
      for (const SceneScore& s : run->scenes) {
        const DepthScore* d = pathOf(s, path);
        if (!d) continue;
        const int drift = driftCondition(s.condition);
        // Has to stand before the two exits below, because these are rest frames and may come from
        // the recording beyond training.
        if (drift >= 0 && s.rest && s.drifted) (drift == 0 ? x.drift : x.beyond).rest.push_back(d->peak_mm);
        if (s.rest) continue;
        // The recording beyond training adds its drift alone (its
        // canonical press is the main recording's again).
        if (run->variant == kBeyondVariant) continue;
        if (lattice) {
          // A lattice recording feeds its own bias and nothing else, so its presses do not shift
          // the figures of the calibrated pitch.
          if (d->peak_error) x.lattice.push_back(*d->peak_error);
          // Counted in the coarse pass alone, so each press enters once. A press counts as zero
          // when the coarse depth has no peak above 0 although the true one reaches the floor.
          if (path == Path::Coarse && s.true_peak_mm >= kPeakFloorMm) {
            ++out.lattice_pressed;
            out.lattice_zero += d->peak_mm <= 0;
          }
          continue;
        }
        if (s.condition == "base" && d->peak_error) {
          x.abs.push_back(std::abs(*d->peak_error));
          x.signed_.push_back(*d->peak_error);
        }
        // A base press under the shallow limit enters both this list and the one above.
        // `peak_error` exists only from the peak floor upwards, so the list covers the range
        // between the floor and the shallow limit.
        if ((s.condition == "base" || s.condition == "shallow") && d->peak_error && s.true_peak_mm < kShallowMm) {
          x.shallow.push_back(std::abs(*d->peak_error));
        }
        if (shapeCondition(s.condition)) {
          x.profile.insert(x.profile.end(), d->profile_rms.begin(), d->profile_rms.end());
          x.apex.insert(x.apex.end(), d->apex_px.begin(), d->apex_px.end());
        }
      }
      for (const auto& [id, pr] : pairs) {
        if (id.first < 0 || !judgedPair(pr)) continue;
        const DepthScore *a = pathOf(*pr.first, path), *b = pathOf(*pr.second, path);
        // The change of the reading under drift, in either direction: 0.80 mm clean and 0.88 mm
        // drifted give |1.1 - 1| = 0.1. A path that reads 0 on the clean press has nothing to be
        // relative to and adds no value.
        if (a && b && a->peak_mm > 0) {
          (id.first == 0 ? x.drift : x.beyond).change.push_back(std::abs(b->peak_mm / a->peak_mm - 1));
        }
      }
      for (const auto& [id, frames] : holds) {
        std::vector<double> peaks;
        for (const SceneScore* s : frames) {
          if (const DepthScore* d = pathOf(*s, path)) peaks.push_back(d->peak_mm);
        }
        // One spread per hold and path, from the peaks of the frames that have this path. The
        // report takes the largest, so a single unsteady hold is enough to show.
        if (const auto spread = relativeSpread(peaks)) x.hold_spread.push_back(*spread);
      }
    }
    for (const auto& [id, pr] : pairs) {
      if (id.first < 0 || !judgedPair(pr)) continue;
      // The pair is counted even when the clean press has no force and so adds no change; the
      // count printed beside the force figure can therefore exceed the values behind it.
      ++(id.first == 0 ? out.drift_pairs : out.beyond_pairs);
      if (pr.first->force > 0) {
        (id.first == 0 ? drift_force : beyond_force).change.push_back(std::abs(pr.second->force / pr.first->force - 1));
      }
    }
    for (const auto& [id, frames] : holds) {
      // The force only where nothing but the noise changes (the press's
      // hold shears while it holds: its force rightly changes).
      std::vector<double> f;
      for (const SceneScore* s : frames) {
        if (s->condition == "hold") f.push_back(s->force);
      }
      // All holds are counted, also those that add no force spread because their condition is not
      // "hold".
      ++out.holds;
      if (const auto spread = relativeSpread(f)) hold_force_spread.push_back(*spread);
    }
  }
  for (int p = 0; p < 3; ++p) {
    const Values& x = v[static_cast<std::size_t>(p)];
    PathFigures& f = out.paths[static_cast<std::size_t>(p)];
    // The lists hold the values of all runs by now, so for several types these are figures over
    // the pooled presses and not averages of the types' own figures. An empty list leaves its
    // figure empty.
    f.median = medianOf(x.abs);
    f.p90 = x.abs.empty() ? std::nullopt : std::optional(percentile(x.abs, 90));
    f.bias = medianOf(x.signed_);
    f.shallow_median = medianOf(x.shallow);
    f.shallow = static_cast<int>(x.shallow.size());
    f.profile_median = medianOf(x.profile);
    f.apex_median = medianOf(x.apex);
    f.drift_rest_max_mm = largest(x.drift.rest);
    f.drift_change_max = largest(x.drift.change);
    f.beyond_rest_max_mm = largest(x.beyond.rest);
    f.beyond_change_max = largest(x.beyond.change);
    f.hold_spread_max = largest(x.hold_spread);
    f.lattice_bias = medianOf(x.lattice);
  }
  out.drift_rest_force_max = largest(drift_force.rest);
  out.drift_force_change_max = largest(drift_force.change);
  out.beyond_rest_force_max = largest(beyond_force.rest);
  out.beyond_force_change_max = largest(beyond_force.change);
  out.hold_force_spread_max = largest(hold_force_spread);
  return out;
}

// ---- table ---------------------------------------------------------------------

namespace {

// Formats a figure for a table cell, with a dash for one that is missing and a sign for an
// infinite one. The scale is applied before formatting: 0.0834 with scale 100 and "{:.1f} %" gives
// "8.3 %". The format comes as a run-time string, hence `fmt::runtime`.
std::string number(const std::optional<double>& v, const char* format, double scale = 1) {
  if (!v) return "–";
  if (std::isinf(*v)) return "∞";
  return fmt::format(fmt::runtime(format), *v * scale);
}

std::string pair(const std::optional<double>& a, const std::optional<double>& b, const char* format,
                 double scale = 1) {
  return number(a, format, scale) + " / " + number(b, format, scale);
}

// A figure with " ✗" after it where it misses its target: `ok` of the
// value (a figure that is not there misses nothing).
std::string marked(const std::optional<double>& v, const char* format, double scale, double at_most) {
  std::string text = number(v, format, scale);
  // The bound is compared with the unscaled and unrounded value, so 0.0804 against 0.08 prints as
  // "8.0 %" and is still marked. The absolute value makes a bound hold both ways, and the negated
  // comparison marks NaN and infinity too.
  if (v && !(std::abs(*v) <= at_most)) text += " ✗";
  return text;
}
std::string plain(const std::optional<double>& v, const char* format, double scale = 1) {
  return number(v, format, scale);
}

// The targets (the figures of the rows below are marked against these).
constexpr double kPeakMedianTarget = 0.08, kPeakP90Target = 0.20, kCentroidTarget = 5.0, kVolumeTarget = 0.20;
constexpr double kShiftTarget = 0.15, kRestPeakTarget = 0.03, kRestForceTarget = 0.10, kLateralTarget = 0.20;
constexpr double kPathBiasTarget = 0.10, kShallowTarget = 0.15, kProfileTarget = 0.12, kApexTarget = 5.0;
constexpr double kDriftChangeTarget = 0.10, kHoldPeakTarget = 0.02, kHoldForceTarget = 0.03;
constexpr double kLatticeBiasTarget = 0.15;

std::string row(const std::string& networks, const std::string& engine, const std::string& type, const Summary& s) {
  // The 12 cells must stay in step with the main table's header and separator row in
  // `markdownReport`. The medians beside a judged maximum are printed without a mark.
  return fmt::format("| {} | {} | {} | {} / {} | {} / {} | {} | {} | {} | {} ({}) | {} / {} | {} / {} | {} / {} ({}) |\n",
                     networks, engine, type, s.pressed, s.rest,
                     marked(s.peak_error_median, "{:.1f} %", 100, kPeakMedianTarget),
                     marked(s.peak_error_p90, "{:.1f} %", 100, kPeakP90Target), number(s.peak_bias, "{:+.1f} %", 100),
                     marked(s.centroid_median_px, "{:.1f}", 1, kCentroidTarget),
                     marked(s.volume_error_median, "{:.1f} %", 100, kVolumeTarget),
                     marked(s.shift_error_median, "{:.1f} %", 100, kShiftTarget), s.shift_contacts,
                     marked(s.rest_peak_max_mm, "{:.3f}", 1, kRestPeakTarget), plain(s.rest_peak_median_mm, "{:.3f}"),
                     marked(s.rest_force_max, "{:.1f} %", 100, kRestForceTarget),
                     plain(s.rest_force_median, "{:.1f} %", 100), marked(s.lateral_median, "{:.2f}", 1, kLateralTarget),
                     marked(s.lateral_p90, "{:.2f}", 1, kLateralTarget), s.pure_presses);
}

// "fine / coarse / blend", each marked against its own target where it has
// one (a negative bound: none).
std::string paths(const TargetSummary& t, std::optional<double> PathFigures::*figure, const char* format,
                  double scale, double fine_at_most, double coarse_at_most, double blend_at_most) {
  // Laid out by the value of `Path`, blend first, while the parameters and the printed text run
  // fine, coarse, blend. Reordering this array to match the text would judge each path by
  // another's bound.
  const double bounds[3] = {blend_at_most, fine_at_most, coarse_at_most};
  std::string out;
  for (const Path p : {Path::Fine, Path::Coarse, Path::Blend}) {
    const double bound = bounds[static_cast<int>(p)];
    const std::optional<double>& v = t.paths[static_cast<std::size_t>(p)].*figure;
    if (!out.empty()) out += " / ";
    out += bound < 0 ? plain(v, format, scale) : marked(v, format, scale, bound);
  }
  return out;
}

// "exposure 16-20 %, white balance 6.5-8 % per channel either way, a 5-6 %
// ramp across the frame".
std::string band(const synth::DriftBand& b) {
  // The bands are fractions. "{:g}" drops trailing zeros and rounding dust, so 0.065 prints as 6.5
  // and 0.20 as 20.
  const auto range = [](synth::DriftBand::Size s) { return fmt::format("{:g}-{:g} %", 100 * s.from, 100 * s.to); };
  return fmt::format("exposure {}, white balance {} per channel either way, a {} ramp across the frame",
                     range(b.exposure), range(b.white_balance), range(b.ramp));
}

std::string targetsRow(const std::string& networks, const std::string& engine, const std::string& type,
                       const TargetSummary& t) {
  constexpr double kNone = -1;
  const PathFigures& coarse = t.paths[static_cast<std::size_t>(Path::Coarse)];
  std::string lattice = "–";
  if (t.lattice_pressed > 0) {
    // For a bias of -0.03 with 2 of 40 presses read as nothing, the cell is "-3.0 %, 2 of 40 all 0
    // ✗". A single such press is enough for the second mark, whatever the bias is.
    lattice = marked(coarse.lattice_bias, "{:+.1f} %", 100, kLatticeBiasTarget) +
              fmt::format(", {} of {} all 0{}", t.lattice_zero, t.lattice_pressed, t.lattice_zero > 0 ? " ✗" : "");
  }
  // Fills 21 columns in the order of the targets' header in `markdownReport`. The figures beyond
  // training go through `plain` or get no bound, so they can never carry a mark.
  return fmt::format(
      "| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} ({}) | {} | {} | {} | {} ({}) | {} | {} ({}) | "
      "{} | {} |\n",
      networks,
      engine, type, paths(t, &PathFigures::median, "{:.1f} %", 100, kNone, kNone, kPeakMedianTarget),
      paths(t, &PathFigures::p90, "{:.1f} %", 100, kNone, kNone, kPeakP90Target),
      paths(t, &PathFigures::bias, "{:+.1f} %", 100, kPathBiasTarget, kPathBiasTarget, kNone),
      paths(t, &PathFigures::shallow_median, "{:.1f} %", 100, kNone, kNone, kShallowTarget),
      paths(t, &PathFigures::profile_median, "{:.1f} %", 100, kNone, kNone, kProfileTarget),
      paths(t, &PathFigures::apex_median, "{:.1f}", 1, kNone, kNone, kApexTarget),
      paths(t, &PathFigures::drift_rest_max_mm, "{:.3f}", 1, kNone, kNone, kRestPeakTarget),
      marked(t.drift_rest_force_max, "{:.1f} %", 100, kRestForceTarget),
      paths(t, &PathFigures::drift_change_max, "{:.1f} %", 100, kNone, kNone, kDriftChangeTarget),
      marked(t.drift_force_change_max, "{:.1f} %", 100, kDriftChangeTarget), t.drift_pairs,
      paths(t, &PathFigures::beyond_rest_max_mm, "{:.3f}", 1, kNone, kNone, kNone),
      plain(t.beyond_rest_force_max, "{:.1f} %", 100),
      paths(t, &PathFigures::beyond_change_max, "{:.1f} %", 100, kNone, kNone, kNone),
      plain(t.beyond_force_change_max, "{:.1f} %", 100), t.beyond_pairs,
      paths(t, &PathFigures::hold_spread_max, "{:.1f} %", 100, kNone, kNone, kHoldPeakTarget),
      marked(t.hold_force_spread_max, "{:.1f} %", 100, kHoldForceTarget), t.holds, lattice,
      paths(t, &PathFigures::lattice_bias, "{:+.1f} %", 100, kNone, kNone, kNone));
}

// Each path's signed peak error by what pressed, over the presses of one
// contact on the types' main recordings: the holds (one press thirty times)
// and the drifted frames (the light, not the shape) left out. The kinds
// training shows come first, in its order, then any other the set holds.
std::string kindBiasTable(const EvalSet& set, const Report& report,
                          const std::vector<std::pair<std::string, Engine>>& groups) {
  // A run's scores hold the frame number but not what pressed, so the kind is looked up here.
  // Recordings with a variant are left out, as the frame numbers of two recordings of one type
  // would collide.
  std::map<std::string, std::map<int, const Scene*>> scenes;  // type, frame
  for (const TypeSet& t : set.types) {
    if (!t.variant.empty()) continue;
    for (const Scene& scene : t.scenes) scenes[t.type][scene.frame] = &scene;
  }
  std::vector<std::string> kinds, trained;
  for (const synth::Indenter k : synth::indenterKinds(synth::Split::Train)) trained.emplace_back(synth::name(k));
  // `kinds` grows below by whatever else is met, while `trained` stays as it is to tell the two
  // apart when the columns are headed and the spread is taken.
  kinds = trained;
  using Errors = std::map<std::string, std::vector<double>>;  // by kind
  std::vector<std::array<Errors, 3>> errors(groups.size());
  bool any = false;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const RunScores& r : report.runs) {
      if (r.networks != groups[g].first || r.engine != groups[g].second || !r.variant.empty()) continue;
      const auto of_type = scenes.find(r.type);
      if (of_type == scenes.end()) continue;
      for (const SceneScore& s : r.scenes) {
        if (s.rest || s.drifted || s.hold >= 0) continue;
        const auto at = of_type->second.find(s.frame);
        // With several contacts the frame's one peak could not be put down to a single kind.
        if (at == of_type->second.end() || at->second->contacts.size() != 1) continue;
        const std::string& kind = at->second->contacts.front().kind;
        for (const Path path : {Path::Fine, Path::Coarse, Path::Blend}) {
          const DepthScore* d = pathOf(s, path);
          if (!d || !d->peak_error) continue;
          errors[g][static_cast<std::size_t>(path)][kind].push_back(*d->peak_error);
          if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
          any = true;
        }
      }
    }
  }
  // Without any value the whole section is dropped, text and header included, as the caller
  // appends whatever comes back.
  if (!any) return {};
  std::ostringstream md;
  md << "\nEach path's depth-peak bias (median signed error, presses) by what pressed: the presses of one contact "
        "on each type's main recording, every type pooled, the holds and the drifted frames left out; spread: "
        "the highest kind's median less the lowest's, over the kinds training shows. No target judges it: a "
        "path whose peak depends on the contact's shape meets the bias target only where the set's mix of kinds "
        "balances, and reads one kind alone with that kind's bias.\n\n| networks | engine | path |";
  for (const std::string& k : kinds) {
    const bool seen = std::find(trained.begin(), trained.end(), k) != trained.end();
    md << ' ' << k << (seen ? "" : " (never trained)") << " |";
  }
  md << " spread |\n|---|---|---|";
  // One separator per kind and one more for the spread, after the three fixed columns above: five
  // kinds give nine in all.
  for (std::size_t i = 0; i <= kinds.size(); ++i) md << "---|";
  md << '\n';
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const Path path : {Path::Fine, Path::Coarse, Path::Blend}) {
      const Errors& by_kind = errors[g][static_cast<std::size_t>(path)];
      if (by_kind.empty()) continue;
      md << fmt::format("| {} | {} | {} |", groups[g].first, engineName(groups[g].second),
                        path == Path::Fine ? "fine" : path == Path::Coarse ? "coarse" : "blend");
      std::optional<double> lowest, highest;
      for (const std::string& k : kinds) {
        const auto e = by_kind.find(k);
        if (e == by_kind.end()) {
          md << " – |";
          continue;
        }
        const double m = median(e->second);
        md << fmt::format(" {:+.1f} % ({}) |", 100 * m, e->second.size());
        // An untrained kind is printed but left out of the spread, which is taken over the trained
        // kinds a group has values for.
        if (std::find(trained.begin(), trained.end(), k) == trained.end()) continue;
        lowest = lowest ? std::min(*lowest, m) : m;
        highest = highest ? std::max(*highest, m) : m;
      }
      // Trained kinds with medians of +4 % and -3 % give 7.0 points. A row with values for
      // untrained kinds alone gets a dash.
      md << ' ' << (lowest ? fmt::format("{:.1f} points", 100 * (*highest - *lowest)) : std::string("–")) << " |\n";
    }
  }
  return md.str();
}

}  // namespace

// One line per scene and run, with no pooling and no scene left out. Values that were not measured
// are empty cells, and a missed contact is written as "inf".
std::string scoresCsv(const Report& report) {
  auto optional = [](const std::optional<double>& v) { return v ? fmt::format("{:.6g}", *v) : std::string(); };
  // Lists are joined by semicolons inside one cell, so the number of contacts does not change the
  // number of columns.
  auto joined = [](const std::vector<double>& v) {
    std::vector<std::string> items;
    for (double x : v) items.push_back(fmt::format("{:.6g}", x));
    return fmt::format("{}", fmt::join(items, ";"));
  };
  std::string csv =
      "networks,engine,type,frame,canonical,rest,pure_press,true_peak_mm,peak_mm,peak_error,volume_error,"
      "centroid_px,shift_error,force,lateral_share,variant,condition,pair,hold,drifted,profile_rms,apex_px,"
      "fine_peak_mm,fine_peak_error,coarse_peak_mm,coarse_peak_error\n";
  // Gives two cells at once, the peak and its error. For a missing path it is a lone comma, which
  // leaves both cells empty and keeps the later columns in place.
  auto path = [&](const std::optional<DepthScore>& d) {
    return d ? fmt::format("{:.6g},{}", d->peak_mm, optional(d->peak_error)) : std::string(",");
  };
  for (const RunScores& r : report.runs) {
    for (const SceneScore& s : r.scenes) {
      // These 24 fields fill the header's 26 columns, because the last two come from `path` and
      // hold two cells each. The flags are written as 0 or 1.
      csv += fmt::format("{},{},{},{},{:d},{:d},{:d},{:.6g},{:.6g},{},{},{},{},{:.6g},{},{},{},{},{},{:d},{},{},{},{}\n",
                         r.networks, engineName(r.engine), r.type, s.frame, s.canonical, s.rest, s.pure_press,
                         s.true_peak_mm, s.peak_mm, optional(s.peak_error), optional(s.volume_error),
                         joined(s.centroid_px), joined(s.shift_error), s.force, optional(s.lateral_share), r.variant,
                         s.condition, s.pair, s.hold, s.drifted, joined(s.profile_rms), joined(s.apex_px),
                         path(s.fine), path(s.coarse));
    }
  }
  return csv;
}

// Builds the whole report as text: the main table, the targets, the bias by kind and then, where
// there is data for them, the truth's forces and the engines' agreement.
std::string markdownReport(const EvalSet& set, const Report& report) {
  std::ostringstream md;
  std::size_t scenes = 0;
  std::vector<std::string> types;
  for (const TypeSet& t : set.types) {
    scenes += t.scenes.size();
    types.push_back(fmt::format("{} {}", t.type, t.scenes.size()));
  }
  md << (set.kind == EvalSet::Kind::Press
             ? fmt::format("Evaluated on the kit's rendered press ({} frames after the sensor's two).\n\n", scenes)
             : fmt::format("Evaluated on the held-out set: {} scenes ({}), each type's canonical press included.\n\n",
                           scenes, fmt::join(types, ", ")));
  md << "The scenes of the set itself (condition \"base\"; the conditions are judged in the targets' table "
        "below). A figure marked ✗ misses its target.\n\n"
     << "| networks | engine | type | pressed / rest | depth peak error, median / 90th pct | depth peak bias | "
        "centroid error, px | depth volume error | marker shift error (contacts) | rest depth peak, mm, max / "
        "median | rest \\|F\\| / 1 mm press, max / median | lateral / normal, median / 90th pct (presses) |\n"
     << "|---|---|---|---|---|---|---|---|---|---|---|---|\n"
     << "| **target** | | | | ≤ 8 % / ≤ 20 % | | ≤ 5 | ≤ 20 % | ≤ 15 % | max ≤ 0.030 | max ≤ 10 % | each ≤ 0.20 |\n";

  // Rows in the order of the runs: per networks and engine, each type, then
  // all types pooled when there are several. The main table holds each
  // type's main recording; the targets' table all of a type's recordings.
  std::vector<std::pair<std::string, Engine>> groups;
  std::vector<std::string> type_order;
  for (const RunScores& r : report.runs) {
    const std::pair<std::string, Engine> g{r.networks, r.engine};
    // The groups and types keep the order of their first appearance, which a sorted container
    // would lose.
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    if (std::find(type_order.begin(), type_order.end(), r.type) == type_order.end()) type_order.push_back(r.type);
  }
  for (const auto& [networks, engine] : groups) {
    std::vector<const RunScores*> all;
    for (const RunScores& r : report.runs) {
      // Runs on a recording with a variant are left to the targets' table, so each type has one
      // row per group here.
      if (r.networks != networks || r.engine != engine || !r.variant.empty()) continue;
      all.push_back(&r);
      md << row(networks, engineName(engine), r.type, summarise({&r}));
    }
    // The pooled row is computed from the runs again, not from the rows above, since medians
    // cannot be combined afterwards.
    if (all.size() > 1) md << row(networks, engineName(engine), "**all**", summarise(all));
  }

  md << "\nThe targets, each depth figure for the fine depth alone, the coarse depth alone and the blend the "
        "graph gives as Depth (fineness 1, 0 and the type's own; forces only from Depth). Depth peak error on the "
        "set's scenes; presses under "
     << kShallowMm
     << " mm on them and the \"shallow\" scenes; the profile (root mean square of the error where the true depth "
        "is at least half a contact's, over its depth) and a sphere's highest point on those and the \"edge\", "
        "\"three\", \"flat_face\" and \"ridge\" scenes; drift: rest frames and presses filmed again under "
        "exposure and white balance drifted by "
     << band(synth::kHeldOutDriftBand)
     << ", the upper part of the range the output must hold, the change against the same press filmed without "
        "(presses at least 0.2 mm deep); beyond training: the same under drift past all that training shows ("
     << band(synth::kBeyondTrainingDriftBand)
     << "), which no target judges; static holds: sd / mean over "
        "30 frames of one press, camera noise alone changing (on the kit's press: frames "
     << kPressHoldFirst << "-" << kPressHoldLast
     << ", held 1.0 mm deep while the shear ramps); other lattices: recordings on lattices 7-10 % off the "
        "calibration's pitch, stated in their calibration. A figure marked ✗ misses its target.\n\n"
     << "| networks | engine | type | depth peak error median, fine / coarse / blend | 90th pct | bias | "
        "presses under 0.6 mm, median | profile RMS, median | sphere's highest point off its apex, px, median | "
        "drift, rest depth peak max, mm | drift, rest \\|F\\| max / 1 mm press | drift, press: peak change max | "
        "drift, press: \\|F\\| change max (pairs) | beyond training: rest depth peak max, mm | beyond training: "
        "rest \\|F\\| max / 1 mm press | beyond training: press peak change max | beyond training: press \\|F\\| "
        "change max (pairs) | hold: sd of the peak / mean, largest | hold: sd of "
        "\\|F\\| / mean, largest (holds) | other lattices: coarse depth bias, frames all 0 | other lattices: "
        "bias, fine / coarse / blend |\n"
     << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
     << "| **target** | | | blend ≤ 8 % | blend ≤ 20 % | fine, coarse within ±10 % | blend ≤ 15 % | blend ≤ 12 % | "
        "blend ≤ 5 | blend ≤ 0.030 | ≤ 10 % | blend ≤ 10 % | ≤ 10 % | none | none | none | none | blend ≤ 2 % | ≤ 3 % | "
        "within ±15 %, none | |\n";
  for (const auto& [networks, engine] : groups) {
    std::vector<const RunScores*> every;
    for (const std::string& type : type_order) {
      std::vector<const RunScores*> of_type;
      for (const RunScores& r : report.runs) {
        // Here the variants are let in: the lattice and drift recordings of a type are judged in
        // one row with its main recording.
        if (r.networks == networks && r.engine == engine && r.type == type) of_type.push_back(&r);
      }
      if (of_type.empty()) continue;
      every.insert(every.end(), of_type.begin(), of_type.end());
      md << targetsRow(networks, engineName(engine), type, summariseTargets(of_type));
    }
    // Goes by the number of types, not of runs: one type with several recordings already has them
    // pooled in its single row.
    if (type_order.size() > 1) md << targetsRow(networks, engineName(engine), "**all**", summariseTargets(every));
  }
  md << kindBiasTable(set, report, groups);

  if (!report.truth_forces.empty()) {
    md << "\nThe force model on the truth (true depth, marker grid moved by the true displacement): what "
          "networks without any error would give. The canonical press's |F| on its truth is the yardstick "
          "for rest forces below.\n\n"
       << "| type | \\|F\\| of the true 1 mm press | pure presses | lateral / normal, median / 90th pct / "
          "largest |\n|---|---|---|---|\n";
    std::vector<double> all;
    for (const TruthForces& t : report.truth_forces) {
      all.insert(all.end(), t.lateral_share.begin(), t.lateral_share.end());
      md << fmt::format("| {} | {} | {} | {} |\n", t.type, number(t.canonical_force, "{:.3g}"),
                        t.lateral_share.size(),
                        t.lateral_share.empty()
                            ? std::string("–")
                            : fmt::format("{:.2f} / {:.2f} / {:.2f}", median(t.lateral_share),
                                          percentile(t.lateral_share, 90), percentile(t.lateral_share, 100)));
    }
    if (report.truth_forces.size() > 1 && !all.empty()) {
      md << fmt::format("| **all** | | {} | {:.2f} / {:.2f} / {:.2f} |\n", all.size(), median(all),
                        percentile(all, 90), percentile(all, 100));
    }
    md << "\nRest |F| against the true press's (the networks' own reading of the press left out):\n\n"
       << "| networks | engine | type | rest \\|F\\| / true 1 mm press, max / median |\n|---|---|---|---|\n"
       << "| **target** | | | max ≤ 10 % |\n";
    for (const auto& [networks, engine] : groups) {
      std::vector<const RunScores*> all_runs;
      for (const RunScores& r : report.runs) {
        if (r.networks != networks || r.engine != engine || !r.variant.empty()) continue;
        all_runs.push_back(&r);
        // The truth's forces are passed this time, which fills the rest figures against the true
        // press. A network that reads the canonical press too high would make its own rest forces
        // look small; this yardstick does not depend on it.
        const Summary s = summarise({&r}, report.truth_forces);
        md << fmt::format("| {} | {} | {} | {} |\n", networks, engineName(engine), r.type,
                          pair(s.rest_force_true_max, s.rest_force_true_median, "{:.1f} %", 100));
      }
      if (all_runs.size() > 1) {
        const Summary s = summarise(all_runs, report.truth_forces);
        md << fmt::format("| {} | {} | **all** | {} |\n", networks, engineName(engine),
                          pair(s.rest_force_true_max, s.rest_force_true_median, "{:.1f} %", 100));
      }
    }
  }

  if (!report.agreements.empty()) {
    md << "\nONNX against Torch engine, same networks, frame by frame (float16 carries 11 significant bits: a step of "
          "2^-11 of a value's size). Every frame's depth peaks may part by max("
       << kPeakAgreeMm << " mm, " << 100 * kPeakAgreeShare << " % of the peak), its |F| by " << 100 * kForceAgreeShare
       << " % of the recording's largest |F|: the frames that part by more, and the largest gap as a share of "
          "what is allowed (✗ where any frame parts by more):\n\n"
       << "| networks | type | frames | depth peak: frames over, largest gap / allowed | \\|F\\|: frames over, "
          "largest gap / allowed | max \\|ΔDepth\\|, mm (largest depth) | max \\|ΔDifference\\|, grey levels | "
          "max \\|ΔMarker2D\\|, px (nodes differing) | max \\|ΔF\\| / 1 mm press | networks on the same inputs: "
          "max \\|Δ\\| in float16 steps, diff / depth / flow |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const Agreement& a : report.agreements) {
      // The variant is added to the type's name, because here each recording has a row of its own
      // and one type can appear several times.
      const std::string type = a.variant.empty() ? a.type : a.type + " " + a.variant;
      md << fmt::format(
          "| {} | {} | {} | {}, {:.2f}{} | {}, {:.2f}{} | {:.2g} ({:.2f}) | {:.0f} | {:.0f} ({}) | {:.2g} % | {:.2f} / "
          "{:.2f} / {:.2f} |\n",
          a.networks, type, a.frames, a.peak_frames_over, a.peak_worst, a.peak_frames_over > 0 ? " ✗" : "",
          a.force_frames_over, a.force_worst, a.force_frames_over > 0 ? " ✗" : "", a.depth_mm, a.depth_peak_mm,
          a.difference, a.marker_px, a.marker_nodes, 100 * a.force_share, a.diff_steps, a.depth_steps, a.flow_steps);
    }
    md << "\nThe sensors' outputs differ by more than the networks do: a marker mask pixel or a tracked "
          "marker that a float16 step moves across its threshold changes what follows it. The networks "
          "alone, fed the ONNX sensor's inputs of each frame, differ by the float16 steps shown (a step: "
          "the spacing of float16 values at the output's largest magnitude; the PyTorch engine hands out "
          "float16 outputs, so half a step is their rounding alone).\n";
  }
  md << "\nErrors are relative to the truth: depth peak and volume on presses at least " << kPeakFloorMm
     << " mm deep; centroids of the part of each contact's depth at least half its peak; marker shift over the grid "
        "nodes whose gel lies where the true depth is at least half the contact's, against contacts sliding at "
        "least "
     << kShearFloorPx
     << " px; lateral / normal from ForceResultant split along the force model's gel normal at the contact, in "
        "pure presses.\n";
  return md.str();
}

}  // namespace tavixsdk::evaluate
