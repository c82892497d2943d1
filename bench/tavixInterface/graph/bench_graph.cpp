// One request for every public output on a split runner, against the same
// operations called directly without the graph, in the same run.
//
//   Graph_Precomputed   the runner, its engine answering from arrays computed
//                       once by the kit's store (no network cost)
//   Direct_Precomputed  the same steps, engine answers, tracker update and
//                       FEM calls written out one after the other, with
//                       the buffers it fills kept between frames; checked
//                       once to give the graph's values
//   Graph_Store         the runner on the kit's analytic store (240 x 144)
//   Direct_Store        Direct_Precomputed with the store's engine calls
//
// Frames per second are items per second (CPU time: on a shared machine the
// pinned core also runs other processes); the ratios Graph / Direct are the
// graph's overhead. The process is pinned to one core before anything runs
// (TAVIX_BENCH_ALL_CORES=1 leaves it free), and OpenCV runs one thread.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "tavixsdk/orvo/fem/fem.h"
#include "bench/pinning.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace {

using namespace tavixsdk;
using namespace tavixsdk::tavixInterface;
using OT = OutputType;

const bool pinned = [] {
  cv::setNumThreads(1);
  return tavixsdk::bench::pinToOneCore();
}();

std::shared_ptr<const tavixInfer::InferBase> storeEngine() {
  static std::shared_ptr<const tavixInfer::InferBase> e = [] {
    auto store = std::make_shared<utils::EncryptDB>(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
        kitSetting("store_password"));
    return std::shared_ptr<const tavixInfer::InferBase>(
        tavixInfer::OnnxInfer::make(store, "240x144", false));
  }();
  return e;
}

// A raw camera frame (480 x 640): shading and a dot lattice, slightly moved
// from the reference frame so flow, depth and forces are not all zero.
cv::Mat cameraFrame(int shift) {
  cv::Mat f(480, 640, CV_8UC3);
  for (int y = 0; y < f.rows; ++y) {
    for (int x = 0; x < f.cols; ++x) {
      const int s = 150 + (x + y) / 40;
      f.at<cv::Vec3b>(y, x) = cv::Vec3b(s, s + 8, s + 15);
    }
  }
  for (int y = 20; y < 470; y += 25) {
    for (int x = 20 + shift; x < 630; x += 45) {
      cv::circle(f, {x, y}, 5, cv::Scalar(45, 50, 55), cv::FILLED, cv::LINE_AA);
    }
  }
  cv::circle(f, {320, 240}, 60, cv::Scalar(175, 185, 195), cv::FILLED, cv::LINE_AA);
  return f;
}

class FixedCamera : public GraphCamera {
 public:
  explicit FixedCamera(cv::Mat frame) : frame_(std::move(frame)) {}
  std::pair<bool, cv::Mat> get_frame() override { return {true, rectify(frame_)}; }
  std::pair<bool, cv::Mat> get_raw_frame() override { return {true, frame_}; }
  cv::Mat rectify(const cv::Mat& img) override {
    cv::Mat out;
    cv::resize(img, out, {400, 700}, 0, 0, cv::INTER_LINEAR);
    return out;
  }

 private:
  cv::Mat frame_;
};

// Answers with the store's outputs for the bench frame, computed once.
class PrecomputedEngine : public tavixInfer::InferBase {
 public:
  PrecomputedEngine(const tavixInfer::InferBase& real, const cv::Mat& img_float,
                    const cv::Mat& ref_free, const cv::Mat& ref_binary, float threshold) {
    free_ = real.inferDiff(img_float);
    const cv::Mat enhanced = convertObjectEnhance(free_, ref_free);
    depth_ = real.inferDepth(enhanced);
    flow_ = real.inferMarker(convertMarkerEnhance(img_float, free_, threshold), ref_binary);
  }
  cv::Mat inferDiff(const cv::Mat&) const override { return free_; }
  cv::Mat inferDepth(const cv::Mat&) const override { return depth_; }
  cv::Mat inferMarker(const cv::Mat&, const cv::Mat&) const override { return flow_; }

 private:
  cv::Mat free_, depth_, flow_;
};

class BenchSensor : public GraphSensor {
 public:
  BenchSensor() : camera(cameraFrame(0)) {
    config.kwargs.set(utils::Value("binary_threshold"), utils::Value(-0.025));
    config.kwargs.set(utils::Value("fineness"), utils::Value(0.6));
    config.sensor_config.force_calibrate_param =
        std::vector<utils::Number>{utils::Number(1.0), utils::Number(1.0), utils::Number(1.0)};
    fem_model = orvo::fem::FemModel::create("Orvo", tracker.grid_init(), {400, 700});
  }
  GraphCamera* real_camera() override { return &camera; }
  std::shared_ptr<const tavixInfer::InferBase> infer_engine() override { return engine; }
  tavixInfer::FlowTracker& flow_tracker() override { return tracker; }
  orvo::fem::FemModel& fem() override { return *fem_model; }
  const ConfigManager& config_manager() override { return config; }
  cv::Size infer_size() override { return {144, 240}; }
  cv::Size rectify_size() override { return {400, 700}; }
  cv::Size grid_coord_size() override { return {400, 700}; }
  bool has_marker() override { return true; }

  FixedCamera camera;
  std::shared_ptr<const tavixInfer::InferBase> engine;
  tavixInfer::FlowTracker tracker{cv::Size(400, 700)};
  std::unique_ptr<orvo::fem::FemModel> fem_model;
  ConfigManager config = ConfigManager::restored({}, {}, {}, {}, {}, true);
};

// A sensor and its runner; the reference is taken from the rest frame, then
// the camera shows the pressed, moved frame.
struct Rig {
  std::shared_ptr<BenchSensor> sensor = std::make_shared<BenchSensor>();
  std::shared_ptr<DAGBase> runner;
  explicit Rig(bool precomputed) {
    sensor->engine = storeEngine();
    runner = DAGManager::create(sensor);
    sensor->camera = FixedCamera(cameraFrame(4));
    if (precomputed) {
      const cv::Mat img_float =
          convertUint8ToInfer(sensor->camera.get_frame().second, sensor->infer_size());
      sensor->engine = std::make_shared<PrecomputedEngine>(
          *storeEngine(), img_float, runner->reference_image(), runner->reference_image_binary(),
          -0.025f);
    }
    runner->selectSensorInfo({OT::Force});  // the FEM model's reference displacement
  }
};

// The graph's steps written out by hand, in the order a request runs them,
// as an application without the graph would: every buffer it fills itself
// is kept from frame to frame (OpenCV's create reuses a buffer of the right
// size and type), so only the kit's functions allocate their results.
// Set up once, outside the timed loop.
class DirectPath {
 public:
  explicit DirectPath(BenchSensor& s)
      : s_(s),
        min_area_(utils::toDouble(s.config.marker_config.min_area)),
        fineness_(0.6f) {}

  void frame(const DAGBase& refs) {
    const tavixInfer::InferBase& engine = *s_.engine;
    auto [ok, raw] = s_.camera.get_raw_frame();
    cv::resize(raw, rect_, s_.rectify_size(), 0, 0, cv::INTER_LINEAR);
    const cv::Mat img_float = convertUint8ToInfer(rect_, s_.infer_size());
    const cv::Mat free = convertMarkerFree(engine, img_float);
    const cv::Mat enhanced = convertObjectEnhance(free, refs.reference_image());
    enhanced.convertTo(scaled_, CV_32FC3, 255.0);
    const cv::Mat big = convertOriginSize(scaled_, s_.rectify_size());
    difference_.create(big.size(), CV_8UC3);
    const int n = big.cols * 3;
    for (int r = 0; r < big.rows; ++r) {
      const float* src = big.ptr<float>(r);
      std::uint8_t* dst = difference_.ptr<std::uint8_t>(r);
      for (int i = 0; i < n; ++i) dst[i] = vistane::experimental::truncSaturate<std::uint8_t>(src[i]);
    }
    const cv::Mat mask = convertMarkerEnhance(img_float, free, -0.025f);
    const cv::Mat fine = convertOriginSize(convertDepth(engine, enhanced), s_.rectify_size());
    const cv::Mat flow_map = predictMarker(engine, mask, refs.reference_image_binary());
    const int h = flow_map.rows, w = flow_map.cols;
    const cv::Mat inner = flow_map(cv::Range(4, h - 4), cv::Range(4, w - 4));
    flow_xy_.create(inner.size(), CV_32FC2);
    const int from_to[] = {0, 0, 1, 1};
    cv::mixChannels(&inner, 1, &flow_xy_, 1, from_to, 2);
    const cv::Mat grid = s_.tracker.update(flow_xy_);
    cv::extractChannel(flow_map(cv::Range(3, h - 3), cv::Range(3, w - 3)), coarse_small_, 2);
    const cv::Mat coarse = convertOriginSize(coarse_small_, s_.rectify_size());
    grid.convertTo(marker_2d_, CV_32F);
    const cv::Mat flip = convertMarkerToFem(marker_2d_, s_.grid_coord_size());
    cv::addWeighted(fine, fineness_, coarse, 1.0f - fineness_, 0.0, depth_, CV_32F);
    depth_.convertTo(negated_, CV_32F, -1.0);
    cv::flip(negated_, fem_depth_, 1);
    orvo::fem::FemModel& fem = *s_.fem_model;
    const cv::Mat marker_flow = fem.get_marker_flow(flip, fem_depth_);
    addArrays(fem.marker_xyz_init(), marker_flow, marker_3d_);
    const double scale[] = {1.0, 1.0, 1.0};
    auto [force, force_norm] = fem.get_approx_force(flip, fem_depth_, scale);
    const cv::Vec6d resultant = fem.get_force_resultant(force);
    auto [mesh_flow, mesh_norm] = fem.get_mesh_flow(flip, fem_depth_);
    addArrays(mesh_flow, fem.top_xyz(), mesh_);
    const cv::Mat unorder = detectMarker(mask, 80, s_.grid_coord_size());
    const cv::Mat unorder_nonfix = detectMarker(mask, min_area_, s_.grid_coord_size());
    benchmark::DoNotOptimize(difference_.data);
    benchmark::DoNotOptimize(marker_3d_.data);
    benchmark::DoNotOptimize(resultant[0]);
    benchmark::DoNotOptimize(force_norm.data);
    benchmark::DoNotOptimize(mesh_.data);
    benchmark::DoNotOptimize(mesh_norm.data);
    benchmark::DoNotOptimize(unorder.data);
    benchmark::DoNotOptimize(unorder_nonfix.data);
  }

  const cv::Mat& depth() const { return depth_; }
  const cv::Mat& difference() const { return difference_; }
  const cv::Mat& marker3d() const { return marker_3d_; }
  const cv::Mat& mesh() const { return mesh_; }

 private:
  // The sum in the wider float type of the two, as the graph gives it.
  static void addArrays(const cv::Mat& a, const cv::Mat& b, cv::Mat& out) {
    const int depth = std::max(a.depth(), b.depth()) == CV_64F ? CV_64F : CV_32F;
    cv::add(a, b, out, cv::noArray(), depth);
  }

  BenchSensor& s_;
  const double min_area_;
  const float fineness_;
  cv::Mat rect_, scaled_, difference_, flow_xy_, coarse_small_, marker_2d_, depth_, negated_,
      fem_depth_, marker_3d_, mesh_;
};

// The same frame through both paths once, before any timing: the direct
// path must give the graph's values, or the ratio compares different work.
void checkSameWork(Rig& rig, DirectPath& direct) {
  const std::vector<OT> types{OT::Difference, OT::Depth, OT::Marker3D, OT::Mesh3D};
  // The tracker's grid follows from each frame's flow alone, so the order
  // of the two paths does not matter.
  direct.frame(*rig.runner);
  const auto values = rig.runner->selectSensorInfoList(types);
  const cv::Mat mine[] = {direct.difference(), direct.depth(), direct.marker3d(), direct.mesh()};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const cv::Mat theirs = values[i].toMat();
    if (theirs.total() * theirs.channels() != mine[i].total() * mine[i].channels() ||
        cv::norm(theirs.reshape(1, 1), mine[i].reshape(1, 1), cv::NORM_INF) > 1e-4) {
      std::fprintf(stderr, "direct path differs from the graph in %s\n",
                   outputTypeString(types[i]).c_str());
      std::abort();
    }
  }
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}

void graphFrames(benchmark::State& state, bool precomputed) {
  Rig rig(precomputed);
  const std::vector<OT> all = rig.runner->requestableTypes();
  for (auto _ : state) {
    auto values = rig.runner->selectSensorInfoList(all);
    benchmark::DoNotOptimize(values.data());
  }
  report(state);
}

void directFrames(benchmark::State& state, bool precomputed) {
  Rig rig(precomputed);
  DirectPath direct(*rig.sensor);
  checkSameWork(rig, direct);
  for (auto _ : state) direct.frame(*rig.runner);
  report(state);
}

void BM_Graph_Precomputed(benchmark::State& state) { graphFrames(state, true); }
void BM_Direct_Precomputed(benchmark::State& state) { directFrames(state, true); }
void BM_Graph_Store(benchmark::State& state) { graphFrames(state, false); }
void BM_Direct_Store(benchmark::State& state) { directFrames(state, false); }

BENCHMARK(BM_Graph_Precomputed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Direct_Precomputed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Graph_Store)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Direct_Store)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
