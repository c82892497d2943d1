#pragma once

// The tactile network blocks: the layers of the kit's tactile networks
// (marker head, difference images, correlation of two masks, the
// auto-encoder) on top of the network blocks of torchconf. Seven of them
// join the graph builder's registry through register_tactile_blocks(),
// which both Torch loaders call before they build a network; SrcVAE and the
// elementary sampler are used directly and cannot be named in a
// description.

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/args.h"
#include "tavixsdk/torchconf/base/block.h"
#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer {

namespace tc = torchconf;

/// Enters MarkerHead2, Detach, DiffBlock2, ADD, DiffHead, Correlation and
/// CorelationInput in the graph builder's registry, once per process.
TAVIX_EXPORT void register_tactile_blocks();

/// x[0] + sign · x[1] of a list (further items are not read).
class TAVIX_EXPORT ADD : public torch::nn::Module {
 public:
  explicit ADD(utils::Value sign = 1);
  explicit ADD(const tc::BoundArgs& a) : ADD(a.value("sign")) {}
  static const tc::Signature& signature();
  /// \throws IndexError "list index out of range" for fewer than two items.
  tc::LayerValue forward(const tc::LayerValue& x);
  utils::Value sign;
};

/// Its input without the gradient path behind it.
class TAVIX_EXPORT Detach : public torch::nn::Module {
 public:
  Detach() = default;
  explicit Detach(const tc::BoundArgs&) {}
  static const tc::Signature& signature();
  torch::Tensor forward(const torch::Tensor& x) { return x.detach(); }
};

/// A three-channel image from a six-channel input: `border` columns at the
/// left and right edges from channels 0–2, the middle from channels 3–5
/// (Python's slices: a border of 0 takes the whole width from 0–2).
class TAVIX_EXPORT DiffHead : public torch::nn::Module {
 public:
  explicit DiffHead(std::int64_t border_size = 5) : border(border_size) {}
  explicit DiffHead(const tc::BoundArgs& a) : DiffHead(a.integer("border_size")) {}
  static const tc::Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  std::int64_t border;
};

/// The high-pass image x − blur(x) + 0.5 beside the input, through one
/// 3 × 3 unit.
class TAVIX_EXPORT DiffBlock2 : public torch::nn::Module {
 public:
  /// \throws AssertionError (no message) for c1 other than 3.
  DiffBlock2(std::int64_t c1, std::int64_t c2, std::int64_t stride, std::int64_t gaussian_kernel = 7,
             double sigma = 5);
  explicit DiffBlock2(const tc::BoundArgs& a);
  static const tc::Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<tc::block::GaussianBlurConv> blur;
  std::shared_ptr<tc::Conv> cv;
};

/// Bilinear sampling of `input` (B × C × H × W) at `grid` (B × Ho × Wo × k,
/// corner-aligned coordinates, x first) from elementary operations: the
/// tensor library's grid_sample inside the map, 0 at every point outside
/// it. Named options (align_corners …) are accepted and change nothing.
/// \throws std::invalid_argument for an input whose height or width is
/// below 2, or that is not 4-dimensional; the tensor library's errors for a
/// grid that does not fit.
TAVIX_EXPORT torch::Tensor cst_grid_sample_bilinear(const torch::Tensor& input, const torch::Tensor& grid,
                                                    const tc::Kwargs& options = {});

/// The second marker-grid head: refines the grid like MarkerHead, and rates
/// each point from features at the final points and its displacement from
/// `grid_init` lifted to `c_mid2` channels. Loading takes a stored
/// grid_init over with its own shape.
class TAVIX_EXPORT MarkerHead2 : public torch::nn::Module, public tc::OwnLoadStep {
 public:
  using Sampler = std::function<torch::Tensor(const torch::Tensor&, const torch::Tensor&, bool)>;

  MarkerHead2(std::int64_t c1, std::int64_t c_mid, std::int64_t n_iter = 1,
              const utils::Value& grid_xy_range = utils::Value::tuple({640, 480}), std::int64_t cols = 14,
              std::int64_t rows = 10, std::int64_t c_mid2 = 128);
  explicit MarkerHead2(const tc::BoundArgs& a);
  static const tc::Signature& signature();
  /// `x` is (feature map, grid); returns B × 3 × R × C.
  tc::LayerValue forward(const tc::LayerValue& x);
  torch::Tensor sample_once(const torch::Tensor& feat, const torch::Tensor& grid);
  torch::Tensor get_default_grid() const { return lattice_.defaultGrid(); }
  /// Takes prefix + "grid_init" out of `entries`; the returned step puts it
  /// in (the device and type of the current lattice, its own shape).
  /// \throws KeyError naming the key when it is missing.
  std::function<void()> _load_from_state_dict(std::map<std::string, torch::Tensor>& entries,
                                              const std::string& prefix) override;

  /// The sampler of both sampling sites; replaceable.
  Sampler grid_sample;
  utils::Value grid_xy;
  std::int64_t cols, rows, marker_interval, scale, n_iter;
  torch::nn::Sequential grid_convs{nullptr};
  std::shared_ptr<tc::Conv> conf_conv1, conf_conv2;
  torch::nn::Sequential conf_conv3{nullptr};
  torch::Tensor grid_init;

 private:
  tc::block::MarkerLattice lattice_;
};

/// The cost volume of two maps over the displacements −d, −d + s, … ≤ d on
/// each axis (dy slower): channel sums of feat1 times the shifted feat2,
/// zero outside.
class TAVIX_EXPORT Correlation : public torch::nn::Module {
 public:
  /// \throws ValueError for a stride below 1 or a displacement below 0.
  explicit Correlation(std::int64_t max_displacement = 3, std::int64_t stride = 1);
  explicit Correlation(const tc::BoundArgs& a) : Correlation(a.integer("max_displacement"), a.integer("stride")) {}
  static const tc::Signature& signature();
  /// \throws ValueError for maps of unequal shape.
  torch::Tensor forward(const torch::Tensor& feat1, const torch::Tensor& feat2);
  /// What a description row reaches: the second map is missing.
  /// \throws TypeError "Correlation.forward() missing 1 required positional
  /// argument: 'feat2'".
  tc::LayerValue forward(const tc::LayerValue& x);

  std::int64_t max_displacement, stride, padding;
};

/// Two single-channel images through one shared stem, then the correlation
/// of the second's features (held) with the first's (shifted).
class TAVIX_EXPORT CorelationInput : public torch::nn::Module {
 public:
  explicit CorelationInput(std::int64_t max_displacement = 3, std::int64_t stride = 1);
  explicit CorelationInput(const tc::BoundArgs& a)
      : CorelationInput(a.integer("max_displacement"), a.integer("stride")) {}
  static const tc::Signature& signature();
  /// Returns [features of x[1], cost volume] along the channels.
  /// \throws IndexError "list index out of range" for fewer than two items.
  tc::LayerValue forward(const tc::LayerValue& x);

  std::int64_t max_displacement, stride;
  torch::nn::Sequential net1{nullptr};
  std::shared_ptr<Correlation> correlation;
};

/// A convolutional variational auto-encoder of 32 × 32 images.
class TAVIX_EXPORT SrcVAE : public torch::nn::Module {
 public:
  explicit SrcVAE(std::int64_t bottleneck_size, std::int64_t channel_size = 1);
  /// (mu, std) of the code.
  std::pair<torch::Tensor, torch::Tensor> encoder(const torch::Tensor& image);
  torch::Tensor decoder(const torch::Tensor& code);
  /// mu + std · fresh standard-normal noise (in evaluation too).
  torch::Tensor reparametrization(const torch::Tensor& mu, const torch::Tensor& std);
  /// (decoded, mu, std).
  std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> forward(const torch::Tensor& image);
  static torch::Tensor reconstruction_loss(const torch::Tensor& prediction, const torch::Tensor& target);
  static torch::Tensor kl_divergence_loss(const torch::Tensor& mu, const torch::Tensor& std);

  std::int64_t bottleneck_size, channel_size;
  torch::nn::Sequential encoder_layer{nullptr}, decoder_layer{nullptr};
  torch::nn::Linear linear_encoder_mu{nullptr}, linear_encoder_logvar{nullptr}, linear_decoder{nullptr};
};

}  // namespace tavixsdk::tavixInfer
