#pragma once

// The network blocks: composite layers built from the layer library's units
// (conv.h). Model descriptions name them by their class names; the graph
// builder finds them in its layer-type table after the layer library, so
// "DwPwConv" in a description is the block below.
//
// As with the layers, the sub-module names and their creation order are the
// keys of the stored weights (cv1.conv.weight, m.0.cv2.bn.running_mean …).
// Hidden widths from a factor are the integer part of the product taken in
// double precision (100 × 0.29 gives 28); a width below 1 is refused when the
// block is built, since such a block has nothing to compute with.

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/args.h"
#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::torchconf::block {

/// The kernels of a bottleneck's two units: each one int or a
/// height-width pair.
using KernelPair = std::pair<Ints, Ints>;

/// A kernel pair from a description value: a list or tuple whose first two
/// entries are ints or pairs (further entries are not read).
/// \throws TypeError for a value that is not a sequence; IndexError for
/// fewer than two entries.
TAVIX_EXPORT KernelPair kernelPairOf(const utils::Value& value);

/// int(c2 · expansion), the product in double precision, truncated.
/// \throws ValueError naming the block when it is below 1.
TAVIX_EXPORT std::int64_t hiddenWidth(const char* cls, std::int64_t c2, double expansion);

/// cv2(cv1(x)), plus x when `shortcut` (and c1 == c2).
class TAVIX_EXPORT BottleneckC2 : public torch::nn::Module {
 public:
  BottleneckC2(std::int64_t c1, std::int64_t c2, bool shortcut = true, double expansion = 0.5,
               const KernelPair& kernel_size = {{3}, {3}}, const ActivationSpec& activation = "leakyrelu",
               std::int64_t groups = 1, const std::string& padding_mode = "zeros");
  explicit BottleneckC2(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<Conv> cv1, cv2;
  bool shortcut;
};

/// Cross-stage partial block: cv1 widens to 2·c_, the first half runs
/// through the bottlenecks `m`, the second passes; cv_out joins both.
class TAVIX_EXPORT C2 : public torch::nn::Module {
 public:
  C2(std::int64_t c1, std::int64_t c2, std::int64_t n_layer = 1, bool shortcut = true, double expansion = 0.5,
     const KernelPair& kernel_size = {{3}, {3}}, const ActivationSpec& activation = "leakyrelu",
     std::int64_t groups = 1, const std::string& padding_mode = "zeros");
  explicit C2(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<Conv> cv1, cv_out;
  torch::nn::Sequential m{nullptr};

 private:
  std::vector<std::shared_ptr<BottleneckC2>> chain_;
};

/// The faster cross-stage block: the bottlenecks chain on the second half
/// and every intermediate result joins the output unit's input.
class TAVIX_EXPORT C2f : public torch::nn::Module {
 public:
  C2f(std::int64_t c1, std::int64_t c2, std::int64_t n_layer = 1, bool shortcut = false, double expansion = 0.5,
      const KernelPair& kernel_size = {{3}, {3}}, const ActivationSpec& activation = "relu",
      std::int64_t groups = 1, const std::string& padding_mode = "zeros");
  explicit C2f(const BoundArgs& a);
  static const Signature& signature();
  /// Cuts cv1's output into two equal chunks.
  torch::Tensor forward(const torch::Tensor& x);
  /// Cuts it by the sizes (c_, c_); the same result.
  torch::Tensor forward_split(const torch::Tensor& x);

  std::int64_t c_;
  std::shared_ptr<Conv> cv1, cv2;
  torch::nn::ModuleList m{nullptr};

 private:
  torch::Tensor join(std::vector<torch::Tensor> y);
};

/// The blocks' depthwise-pointwise convolution: the layer library's unit of
/// the same name, arguments and keys (descriptions reach this one).
class TAVIX_EXPORT DwPwConv : public torchconf::DwPwConv {
 public:
  using torchconf::DwPwConv::DwPwConv;
};

/// Depthwise then pointwise, each stage a RepConv2 (folded by fuse).
class TAVIX_EXPORT DwPwRep : public torch::nn::Module {
 public:
  DwPwRep(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size = 3, std::int64_t stride = 1,
          std::int64_t groups = 1, std::int64_t branches = 3, const ActivationSpec& activation = "leakyrelu",
          const std::string& padding_mode = "zeros");
  explicit DwPwRep(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<RepConv2> rep_dw, rep_pw;
};

/// Pointwise widening to c_mid (c2 when absent), depthwise, pointwise
/// narrowing; no residual sum.
class TAVIX_EXPORT InvertedRep : public torch::nn::Module {
 public:
  InvertedRep(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size = 3, std::int64_t stride = 1,
              std::optional<std::int64_t> c_mid = std::nullopt, std::int64_t branches = 3,
              const ActivationSpec& activation = "leakyrelu", const std::string& padding_mode = "zeros");
  explicit InvertedRep(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<RepConv2> rep_pw1, rep_dw, rep_pw2;
};

/// Fast spatial pyramid pooling: cv1 halves the channels, the map and
/// `n_level` max-pooled copies of it are stacked and mixed by cv2.
class TAVIX_EXPORT SPPF : public torch::nn::Module {
 public:
  SPPF(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size = 5, std::int64_t n_level = 3);
  explicit SPPF(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::int64_t n_level;
  std::shared_ptr<Conv> cv1, cv2;
  torch::nn::MaxPool2d m{nullptr};
};

/// A fixed Gaussian blur of three-channel images: a depthwise convolution
/// with replicated borders whose weight (stored, never trained) is the
/// normalised Gaussian kernel.
class TAVIX_EXPORT GaussianBlurConv : public torch::nn::Module {
 public:
  GaussianBlurConv(std::int64_t kernel_size, double sigma);
  explicit GaussianBlurConv(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  /// The 3 × 1 × k × k float32 kernel: exp(−t² / 2σ²) over the offsets
  /// 1 − ⌈k/2⌉ … ⌊k/2⌋, normalised, as an outer product.
  static torch::Tensor create_gaussian_kernel(std::int64_t kernel_size, double sigma);

  torch::nn::Conv2d conv{nullptr};
};

/// The high-pass image x − blur(x) + 0.5 through a 3 × 3 unit and a
/// depthwise-pointwise block.
class TAVIX_EXPORT DiffBlock : public torch::nn::Module {
 public:
  /// \throws AssertionError (no message) for c1 other than 3.
  DiffBlock(std::int64_t c1, std::int64_t c2, std::int64_t stride, std::int64_t gaussian_kernel = 31,
            double sigma = 15);
  explicit DiffBlock(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<GaussianBlurConv> blur;
  std::shared_ptr<Conv> cv;
  std::shared_ptr<DwPwConv> cv2;
};

/// The marker lattice of a head: `grid_xy` (W, H), `cols` × `rows` points
/// spaced W // cols apart on both axes, centred in the frame.
struct TAVIX_EXPORT MarkerLattice {
  std::int64_t width = 640, height = 480, cols = 14, rows = 10;
  std::int64_t marker_interval = 0, scale = 0;

  /// \throws ValueError when `grid_xy` does not unpack into two ints;
  /// ZeroDivisionError for no columns.
  static MarkerLattice of(const utils::Value& grid_xy, std::int64_t cols, std::int64_t rows);
  /// 1 × 2 × rows × cols in the default floating type: x in channel 0.
  /// \throws IndexError for no rows.
  torch::Tensor defaultGrid() const;
  /// Pixel positions (channels last, B × R × C × 2) to the sampler's
  /// corner-aligned coordinates: p / (R // 2) − 1, in `dtype`.
  torch::Tensor normalise(const torch::Tensor& points_last, const torch::Device& device,
                          torch::ScalarType dtype) const;
};

/// The first marker-grid head: refines a grid (B × 2 × rows × cols, pixels)
/// on a feature map in `n_iter` steps and adds a confidence channel.
class TAVIX_EXPORT MarkerHead : public torch::nn::Module {
 public:
  MarkerHead(std::int64_t c1, std::int64_t c_mid, std::int64_t n_iter = 1,
             const utils::Value& grid_xy_range = utils::Value::tuple({640, 480}), std::int64_t cols = 14,
             std::int64_t rows = 10);
  explicit MarkerHead(const BoundArgs& a);
  static const Signature& signature();
  /// `x` is the list (feature map, grid); returns B × 3 × rows × cols.
  /// \throws ValueError when `x` does not hold exactly two items.
  LayerValue forward(const LayerValue& x);
  torch::Tensor sample_once(const torch::Tensor& feat, const torch::Tensor& grid);
  torch::Tensor get_default_grid() const { return lattice_.defaultGrid(); }

  utils::Value grid_xy;
  std::int64_t cols, rows, marker_interval, scale, n_iter;
  torch::nn::Sequential grid_convs{nullptr}, conf_convs{nullptr};
  torch::Tensor grid_init;

 private:
  MarkerLattice lattice_;
};

/// Python's unpacking of a layer value into two items.
/// \throws ValueError "too many values to unpack (expected 2)" / "not enough
/// values to unpack (expected 2, got 1)"; TypeError for a tensor.
TAVIX_EXPORT std::pair<torch::Tensor, torch::Tensor> unpackTwo(const LayerValue& x, const std::string& who);

}  // namespace tavixsdk::torchconf::block
