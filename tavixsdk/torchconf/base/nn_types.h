#pragma once

// LibTorch's module types as model descriptions name them ("nn.Conv2d",
// "torch.nn.Conv2d"), with PyTorch's parameter names, order and defaults.
// Where LibTorch's module differs from PyTorch's in what it accepts, the kit
// has its own module of the same name (Upsample here; SiLU, Softmax and
// LogSoftmax in conv.h).

#include <torch/torch.h>

#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/base/conv.h"

namespace tavixsdk::torchconf {

/// Upsample as PyTorch's: a `size` or `scale_factor` given as one value
/// applies to every spatial dimension of the input.
class TAVIX_EXPORT Upsample : public torch::nn::Module {
 public:
  /// \throws ValueError for an unknown mode.
  Upsample(std::optional<Ints> size = std::nullopt, std::optional<std::vector<double>> scale_factor = std::nullopt,
           std::string mode = "nearest", std::optional<bool> align_corners = std::nullopt,
           std::optional<bool> recompute_scale_factor = std::nullopt);
  explicit Upsample(const BoundArgs& a);
  torch::Tensor forward(const torch::Tensor& x);

  std::optional<Ints> size;
  std::optional<std::vector<double>> scale_factor;
  std::string mode;
  std::optional<bool> align_corners;
  std::optional<bool> recompute_scale_factor;
};

/// The LibTorch module types the "nn." and "torch.nn." layer-type names
/// offer, in the table's order: Conv2d, BatchNorm2d, MaxPool2d, AvgPool2d,
/// Upsample, Identity, ReLU, LeakyReLU, SiLU, Sigmoid, Tanh, Softmax,
/// LogSoftmax, LocalResponseNorm.
TAVIX_EXPORT const std::vector<std::string>& nn_type_names();

}  // namespace tavixsdk::torchconf
