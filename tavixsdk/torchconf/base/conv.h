#pragma once

// The layer library of the network builder: activation and attention
// factories, the convolution unit with batch-norm folding, depthwise and
// space-to-depth convolutions, re-parameterisable convolutions, squeeze-and-
// excitation modules and the tensor routing layers.
//
// Every layer is a LibTorch module; the names under which it registers its
// sub-modules are the keys of its stored weights (conv.weight, bn.running_mean,
// conv3x3.0.bn.weight …), so they and the registration order are binding.
// Constructor parameters keep their names, order and defaults: model
// descriptions give them by position or by name (see args.h). Each layer has
// a typed constructor and one from bound description arguments, and a
// static signature() for the binder.

#include <torch/torch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/args.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::torchconf {

// ------------------------------------------------------------ shared forms

/// A module called with one tensor: what the activation and attention
/// factories make. Holds the module (which its owner registers as a child)
/// and the call of its forward.
class TAVIX_EXPORT TensorModule {
 public:
  TensorModule() = default;
  template <class M>
  TensorModule(std::shared_ptr<M> module)  // NOLINT: any module with forward(Tensor)
      : ptr_(module), call_([raw = module.get()](const torch::Tensor& x) { return raw->forward(x); }) {}
  template <class M>
  TensorModule(const torch::nn::ModuleHolder<M>& holder)  // NOLINT
      : TensorModule(holder.ptr()) {}

  torch::Tensor operator()(const torch::Tensor& x) const { return call_(x); }
  const std::shared_ptr<torch::nn::Module>& ptr() const { return ptr_; }
  /// The module as its own type, or nullptr.
  template <class M>
  std::shared_ptr<M> as() const {
    return std::dynamic_pointer_cast<M>(ptr_);
  }

 private:
  std::shared_ptr<torch::nn::Module> ptr_;
  std::function<torch::Tensor(const torch::Tensor&)> call_;
};

/// Makes an activation module from named options.
using ActivationFactory = std::function<TensorModule(const Kwargs&)>;

/// What an `activation` argument holds: absent, a name, a factory, or (from
/// a model description) any other value, which the factory refuses by its
/// text.
class TAVIX_EXPORT ActivationSpec {
 public:
  ActivationSpec() = default;
  ActivationSpec(std::nullopt_t) {}                      // NOLINT
  ActivationSpec(const char* name) : v_(std::string(name)) {}  // NOLINT
  ActivationSpec(std::string name) : v_(std::move(name)) {}    // NOLINT
  ActivationSpec(ActivationFactory factory) : v_(std::move(factory)) {}  // NOLINT
  /// None is absent, text a name, anything else kept for the factory's
  /// refusal.
  static ActivationSpec fromValue(const utils::Value& value);

  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* name() const { return std::get_if<std::string>(&v_); }
  const ActivationFactory* factory() const { return std::get_if<ActivationFactory>(&v_); }
  const utils::Value* other() const { return std::get_if<utils::Value>(&v_); }

 private:
  std::variant<std::monostate, std::string, ActivationFactory, utils::Value> v_;
};

/// A layer that offers the folding step for inference.
class TAVIX_EXPORT Fusable {
 public:
  virtual ~Fusable() = default;
  /// Folds the layer into its inference form, once; later calls do nothing.
  virtual void fuse() = 0;
  /// Whether the layer is in its folded form.
  virtual bool fused() const = 0;
};

/// A module that takes some of its own stored entries itself when weights
/// are loaded, before the name-by-name copy reaches it (parents first).
/// Its own level is then loaded leniently: none of its own parameters is
/// reported missing and no entry directly under it unexpected; its
/// sub-modules are loaded as strictly as the caller asked.
class TAVIX_EXPORT OwnLoadStep {
 public:
  virtual ~OwnLoadStep() = default;
  /// Takes its entries (`prefix` + name) out of `entries`, the load's
  /// working copy, and returns what to do with them once the whole load
  /// has been checked (nothing is changed by a load that fails).
  virtual std::function<void()> _load_from_state_dict(std::map<std::string, torch::Tensor>& entries,
                                                      const std::string& prefix) = 0;
};

// ------------------------------------------------------ activation modules

/// SiLU with the in-place switch that LibTorch's SiLU lacks.
class TAVIX_EXPORT SiLU : public torch::nn::Module {
 public:
  explicit SiLU(bool inplace = false) : inplace(inplace) {}
  torch::Tensor forward(const torch::Tensor& x);
  bool inplace;
};

/// Softmax whose dimension may be left to the implicit rule: dimension 0 for
/// inputs of 0, 1 or 3 dimensions, 1 otherwise (LibTorch's needs a dim).
class TAVIX_EXPORT Softmax : public torch::nn::Module {
 public:
  explicit Softmax(std::optional<std::int64_t> dim = std::nullopt) : dim(dim) {}
  explicit Softmax(const BoundArgs& a) : Softmax(a.optInteger("dim")) {}
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  std::optional<std::int64_t> dim;
};

/// LogSoftmax with the same implicit dimension.
class TAVIX_EXPORT LogSoftmax : public torch::nn::Module {
 public:
  explicit LogSoftmax(std::optional<std::int64_t> dim = std::nullopt) : dim(dim) {}
  explicit LogSoftmax(const BoundArgs& a) : LogSoftmax(a.optInteger("dim")) {}
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  std::optional<std::int64_t> dim;
};

/// Index of the largest value along `dim` (the dimension removed), or over
/// the flattened input when `dim` is absent (a 0-dimensional result). The
/// first of equal maxima wins. 64-bit integer results.
class TAVIX_EXPORT ArgMax : public torch::nn::Module {
 public:
  explicit ArgMax(std::optional<std::int64_t> dim = std::nullopt) : dim(dim) {}
  explicit ArgMax(const BoundArgs& a) : ArgMax(a.optInteger("dim")) {}
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  std::optional<std::int64_t> dim;
};

/// Clamps its input between `min` and `max`. When `min` is a list both
/// bounds become per-channel parameters of shape 1 × C × 1 × 1 that take no
/// gradient (stored as "min" and "max"); otherwise both stay plain values
/// (numbers or None) and nothing is stored.
class TAVIX_EXPORT Clamp : public torch::nn::Module {
 public:
  explicit Clamp(utils::Value min = 0, utils::Value max = 1);
  explicit Clamp(const BoundArgs& a) : Clamp(a.value("min"), a.value("max")) {}
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  /// Per-channel bounds: defined in the parameter form only.
  torch::Tensor min, max;
  /// Plain bounds: in the plain form only.
  utils::Value min_value, max_value;
};

/// Makes an activation module by name (exact, case-sensitive): absent and
/// "identity" give Identity (any options ignored), then "sigmoid", "softmax2d"
/// (Softmax over dimension 1), "softmax", "logsoftmax", "tanh", "relu",
/// "leakyrelu" (slope 0.01, always in place), "silu", "argmax", "argmax2d"
/// (over dimension 1), "clamp"; a factory is called with `params`. `inplace`
/// counts for "relu" and "silu" only; options go to the modules that take
/// them and are dropped for the others.
/// \throws ValueError "Activation should be callable/sigmoid/…/clamp/None;
/// got <name>" for anything else; TypeError for options a module does not
/// take, or a `dim` given to "softmax2d"/"argmax2d".
TAVIX_EXPORT TensorModule Activation(const ActivationSpec& name, bool inplace = true,
                                     const Kwargs& params = {});

// ------------------------------------------------------ convolution unit

/// A kernel size, stride or padding: one int (one element) for both axes,
/// or one per axis.
using Ints = std::vector<std::int64_t>;

/// "Same"-style padding: k // 2 of the (dilated) kernel extent, per axis for
/// a per-axis kernel; a given `p` is returned unchanged.
TAVIX_EXPORT Ints autopad(const Ints& k, const std::optional<Ints>& p = std::nullopt,
                          std::int64_t d = 1);

/// The kernel and bias of one convolution equal to `bn` (running statistics)
/// applied after `conv`, the kernel zero-padded (or, for a negative
/// difference, trimmed) to `kernel_size`; without `conv`, of an identity
/// kernel of `kernel_size` (which must be given) over `groups` groups. `conv`'s
/// bias is not read; nothing is modified.
/// \throws ZeroDivisionError when `groups` leaves no input channel per group.
TAVIX_EXPORT std::pair<torch::Tensor, torch::Tensor> get_equivalent_kernel_bias(
    const torch::nn::Conv2dImpl* conv, const torch::nn::BatchNorm2dImpl& bn,
    std::optional<std::int64_t> kernel_size = std::nullopt, std::int64_t groups = 1);

/// A new convolution with a bias computing bn(conv(x)) with `bn`'s running
/// statistics; the geometry is `conv`'s.
TAVIX_EXPORT torch::nn::Conv2d fuse_conv_and_bn(const torch::nn::Conv2dImpl& conv,
                                                const torch::nn::BatchNorm2dImpl& bn);

/// LibTorch's padding mode for PyTorch's name.
/// \throws ValueError "padding_mode must be one of {…}, but got padding_mode='x'".
TAVIX_EXPORT torch::nn::detail::conv_padding_mode_t paddingMode(const std::string& name);

/// act(bn(conv(x))); after fuse (or without batch normalisation)
/// act(conv(x)). Sub-modules: conv, bn (while present), act.
class TAVIX_EXPORT Conv : public torch::nn::Module, public Fusable {
 public:
  Conv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size, const Ints& stride = {1},
       const std::optional<Ints>& padding = std::nullopt, bool use_batchnorm = true,
       const ActivationSpec& activation = "leakyrelu", std::int64_t groups = 1,
       std::int64_t dilation = 1, const std::string& padding_mode = "zeros");
  explicit Conv(const BoundArgs& a);
  static const Signature& signature();

  torch::Tensor forward(const torch::Tensor& x);
  torch::Tensor forward_fuse(const torch::Tensor& x);
  void fuse() override;
  bool fused() const override { return bn.is_empty(); }

  torch::nn::Conv2d conv{nullptr};
  torch::nn::BatchNorm2d bn{nullptr};
  TensorModule act;
};

/// A Conv with gcd(c1, c2) groups: depthwise when c2 is a multiple of c1.
class TAVIX_EXPORT DWConv : public Conv {
 public:
  DWConv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size = {1}, const Ints& stride = {1},
         std::int64_t dilation = 1, const ActivationSpec& activation = "leakyrelu",
         const std::string& padding_mode = "zeros");
  explicit DWConv(const BoundArgs& a);
  static const Signature& signature();
};

/// A depthwise stage without activation, then a 1×1 pointwise stage with
/// it. (Model descriptions reach the network blocks' class of this name.)
class TAVIX_EXPORT DwPwConv : public torch::nn::Module {
 public:
  DwPwConv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size = {1}, const Ints& stride = {1},
           const ActivationSpec& activation = "leakyrelu", const std::string& padding_mode = "zeros");
  explicit DwPwConv(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<DWConv> conv_dw;
  std::shared_ptr<Conv> conv_pw;
};

/// Space to depth: each 2×2 neighbourhood moves into the channels (order:
/// even/even, odd rows, odd columns, odd/odd), then one Conv of 4·c1 inputs.
class TAVIX_EXPORT Focus : public torch::nn::Module {
 public:
  Focus(std::int64_t c1, std::int64_t c2, const Ints& kernel_size = {1}, const Ints& stride = {1},
        const std::optional<Ints>& padding = std::nullopt, bool use_batchnorm = true,
        const ActivationSpec& activation = "leakyrelu", std::int64_t groups = 1);
  explicit Focus(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);

  std::shared_ptr<Conv> conv;
};

// ------------------------------------------ re-parameterisable convolutions

/// act(conv1(x) + conv1x1(x)): a k×k and a 1×1 branch (both k×k when
/// `padding` is 0); fuse folds both into one convolution `conv`.
class TAVIX_EXPORT RepConv : public torch::nn::Module, public Fusable {
 public:
  RepConv(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size = 3, std::int64_t stride = 1,
          std::int64_t groups = 1, std::int64_t branches = 1, const ActivationSpec& activation = "silu",
          const std::string& padding_mode = "zeros", std::optional<std::int64_t> padding = std::nullopt);
  explicit RepConv(const BoundArgs& a);
  static const Signature& signature();

  torch::Tensor forward(const torch::Tensor& x);
  /// \throws AttributeError before fuse.
  torch::Tensor forward_fuse(const torch::Tensor& x);
  void fuse() override;
  bool fused() const override { return !conv.is_empty(); }

  std::int64_t kernel_size, groups, c1, c2;
  TensorModule act;
  std::shared_ptr<Conv> conv1, conv1x1;
  torch::nn::Conv2d conv{nullptr};
};

/// act(conv1x1(x) + Σ conv3x3[i](x) + branch_skip(x)): `branches` k×k units,
/// a 1×1 unit and, when c1 == c2 and stride is 1, a batch normalisation of
/// the input; fuse folds them all into one convolution `conv`.
class TAVIX_EXPORT RepConv2 : public torch::nn::Module, public Fusable {
 public:
  RepConv2(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size = 3, std::int64_t stride = 1,
           std::int64_t groups = 1, std::int64_t branches = 2,
           const ActivationSpec& activation = "leakyrelu", const std::string& padding_mode = "zeros",
           std::optional<std::int64_t> padding = std::nullopt);
  explicit RepConv2(const BoundArgs& a);
  static const Signature& signature();

  torch::Tensor forward(const torch::Tensor& x);
  /// \throws AttributeError before fuse.
  torch::Tensor forward_fuse(const torch::Tensor& x);
  /// \throws IndexError "index 0 is out of range" with no k×k branch; the
  /// layer keeps its training form then.
  void fuse() override;
  bool fused() const override { return !conv.is_empty(); }

  std::int64_t c1, c2, kernel_size, groups, branches;
  TensorModule act;
  torch::nn::BatchNorm2d branch_skip{nullptr};
  torch::nn::ModuleList conv3x3{nullptr};
  std::shared_ptr<Conv> conv1x1;
  torch::nn::Conv2d conv{nullptr};
};

// ------------------------------------------------------------- attention

/// Squeeze and excitation: x times a per-channel gate from the channel
/// means through c1 → c1 // reduction_ratio → c1.
/// \throws ValueError when the hidden width would be 0 (c1 smaller than the
/// ratio): such a module has no weights to learn a gate with.
class TAVIX_EXPORT SEModule : public torch::nn::Module {
 public:
  explicit SEModule(std::int64_t c1, std::int64_t reduction_ratio = 16);
  explicit SEModule(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  torch::nn::Sequential channel_se{nullptr};
};

/// Effective squeeze and excitation: one full-width 1×1 convolution.
class TAVIX_EXPORT eSEModule : public torch::nn::Module {
 public:
  explicit eSEModule(std::int64_t c1);
  torch::Tensor forward(const torch::Tensor& x);
  torch::nn::Sequential channel_ese{nullptr};
};

/// Channel gate plus spatial gate: x·cSE(x) + x·sSE(x).
/// \throws ValueError when the hidden width would be 0.
class TAVIX_EXPORT SCSEModule : public torch::nn::Module {
 public:
  explicit SCSEModule(std::int64_t c1, std::int64_t reduction = 16);
  explicit SCSEModule(const BoundArgs& a);
  static const Signature& signature();
  torch::Tensor forward(const torch::Tensor& x);
  torch::nn::Sequential cSE{nullptr}, sSE{nullptr};
};

/// Makes an attention module by name: absent gives Identity (options
/// ignored), "scse" a SCSEModule and "se" a SEModule built from `params` by
/// name.
/// \throws ValueError "Attention <name> is not implemented" for any other
/// name; TypeError for options the module does not take.
TAVIX_EXPORT TensorModule Attention(const utils::Value& name, const Kwargs& params = {});

// ------------------------------------------------------------ routing

/// Joins a list of tensors along `d`.
class TAVIX_EXPORT Concat : public torch::nn::Module {
 public:
  explicit Concat(std::int64_t dimension = 1) : d(dimension) {}
  explicit Concat(const BoundArgs& a) : Concat(a.integer("dimension")) {}
  static const Signature& signature();
  LayerValue forward(const LayerValue& x);
  std::int64_t d;
};

/// Cuts each input into `groups` equal parts along `d` and interleaves
/// them: group 0 of every input, then group 1 …
class TAVIX_EXPORT GroupConcat : public torch::nn::Module {
 public:
  explicit GroupConcat(std::int64_t dimension = 1, std::int64_t groups = 1)
      : d(dimension), groups(groups) {}
  explicit GroupConcat(const BoundArgs& a) : GroupConcat(a.integer("dimension"), a.integer("groups")) {}
  static const Signature& signature();
  /// \throws TypeError for an input that is not a list; AssertionError "Size
  /// of tensor [2, 6, 4, 4] is not divisible by groups 4"; ZeroDivisionError
  /// for 0 groups.
  LayerValue forward(const LayerValue& x);
  std::int64_t d, groups;
};

/// Keeps positions start, start + step, … below stop of dimension 1, with
/// Python's slice rules (None, negatives, clamping); a view.
class TAVIX_EXPORT Slice : public torch::nn::Module {
 public:
  Slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
        std::optional<std::int64_t> step = 1)
      : start(start), stop(stop), step(step) {}
  explicit Slice(const BoundArgs& a)
      : Slice(a.optInteger("start"), a.optInteger("stop"), a.optInteger("step")) {}
  static const Signature& signature();
  /// \throws ValueError for a step of 0 or below; IndexError for a tensor of
  /// fewer than two dimensions.
  torch::Tensor forward(const torch::Tensor& x);
  std::optional<std::int64_t> start, stop, step;
};

/// Passes its input on unchanged: the very tensor or the very list.
class TAVIX_EXPORT Mux : public torch::nn::Module {
 public:
  Mux() = default;
  explicit Mux(const BoundArgs&) {}
  static const Signature& signature();
  LayerValue forward(const LayerValue& x) { return x; }
};

/// Picks element `x_i` of a list (negative counts from the end), or the
/// sub-tensor at `x_i` along dimension 0 of a tensor.
class TAVIX_EXPORT Demux : public torch::nn::Module {
 public:
  explicit Demux(std::int64_t x_i) : _x_i(x_i) {}
  explicit Demux(const BoundArgs& a) : Demux(a.integer("x_i")) {}
  static const Signature& signature();
  /// \throws IndexError "list index out of range".
  LayerValue forward(const LayerValue& x);
  std::int64_t _x_i;
};

/// The names the module offers to model descriptions, in order.
TAVIX_EXPORT const std::vector<std::string>& conv_exports();

}  // namespace tavixsdk::torchconf
