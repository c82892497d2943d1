// One request for every public output on a split runner, against the same
// operations called directly without the graph, in the same run.
//
//   Graph_Precomputed   the runner, its engine answering from arrays computed
//                       once by the kit's store (no network cost)
//   Direct_Precomputed  the same steps, engine answers, tracker update and
//                       FEM calls written out one after the other
//   Graph_Store         the runner on the kit's analytic store (240 x 144)
//   Direct_Store        Direct_Precomputed with the store's engine calls
//
// Frames per second are items per second; the ratios Graph / Direct are the
// graph's overhead. The process is pinned to one core before anything runs
// (TAVIX_BENCH_ALL_CORES=1 leaves it free), and OpenCV runs one thread.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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

// The graph's steps written out, in the order a request runs them.
void directFrame(BenchSensor& s, const DAGBase& refs) {
  const tavixInfer::InferBase& engine = *s.engine;
  auto [ok, raw] = s.camera.get_raw_frame();
  const cv::Mat rect = s.camera.rectify(raw);
  const cv::Mat img_float = convertUint8ToInfer(rect, s.infer_size());
  const cv::Mat free = convertMarkerFree(engine, img_float);
  const cv::Mat enhanced = convertObjectEnhance(free, refs.reference_image());
  cv::Mat scaled;
  enhanced.convertTo(scaled, CV_32FC3, 255.0);
  const cv::Mat big = convertOriginSize(scaled, s.rectify_size());
  cv::Mat difference(big.size(), CV_8UC3);
  const int n = big.cols * 3;
  for (int r = 0; r < big.rows; ++r) {
    const float* src = big.ptr<float>(r);
    std::uint8_t* dst = difference.ptr<std::uint8_t>(r);
    for (int i = 0; i < n; ++i) dst[i] = vistane::experimental::truncSaturate<std::uint8_t>(src[i]);
  }
  const cv::Mat mask = convertMarkerEnhance(img_float, free, -0.025f);
  const cv::Mat fine = convertOriginSize(convertDepth(engine, enhanced), s.rectify_size());
  const cv::Mat flow_map = predictMarker(engine, mask, refs.reference_image_binary());
  const int h = flow_map.rows, w = flow_map.cols;
  const cv::Mat inner = flow_map(cv::Range(4, h - 4), cv::Range(4, w - 4));
  cv::Mat flow_xy(inner.size(), CV_32FC2);
  const int from_to[] = {0, 0, 1, 1};
  cv::mixChannels(&inner, 1, &flow_xy, 1, from_to, 2);
  const cv::Mat grid = s.tracker.update(flow_xy);
  cv::Mat coarse;
  cv::extractChannel(flow_map(cv::Range(3, h - 3), cv::Range(3, w - 3)), coarse, 2);
  coarse = convertOriginSize(coarse, s.rectify_size());
  cv::Mat marker_2d;
  grid.convertTo(marker_2d, CV_32F);
  const cv::Mat flip = convertMarkerToFem(marker_2d, s.grid_coord_size());
  const cv::Mat depth = 0.6f * fine + 0.4f * coarse;
  cv::Mat fem_depth;
  cv::flip(-depth, fem_depth, 1);
  orvo::fem::FemModel& fem = *s.fem_model;
  const cv::Mat marker_flow = fem.get_marker_flow(flip, fem_depth);
  const cv::Mat marker_3d = fem.marker_xyz_init() + marker_flow;
  const double scale[] = {1.0, 1.0, 1.0};
  auto [force, force_norm] = fem.get_approx_force(flip, fem_depth, scale);
  const cv::Vec6d resultant = fem.get_force_resultant(force);
  auto [mesh_flow, mesh_norm] = fem.get_mesh_flow(flip, fem_depth);
  const cv::Mat mesh = mesh_flow + fem.top_xyz();
  const cv::Mat unorder = detectMarker(mask, 80, s.grid_coord_size());
  const cv::Mat unorder_nonfix = detectMarker(mask, 60, s.grid_coord_size());
  benchmark::DoNotOptimize(difference.data);
  benchmark::DoNotOptimize(marker_3d.data);
  benchmark::DoNotOptimize(resultant[0]);
  benchmark::DoNotOptimize(mesh.data);
  benchmark::DoNotOptimize(unorder.data);
  benchmark::DoNotOptimize(unorder_nonfix.data);
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.counters["pinned"] = pinned ? 1 : 0;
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
  for (auto _ : state) directFrame(*rig.sensor, *rig.runner);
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
