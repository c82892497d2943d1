#include "tavixsdk/tavixInfer/torch/torchInfer.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include "tavixsdk/tavixInfer/torch/nn_block.h"
#include "tavixsdk/utils/decorator.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInfer {

using utils::Value;
namespace fs = std::filesystem;

namespace {

// Where the engine's tensors live: "cuda" is the CPU where CUDA cannot be
// used (the graph builder logs that once, when weights are loaded).
torch::Device engineDevice() {
  return torch::cuda::is_available() ? torch::Device(torch::kCUDA) : torch::Device(torch::kCPU);
}

// H × W × C float array → 1 × C × H × W half tensor on the engine's device.
torch::Tensor toNetwork(const cv::Mat& hwc) {
  cv::Mat m = hwc;
  if (m.depth() != CV_32F) m.convertTo(m, CV_32F);
  if (!m.isContinuous()) m = m.clone();
  const torch::Tensor t = torch::from_blob(m.data, {m.rows, m.cols, m.channels()}, torch::kFloat32)
                              .permute({2, 0, 1})
                              .unsqueeze(0);
  return t.to(engineDevice(), torch::kHalf, /*non_blocking=*/false, /*copy=*/true);
}

// A network output without its axes of length one, channels last when
// `channels_last` (C × H × W), as a float32 array of its own.
cv::Mat fromNetwork(const torch::Tensor& out, bool channels_last) {
  torch::Tensor t = out.squeeze();
  if (channels_last) t = t.permute({1, 2, 0});
  t = t.to(torch::kCPU, torch::kFloat32).contiguous();
  if (t.dim() == 0) t = t.reshape({1, 1});
  if (t.dim() == 1) t = t.unsqueeze(1);  // a single row or column stays two-dimensional
  const int channels = t.dim() == 3 ? static_cast<int>(t.size(2)) : 1;
  cv::Mat result(static_cast<int>(t.size(0)), static_cast<int>(t.size(1)), CV_32FC(channels));
  std::memcpy(result.data, t.data_ptr(), static_cast<std::size_t>(t.nbytes()));
  return result;
}

// LibTorch's own thread count is half the machine's CPUs, whatever the
// process's affinity: under `taskset` its OpenMP workers outnumber the CPUs,
// and they spin between layers against each other and against ONNX
// Runtime's pool. The kit's layers are too small to share well, so the
// first engine sets the intra-op threads from the kit setting
// "torch_threads" (1 when unset), before any OpenMP worker exists; the
// engines run no inter-op work.
//
// The system's BLAS, which LibTorch calls for its matrix products, keeps a
// pool of its own that LibTorch's count does not reach: OpenBLAS (Debian's
// libblas.so.3 on a fresh machine) starts one thread per CPU when it is
// loaded, and its workers spin after every call, about as much CPU again as
// the engine's own on one core. It gets the same count, through its own
// entry point where the process's BLAS is OpenBLAS (found by name, since
// which BLAS libblas.so.3 is stays the system's choice).
void sizeTorchThreads() {
  static std::once_flag sized;
  std::call_once(sized, [] {
    const int threads = threadsSetting("torch_threads", "1");
    at::set_num_threads(threads);
    using SetBlasThreads = void (*)(int);
    if (auto* set = reinterpret_cast<SetBlasThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
      set(threads);
    }
    try {
      at::set_num_interop_threads(1);
    } catch (const c10::Error&) {
      // The application started LibTorch's inter-op pool itself: its size stays.
    }
  });
}

}  // namespace

// ---------------------------------------------------------------- loaders

std::shared_ptr<torchconf::BaseModel> load_torch(const fs::path& path) {
  register_tactile_blocks();
  auto model = std::make_shared<torchconf::BaseModel>(path / "config.yaml");
  model->to(engineDevice());
  model->load(path / "checkpoint_best.pth", "cuda");
  model->fuse();
  model->halfPrecision();
  model->eval();
  return model;
}

std::shared_ptr<torchconf::BaseModel> load_to_torch(const utils::EncryptDB& edb,
                                                    const std::string& key) {
  const std::string config_key = key + ".config";
  if (!edb.data().find(Value(config_key))) throw std::out_of_range(key + " not found");
  register_tactile_blocks();
  auto model = std::make_shared<torchconf::BaseModel>(entryBytes(edb, config_key), true);
  model->to(engineDevice());
  if (edb.data().find(Value(key + ".is_fused"))) model->fuse();
  if (key.find("fp16") != std::string::npos) model->halfPrecision();
  const Value* weights = edb.data().find(Value(key));
  if (!weights) throw std::out_of_range(key);
  if (!weights->isBytes())
    throw std::invalid_argument(key + " holds " + weights->typeName() + ", not weights");
  std::istringstream stream(weights->asBytes());
  model->load(stream, "cuda");
  return model;
}

// ---------------------------------------------------------------- engine

std::shared_ptr<TorchInfer> TorchInfer::make(std::shared_ptr<utils::EncryptDB> edb,
                                             std::string infer_size_str, const Kwargs& kwargs) {
  refuseRepeated("TorchInfer", kwargs, {{"edb", false}, {"infer_size_str", false}});
  return utils::infer_singleton<TorchInfer>(std::move(edb), std::move(infer_size_str),
                                            EngineKwargs(kwargs));
}

TorchInfer::TorchInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str,
                       const EngineKwargs& kwargs) {
  sizeTorchThreads();
  const std::string missing = "No " + infer_size_str + " model found in edb or kwargs.";
  if (const Value* models = kwargs.values().find(Value("models"))) {
    std::tie(depth_model_, diff_model_, flow_model_) =
        load_models(modelPaths(*models), [](const std::string& path) { return load_torch(path); });
  } else if (edb) {
    const std::vector<std::string> keys = edb->keys();
    // Every kind's candidates are chosen before anything is loaded.
    auto choose = [&](const std::string& prefix) -> std::optional<std::string> {
      const std::string wanted = prefix + infer_size_str;
      for (const auto& key : keys) {
        if (key.find(wanted) != std::string::npos && key.find("onnx") != std::string::npos)
          return key;
      }
      return std::nullopt;
    };
    const auto depth = choose("depth-");
    const auto diff = choose("diff-");
    const auto flow = choose("flow-");
    auto load =
        [&](const std::optional<std::string>& key) -> std::shared_ptr<torchconf::BaseModel> {
      if (!key) return nullptr;
      auto model = load_to_torch(*edb, *key);
      model->eval();
      return model;
    };
    depth_model_ = load(depth);
    diff_model_ = load(diff);
    flow_model_ = load(flow);
  }
  if (!depth_model_ || !diff_model_ || !flow_model_) throw std::runtime_error(missing);
}

// The passes never change the networks (evaluation mode since loading), so
// two threads may run them at once.
cv::Mat TorchInfer::inferDepth(const cv::Mat& image_diff) const {
  const torch::Tensor out = depth_model_->predict(toNetwork(image_diff), 0).tensor();
  return fromNetwork(out, false);
}

cv::Mat TorchInfer::inferDiff(const cv::Mat& image) const {
  return fromNetwork(diff_model_->predict(toNetwork(image), 0).tensor(), true);
}

cv::Mat TorchInfer::inferMarker(const cv::Mat& image_deform,
                                const cv::Mat& image_ref_binary) const {
  const torch::Tensor deform = toNetwork(image_deform);
  const torch::Tensor ref = toNetwork(image_ref_binary);
  const torch::Tensor out =
      flow_model_->predict(torchconf::LayerValue::list({ref, deform}), 0).tensor();
  return fromNetwork(out, true);
}

}  // namespace tavixsdk::tavixInfer

// What the factory calls after loading this library by its path.
extern "C" TAVIX_EXPORT void tavix_register_torch() {
  using tavixsdk::tavixInfer::InferBase;
  using tavixsdk::tavixInfer::Kwargs;
  using tavixsdk::tavixInfer::TorchInfer;
  tavixsdk::tavixInfer::register_tactile_blocks();
  tavixsdk::tavixInfer::registerTorchEngine([](std::shared_ptr<tavixsdk::utils::EncryptDB> edb,
                                               const std::string& size,
                                               const Kwargs& kwargs) -> std::shared_ptr<InferBase> {
    return TorchInfer::make(std::move(edb), size, kwargs);
  });
}
