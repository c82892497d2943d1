// The graph builder's cost over its layers, and the weights-file reader
// against LibTorch's own serialisation, in one run:
//
//   BM_ExampleForward / BM_ExampleLayersInSequence: the model description's
//   example (Conv, C2f, SPPF, Concat of layers 2 and 0) at 1 × 3 × 240 × 144,
//   through BaseModel::forward and through the same layer objects called one
//   after the other (goal: at most 1.05 ×).
//   BM_ReadWeightsFile / BM_TorchLoad: about 5 MB of tensors read from a
//   weights file (the tensor library's zip form, read by the kit) and from a
//   file of torch::save of the same tensors read by torch::load.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tests/torchconf/probes.h"

namespace {

namespace tc = tavixsdk::torchconf;
namespace fs = std::filesystem;

const char* const kExample = tavixsdk::test::kExampleDescription;

// Both sides of each pair on one thread, so the ratio compares work done,
// not how the shared machine schedules LibTorch's thread pool.
void oneThread() {
  if (torch::get_num_threads() != 1) torch::set_num_threads(1);
}

void check(bool ok) {
  if (!ok) throw std::logic_error("benchmark produced a wrong result");
}

std::shared_ptr<tc::BaseModel> example() {
  oneThread();
  auto path = fs::temp_directory_path() / ("tavix_bench_example_" + std::to_string(::getpid()) + ".yaml");
  {
    std::ofstream(path) << kExample;
  }
  auto m = std::make_shared<tc::BaseModel>(path);
  fs::remove(path);
  m->eval();
  return m;
}

void BM_ExampleForward(benchmark::State& state) {
  torch::NoGradGuard no_grad;
  auto m = example();
  const torch::Tensor x = torch::randn({1, 3, 240, 144});
  for (auto _ : state) {
    tc::LayerValue y = m->forward(x);
    benchmark::DoNotOptimize(y.tensor().data_ptr());
  }
  check(m->forward(x).tensor().size(1) == 48);
}
BENCHMARK(BM_ExampleForward)->Unit(benchmark::kMicrosecond);

void BM_ExampleLayersInSequence(benchmark::State& state) {
  torch::NoGradGuard no_grad;
  auto m = example();
  tc::BaseLayer& l0 = *m->_layers.at(0);
  tc::BaseLayer& l1 = *m->_layers.at(1);
  tc::BaseLayer& l2 = *m->_layers.at(2);
  tc::BaseLayer& l3 = *m->_layers.at(3);
  const torch::Tensor x = torch::randn({1, 3, 240, 144});
  for (auto _ : state) {
    tc::LayerValue a = l0(x);
    tc::LayerValue b = l2(l1(a));
    tc::LayerValue y = l3(tc::LayerValue::list({b, a}));
    benchmark::DoNotOptimize(y.tensor().data_ptr());
  }
  check(torch::equal(l3(tc::LayerValue::list({l2(l1(l0(x))), l0(x)})).tensor(), m->forward(x).tensor()));
}
BENCHMARK(BM_ExampleLayersInSequence)->Unit(benchmark::kMicrosecond);

// About 5 MB: the weights of a small network in a few dozen tensors.
std::vector<torch::Tensor> weights() {
  torch::manual_seed(1);
  std::vector<torch::Tensor> out;
  for (std::int64_t c : {16, 32, 64, 128, 128, 256, 256, 320}) {
    out.push_back(torch::randn({c, c / 2 + 1, 3, 3}));
    out.push_back(torch::randn({c}));
    out.push_back(torch::randn({c}));
    out.push_back(torch::zeros({}, torch::kLong));
  }
  return out;
}

struct Files {
  fs::path ours, torch;
  std::size_t tensors = 0;
  Files() {
    const auto w = weights();
    const auto base = fs::temp_directory_path() / ("tavix_bench_" + std::to_string(::getpid()));
    ours = base.string() + "_weights.pth";
    torch = base.string() + "_torch.pt";
    tavixsdk::utils::weights::StateDict dict;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const torch::Tensor t = w[i].contiguous();
      std::vector<std::int64_t> size(t.sizes().begin(), t.sizes().end());
      dict.entries.emplace_back("layer." + std::to_string(i),
                                tavixsdk::utils::weights::Tensor::contiguous(
                                    t.scalar_type() == torch::kLong ? tavixsdk::utils::DType::Int64
                                                                    : tavixsdk::utils::DType::Float32,
                                    size, t.data_ptr()));
      bytes += static_cast<std::size_t>(t.nbytes());
    }
    check(bytes > 4'500'000 && bytes < 5'500'000);
    tavixsdk::utils::weights::saveStateDict(ours, dict);
    torch::save(w, torch.string());
    tensors = w.size();
  }
  ~Files() {
    fs::remove(ours);
    fs::remove(torch);
  }
};

Files& files() {
  oneThread();
  static Files f;
  return f;
}

void BM_ReadWeightsFile(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto w = tc::load_weights(f.ours);
    benchmark::DoNotOptimize(w.data());
    check(w.size() == f.tensors);
  }
}
BENCHMARK(BM_ReadWeightsFile)->Unit(benchmark::kMicrosecond);

void BM_TorchLoad(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    std::vector<torch::Tensor> w;
    torch::load(w, f.torch.string());
    benchmark::DoNotOptimize(w.data());
    check(w.size() == f.tensors);
  }
}
BENCHMARK(BM_TorchLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
