/*
 * Implements tactile network blocks on LibTorch: difference inputs, a bilinear sampler, a
 * marker-position head, a correlation layer and a variational auto-encoder. Most blocks pair a
 * signature, which names and types the configuration arguments, with a forward that takes either
 * one tensor or a list. MarkerHead2 repeatedly samples features at the marker positions and
 * corrects those positions, then rates the result. CorelationInput feeds two images through one
 * shared network and hands both feature maps to Correlation. register_tactile_blocks makes the
 * configurable layers known to BaseModel; SrcVAE is not among them and is used directly.
 */
#include "tavixsdk/tavixInfer/torch/nn_block.h"

#include <mutex>
#include <sstream>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::tavixInfer {

using utils::Value;
namespace nn = torch::nn;
namespace F = torch::nn::functional;
namespace A = tc::accepts;
using tc::AssertionError;
using tc::IndexError;
using tc::Ints;
using tc::Param;
using tc::Signature;
using tc::TypeError;
using tc::ValueError;

namespace {

// Signatures that accept any value leave the type check to this function. An integer too large for
// 64 bits is refused like a non-number, with the same TypeError.
torch::Scalar scalarOf(const Value& v) {
  if (v.isBool()) return torch::Scalar(v.asBool());
  if (v.isInt() && !v.isBigInt()) return torch::Scalar(v.asInt());
  if (v.isFloat()) return torch::Scalar(v.asFloat());
  throw TypeError("unsupported operand type(s) for *: '" + v.typeName() + "' and 'Tensor'");
}

torch::Tensor gridSample(const torch::Tensor& feat, const torch::Tensor& points, bool align_corners) {
  return F::grid_sample(feat, points,
                        F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kZeros).align_corners(
                            align_corners));
}

std::shared_ptr<tc::RepConv> rep(std::int64_t c1, std::int64_t c2, std::int64_t k, std::int64_t stride = 1) {
  return std::make_shared<tc::RepConv>(c1, c2, k, stride, 1, 2);
}

}  // namespace

// ------------------------------------------------------------ small blocks

const Signature& ADD::signature() {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // across threads.
  static const Signature s = Signature::init("ADD", {Param::optional("sign", A::Any, 1)});
  return s;
}

// The converted scalar is discarded: the call is there so that an unusable sign fails at
// construction rather than at the first forward.
ADD::ADD(Value sign) : sign(std::move(sign)) { scalarOf(this->sign); }

tc::LayerValue ADD::forward(const tc::LayerValue& x) {
  const torch::Scalar s = scalarOf(sign);
  // Computes first + sign * second, so a sign of -1 gives the difference. A single tensor needs at
  // least two entries along its first axis, and that axis disappears from the result.
  if (x.isTensor()) return x.tensor()[0] + s * x.tensor()[1];  // a tensor indexes its first axis
  const auto& items = x.items();
  // Further list items are ignored; only the first two are combined.
  if (items.size() < 2) throw IndexError("list index out of range");
  return items[0].tensor() + s * items[1].tensor();
}

const Signature& Detach::signature() {
  static const Signature s = Signature::init("Detach", {});
  return s;
}

const Signature& DiffHead::signature() {
  static const Signature s = Signature::init("DiffHead", {Param::optional("border_size", A::Int, 5)});
  return s;
}

torch::Tensor DiffHead::forward(const torch::Tensor& x) {
  // LibTorch's slice is what Python's x[..., a:b] calls: negative bounds
  // count from the end and both are clamped, so b = 0 gives an empty middle
  // and a right part spanning the whole width.
  const torch::Tensor first = x.slice(1, 0, 3);
  // Channels 0 to 2 supply the left and right margins, and the channels from 3 on supply the
  // middle. Concatenation along the width needs equal channel counts, so x must have six channels.
  // With width 640 and border 5 the parts are 5 + 630 + 5 columns, which keeps the width. With
  // width 8 and border 5 the middle is empty and the two margins overlap, which gives 10 columns.
  return torch::cat({first.slice(3, 0, border), x.slice(1, 3).slice(3, border, -border), first.slice(3, -border)}, 3);
}

const Signature& DiffBlock2::signature() {
  // The names here must match those the BoundArgs constructor looks up.
  static const Signature s = Signature::init(
      "DiffBlock2", {Param::required("c1", A::Int), Param::required("c2", A::Int), Param::required("stride", A::Int),
                     Param::optional("gaussian_kernel", A::Int, 7), Param::optional("sigma", A::Float, 5.0)});
  return s;
}

DiffBlock2::DiffBlock2(std::int64_t c1, std::int64_t c2, std::int64_t stride, std::int64_t gaussian_kernel,
                       double sigma) {
  if (c1 != 3) throw AssertionError("");
  blur = register_module("blur", std::make_shared<tc::block::GaussianBlurConv>(gaussian_kernel, sigma));
  // The convolution takes 2 * c1 = 6 channels because forward stacks the detail image on the input
  // itself.
  cv = register_module("cv", std::make_shared<tc::Conv>(2 * c1, c2, Ints{3}, Ints{stride}));
}

DiffBlock2::DiffBlock2(const tc::BoundArgs& a)
    : DiffBlock2(a.integer("c1"), a.integer("c2"), a.integer("stride"), a.integer("gaussian_kernel"),
                 a.real("sigma")) {}

torch::Tensor DiffBlock2::forward(const torch::Tensor& x) {
  // Subtracting the blur leaves local detail, and adding 0.5 centres it: a pixel of 0.7 whose
  // blurred value is 0.6 becomes 0.6, and one equal to its blur becomes 0.5. The blur has to keep
  // the image size for the subtraction and the stacking to fit.
  return cv->forward(torch::cat({x - blur->forward(x) + 0.5, x}, 1));
}

// ------------------------------------------------------------ sampler

torch::Tensor cst_grid_sample_bilinear(const torch::Tensor& input, const torch::Tensor& grid, const tc::Kwargs&) {
  // Bilinear sampling is spelled out with gather and plain arithmetic instead of grid_sample. The
  // trailing keyword arguments are accepted but not read.
  if (input.dim() != 4) {
    throw std::invalid_argument("cst_grid_sample_bilinear: input must have 4 dimensions, got " +
                                std::to_string(input.dim()));
  }
  const std::int64_t B = input.size(0), C = input.size(1), H = input.size(2), W = input.size(3);
  // The clamps below need two rows and columns; fewer would gather outside.
  if (H < 2 || W < 2) {
    throw std::invalid_argument("cst_grid_sample_bilinear: input height and width must be at least 2, got " +
                                std::to_string(H) + " x " + std::to_string(W));
  }
  if (grid.dim() != 4) {
    throw std::invalid_argument("cst_grid_sample_bilinear: grid must have 4 dimensions, got " +
                                std::to_string(grid.dim()));
  }
  const std::int64_t Ho = grid.size(1), Wo = grid.size(2);
  torch::Tensor x = grid.select(3, 0);
  torch::Tensor y = grid.select(3, 1);
  // Maps -1 to the centre of the first column and 1 to that of the last. With W = 5, a grid value
  // of 0.25 gives 1.25 * 4 / 2 = 2.5, halfway between columns 2 and 3.
  x = ((x + 1) * static_cast<double>(W - 1)) / 2;
  y = ((y + 1) * static_cast<double>(H - 1)) / 2;
  // Adding the four comparisons and testing for > 0 acts as a logical or. It has to use the
  // unclamped positions, because the indices below are forced into range. The comparisons are
  // strict, so points exactly on the edge are kept.
  const torch::Tensor padding_mask = ((x < 0).to(torch::kFloat32) + (x > static_cast<double>(W - 1)).to(torch::kFloat32) +
                                      (y < 0).to(torch::kFloat32) + (y > static_cast<double>(H - 1)).to(torch::kFloat32)) > 0;
  // Stopping at W - 2 keeps the right neighbour x0 + 1 inside the image. At x = 4 with W = 5, x0
  // is 3 and dx0 is 1, so the whole weight falls on column 4.
  const torch::Tensor x0 = torch::floor(x).to(torch::kLong).clamp(0, W - 2);
  const torch::Tensor y0 = torch::floor(y).to(torch::kLong).clamp(0, H - 2);
  const torch::Tensor dx0 = (x - x0).view({B, 1, Ho * Wo}).expand({B, C, Ho * Wo});
  const torch::Tensor dy0 = (y - y0).view({B, 1, Ho * Wo}).expand({B, C, Ho * Wo});
  // Rows are laid end to end so that one index addresses a pixel. The view throws if the input's
  // memory layout doesn't allow merging height and width.
  const torch::Tensor flat = input.view({B, C, H * W});
  // With W = 5, y0 = 1 and x0 = 2 the four neighbours are at 7, 8, 12 and 13.
  const torch::Tensor i00 = y0 * W + x0;
  const torch::Tensor i01 = i00 + 1;
  const torch::Tensor i10 = i00 + W;
  const torch::Tensor i11 = i10 + 1;
  auto gather = [&](const torch::Tensor& idx) {
    // One index per output point is expanded over the channels, since all channels read the same
    // position.
    return flat.gather(2, idx.view({B, 1, Ho * Wo}).expand({B, C, Ho * Wo}));
  };
  const torch::Tensor v00 = gather(i00), v01 = gather(i01), v10 = gather(i10), v11 = gather(i11);
  const torch::Tensor top = v00 * (1 - dx0) + v01 * dx0;
  const torch::Tensor bottom = v10 * (1 - dx0) + v11 * dx0;
  torch::Tensor output = (top * (1 - dy0) + bottom * dy0).view({B, C, Ho, Wo});
  // A point outside the image becomes 0 as a whole. F::grid_sample with zero padding instead fades
  // out over the last pixel, so the two differ for points less than one pixel outside.
  output.masked_fill_(padding_mask.view({B, 1, Ho, Wo}).expand_as(output), 0);
  return output;
}

// ------------------------------------------------------------ marker head

const Signature& MarkerHead2::signature() {
  static const Signature s = Signature::init(
      "MarkerHead2", {Param::required("c1", A::Int), Param::required("c_mid", A::Int),
                      Param::optional("n_iter", A::Int, 1),
                      Param::optional("grid_xy_range", A::Any, Value::tuple({640, 480})),
                      Param::optional("cols", A::Int, 14), Param::optional("rows", A::Int, 10),
                      Param::optional("c_mid2", A::Int, 128)});
  return s;
}

MarkerHead2::MarkerHead2(std::int64_t c1, std::int64_t c_mid, std::int64_t n_iter, const Value& grid_xy_range,
                         std::int64_t cols, std::int64_t rows, std::int64_t c_mid2)
    : grid_sample(gridSample), grid_xy(grid_xy_range), cols(cols), rows(rows), n_iter(n_iter) {
  // The lattice must be set before grid_init is registered at the end, and marker_interval and
  // scale are copies of its values.
  lattice_ = tc::block::MarkerLattice::of(grid_xy_range, cols, rows);
  marker_interval = lattice_.marker_interval;
  scale = lattice_.scale;
  const std::int64_t half_mid = tc::floorDiv(c_mid, 2), half1 = tc::floorDiv(c1, 2);
  grid_convs = register_module(
      "grid_convs", nn::Sequential(rep(c1, c_mid, 3), rep(c_mid, half_mid, 3),
                                   std::make_shared<tc::Conv>(half_mid, 2, Ints{3}, Ints{1}, std::nullopt, false,
                                                              std::nullopt)));
  // conf_conv1 reads sampled features and conf_conv2 the two-channel displacement; conf_conv3
  // joins their half1 + c_mid2 channels into one.
  conf_conv1 = register_module("conf_conv1", std::make_shared<tc::Conv>(c1, half1, Ints{3}));
  conf_conv2 = register_module("conf_conv2", std::make_shared<tc::Conv>(2, c_mid2, Ints{5}));
  conf_conv3 = register_module(
      "conf_conv3",
      nn::Sequential(std::make_shared<tc::Conv>(half1 + c_mid2, half1, Ints{3}, Ints{1}),
                     std::make_shared<tc::Conv>(half1, 1, Ints{3}, Ints{1}, std::nullopt, false, "sigmoid")));
  // Registering the lattice as a parameter lets it move and be saved with the module, while
  // requires_grad = false keeps it out of training.
  grid_init = register_parameter("grid_init", get_default_grid().to(torch::kFloat32), /*requires_grad=*/false);
}

MarkerHead2::MarkerHead2(const tc::BoundArgs& a)
    : MarkerHead2(a.integer("c1"), a.integer("c_mid"), a.integer("n_iter"), a.value("grid_xy_range"),
                  a.integer("cols"), a.integer("rows"), a.integer("c_mid2")) {}

torch::Tensor MarkerHead2::sample_once(const torch::Tensor& feat, const torch::Tensor& grid) {
  // The grid arrives as (batch, 2, rows, cols), and the sampler wants the coordinates last.
  // Sampling yields one feature vector per marker, so the convolutions run over neighbouring
  // markers rather than neighbouring pixels. Their output is a correction: zero leaves the grid
  // where it was.
  const torch::Tensor points = lattice_.normalise(grid.permute({0, 2, 3, 1}), feat.device(), feat.scalar_type());
  return grid_convs->forward(grid_sample(feat, points, true)) * scale + grid;
}

tc::LayerValue MarkerHead2::forward(const tc::LayerValue& x) {
  auto [feat, grid] = tc::block::unpackTwo(x, "MarkerHead2.forward()");
  // Every pass uses the same weights and starts from the positions the last one produced. With
  // n_iter at 0 the incoming grid goes through unchanged.
  for (std::int64_t i = 0; i < n_iter; ++i) grid = sample_once(feat, grid);
  // The confidence is computed from detached values: it trains only the
  // confidence units.
  const torch::Tensor grid2 = grid.detach();
  // Displacement from the stored lattice, so the incoming grid's size must be compatible with that
  // of grid_init.
  const torch::Tensor grid_move = grid2 - grid_init;
  const torch::Tensor points = lattice_.normalise(grid2.permute({0, 2, 3, 1}), feat.device(), feat.scalar_type());
  // Features are sampled again because the last correction moved the points after they were last
  // read.
  const torch::Tensor feat2 = grid_sample(feat.detach(), points, true);
  const torch::Tensor conf =
      conf_conv3->forward(torch::cat({conf_conv1->forward(feat2), conf_conv2->forward(grid_move)}, 1));
  // Channels 0 and 1 hold the position and channel 2 the confidence.
  return torch::cat({grid, conf}, 1);
}

std::function<void()> MarkerHead2::_load_from_state_dict(std::map<std::string, torch::Tensor>& entries,
                                                         const std::string& prefix) {
  const std::string key = prefix + "grid_init";
  auto it = entries.find(key);
  if (it == entries.end()) throw tc::KeyError(utils::strRepr(key));
  // The handle is copied before the erase, which invalidates the iterator; the closure then keeps
  // the tensor alive.
  torch::Tensor stored = it->second;
  entries.erase(it);
  // A lattice of another size is taken as stored: the head then takes grids
  // of that size (rows, cols and the default lattice stay as built).
  return [this, stored] {
    // The parameter changes only when the caller runs this closure, which holds a plain pointer to
    // the head and so must not outlive it.
    torch::NoGradGuard no_grad;
    // The conversion may return the same tensor when device and type already match, so the clone
    // keeps the parameter from sharing memory with the loaded entry. Unlike an element-wise copy,
    // set_data also accepts another shape.
    grid_init.set_data(stored.to(grid_init.device(), grid_init.scalar_type()).clone());
  };
}

// ------------------------------------------------------------ correlation

const Signature& Correlation::signature() {
  static const Signature s = Signature::init(
      "Correlation", {Param::optional("max_displacement", A::Int, 3), Param::optional("stride", A::Int, 1)});
  return s;
}

Correlation::Correlation(std::int64_t max_displacement, std::int64_t stride)
    : max_displacement(max_displacement), stride(stride), padding(max_displacement) {
  // A stride of 0 would never leave the displacement loop; a negative one or
  // a negative window gives no displacement at all.
  if (stride < 1) throw ValueError("Correlation: stride must be at least 1, got " + std::to_string(stride));
  if (max_displacement < 0) {
    throw ValueError("Correlation: max_displacement must be at least 0, got " + std::to_string(max_displacement));
  }
}

torch::Tensor Correlation::forward(const torch::Tensor& feat1, const torch::Tensor& feat2) {
  if (feat1.dim() != 4) throw ValueError("Correlation: feat1 must have 4 dimensions, got " + std::to_string(feat1.dim()));
  // Equal shapes also guarantee that feat2 has four dimensions, which the padding and slicing
  // below assume.
  if (!feat1.sizes().equals(feat2.sizes())) {
    std::ostringstream e;
    e << "Correlation: the maps must have equal shapes, got " << feat1.sizes() << " and " << feat2.sizes();
    throw ValueError(e.str());
  }
  const std::int64_t H = feat1.size(2), W = feat1.size(3), p = padding;
  // Zero padding by the largest displacement keeps every shifted window inside the padded map and
  // at full H x W size.
  const torch::Tensor padded = p > 0 ? F::pad(feat2, F::PadFuncOptions({p, p, p, p})) : feat2;
  std::vector<torch::Tensor> out;
  // Each axis takes 2 * max_displacement / stride + 1 shifts, rounded down: 3 and 1 give 7 x 7 =
  // 49 channels, 3 and 2 give 4 x 4 = 16 (shifts -3, -1, 1, 3). The zero shift occurs only when
  // the stride divides max_displacement.
  for (std::int64_t dy = -max_displacement; dy <= max_displacement; dy += stride) {
    for (std::int64_t dx = -max_displacement; dx <= max_displacement; dx += stride) {
      // At (r, c) the window holds feat2 at (r + dy, c + dx). With p = 3 and dy = -3 the slice
      // starts at row 0, so its first three rows are padding.
      const torch::Tensor window = padded.slice(2, p + dy, p + dy + H).slice(3, p + dx, p + dx + W);
      // A dot product over the channels, without normalisation, so its size grows with the feature
      // magnitudes and the channel count. Channels are ordered with dx varying fastest.
      out.push_back((feat1 * window).sum(1, /*keepdim=*/true));
    }
  }
  return torch::cat(out, 1);
}

tc::LayerValue Correlation::forward(const tc::LayerValue&) {
  // The common layer interface passes a single value, while correlating needs two maps, so this
  // overload always throws; CorelationInput calls the two-argument one.
  throw TypeError("Correlation.forward() missing 1 required positional argument: 'feat2'");
}

const Signature& CorelationInput::signature() {
  static const Signature s = Signature::init(
      "CorelationInput", {Param::optional("max_displacement", A::Int, 3), Param::optional("stride", A::Int, 1)});
  return s;
}

CorelationInput::CorelationInput(std::int64_t max_displacement, std::int64_t stride)
    : max_displacement(max_displacement), stride(stride) {
  // Takes one-channel images; the two strides of 2 shrink each side about fourfold, so one step of
  // displacement covers about four input pixels.
  net1 = register_module("net1", nn::Sequential(rep(1, 16, 5, 2), rep(16, 16, 3), rep(16, 32, 3, 2), rep(32, 32, 3)));
  correlation = register_module("correlation", std::make_shared<Correlation>(max_displacement, stride));
}

tc::LayerValue CorelationInput::forward(const tc::LayerValue& x) {
  if (!x.isList()) throw TypeError("CorelationInput.forward() expected a list of two tensors, got a tensor");
  const auto& items = x.items();
  if (items.size() < 2) throw IndexError("list index out of range");
  // Both images go through the same network, which makes their features comparable. They must have
  // equal sizes, or the correlation refuses them. The default settings give 32 + 49 = 81 output
  // channels.
  const torch::Tensor a = net1->forward(items[0].tensor());
  const torch::Tensor b = net1->forward(items[1].tensor());
  // The second image's features stay in place; the first's are shifted.
  return torch::cat({b, correlation->forward(b, a)}, 1);
}

// ------------------------------------------------------------ auto-encoder

SrcVAE::SrcVAE(std::int64_t bottleneck_size, std::int64_t channel_size)
    : bottleneck_size(bottleneck_size), channel_size(channel_size) {
  auto conv = [](std::int64_t in, std::int64_t out, std::int64_t stride, std::int64_t pad) {
    return nn::Conv2d(nn::Conv2dOptions(in, out, 3).stride(stride).padding(pad));
  };
  auto up = [](std::int64_t in, std::int64_t out, std::int64_t stride, std::int64_t pad, std::int64_t out_pad) {
    return nn::ConvTranspose2d(nn::ConvTranspose2dOptions(in, out, 3).stride(stride).padding(pad).output_padding(out_pad));
  };
  // Sides of 32 shrink to 16, 8, 4 and finally 2, which gives the 128 * 2 * 2 = 512 inputs of the
  // linear layers. Another final size than 2 x 2 doesn't fit them.
  encoder_layer = register_module(
      "encoder_layer",
      nn::Sequential(conv(channel_size, 16, 2, 1), nn::BatchNorm2d(16), nn::ReLU(), conv(16, 32, 2, 1),
                     nn::BatchNorm2d(32), nn::ReLU(), conv(32, 64, 2, 1), nn::BatchNorm2d(64), nn::ReLU(),
                     conv(64, 128, 1, 0), nn::BatchNorm2d(128), nn::ReLU()));
  // Mirrors the encoder from 2 through 4, 8 and 16 to 32 pixels a side; the output padding of 1
  // makes each stride-2 step double the size exactly. The sigmoid bounds the output to 0 to 1, so
  // targets should use that range.
  decoder_layer = register_module(
      "decoder_layer",
      nn::Sequential(nn::ReLU(), up(128, 64, 1, 0, 0), nn::BatchNorm2d(64), nn::ReLU(), up(64, 32, 2, 1, 1),
                     nn::BatchNorm2d(32), nn::ReLU(), up(32, 16, 2, 1, 1), nn::BatchNorm2d(16), nn::ReLU(),
                     up(16, channel_size, 2, 1, 1), nn::Sigmoid()));
  linear_encoder_mu = register_module("linear_encoder_mu", nn::Linear(512, bottleneck_size));
  linear_encoder_logvar = register_module("linear_encoder_logvar", nn::Linear(512, bottleneck_size));
  linear_decoder = register_module("linear_decoder", nn::Linear(bottleneck_size, 512));
}

std::pair<torch::Tensor, torch::Tensor> SrcVAE::encoder(const torch::Tensor& image) {
  const torch::Tensor flat = encoder_layer->forward(image).flatten(1);
  const torch::Tensor mu = linear_encoder_mu(flat);
  const torch::Tensor logvar = linear_encoder_logvar(flat);
  // The network predicts the logarithm of the variance, so the standard deviation comes out
  // positive without a constraint: a logvar of 0 gives 1.
  return {mu, torch::exp(0.5 * logvar)};
}

torch::Tensor SrcVAE::decoder(const torch::Tensor& code) {
  // Undoes the encoder's flattening, so the shape must stay in step with the 512 of the linear
  // layers.
  return decoder_layer->forward(linear_decoder(code).view({code.size(0), 128, 2, 2}));
}

torch::Tensor SrcVAE::reparametrization(const torch::Tensor& mu, const torch::Tensor& std) {
  // The randomness sits in a separate noise factor, so gradients reach both mu and std. Noise is
  // drawn in evaluation mode too, so repeated forward calls differ.
  return torch::randn_like(std) * std + mu;
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> SrcVAE::forward(const torch::Tensor& image) {
  auto [mu, std] = encoder(image);
  return {decoder(reparametrization(mu, std)), mu, std};
}

torch::Tensor SrcVAE::reconstruction_loss(const torch::Tensor& prediction, const torch::Tensor& target) {
  // Squared errors are summed within each image and averaged over the batch only, so the loss
  // grows with the image size: an error of 0.1 on all 3 x 32 x 32 values gives 30.72.
  return (prediction - target).pow(2).sum({1, 2, 3}).mean();
}

torch::Tensor SrcVAE::kl_divergence_loss(const torch::Tensor& mu, const torch::Tensor& std) {
  // Divergence from a standard normal, summed over the code and averaged over the batch. An
  // element with mu 0 and std 1 adds 0, one with mu 1 and std 1 adds 0.5. std must be above zero,
  // since the logarithm of 0 makes the loss infinite.
  return (-0.5 * (1.0 + torch::log(std.pow(2)) - mu.pow(2) - std.pow(2)).sum(1)).mean();
}

// ------------------------------------------------------------ registration

void register_tactile_blocks() {
  // Repeated or simultaneous calls register the layers once; if registration throws, the flag
  // stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    tc::BaseModel::registerLayers({tc::layerType<MarkerHead2>("MarkerHead2"), tc::layerType<Detach>("Detach"),
                                   tc::layerType<DiffBlock2>("DiffBlock2"), tc::layerType<ADD>("ADD"),
                                   tc::layerType<DiffHead>("DiffHead"), tc::layerType<Correlation>("Correlation"),
                                   tc::layerType<CorelationInput>("CorelationInput")});
  });
}

}  // namespace tavixsdk::tavixInfer
