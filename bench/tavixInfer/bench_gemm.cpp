// How close the shipped networks come to the core's GEMM rate: each network
// of one sensor type's store (Orvo, 240 x 144) in a bare ONNX Runtime
// session on one thread (bare_ort.h: every graph optimisation, which is
// ONNX Runtime's default), against OpenBLAS's sgemm of about the same
// multiply-adds on the same core, the two alternated (bench/paired.h).
//
//   Network_VsGemm/<kind>  "net_gflops": the network's convolution
//                          multiply-adds (networkCost, x 2) over its wall
//                          time per run, the half-float input converted
//                          in each run as the engines convert it;
//                          "gemm_gflops": 2 M N K over the sgemm's wall
//                          time, M = N = K chosen so that M N K is the
//                          network's multiply-adds (rounded to a multiple
//                          of 16); "gemm_share" = net_gflops / gemm_gflops
//
// The network's multiply-adds ("net_gmacs") are those of its plain form
// (each catalogue layer one ONNX operator), written from this checkout's
// descriptions and committed weights: the work the network is. The store
// carries a form that gives the same outputs with fewer of them where a
// nearest upsampling repeats values ("graph_gmacs", what the stored graph
// itself computes); a trained network without a description here is
// counted on the stored graph.
//
// TAVIX_BENCH_TRAINED_STORES names another store directory (the stores
// another build wrote, for a before and after).
//
// The process is pinned to one core before anything runs (OpenBLAS's pool
// is then asked for one thread, and its threads made before main are
// moved onto that core too); TAVIX_BENCH_ALL_CORES=1 leaves it free.
// Only the static kit libraries and the bare runtime are linked: the cost
// counter is a build tool that cannot sit beside the kit's shared
// libraries.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "bench/tavixInfer/bare_ort.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavix_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace tavixsdk;

const bool pinned = bench::pinToOneCore();

// sgemm through the system BLAS (OpenBLAS where scripts/setup.sh installed
// it), bound by hand so that no BLAS is linked into the kit's build.
class Blas {
 public:
  static const Blas& get() {
    static const Blas blas;
    return blas;
  }
  // C = A B, all n x n, row major.
  void gemm(int n, const float* a, const float* b, float* c) const {
    constexpr int kRowMajor = 101, kNoTrans = 111;
    sgemm_(kRowMajor, kNoTrans, kNoTrans, n, n, n, 1.0f, a, n, b, n, 0.0f, c, n);
  }
  bool openblas() const { return openblas_; }

 private:
  using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                         int);
  Blas() {
    void* lib = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("cannot load libblas.so.3: ") + dlerror());
    sgemm_ = reinterpret_cast<Sgemm>(dlsym(lib, "cblas_sgemm"));
    if (!sgemm_) throw std::runtime_error("libblas.so.3 has no cblas_sgemm");
    // One thread: the rate of the core the network runs on.
    if (auto threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads"))) {
      threads(1);
      openblas_ = true;
    }
  }
  Sgemm sgemm_ = nullptr;
  bool openblas_ = false;
};

struct Kind {
  std::string key;
  std::vector<std::pair<std::string, int>> inputs;  // name, channels
  std::string output;
};
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k = {
      {"diff", {"diff-240x144.onnx", {{"image", 3}}, "image_plain"}},
      {"depth", {"depth-240x144.onnx", {{"image_diff", 3}}, "image_depth"}},
      {"flow", {"flow-240x144.onnx", {{"image_ref", 1}, {"image_deform", 1}}, "flow"}},
  };
  return k;
}

// The multiply-adds of Orvo's `kind` network in its plain form; 0 when it is
// not a trained one.
double plainMultiplyAdds(const std::string& kind) {
  namespace trained = tavixInfer::trained;
  const trained::TypeNetworks networks = trained::readTypeNetworks(
      tavixInfer::reference::readSensorModel(TAVIX_BENCH_MODEL_SOURCES, "Orvo"), TAVIX_BENCH_DESCRIPTIONS,
      TAVIX_BENCH_WEIGHTS);
  if (!networks.isTrained(kind)) return 0;
  return static_cast<double>(tavixInfer::reference::networkCost(
                                 trained::kindNetwork(networks, kind, trained::WeightPrecision::Half,
                                                      trained::GraphForm::Plain))
                                 .conv_multiply_adds);
}

void Network_VsGemm(benchmark::State& state, const std::string& kind_name) {
  const Kind& kind = kinds().at(kind_name);
  const char* other = std::getenv("TAVIX_BENCH_TRAINED_STORES");
  const fs::path dir = other && *other ? fs::path(other) : PROJ_DIR() / "tavixInterface" / "guiConfig";
  const utils::EncryptDB store(false, (dir / "orvo.edb").string(), kitSetting("store_password"));
  const std::string& model = store.read_data(kind.key).asBytes();
  const double graph_multiply_adds =
      static_cast<double>(tavixInfer::reference::networkCost(model).conv_multiply_adds);
  const double plain = plainMultiplyAdds(kind_name);
  const double multiply_adds = plain > 0 ? plain : graph_multiply_adds;
  bench::BareSession net(model, 1);
  // Odd values, neither constant nor tidy: a frame's worth of texture.
  std::vector<std::pair<const char*, cv::Mat>> inputs;
  cv::RNG rng(60);
  for (const auto& [name, channels] : kind.inputs) {
    cv::Mat m(240, 144, CV_32FC(channels));
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    inputs.emplace_back(name.c_str(), m);
  }
  const std::vector<const char*> outputs = {kind.output.c_str()};
  const int n = std::max(16, static_cast<int>(std::lround(std::cbrt(multiply_adds) / 16)) * 16);
  std::vector<float> a(static_cast<std::size_t>(n) * n), b(a.size()), c(a.size());
  for (auto* v : {&a, &b}) {
    for (float& x : *v) x = static_cast<float>(rng.uniform(-1.0, 1.0));
  }
  const Blas& blas = Blas::get();
  const double net_s = bench::alternate(
      state, "net", [&] { benchmark::DoNotOptimize(net.run(inputs, outputs)); }, "gemm",
      [&] {
        blas.gemm(n, a.data(), b.data(), c.data());
        benchmark::DoNotOptimize(c.data());
      });
  const double runs = static_cast<double>(state.iterations());
  const double gemm_s = net_s / state.counters["ratio"];
  const double net_gflops = 2 * multiply_adds * runs / net_s * 1e-9;
  const double gemm_gflops = 2.0 * n * n * n * runs / gemm_s * 1e-9;
  state.counters["net_gflops"] = net_gflops;
  state.counters["gemm_gflops"] = gemm_gflops;
  state.counters["gemm_share"] = net_gflops / gemm_gflops;
  state.counters["gemm_n"] = n;
  state.counters["net_gmacs"] = multiply_adds * 1e-9;
  state.counters["graph_gmacs"] = graph_multiply_adds * 1e-9;
  state.counters["openblas"] = blas.openblas() ? 1 : 0;
  state.counters["pinned"] = bench::pinnedCounter(pinned);
}
BENCHMARK_CAPTURE(Network_VsGemm, diff, std::string("diff"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5);
BENCHMARK_CAPTURE(Network_VsGemm, depth, std::string("depth"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5);
BENCHMARK_CAPTURE(Network_VsGemm, flow, std::string("flow"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5);

}  // namespace
