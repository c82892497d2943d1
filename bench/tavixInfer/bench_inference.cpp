// The engines' cost per frame against ONNX Runtime itself: the same ONNX
// networks from the kit's Orvo store, run once through the engine (layout
// and precision conversion both ways included) and once through ONNX
// Runtime's C API directly, in sessions of the benchmark's own made with
// explicit options (intra-op threads = the CPUs the process may run on, no
// inter-op pool, no spinning), with inputs converted beforehand. The ratio
// of the two is the engine's overhead, its thread pool included.
//
//   split frame    inferDiff + inferDepth + inferMarker at 240 x 144
//   all-in-one     inferAllInOne at 160 x 96
//   *_Paired       the two alternated in one loop (bench/paired.h), with
//                  process CPU beside wall time
//
// The process is pinned to one core before anything runs (set
// TAVIX_BENCH_ALL_CORES=1 to leave it free), so frames per second are
// those of one core; "pinned" is 1 only when every thread stayed there.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "bench/tavixInfer/bare_ort.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/tavixInfer/inference/inference.h"

namespace {

using namespace tavixsdk;
using namespace tavixsdk::tavixInfer;
namespace ort = tavixsdk::tavixInfer::detail::ort;

const bool pinned = tavixsdk::bench::pinToOneCore();

std::shared_ptr<OnnxInfer> engine(const std::string& size) {
  static std::map<std::string, std::shared_ptr<OnnxInfer>> engines;
  auto& e = engines[size];
  if (!e) {
    auto store = std::make_shared<utils::EncryptDB>(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
        kitSetting("store_password"));
    e = OnnxInfer::make(store, size, false);
  }
  return e;
}

// A camera-like image, a dot lattice mask and the same lattice moved.
struct Frame {
  cv::Mat image, enhanced, mask, ref_mask, ref_image;
  Frame(int h, int w) {
    image.create(h, w, CV_32FC3);
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0.2, 0.8);
    cv::GaussianBlur(image, image, {7, 7}, 2);
    ref_image = image.clone();
    enhanced = cv::Mat(h, w, CV_32FC3, cv::Scalar::all(110.0 / 255.0));
    mask = cv::Mat::zeros(h, w, CV_32FC1);
    ref_mask = cv::Mat::zeros(h, w, CV_32FC1);
    for (int r = 4; r < h; r += 9) {
      for (int c = 4; c < w; c += 10) {
        cv::circle(ref_mask, {c, r}, 2, cv::Scalar(1), cv::FILLED);
        cv::circle(mask, {c + 1, r}, 2, cv::Scalar(1), cv::FILLED);
      }
    }
  }
};

const utils::EncryptDB& orvoStore() {
  static const utils::EncryptDB store(
      false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
      kitSetting("store_password"));
  return store;
}

// The bytes of the store entry the engine runs for "<prefix><size>".
std::string networkBytes(const std::string& prefix_and_size) {
  for (const auto& key : orvoStore().keys()) {
    if (key.find(prefix_and_size) != std::string::npos && key.find("onnx") != std::string::npos) {
      return orvoStore().read_data(key).asBytes();
    }
  }
  throw std::runtime_error("no " + prefix_and_size + " network in the Orvo store");
}

// One session of the benchmark's own, run straight through the C API on
// inputs converted once.
class BareRun {
 public:
  BareRun(const std::string& model, std::vector<std::pair<std::string, cv::Mat>> inputs,
          std::vector<std::string> outputs)
      : rt_(&tavixsdk::bench::BareOrt::instance()), output_names_(std::move(outputs)) {
    const ort::Api& api = rt_->api();
    ort::OrtSessionOptions* raw = nullptr;
    rt_->check(api.CreateSessionOptions(&raw));
    auto options = rt_->own(raw, api.ReleaseSessionOptions);
    rt_->check(api.SetIntraOpNumThreads(options.get(), tavixsdk::bench::allowedCpus()));
    rt_->check(api.SetInterOpNumThreads(options.get(), 1));
    rt_->check(api.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
    ort::OrtSession* session = nullptr;
    rt_->check(api.CreateSessionFromArray(rt_->env(), model.data(), model.size(), options.get(),
                                          &session));
    owned_ = rt_->own(session, api.ReleaseSession);
    session_ = session;
    for (auto& [name, mat] : inputs) {
      tensors_.push_back(tavixInfer::detail::toNchwHalf(mat, name));
      names_.push_back(name);
      ort::OrtValue* v = nullptr;
      auto& t = tensors_.back();
      rt_->check(api.CreateTensorWithDataAsOrtValue(rt_->cpuMemory(), t.data(), t.nbytes(),
                                                    t.shape().data(), t.shape().size(),
                                                    ort::kFloat16, &v));
      values_.push_back(rt_->own(v, api.ReleaseValue));
    }
  }
  void operator()() const {
    const ort::Api& api = rt_->api();
    std::vector<const char*> in_names, out_names;
    std::vector<const ort::OrtValue*> in;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      in_names.push_back(names_[i].c_str());
      in.push_back(values_[i].get());
    }
    for (const auto& n : output_names_) out_names.push_back(n.c_str());
    std::vector<ort::OrtValue*> out(out_names.size(), nullptr);
    rt_->check(api.Run(session_, nullptr, in_names.data(), in.data(), in.size(), out_names.data(),
                       out_names.size(), out.data()));
    for (auto* v : out) api.ReleaseValue(v);
  }

 private:
  const tavixsdk::bench::BareOrt* rt_;
  ort::OrtPtr<ort::OrtSession> owned_;
  ort::OrtSession* session_;
  std::vector<std::string> names_;
  std::vector<utils::NDArray> tensors_;
  std::vector<ort::OrtPtr<ort::OrtValue>> values_;
  std::vector<std::string> output_names_;
};

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}

void BM_SplitFrame_Engine(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  for (auto _ : state) {
    cv::Mat free = e->inferDiff(f.image);
    cv::Mat depth = e->inferDepth(f.enhanced);
    cv::Mat flow = e->inferMarker(f.mask, f.ref_mask);
    benchmark::DoNotOptimize(free.data);
    benchmark::DoNotOptimize(depth.data);
    benchmark::DoNotOptimize(flow.data);
  }
  if (e->inferMarker(f.mask, f.ref_mask).size() != cv::Size(144, 240)) {
    state.SkipWithError("wrong flow size");
  }
  report(state);
}
BENCHMARK(BM_SplitFrame_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitFrame_OnnxRuntime(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  const BareRun diff(networkBytes("diff-240x144"), {{"image", f.image}}, {"image_plain"});
  const BareRun depth(networkBytes("depth-240x144"), {{"image_diff", f.enhanced}}, {"image_depth"});
  const BareRun flow(networkBytes("flow-240x144"),
                     {{"image_ref", f.ref_mask}, {"image_deform", f.mask}}, {"flow"});
  for (auto _ : state) {
    diff();
    depth();
    flow();
  }
  report(state);
}
BENCHMARK(BM_SplitFrame_OnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitFrame_Paired(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  const BareRun diff(networkBytes("diff-240x144"), {{"image", f.image}}, {"image_plain"});
  const BareRun depth(networkBytes("depth-240x144"), {{"image_diff", f.enhanced}}, {"image_depth"});
  const BareRun flow(networkBytes("flow-240x144"),
                     {{"image_ref", f.ref_mask}, {"image_deform", f.mask}}, {"flow"});
  tavixsdk::bench::alternate(
      state, "engine",
      [&] {
        cv::Mat free = e->inferDiff(f.image);
        cv::Mat d = e->inferDepth(f.enhanced);
        cv::Mat fl = e->inferMarker(f.mask, f.ref_mask);
        benchmark::DoNotOptimize(free.data);
        benchmark::DoNotOptimize(d.data);
        benchmark::DoNotOptimize(fl.data);
      },
      "bare",
      [&] {
        diff();
        depth();
        flow();
      });
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}
BENCHMARK(BM_SplitFrame_Paired)->Unit(benchmark::kMillisecond)->UseRealTime();

// The depth and flow networks of one frame do not feed each other (both
// follow the marker-free pass): run one after the other on the shared pool,
// or both at once, the flow on a second thread. Whether the second pays
// depends on how much of the cores one network's intra-op parallelism
// leaves idle; run under `taskset -c` with TAVIX_BENCH_ALL_CORES=1.
void BM_DepthAndFlow_SequentialVsConcurrent(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  tavixsdk::bench::alternate(
      state, "sequential",
      [&] {
        cv::Mat d = e->inferDepth(f.enhanced);
        cv::Mat fl = e->inferMarker(f.mask, f.ref_mask);
        benchmark::DoNotOptimize(d.data);
        benchmark::DoNotOptimize(fl.data);
      },
      "concurrent",
      [&] {
        cv::Mat fl;
        std::thread flow([&] { fl = e->inferMarker(f.mask, f.ref_mask); });
        cv::Mat d = e->inferDepth(f.enhanced);
        flow.join();
        benchmark::DoNotOptimize(d.data);
        benchmark::DoNotOptimize(fl.data);
      });
  state.counters["threads"] = ort::allowedCpuCount();
}
BENCHMARK(BM_DepthAndFlow_SequentialVsConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllInOne_Engine(benchmark::State& state) {
  auto e = engine("160x96");
  const Frame f(160, 96);
  for (auto _ : state) {
    AllInOneResult r = e->inferAllInOne(f.image, f.ref_image, f.ref_mask);
    benchmark::DoNotOptimize(r.flow.data);
  }
  report(state);
}
BENCHMARK(BM_AllInOne_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllInOne_OnnxRuntime(benchmark::State& state) {
  auto e = engine("160x96");
  const Frame f(160, 96);
  const BareRun multi(networkBytes("multi-160x96"),
                      {{"image", f.image}, {"img_ref", f.ref_image}, {"img_ref_binary", f.ref_mask}},
                      {"img_marker_free", "img_obj_enhance", "img_deform_binary", "img_depth", "flow"});
  for (auto _ : state) multi();
  report(state);
}
BENCHMARK(BM_AllInOne_OnnxRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own work alone: input conversion of a 240 x 144 image.
void BM_InputConversion(benchmark::State& state) {
  const Frame f(240, 144);
  for (auto _ : state) {
    auto t = tavixInfer::detail::toNchwHalf(f.image, "image");
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_InputConversion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// The three passes of a split frame one by one, to see where a difference
// comes from.
enum Pass { kDiff, kDepth, kMarker };

void BM_Pass_Engine(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  for (auto _ : state) {
    cv::Mat out;
    switch (state.range(0)) {
      case kDiff:
        out = e->inferDiff(f.image);
        break;
      case kDepth:
        out = e->inferDepth(f.enhanced);
        break;
      default:
        out = e->inferMarker(f.mask, f.ref_mask);
    }
    benchmark::DoNotOptimize(out.data);
  }
  report(state);
}
BENCHMARK(BM_Pass_Engine)->Arg(kDiff)->Arg(kDepth)->Arg(kMarker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pass_OnnxRuntime(benchmark::State& state) {
  auto e = engine("240x144");
  const Frame f(240, 144);
  std::unique_ptr<BareRun> run;
  switch (state.range(0)) {
    case kDiff:
      run = std::make_unique<BareRun>(networkBytes("diff-240x144"), std::vector<std::pair<std::string, cv::Mat>>{{"image", f.image}},
                                      std::vector<std::string>{"image_plain"});
      break;
    case kDepth:
      run = std::make_unique<BareRun>(networkBytes("depth-240x144"), std::vector<std::pair<std::string, cv::Mat>>{{"image_diff", f.enhanced}},
                                      std::vector<std::string>{"image_depth"});
      break;
    default:
      run = std::make_unique<BareRun>(networkBytes("flow-240x144"),
                                      std::vector<std::pair<std::string, cv::Mat>>{{"image_ref", f.ref_mask}, {"image_deform", f.mask}},
                                      std::vector<std::string>{"flow"});
  }
  for (auto _ : state) (*run)();
  report(state);
}
BENCHMARK(BM_Pass_OnnxRuntime)->Arg(kDiff)->Arg(kDepth)->Arg(kMarker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The engine's own work on the way back: a 1 x 3 x 240 x 144 float output
// to a 240 x 144 x 3 image.
void BM_OutputConversion(benchmark::State& state) {
  utils::NDArray out(utils::DType::Float32, {1, 3, 240, 144});
  cv::RNG(5).fill(out.toMat(), cv::RNG::UNIFORM, 0.0, 1.0);
  for (auto _ : state) {
    cv::Mat m = tavixInfer::detail::fromNchw(out, "image_plain", true);
    benchmark::DoNotOptimize(m.data);
  }
}
BENCHMARK(BM_OutputConversion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
