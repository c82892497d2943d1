#pragma once

// The PyTorch engine: the depth, marker-free and flow networks as graph
// builder networks (LibTorch), from a Torch model store (".tedb") or from
// network folders, and the two loaders behind it.
//
// The CUDA device is stood in for by the CPU (Debian's LibTorch has no
// CUDA): "cuda" means the CPU, and half precision is the graph builder's
// CPU form (weights rounded through float16, half tensors in and out).

#include <torch/torch.h>
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/utils/encryptDB.h"

namespace tavixsdk::tavixInfer {

/// A network folder's network: built from "config.yaml", moved to "cuda",
/// "checkpoint_best.pth" loaded (unfused weights), fused, half precision,
/// evaluation mode. Registers the tactile blocks first.
TAVIX_EXPORT std::shared_ptr<torchconf::BaseModel> load_torch(const std::filesystem::path& path);

/// The store entry `key`'s network: built from the description bytes of
/// key + ".config" (its table prints), moved to "cuda", fused when key +
/// ".is_fused" is present, half precision when the key holds "fp16", then
/// the weights of `key` loaded from memory. Left in training mode.
/// \throws std::out_of_range "<key> not found" when key + ".config" is
/// missing (before anything is built), "<key>" when the weights are;
/// std::invalid_argument for entries that are not byte strings.
TAVIX_EXPORT std::shared_ptr<torchconf::BaseModel> load_to_torch(const utils::EncryptDB& edb,
                                                                 const std::string& key);

/// The PyTorch engine: inferDepth, inferDiff and inferMarker (no combined
/// pass).
class TAVIX_EXPORT TorchInfer : public InferBase {
 public:
  /// One engine per distinct set of arguments (the same store object, equal
  /// size text and keyword settings), kept for the life of the process.
  /// \throws std::invalid_argument "TorchInfer() got multiple values for
  /// keyword argument 'edb'" (or 'infer_size_str'); the unhashable-value
  /// error of EngineKwargs; the constructor's errors.
  static std::shared_ptr<TorchInfer> make(std::shared_ptr<utils::EncryptDB> edb,
                                          std::string infer_size_str, const Kwargs& kwargs = {});

  /// Loads the networks (use make()): from the folders of the keyword
  /// setting "models" when given, else from the store: for depth, diff and
  /// flow the first key holding "<kind>-<size>" and "onnx".
  /// \throws std::runtime_error "No <size> model found in edb or kwargs."
  /// when a network is missing; the loaders' errors.
  TorchInfer(std::shared_ptr<utils::EncryptDB> edb, std::string infer_size_str,
             const EngineKwargs& kwargs);

  cv::Mat inferDepth(const cv::Mat& image_diff) const override;
  cv::Mat inferDiff(const cv::Mat& image) const override;
  /// The flow network gets [reference mask, current mask].
  cv::Mat inferMarker(const cv::Mat& image_deform, const cv::Mat& image_ref_binary) const override;

  const std::shared_ptr<torchconf::BaseModel>& _depth_model() const { return depth_model_; }
  const std::shared_ptr<torchconf::BaseModel>& _diff_model() const { return diff_model_; }
  const std::shared_ptr<torchconf::BaseModel>& _flow_model() const { return flow_model_; }

 private:
  std::shared_ptr<torchconf::BaseModel> depth_model_, diff_model_, flow_model_;
};

}  // namespace tavixsdk::tavixInfer

/// The Torch library's registration function: enters the tactile blocks and
/// the PyTorch engine's maker (registerTorchEngine). The factory
/// calls it after loading the library by its path; programs that link the
/// library call it themselves.
extern "C" TAVIX_EXPORT void tavix_register_torch();
