#pragma once

// The kit's inference engines: the interface the processing graph calls
// (InferBase), the engine factory, the ONNX Runtime engine (OnnxInfer), the
// engine for the NPU of RK3588 and RK3576 boards (RknnInfer), and the
// loaders that turn model store entries into runnable networks.
//
// Arrays at the interface are dense height x width x channels cv::Mats: a
// 2-D Mat whose channel count is the last axis (H x W x 3 images, H x W x 1
// masks, float32 values in 0..1). Results are new arrays owned by the
// caller; no operation changes its arguments. Depth maps and the marker
// binary come back as single-channel H x W Mats, flow maps as hf x wf Mats
// with C >= 3 channels (displacement along x and y, then a coarse depth).
//
// Runtimes are bound when a network of their kind is loaded: the kit loads
// and opens stores on a machine without ONNX Runtime, and only the ONNX
// loaders fail there.
//
// Thread safety: every engine may be called from several threads at once
// (the application's and a recorder's); ONNX Runtime's sessions run
// concurrently, the NPU runtime's calls are serialised by RknnInfer.

#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInfer/inference/rknn.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {
class ConfigManager;
}

namespace tavixsdk::tavixInfer {

namespace detail::ort {
class Session;
}

/// Further keyword settings of an engine (the configuration manager's).
using Kwargs = utils::ValueDict;

/// An ONNX Runtime inference session on one network.
class TAVIX_EXPORT InferenceSession {
 public:
  explicit InferenceSession(std::shared_ptr<detail::ort::Session> session);
  ~InferenceSession();

  /// The execution providers the session uses, in priority order
  /// ("CUDAExecutionProvider" first when the GPU serves it).
  const std::vector<std::string>& get_providers() const;
  std::vector<std::string> inputNames() const;
  std::vector<std::string> outputNames() const;
  /// One run with the named inputs; one array per requested output, in
  /// order, in the network's own element type.
  /// \throws std::runtime_error with ONNX Runtime's message.
  std::vector<utils::NDArray> run(
      const std::vector<std::string>& output_names,
      const std::vector<std::pair<std::string, utils::NDArray>>& inputs) const;

  const std::shared_ptr<detail::ort::Session>& binding() const { return session_; }

 private:
  std::shared_ptr<detail::ort::Session> session_;
};

using SessionPtr = std::shared_ptr<InferenceSession>;

/// The five results of a combined pass, in the networks' order.
struct AllInOneResult {
  cv::Mat img_marker_free;     ///< H x W x 3
  cv::Mat img_obj_enhance;     ///< H x W x 3
  cv::Mat img_marker_enhance;  ///< H x W
  cv::Mat img_depth;           ///< h x w
  cv::Mat flow;                ///< hf x wf x C
};

/// Keyword settings as part of an engine's identity: the names and values,
/// in any order. Every value must be hashable (text, numbers, flags, None,
/// tuples …).
class TAVIX_EXPORT EngineKwargs {
 public:
  /// \throws std::invalid_argument "unhashable type: 'list'" (or 'dict' …).
  EngineKwargs(const Kwargs& kwargs = {});
  const Kwargs& values() const { return kwargs_; }
  friend bool operator<(const EngineKwargs& a, const EngineKwargs& b) {
    return a.identity_ < b.identity_;
  }
  friend bool operator==(const EngineKwargs& a, const EngineKwargs& b) {
    return a.identity_ == b.identity_;
  }

 private:
  Kwargs kwargs_;
  std::string identity_;
};

class TAVIX_EXPORT InferBase {
 public:
  virtual ~InferBase();

  /// The engine for one sensor: reads the sensor type, inference size,
  /// runtime and board of `config`, opens the model store of that type and
  /// runtime (PROJ_DIR()/tavixInterface/guiConfig/<type>.<suffix>) and
  /// builds the engine. Prints "Init infer engine", or "Cannot find <type>
  /// infer config" when the store file is missing. Every call reads the
  /// store again; an engine for the same networks and settings is shared
  /// (see OnnxInfer::make).
  /// \throws std::runtime_error "cannot init infer engine." for any failure
  /// after the configuration was read, with the cause nested (and printed
  /// first when TAVIX_DEBUG is true); errors reading the configuration pass
  /// through.
  static std::shared_ptr<InferBase> create(const tavixInterface::ConfigManager& config,
                                           bool use_gpu = true);
  /// As create, with the stores read from `store_dir`
  /// (<store_dir>/<type>.<suffix>) instead of the kit's: another set of
  /// networks for the same sensors, handed to Sensor::make.
  static std::shared_ptr<InferBase> create(const tavixInterface::ConfigManager& config, bool use_gpu,
                                           const std::filesystem::path& store_dir);

  /// The depth map (H x W) of an object-enhanced image (H x W x 3).
  /// \throws std::logic_error "inferDepth not implemented" here.
  virtual cv::Mat inferDepth(const cv::Mat& image_diff) const;
  /// The marker-free image (H x W x 3) of an image (H x W x 3).
  /// \throws std::logic_error "inferDiff not implemented" here.
  virtual cv::Mat inferDiff(const cv::Mat& image) const;
  /// The flow map (hf x wf x C) between the current marker mask and the
  /// reference mask (both H x W x 1).
  /// \throws std::logic_error "inferMarker not implemented" here.
  virtual cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) const;
  /// All five results from the current image, the reference marker-free
  /// image and the reference marker mask.
  /// \throws std::logic_error "inferAllInOne not implemented" here.
  virtual AllInOneResult inferAllInOne(const cv::Mat& img_float, const cv::Mat& img_ref_float,
                                       const cv::Mat& img_ref_binary) const;

  /// Set, and true, only on an ONNX Runtime engine whose sessions run on the
  /// CPU; readers take an unset flag as false.
  const std::optional<bool>& using_cpu() const { return using_cpu_; }

 protected:
  std::optional<bool> using_cpu_;
};

/// The ONNX Runtime engine.
class TAVIX_EXPORT OnnxInfer : public InferBase {
 public:
  /// The engine for these arguments: made once for each distinct set (the
  /// same networks — the bytes of the store entries the engine would run,
  /// from any store object — equal size text, flag and keyword settings)
  /// and kept for the life of the process, so a sensor closed and opened
  /// again finds its engine. A failed construction keeps nothing.
  /// \throws std::invalid_argument "OnnxInfer() got multiple values for
  /// keyword argument 'use_gpu'" when `kwargs` holds it too (likewise for
  /// "edb" and "infer_size_str"); the unhashable-value error of
  /// EngineKwargs; the constructor's errors.
  static std::shared_ptr<OnnxInfer> make(std::shared_ptr<utils::EncryptDB> edb,
                                         std::string infer_size_str, bool use_gpu,
                                         const Kwargs& kwargs = {});

  /// Opens the networks (use make()): from the network files of the keyword
  /// setting "models" when given, else from the store — the combined
  /// network for "160x96", otherwise the depth, marker-free and flow
  /// networks — then prints "infer session using GPU" or "infer session
  /// using CPU".
  /// \throws std::runtime_error "No <size> model found in edb or kwargs."
  /// when a network is missing; "The entry \"<key>\" of the model store
  /// <path> holds no depth network: it takes \"image\" and gives
  /// \"image_plain\", where the depth network takes \"image_diff\" and gives
  /// \"image_depth\"" (or "The network file <path> …") for a network whose
  /// inputs are not those the engine feeds it, or that lacks an output it
  /// asks for; the loaders' and ONNX Runtime's errors.
  OnnxInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str, bool use_gpu,
            const EngineKwargs& kwargs);

  AllInOneResult inferAllInOne(const cv::Mat& img_float, const cv::Mat& img_ref_float,
                               const cv::Mat& img_ref_binary) const override;
  cv::Mat inferDepth(const cv::Mat& image_diff) const override;
  cv::Mat inferDiff(const cv::Mat& image) const override;
  cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) const override;

  // The sessions: none (null) where the layout has no such network;
  // _multi_model exists only in the combined layout.
  const SessionPtr& _depth_model() const { return depth_model_; }
  const SessionPtr& _diff_model() const { return diff_model_; }
  const SessionPtr& _flow_model() const { return flow_model_; }
  const std::optional<SessionPtr>& _multi_model() const { return multi_model_; }

 private:
  SessionPtr depth_model_;
  SessionPtr diff_model_;
  SessionPtr flow_model_;
  std::optional<SessionPtr> multi_model_;
};

/// The engine for the NPU of RK3588 and RK3576 boards: the combined network
/// only.
class TAVIX_EXPORT RknnInfer : public InferBase {
 public:
  /// As OnnxInfer::make, for the store, the size text and the NPU target
  /// ("rk3588", "rk3576").
  static std::shared_ptr<RknnInfer> make(std::shared_ptr<utils::EncryptDB> edb,
                                         std::string infer_size_str, std::string target,
                                         const Kwargs& kwargs = {});

  /// Loads the first store entry whose key holds the size text and "rknn"
  /// (use make()).
  /// \throws std::runtime_error "Unsupported infer size: <size>." when there
  /// is none; load_to_rknn's errors.
  RknnInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str, std::string target,
            const EngineKwargs& kwargs);

  /// Inputs go to the runtime as they are, with a batch axis, channels last;
  /// the five outputs come back without their axes of length one, images
  /// and flow channels last, in the runtime's element type.
  /// \throws std::runtime_error "too many values to unpack (expected 5)" or
  /// "not enough values to unpack (expected 5, got <n>)"; the runtime's
  /// errors.
  AllInOneResult inferAllInOne(const cv::Mat& img_float, const cv::Mat& img_ref_float,
                               const cv::Mat& img_ref_binary) const override;
  /// The first result of inferAllInOne(image, a copy of it, zeros of 16-bit
  /// floats H x W x 1).
  cv::Mat inferDiff(const cv::Mat& img_float) const override;

 private:
  mutable std::mutex mutex_;  // serialises every call into model_
  std::unique_ptr<RKNN> model_;
};

/// A session on the store entry `key` (a serialised ONNX model), asking for
/// the CUDA provider before the CPU when `use_gpu`.
/// \throws std::out_of_range "<key> not found"; std::invalid_argument when
/// the entry is not a byte string; std::runtime_error when ONNX Runtime is
/// not installed (naming scripts/setup.sh) or refuses the model.
TAVIX_EXPORT SessionPtr load_to_onnx(const utils::EncryptDB& edb, const std::string& key,
                                     bool use_gpu = true);

/// The NPU runtime with the store entry `key` loaded (from a private
/// temporary file, removed on every path) and initialised for `target`.
/// \throws std::out_of_range "<key> not found"; std::runtime_error
/// "load_rknn failed with status <n>" or "init_runtime failed with status
/// <n> for target <target>"; the runtime's errors.
TAVIX_EXPORT std::unique_ptr<RKNN> load_to_rknn(const utils::EncryptDB& edb, const std::string& key,
                                                const std::string& target);

/// A session on the network file at `path`.
/// \throws utils::OSError when the file cannot be read; as load_to_onnx.
TAVIX_EXPORT SessionPtr load_onnx(const std::string& path, bool use_gpu = true);

// What another engine library (the PyTorch engine) shares with the engines
// here: the same store entries, keyword refusals and "models" settings.

/// The bytes of the store entry `key`.
/// \throws std::out_of_range "<key> not found"; std::invalid_argument for
/// an entry that is not a byte string.
TAVIX_EXPORT const std::string& entryBytes(const utils::EncryptDB& edb, const std::string& key);
/// Python's refusal of a keyword setting that repeats an argument: each
/// (name, given by keyword) found in `kwargs` fails with "<cls>() got
/// multiple values for [keyword ]argument '<name>'".
TAVIX_EXPORT void refuseRepeated(const char* cls, const Kwargs& kwargs,
                                 std::initializer_list<std::pair<const char*, bool>> arguments);
/// A thread count the kit setting `key` asks for ("infer_threads",
/// "torch_threads"): "auto" is the number of CPUs the calling thread may run
/// on (its affinity), else a whole number from 1 to kMaxThreadsSetting;
/// `when_unset` stands for a setting that is not set.
/// \throws std::invalid_argument "<key> must be auto or a number of threads
/// from 1 to 256, not '<text>'".
TAVIX_EXPORT int threadsSetting(const std::string& key, const std::string& when_unset);
inline constexpr int kMaxThreadsSetting = 256;
/// The texts of the keyword setting "models" (a tuple or list).
/// \throws std::invalid_argument for any other value.
TAVIX_EXPORT std::vector<std::string> modelPaths(const utils::Value& models);

/// Makes the PyTorch engine for a store (or none), a size text and the
/// keyword settings.
using TorchEngineMaker = std::function<std::shared_ptr<InferBase>(std::shared_ptr<utils::EncryptDB>,
                                                                  const std::string&, const Kwargs&)>;
/// Enters the PyTorch engine's maker for InferBase::create. Called by the
/// Torch library's registration function (tavix_register_torch), which the
/// factory calls after loading that library by its path.
TAVIX_EXPORT void registerTorchEngine(TorchEngineMaker make);

/// The depth, marker-free and flow networks among `model_paths`: for each,
/// `load_func` of the first path whose text holds "depth", "diff" or "flow"
/// (case-sensitive, anywhere in the path), or none.
template <typename Load>
auto load_models(const std::vector<std::string>& model_paths, Load load_func) {
  using Result = decltype(load_func(std::string()));
  auto first = [&](const char* word) -> Result {
    for (const auto& path : model_paths) {
      if (path.find(word) != std::string::npos) return load_func(path);
    }
    return Result{};
  };
  Result depth = first("depth");
  Result diff = first("diff");
  Result flow = first("flow");
  return std::make_tuple(std::move(depth), std::move(diff), std::move(flow));
}

}  // namespace tavixsdk::tavixInfer
