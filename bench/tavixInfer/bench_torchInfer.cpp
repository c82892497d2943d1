// The PyTorch engine against the ONNX engine on the same networks: the
// kit's analytic reference networks, as the ONNX store holds them and in
// their Torch form (tools/modelgen: catalogue descriptions, the same
// hand-set weights, fused, half precision). Both on one thread, in one run.
//
//   engines        inferDiff + inferDepth of a 240 x 144 frame through
//                  TorchInfer and through OnnxInfer
//   bare forward   the same fused Torch networks run on input tensors made
//                  beforehand (no conversion either way): the engine's own
//                  cost is the difference
//
// The marker flow network has no catalogue form yet, so the frame here is
// the marker-free and depth passes; the Torch store's flow entry is a
// stand-in that is never run.
//
// The process is pinned to one core (TAVIX_BENCH_ALL_CORES=1 leaves it
// free) and LibTorch is told to use one thread.

#include <benchmark/benchmark.h>
#include <torch/torch.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

#include "bench/pinning.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/torch/torchInfer.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tools/modelgen/modelgen.h"

namespace {

using namespace tavixsdk;
using namespace tavixsdk::tavixInfer;

const bool pinned = tavixsdk::bench::pinToOneCore();

const reference::SensorModel kOrvo{"Orvo", 400, 700, -0.025};

std::shared_ptr<OnnxInfer> onnxEngine() {
  static const auto e = [] {
    auto store = std::make_shared<utils::EncryptDB>(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
        kitSetting("store_password"));
    return OnnxInfer::make(store, "240x144", false);
  }();
  return e;
}

std::shared_ptr<TorchInfer> torchEngine() {
  static const auto e = [] {
    torch::set_num_threads(1);
    auto store = std::make_shared<utils::EncryptDB>();
    for (const auto& kind : modelgen::kinds()) {
      modelgen::addNetwork(*store, TAVIX_MODELGEN_DESCRIPTIONS, kind, kOrvo);
    }
    store->add_data(
        "flow-240x144.onnx-fp16.pth",
        utils::Value::bytes(utils::weights::writeStateDict(utils::weights::StateDict{}, "flow")));
    store->add_data("flow-240x144.onnx-fp16.pth.config",
                    utils::Value::bytes("forwards: [[s]]\ns:\n  - [0, -1, ADD, [-1]]\n"));
    return TorchInfer::make(store, "240x144");
  }();
  return e;
}

// A camera-like image and an object-enhanced one.
struct Frame {
  cv::Mat image, enhanced;
  Frame() {
    image.create(240, 144, CV_32FC3);
    cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0.2, 0.8);
    cv::GaussianBlur(image, image, {7, 7}, 2);
    enhanced = image * 0.25 + cv::Scalar::all(0.3);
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

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames per second
  state.counters["pinned"] = pinned ? 1 : 0;
}

enum Pass { kBoth, kDiff, kDepth };

template <class Engine>
void runEngine(benchmark::State& state, const Engine& e) {
  const Frame f;
  for (auto _ : state) {
    if (state.range(0) != kDepth) {
      cv::Mat out = e->inferDiff(f.image);
      benchmark::DoNotOptimize(out.data);
    }
    if (state.range(0) != kDiff) {
      cv::Mat out = e->inferDepth(f.enhanced);
      benchmark::DoNotOptimize(out.data);
    }
  }
  report(state);
}

void BM_Torch_Engine(benchmark::State& state) { runEngine(state, torchEngine()); }
BENCHMARK(BM_Torch_Engine)
    ->Arg(kBoth)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Onnx_Engine(benchmark::State& state) { runEngine(state, onnxEngine()); }
BENCHMARK(BM_Onnx_Engine)
    ->Arg(kBoth)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Torch_BareForward(benchmark::State& state) {
  auto e = torchEngine();
  const Frame f;
  const torch::Tensor image = ready(f.image), enhanced = ready(f.enhanced);
  torch::NoGradGuard no_grad;
  for (auto _ : state) {
    if (state.range(0) != kDepth) {
      auto out = e->_diff_model()->forward(image, 0);
      benchmark::DoNotOptimize(out.tensor().data_ptr());
    }
    if (state.range(0) != kDiff) {
      auto out = e->_depth_model()->forward(enhanced, 0);
      benchmark::DoNotOptimize(out.tensor().data_ptr());
    }
  }
  report(state);
}
BENCHMARK(BM_Torch_BareForward)
    ->Arg(kBoth)
    ->Arg(kDiff)
    ->Arg(kDepth)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
