// The PyTorch engine against the ONNX engine on the same networks: the
// kit's analytic reference networks, as the shipped ONNX and Torch stores
// of one type hold them (the Torch form: catalogue descriptions, the same
// hand-set weights, fused, half precision). Both on one thread, in one run.
//
//   engines        a split frame of 240 x 144 (inferDiff, inferDepth,
//                  inferMarker; argument 0) or one pass alone (1 diff,
//                  2 depth, 3 marker flow) through TorchInfer and through
//                  OnnxInfer
//   bare forward   the same fused Torch networks run on input tensors made
//                  beforehand (no conversion either way): the engine's own
//                  cost is the difference
//
// The process is pinned to one core (TAVIX_BENCH_ALL_CORES=1 leaves it
// free); the engine sets LibTorch's threads from the kit setting
// "torch_threads" (TAVIX_TORCH_THREADS, one by default) when it is made;
// TAVIX_BENCH_TORCH_THREADS=n asks for n afterwards, "libtorch" for
// LibTorch's own default. TAVIX_BENCH_PROFILE=1
// prints each Torch network's profile() table on the benchmark's frame
// first, to see which layers a slow pass spends its time in.

#include <benchmark/benchmark.h>
#include <torch/torch.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/torch/torchInfer.h"
#include "tavixsdk/utils/console.h"

namespace {

using namespace tavixsdk;
using namespace tavixsdk::tavixInfer;

const bool pinned = tavixsdk::bench::pinToOneCore();

std::shared_ptr<OnnxInfer> onnxEngine() {
  static const auto e = [] {
    auto store = std::make_shared<utils::EncryptDB>(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
        kitSetting("store_password"));
    return OnnxInfer::make(store, "240x144", false);
  }();
  return e;
}


// A camera-like image, an object-enhanced one and two marker masks (a
// lattice of dots and the same moved).
struct Frame {
  cv::Mat image, enhanced, ref_mask, mask;
  Frame() {
    image.create(240, 144, CV_32FC3);
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0.2, 0.8);
    cv::GaussianBlur(image, image, {7, 7}, 2);
    enhanced = image * 0.25 + cv::Scalar::all(0.3);
    ref_mask = cv::Mat::zeros(240, 144, CV_32FC1);
    mask = cv::Mat::zeros(240, 144, CV_32FC1);
    for (int y = 6; y < 240; y += 13) {
      for (int x = 5; x < 144; x += 11) {
        cv::circle(ref_mask, {x, y}, 2, cv::Scalar(1), cv::FILLED);
        cv::circle(mask, {x + 2, y - 1}, 2, cv::Scalar(1), cv::FILLED);
      }
    }
  }
};

// The network input as the engine makes it, made once.
torch::Tensor ready(const cv::Mat& hwc) {
  cv::Mat m = hwc.clone();
  return torch::from_blob(m.data, {m.rows, m.cols, m.channels()}, torch::kFloat32)
      .permute({2, 0, 1})
      .unsqueeze(0)
      .to(torch::kHalf);
}

// Each network's layers timed on the benchmark's frame, when asked. The
// profile runs the layers one by one, past the model's own forward, which
// widens half inputs where the CPU stands in for CUDA: so the inputs go in
// as float32, which is what the layers compute in there anyway.
void profileNetworks(TorchInfer& e) {
  torch::NoGradGuard no_grad;
  const Frame f;
  auto wide = [](const cv::Mat& m) { return ready(m).to(torch::kFloat32); };
  e._diff_model()->profile(std::nullopt, torchconf::LayerValue(wide(f.image)), 0);
  e._depth_model()->profile(std::nullopt, torchconf::LayerValue(wide(f.enhanced)), 0);
  e._flow_model()->profile(std::nullopt, torchconf::LayerValue::list({wide(f.ref_mask), wide(f.mask)}), 0);
}

std::shared_ptr<TorchInfer> torchEngine() {
  static const auto e = [] {
    // TAVIX_BENCH_FTZ=1: denormal floats flushed to zero on this thread
    // (LibTorch's switch), to see whether slow denormal arithmetic is what
    // a pass spends its time on.
    if (const char* ftz = std::getenv("TAVIX_BENCH_FTZ"); ftz && std::string(ftz) == "1") {
      at::globalContext().setFlushDenormal(true);
    }
    auto store = std::make_shared<utils::EncryptDB>(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.tedb").string(),
        kitSetting("store_password"));
    auto engine = TorchInfer::make(store, "240x144");
    // TAVIX_BENCH_TORCH_THREADS=n: n threads after the engine set its own,
    // "libtorch" for LibTorch's own default (half the machine's CPUs, what
    // an engine that set nothing ran with). Set after the first engine, the
    // OpenMP workers it made stay; TAVIX_TORCH_THREADS sizes them at once.
    if (const char* threads = std::getenv("TAVIX_BENCH_TORCH_THREADS")) {
      const std::string want(threads);
      torch::set_num_threads(want == "libtorch"
                                 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2))
                                 : std::stoi(want));
    }
    if (const char* want = std::getenv("TAVIX_BENCH_PROFILE"); want && std::string(want) == "1") {
      profileNetworks(*engine);
    }
    return engine;
  }();
  return e;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
  state.counters["torch_threads"] = torch::get_num_threads();
}

enum Pass { kFrame, kDiff, kDepth, kFlow };

bool runs(const benchmark::State& state, Pass pass) {
  return state.range(0) == kFrame || state.range(0) == pass;
}

template <class Engine>
void runEngine(benchmark::State& state, const Engine& e) {
  const Frame f;
  for (auto _ : state) {
    if (runs(state, kDiff)) {
      cv::Mat out = e->inferDiff(f.image);
      benchmark::DoNotOptimize(out.data);
    }
    if (runs(state, kDepth)) {
      cv::Mat out = e->inferDepth(f.enhanced);
      benchmark::DoNotOptimize(out.data);
    }
    if (runs(state, kFlow)) {
      cv::Mat out = e->inferMarker(f.mask, f.ref_mask);
      benchmark::DoNotOptimize(out.data);
    }
  }
  report(state);
}

void BM_Torch_Engine(benchmark::State& state) { runEngine(state, torchEngine()); }
BENCHMARK(BM_Torch_Engine)
    ->Arg(kFrame)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Onnx_Engine(benchmark::State& state) { runEngine(state, onnxEngine()); }
BENCHMARK(BM_Onnx_Engine)
    ->Arg(kFrame)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A split frame through each engine, alternated in one loop, with the
// process's CPU time (LibTorch's and ONNX Runtime's workers included).
void BM_TorchVsOnnx_Paired(benchmark::State& state) {
  const auto torch_engine = torchEngine();
  const auto onnx_engine = onnxEngine();
  const Frame f;
  auto frame = [&](const auto& e) {
    cv::Mat a = e->inferDiff(f.image);
    cv::Mat b = e->inferDepth(f.enhanced);
    cv::Mat c = e->inferMarker(f.mask, f.ref_mask);
    benchmark::DoNotOptimize(a.data);
    benchmark::DoNotOptimize(b.data);
    benchmark::DoNotOptimize(c.data);
  };
  tavixsdk::bench::alternate(
      state, "torch", [&] { frame(torch_engine); }, "onnx", [&] { frame(onnx_engine); });
  report(state);
}
BENCHMARK(BM_TorchVsOnnx_Paired)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Torch_BareForward(benchmark::State& state) {
  auto e = torchEngine();
  const Frame f;
  const torch::Tensor image = ready(f.image), enhanced = ready(f.enhanced);
  const auto masks = torchconf::LayerValue::list({ready(f.ref_mask), ready(f.mask)});
  torch::NoGradGuard no_grad;
  for (auto _ : state) {
    if (runs(state, kDiff)) {
      auto out = e->_diff_model()->forward(image, 0);
      benchmark::DoNotOptimize(out.tensor().data_ptr());
    }
    if (runs(state, kDepth)) {
      auto out = e->_depth_model()->forward(enhanced, 0);
      benchmark::DoNotOptimize(out.tensor().data_ptr());
    }
    if (runs(state, kFlow)) {
      auto out = e->_flow_model()->forward(masks, 0);
      benchmark::DoNotOptimize(out.tensor().data_ptr());
    }
  }
  report(state);
}
BENCHMARK(BM_Torch_BareForward)
    ->Arg(kFrame)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Arg(kFlow)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
