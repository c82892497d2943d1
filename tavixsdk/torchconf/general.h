#pragma once

// General functions of the network builder: initial weights, image and
// tensor conversion, the profiler's clock, weights saving, state dicts and
// console colours (the toolkit's colorstr).

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/functions/colorstr.h"

namespace tavixsdk::torchconf {

using vistane::colorstr;

/// Gives a new network its initial weights, walking `module` parent first:
/// Conv2d (and derived) biases 0; BatchNorm2d weights 1 and biases 0
/// (running statistics untouched); Linear weights Xavier-uniform (gain 1),
/// biases 0; LeakyReLU, ReLU, ReLU6 and the kit's SiLU in place. Each module
/// takes the first rule it matches.
TAVIX_EXPORT void initialize_weights(torch::nn::Module& module);

/// An image as a network input, 1 × C × H × W: a two-axis image gains a
/// channel axis, a three-axis one whose last extent is smaller than its first
/// is taken as channels-last and moved first; 8-bit images become float32 in
/// 0..1, other types keep theirs. The tensor shares the array's memory where
/// no copy is needed (channels-first, not 8-bit) and keeps the array alive.
/// \throws TypeError for element types the tensor library has no type of
/// (uint16, uint32, uint64); IndexError for fewer than two axes.
TAVIX_EXPORT torch::Tensor img_to_tensor(const utils::NDArray& img);
/// The same for a Mat (its shape as an array: H × W × C, see NDArray).
TAVIX_EXPORT torch::Tensor img_to_tensor(const cv::Mat& img);
/// The same for a host tensor.
/// \throws TypeError for a tensor on a device; std::runtime_error for one
/// that records gradients (as numpy() refuses both).
TAVIX_EXPORT torch::Tensor img_to_tensor(const torch::Tensor& img);

/// A network output as an image array H × W × C: a leading batch axis of 1
/// dropped, channels moved last, copied to host memory; the element type is
/// kept (half precision as float16).
/// \throws std::runtime_error for a tensor that records gradients;
/// ValueError "axes don't match array" for one that is not three-dimensional
/// once the batch axis is gone.
TAVIX_EXPORT utils::NDArray tensor_to_numpy(const torch::Tensor& tensor);
/// The same for a layer value: a list gives a list of results.
TAVIX_EXPORT utils::Value tensor_to_numpy(const LayerValue& value);

/// Converts the floating-point parameters and buffers to half precision and
/// leaves the others (batch counters) as they are, as PyTorch's half() does;
/// LibTorch's to(kHalf) would convert the integer ones too.
TAVIX_EXPORT void half(torch::nn::Module& module);

/// Wall-clock seconds, after the GPU has finished its queued work (when
/// there is one).
TAVIX_EXPORT double time_sync();

/// A module's state dict as the tensor library orders it: per module its
/// parameters, then its buffers, then its children's entries.
TAVIX_EXPORT std::vector<std::pair<std::string, torch::Tensor>> state_dict(const torch::nn::Module& module);

/// Writes `model`'s state dict to log_dir/checkpoint_<file_name>.pth
/// (directories created, an existing file replaced whole), in the weights
/// file form that the tensor library's load reads.
TAVIX_EXPORT void save_model(const std::filesystem::path& log_dir, const torch::nn::Module& model,
                             const utils::Value& file_name);

/// The tensors of a weights file, on the CPU, in its order; tensors that
/// share a storage in the file share it here.
TAVIX_EXPORT std::vector<std::pair<std::string, torch::Tensor>> load_weights(const std::filesystem::path& path);

}  // namespace tavixsdk::torchconf
