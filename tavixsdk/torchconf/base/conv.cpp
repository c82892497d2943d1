/*
 * Builds the layers a network is assembled from: activations, convolution units,
 * re-parameterisable convolutions, attention gates and routing layers. A description's arguments
 * are bound against a layer's static signature, and the bound values pass to the typed
 * constructor, which registers the sub-modules. Registered names and their order are the keys of
 * stored weights, so changing either breaks loading. Convolution units start in a training form
 * with batch normalisation. Their fuse() folds that into one biased convolution through
 * get_equivalent_kernel_bias, and forward() then picks the fused path by testing which sub-modules
 * exist.
 */
#include "tavixsdk/torchconf/base/conv.h"

#include <numeric>
#include <sstream>

#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/detail/families.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::torchconf {

using utils::Value;
namespace nn = torch::nn;
namespace A = accepts;

namespace {

// One value serves both axes, two are height and width. An empty list or three values throw, with
// `what` naming the argument in the message.
torch::ExpandingArray<2> pair(const Ints& v, const char* what) {
  if (v.size() == 1) return torch::ExpandingArray<2>(v[0]);
  if (v.size() == 2) return torch::ExpandingArray<2>({v[0], v[1]});
  throw ValueError(std::string(what) + " must be an int or a pair of ints, got " +
                   std::to_string(v.size()) + " values");
}

Ints intsOf(const BoundArgs& a, std::string_view name) { return a.ints(name); }

// The implicit dimension of softmax without a `dim`.
std::int64_t implicitDim(std::int64_t ndim) { return (ndim == 0 || ndim == 1 || ndim == 3) ? 0 : 1; }

// A bound from a list: int64 for whole numbers, bool for all booleans, the
// default floating type otherwise (as torch.tensor infers), 1 × C × 1 × 1.
torch::Tensor boundTensor(const Value& v) {
  // A bare number is treated as a list of one, so a list `min` can be combined with a scalar
  // `max`: that bound has one channel and broadcasts over the others.
  std::vector<Value> items = (v.isList() || v.isTuple()) ? v.items() : std::vector<Value>{v};
  bool all_bool = !items.empty(), any_float = false;
  for (const auto& item : items) {
    if (item.isNone()) throw std::runtime_error("Could not infer dtype of NoneType");
    if (!item.isInt() && !item.isBool() && !item.isFloat()) {
      throw TypeError("a clamp bound must hold numbers, not " + item.typeName());
    }
    // The two flags choose the element type over the whole list: [True, False] stays bool, [True,
    // 2] becomes int64 (1, 2), and a single float, as in [1, 0.5], makes the whole bound floating.
    all_bool &= item.isBool();
    any_float |= item.isFloat();
  }
  torch::Tensor t;
  const auto n = static_cast<std::int64_t>(items.size());
  if (all_bool) {
    t = torch::empty({n}, torch::kBool);
    for (std::int64_t i = 0; i < n; ++i) t[i] = items[static_cast<std::size_t>(i)].asBool();
  } else if (any_float) {
    t = torch::empty({n}, torch::get_default_dtype_as_scalartype());
    for (std::int64_t i = 0; i < n; ++i) t[i] = items[static_cast<std::size_t>(i)].toDouble();
  } else {
    t = torch::empty({n}, torch::kLong);
    for (std::int64_t i = 0; i < n; ++i) {
      const Value& item = items[static_cast<std::size_t>(i)];
      t[i] = item.isBool() ? static_cast<std::int64_t>(item.asBool()) : item.asInt();
    }
  }
  // A single number gives a 0-dimensional tensor in Python; reshaped it is
  // 1 × 1 × 1 × 1 either way.
  return t.reshape({1, -1, 1, 1});
}

// Besides converting the bound, this appends its type name to `types`, from which Clamp::forward
// builds its error text. An empty result means either None or an unsupported value, so the caller
// has to tell the two apart.
c10::optional<torch::Scalar> plainBound(const Value& v, std::string& types) {
  types += ", " + v.typeName();
  if (v.isNone()) return c10::nullopt;
  if (v.isBool()) return torch::Scalar(v.asBool());
  if (v.isInt() && !v.isBigInt()) return torch::Scalar(v.asInt());
  if (v.isFloat()) return torch::Scalar(v.asFloat());
  return c10::nullopt;
}

const Kwargs kNoKwargs;

// Binds `params` for a module the factory makes, so unknown options fail as
// in that module's constructor.
BoundArgs bindOptions(const Signature& sig, const Kwargs& params) {
  // The options go in by name only, with no positional arguments. A required parameter must
  // therefore be among `params`.
  return sig.bind(CallArgs{{}, params});
}

// softmax2d and argmax2d fix dim = 1 themselves.
Kwargs withDim1(const std::string& cls, const Kwargs& params) {
  // The check runs before the append, so the list never holds `dim` twice. The wording is that of
  // Python's own error for a repeated keyword.
  for (const auto& [k, v] : params) {
    if (k == "dim") throw TypeError(cls + ".__init__() got multiple values for keyword argument 'dim'");
  }
  Kwargs out = params;
  out.emplace_back("dim", 1);
  return out;
}

// Floor division: 64 channels with a ratio of 16 give 4, while 8 with 16 give 0 and throw here,
// before any layer of that width is created.
std::int64_t hiddenWidth(const char* cls, std::int64_t c1, const char* ratio_name, std::int64_t ratio) {
  const std::int64_t h = floorDiv(c1, ratio);
  if (h == 0) {
    throw ValueError(std::string(cls) + ": c1 = " + std::to_string(c1) + " with " + ratio_name +
                     " = " + std::to_string(ratio) +
                     " gives a hidden width of 0; use a smaller " + ratio_name);
  }
  return h;
}

// A Conv2d's options, to build another of the same geometry.
nn::Conv2dOptions optionsOf(const nn::Conv2dImpl& conv) {
  // Copies the geometry only. The new convolution gets freshly initialised weights, which the
  // callers then replace.
  const auto& o = conv.options;
  nn::Conv2dOptions out(o.in_channels(), o.out_channels(), o.kernel_size());
  out.stride(o.stride())
      .padding(o.padding())
      .dilation(o.dilation())
      .groups(o.groups())
      .bias(o.bias())
      .padding_mode(o.padding_mode());
  return out;
}

nn::Conv2d conv1x1(std::int64_t in, std::int64_t out, bool bias = true) {
  return nn::Conv2d(nn::Conv2dOptions(in, out, 1).bias(bias));
}

// The channel gate of SEModule and SCSEModule: channel means through
// c1 -> h -> c1 and a sigmoid; the positions are the stored names.
nn::Sequential channelGate(std::int64_t c1, std::int64_t h) {
  // Pooling to 1 × 1 leaves one mean per channel, so the result has shape B × c1 × 1 × 1 and
  // broadcasts over the map it multiplies. The two convolutions sit at positions 1 and 3;
  // inserting an entry would shift their stored names.
  return nn::Sequential(nn::AdaptiveAvgPool2d(1), conv1x1(c1, h), nn::ReLU(nn::ReLUOptions().inplace(true)),
                        conv1x1(h, c1), nn::Sigmoid());
}

}  // namespace

// ------------------------------------------------------------ shared forms

ActivationSpec ActivationSpec::fromValue(const Value& value) {
  // None gives the empty spec and a string a name. Any other value is kept as it is rather than
  // refused here; Activation() decides what to do with it.
  if (value.isNone()) return ActivationSpec();
  if (value.isStr()) return ActivationSpec(value.asStr());
  ActivationSpec spec;
  spec.v_ = value;
  return spec;
}

// ------------------------------------------------------ activation modules

torch::Tensor SiLU::forward(const torch::Tensor& x) {
  // The in-place form overwrites the caller's tensor even though it arrives as a const reference,
  // so the input must not be needed again afterwards.
  return inplace ? torch::silu_(const_cast<torch::Tensor&>(x)) : torch::silu(x);
}

const Signature& Softmax::signature() {
  // The signature is built on the first call and shared by all later ones, as in the other
  // signature() methods here.
  static const Signature s = Signature::init("Softmax", {Param::optional("dim", A::Int | A::None, Value())});
  return s;
}

torch::Tensor Softmax::forward(const torch::Tensor& x) {
  // Without `dim` the axis depends on the input's rank: a B × C × H × W map is normalised over its
  // channels (1), a three-dimensional tensor over axis 0.
  return torch::softmax(x, dim ? *dim : implicitDim(x.dim()));
}

const Signature& LogSoftmax::signature() {
  static const Signature s =
      Signature::init("LogSoftmax", {Param::optional("dim", A::Int | A::None, Value())});
  return s;
}

torch::Tensor LogSoftmax::forward(const torch::Tensor& x) {
  return torch::log_softmax(x, dim ? *dim : implicitDim(x.dim()));
}

const Signature& ArgMax::signature() {
  static const Signature s = Signature::init("ArgMax", {Param::optional("dim", A::Int | A::None, Value())});
  return s;
}

torch::Tensor ArgMax::forward(const torch::Tensor& x) {
  // With `dim` that axis is dropped, so B × C × H × W over axis 1 gives B × H × W. Without it the
  // tensor is flattened first and the result is a single index.
  return dim ? torch::argmax(x, *dim, /*keepdim=*/false) : torch::argmax(x);
}

const Signature& Clamp::signature() {
  static const Signature s = Signature::init(
      "Clamp", {Param::optional("min", A::Any, 0), Param::optional("max", A::Any, 1)});
  return s;
}

Clamp::Clamp(Value min_bound, Value max_bound) {
  // Only the kind of `min` decides which form both bounds take.
  if (min_bound.isList()) {
    // As parameters the bounds are stored with the weights and follow the module to another
    // device. The gradient flag has to be false, since torch refuses gradients on integer and bool
    // tensors.
    min = register_parameter("min", boundTensor(min_bound), /*requires_grad=*/false);
    max = register_parameter("max", boundTensor(max_bound), /*requires_grad=*/false);
  } else {
    // Nothing is checked in this form. A list given as `max` beside a plain `min` is accepted here
    // and refused by forward().
    min_value = std::move(min_bound);
    max_value = std::move(max_bound);
  }
}

torch::Tensor Clamp::forward(const torch::Tensor& x) {
  // A defined `min` tensor marks the list form; the plain values are not looked at then.
  if (min.defined()) return torch::clamp(x, min, max);
  std::string types = "Tensor";
  auto lo = plainBound(min_value, types);
  auto hi = plainBound(max_value, types);
  auto plain = [](const Value& v) { return v.isNone() || v.isBool() || v.isFloat() || (v.isInt() && !v.isBigInt()); };
  // plainBound returns nothing for None and for an unsupported value alike, and this test
  // separates them: None leaves a side open, the rest throws. Both bounds have been converted by
  // now, so `types` names both. Two None bounds pass this test and are refused by torch::clamp
  // itself.
  if (!plain(min_value) || !plain(max_value)) {
    throw TypeError("clamp() received an invalid combination of arguments - got (" + types + ")");
  }
  return torch::clamp(x, lo, hi);
}

// Names match exactly, in lower case. `params` reaches the softmax, logsoftmax, argmax and clamp
// modules and a caller's factory; the other named activations ignore it. `inplace` matters for
// relu and silu only.
TensorModule Activation(const ActivationSpec& name, bool inplace, const Kwargs& params) {
  if (name.absent()) return nn::Identity();
  if (const std::string* n = name.name()) {
    const std::string& s = *n;
    if (s == "identity") return nn::Identity();
    if (s == "sigmoid") return nn::Sigmoid();
    if (s == "softmax2d") {
      // Binding makes a fresh module per call, with `dim` already set to 1; a `dim` from the
      // caller is an error, not an override.
      return std::make_shared<Softmax>(bindOptions(Softmax::signature(), withDim1("Softmax", params)));
    }
    if (s == "softmax") return std::make_shared<Softmax>(bindOptions(Softmax::signature(), params));
    if (s == "logsoftmax") return std::make_shared<LogSoftmax>(bindOptions(LogSoftmax::signature(), params));
    if (s == "tanh") return nn::Tanh();
    if (s == "relu") return nn::ReLU(nn::ReLUOptions().inplace(inplace));
    // In place whatever `inplace` says, with the library's default slope.
    if (s == "leakyrelu") return nn::LeakyReLU(nn::LeakyReLUOptions().negative_slope(0.01).inplace(true));
    if (s == "silu") return std::make_shared<SiLU>(inplace);
    if (s == "argmax") return std::make_shared<ArgMax>(bindOptions(ArgMax::signature(), params));
    if (s == "argmax2d") {
      return std::make_shared<ArgMax>(bindOptions(ArgMax::signature(), withDim1("ArgMax", params)));
    }
    if (s == "clamp") return std::make_shared<Clamp>(bindOptions(Clamp::signature(), params));
  } else if (const ActivationFactory* f = name.factory()) {
    return (*f)(params);
  }
  // Reached by an unknown name and by a value that is neither a string nor a factory, so the text
  // comes from whichever of the two is there.
  const std::string text = name.name() ? *name.name() : utils::pyStr(*name.other());
  throw ValueError("Activation should be callable/sigmoid/softmax/logsoftmax/tanh/argmax/argmax2d/clamp/None; got " +
                   text);
}

// ------------------------------------------------------ convolution unit

Ints autopad(const Ints& k, const std::optional<Ints>& p, std::int64_t d) {
  // An explicit padding is returned untouched, zero included. Otherwise each axis gets half its
  // kernel, which keeps the map's size at stride 1 for odd kernels: 3 gives 1, 5 gives 2. An even
  // kernel of 4 gives 2, and the map grows by one.
  if (p) return *p;
  Ints out = k;
  for (auto& e : out) {
    // A dilated kernel spans more pixels than it has weights: 3 with dilation 2 covers 2 · (3 − 1)
    // + 1 = 5, so the padding becomes 2.
    if (d > 1) e = d * (e - 1) + 1;
    e = floorDiv(e, 2);
  }
  return out;
}

// Folds a convolution and the batch normalisation after it into one kernel and bias. The
// convolution's own bias is not read, so it must have none, which is how Conv builds it when it
// has a `bn`. A null `conv` stands for the identity, for a branch that is a batch normalisation
// alone; `groups` is used in that case only.
std::pair<torch::Tensor, torch::Tensor> get_equivalent_kernel_bias(const nn::Conv2dImpl* conv,
                                                                   const nn::BatchNorm2dImpl& bn,
                                                                   std::optional<std::int64_t> kernel_size,
                                                                   std::int64_t groups) {
  torch::Tensor kernel;
  if (conv) {
    kernel = conv->weight;
    // Only the kernel's height is read and the same padding goes on both axes. A non-square kernel
    // therefore comes through unchanged only when the requested size equals its height, as in
    // fuse_conv_and_bn.
    const std::int64_t own = (*conv->options.kernel_size())[0];
    const std::int64_t ks = kernel_size.value_or(own);
    // A 1 × 1 kernel asked for at size 3 gets a ring of one zero, (3 − 1) / 2, and keeps its
    // weight in the centre. It computes the same values, but can now be added to a 3 × 3 kernel.
    const std::int64_t pad = floorDiv(ks - own, 2);
    // A negative pad trims the kernel by that much on each side.
    kernel = torch::constant_pad_nd(kernel, {pad, pad, pad, pad}, 0);
  } else {
    if (!kernel_size) throw TypeError("kernel_size must be given when there is no convolution");
    const std::int64_t features = bn.options.num_features();
    const std::int64_t input_dim = floorDiv(features, groups);
    const std::int64_t ks = *kernel_size;
    // The identity written as a kernel: each output channel has a single 1 at the centre of its
    // own input channel. The second index counts within the group: with 4 features in 2 groups
    // input_dim is 2, and the ones fall on inputs 0, 1, 0, 1.
    kernel = torch::zeros({features, input_dim, ks, ks}, bn.weight.options());
    const std::int64_t c = floorDiv(ks, 2);
    for (std::int64_t i = 0; i < features; ++i) kernel[i][floorMod(i, input_dim)][c][c] = 1;
  }
  // The formula below needs the learned scale and the running variance, and torch leaves these
  // tensors undefined when the options switch them off.
  if (!bn.weight.defined() || !bn.running_var.defined()) {
    throw TypeError("a batch normalisation without affine parameters and running statistics cannot be folded");
  }
  // These are the running statistics, so the fold matches batch normalisation in evaluation mode,
  // not in training mode. `eps` goes inside the root, as it does there.
  const torch::Tensor std = torch::sqrt(bn.running_var + bn.options.eps());
  const torch::Tensor t = (bn.weight / std).reshape({-1, 1, 1, 1});
  // Follows from (k·x − mean) · weight / std + bias. With weight 2, variance plus eps 4, mean 3
  // and bias 1, std is 2, the kernel is scaled by 1 and the new bias is 1 − 3 · 2 / 2 = −2.
  return {kernel * t, bn.bias - bn.running_mean * bn.weight / std};
}

nn::Conv2d fuse_conv_and_bn(const nn::Conv2dImpl& conv, const nn::BatchNorm2dImpl& bn) {
  // Asking for the kernel's own size makes the padding zero, so the kernel is only scaled.
  auto [kernel, bias] = get_equivalent_kernel_bias(&conv, bn, (*conv.options.kernel_size())[0]);
  nn::Conv2dOptions opts = optionsOf(conv);
  // The original has no bias, but the normalisation's shift needs somewhere to go.
  opts.bias(true);
  nn::Conv2d fused(opts);
  // Values only: the replacement is not recorded for automatic
  // differentiation, and the parameters stay trainable.
  torch::NoGradGuard no_grad;
  // set_data puts the folded tensors in place of the new ones, so their element type and device
  // carry over too. Copying the values would leave the replacement in the default type on the CPU.
  fused->weight.set_data(kernel.detach());
  fused->bias.set_data(bias.detach());
  return fused;
}

nn::detail::conv_padding_mode_t paddingMode(const std::string& name) {
  // The match is exact, and an unknown name throws while the layer is being built.
  if (name == "zeros") return torch::kZeros;
  if (name == "reflect") return torch::kReflect;
  if (name == "replicate") return torch::kReplicate;
  if (name == "circular") return torch::kCircular;
  throw ValueError("padding_mode must be one of {'zeros', 'reflect', 'replicate', 'circular'}, but got padding_mode=" +
                   utils::strRepr(name));
}

const Signature& Conv::signature() {
  static const Signature s = Signature::init(
      "Conv", {Param::required("c1", A::Int), Param::required("c2", A::Int),
               Param::required("kernel_size", A::Int | A::IntPair),
               Param::optional("stride", A::Int | A::IntPair, 1),
               Param::optional("padding", A::Int | A::IntPair | A::None, Value()),
               Param::optional("use_batchnorm", A::Bool, true),
               Param::optional("activation", A::Any, "leakyrelu"), Param::optional("groups", A::Int, 1),
               Param::optional("dilation", A::Int, 1),
               Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

Conv::Conv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size, const Ints& stride,
           const std::optional<Ints>& padding, bool use_batchnorm, const ActivationSpec& activation,
           std::int64_t groups, std::int64_t dilation, const std::string& padding_mode) {
  // Derived from the dilated kernel, so a layer without explicit padding keeps the map's size for
  // odd kernels at stride 1.
  const Ints pad = autopad(kernel_size, padding, dilation);
  // The convolution has a bias only when no batch normalisation follows, since that adds a shift
  // of its own. Folding relies on this.
  conv = register_module("conv", nn::Conv2d(nn::Conv2dOptions(c1, c2, pair(kernel_size, "kernel_size"))
                                                .stride(pair(stride, "stride"))
                                                .padding(pair(pad, "padding"))
                                                .dilation(dilation)
                                                .groups(groups)
                                                .padding_mode(paddingMode(padding_mode))
                                                .bias(!use_batchnorm)));
  // Without batch normalisation `bn` stays empty, and forward(), fuse() and the set of stored keys
  // all depend on that.
  if (use_batchnorm) bn = register_module("bn", nn::BatchNorm2d(c2));
  act = Activation(activation);
  register_module("act", act.ptr());
}

Conv::Conv(const BoundArgs& a)
    : Conv(a.integer("c1"), a.integer("c2"), intsOf(a, "kernel_size"), intsOf(a, "stride"),
           a.optInts("padding"), a.flag("use_batchnorm"), ActivationSpec::fromValue(a.value("activation")),
           a.integer("groups"), a.integer("dilation"), a.text("padding_mode")) {}

torch::Tensor Conv::forward(const torch::Tensor& x) {
  if (bn.is_empty()) return forward_fuse(x);
  return act(bn(conv(x)));
}

// Applies no normalisation even if the unit still has one, so calling it directly before fuse()
// gives other values than forward().
torch::Tensor Conv::forward_fuse(const torch::Tensor& x) { return act(conv(x)); }

void Conv::fuse() {
  // A second call, or a unit built without batch normalisation, changes nothing.
  if (bn.is_empty()) return;
  // The folded convolution is complete before anything is replaced, so a throw leaves the unit as
  // it was. It takes over the name and position of the old one, which keeps the key conv.weight.
  conv = replace_module("conv", fuse_conv_and_bn(*conv, *bn));
  unregister_module("bn");
  // Unregistering removes the keys; clearing the holder is what sends forward() down the fused
  // path.
  bn = nullptr;
}

const Signature& DWConv::signature() {
  static const Signature s = Signature::init(
      "DWConv", {Param::required("c1", A::Int), Param::required("c2", A::Int),
                 Param::optional("kernel_size", A::Int | A::IntPair, 1),
                 Param::optional("stride", A::Int | A::IntPair, 1), Param::optional("dilation", A::Int, 1),
                 Param::optional("activation", A::Any, "leakyrelu"),
                 Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

// The group count is the greatest common divisor of the widths, so both divide by it. 32 to 64
// channels gives 32 groups, one input each; 32 to 48 gives 16 groups of two inputs; widths with no
// common factor give an ordinary convolution.
DWConv::DWConv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size, const Ints& stride,
               std::int64_t dilation, const ActivationSpec& activation, const std::string& padding_mode)
    : Conv(c1, c2, kernel_size, stride, std::nullopt, true, activation, std::gcd(c1, c2), dilation,
           padding_mode) {}

DWConv::DWConv(const BoundArgs& a)
    : DWConv(a.integer("c1"), a.integer("c2"), intsOf(a, "kernel_size"), intsOf(a, "stride"),
             a.integer("dilation"), ActivationSpec::fromValue(a.value("activation")), a.text("padding_mode")) {}

const Signature& DwPwConv::signature() {
  static const Signature s = Signature::init(
      "DwPwConv", {Param::required("c1", A::Int), Param::required("c2", A::Int),
                   Param::optional("kernel_size", A::Int | A::IntPair, 1),
                   Param::optional("stride", A::Int | A::IntPair, 1),
                   Param::optional("activation", A::Any, "leakyrelu"),
                   Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

DwPwConv::DwPwConv(std::int64_t c1, std::int64_t c2, const Ints& kernel_size, const Ints& stride,
                   const ActivationSpec& activation, const std::string& padding_mode) {
  // The first stage keeps the width and takes kernel, stride and padding mode, with no activation.
  // The second changes the width with a 1 × 1 kernel, which needs no padding, and carries the
  // block's only activation.
  conv_dw = register_module("conv_dw",
                            std::make_shared<DWConv>(c1, c1, kernel_size, stride, 1, std::nullopt, padding_mode));
  conv_pw = register_module("conv_pw", std::make_shared<Conv>(c1, c2, Ints{1}, Ints{1}, std::nullopt, true,
                                                              activation));
}

DwPwConv::DwPwConv(const BoundArgs& a)
    : DwPwConv(a.integer("c1"), a.integer("c2"), intsOf(a, "kernel_size"), intsOf(a, "stride"),
               ActivationSpec::fromValue(a.value("activation")), a.text("padding_mode")) {}

torch::Tensor DwPwConv::forward(const torch::Tensor& x) { return conv_pw->forward(conv_dw->forward(x)); }

const Signature& Focus::signature() {
  static const Signature s = Signature::init(
      "Focus", {Param::required("c1", A::Int), Param::required("c2", A::Int),
                Param::optional("kernel_size", A::Int | A::IntPair, 1),
                Param::optional("stride", A::Int | A::IntPair, 1),
                Param::optional("padding", A::Int | A::IntPair | A::None, Value()),
                Param::optional("use_batchnorm", A::Bool, true),
                Param::optional("activation", A::Any, "leakyrelu"), Param::optional("groups", A::Int, 1)});
  return s;
}

Focus::Focus(std::int64_t c1, std::int64_t c2, const Ints& kernel_size, const Ints& stride,
             const std::optional<Ints>& padding, bool use_batchnorm, const ActivationSpec& activation,
             std::int64_t groups) {
  // The input width is four times c1 because forward() stacks four subsampled copies of the image
  // along the channels.
  conv = register_module("conv", std::make_shared<Conv>(c1 * 4, c2, kernel_size, stride, padding,
                                                        use_batchnorm, activation, groups));
}

Focus::Focus(const BoundArgs& a)
    : Focus(a.integer("c1"), a.integer("c2"), intsOf(a, "kernel_size"), intsOf(a, "stride"),
            a.optInts("padding"), a.flag("use_batchnorm"), ActivationSpec::fromValue(a.value("activation")),
            a.integer("groups")) {}

torch::Tensor Focus::forward(const torch::Tensor& x) {
  namespace ix = torch::indexing;
  // Taking every second row and column splits the image without losing a pixel: 3 × 640 × 640
  // becomes 12 × 320 × 320. Height and width must be even, since 5 rows would split into 3 and 2
  // and the pieces could not be joined.
  const ix::Slice even(ix::None, ix::None, 2), odd(1, ix::None, 2);
  // The channel order of the concatenation is what stored weights expect.
  return conv->forward(torch::cat({x.index({ix::Ellipsis, even, even}), x.index({ix::Ellipsis, odd, even}),
                                   x.index({ix::Ellipsis, even, odd}), x.index({ix::Ellipsis, odd, odd})},
                                  1));
}

// ------------------------------------------ re-parameterisable convolutions

namespace {

// Shared by RepConv and RepConv2, which differ in the defaults for `branches` and `activation`.
// The names must stay those that both BoundArgs constructors look up.
Signature repSignature(const char* cls, std::int64_t branches, const char* activation) {
  return Signature::init(cls, {Param::required("c1", A::Int), Param::required("c2", A::Int),
                               Param::optional("kernel_size", A::Int, 3), Param::optional("stride", A::Int, 1),
                               Param::optional("groups", A::Int, 1), Param::optional("branches", A::Int, branches),
                               Param::optional("activation", A::Any, activation),
                               Param::optional("padding_mode", A::Text, "zeros"),
                               Param::optional("padding", A::Int | A::None, Value())});
}

std::optional<Ints> padOf(std::optional<std::int64_t> padding) {
  // Keeps an absent padding, which autopad derives from the kernel, distinct from an explicit 0.
  if (!padding) return std::nullopt;
  return Ints{*padding};
}

// The k×k units keep the layer's padding mode; the 1×1 unit pads with
// zeros, and is k×k too when the padding is 0.
std::shared_ptr<Conv> branch(std::int64_t c1, std::int64_t c2, std::int64_t k, std::int64_t stride,
                             std::optional<std::int64_t> padding, std::int64_t groups,
                             const std::string& padding_mode) {
  // Batch normalisation is always on and there is no activation. Each branch is thus linear in
  // evaluation mode, which is what allows fuse() to add the branches' kernels.
  return std::make_shared<Conv>(c1, c2, Ints{k}, Ints{stride}, padOf(padding), true, std::nullopt, groups, 1,
                                padding_mode);
}

std::int64_t oneByOneSize(std::int64_t kernel_size, std::optional<std::int64_t> padding) {
  // With padding 0 a 3 × 3 unit turns 10 pixels into 8 while a 1 × 1 unit would keep 10, and the
  // outputs could not be summed. Giving the second unit the full kernel makes both 8.
  return padding && *padding == 0 ? kernel_size : 1;
}

// Installs the folded kernel and bias as `conv` (the geometry of `like`,
// with a bias, no gradient) and detaches every parameter of the layer.
nn::Conv2d installFolded(nn::Module& layer, const nn::Conv2dImpl& like, const torch::Tensor& kernel,
                         const torch::Tensor& bias) {
  nn::Conv2dOptions opts = optionsOf(like);
  opts.bias(true);
  nn::Conv2d conv(opts);
  conv->weight.requires_grad_(false);
  conv->bias.requires_grad_(false);
  {
    torch::NoGradGuard no_grad;
    conv->weight.set_data(kernel.detach());
    conv->bias.set_data(bias.detach());
  }
  // Registered before the loop, so the new parameters are covered along with the old branches,
  // which the caller removes only afterwards. The name must still be free; the callers' early
  // return on a second fuse() ensures that.
  layer.register_module("conv", conv);
  // Detaching in place turns gradients off for what is left of the layer, so it cannot be trained
  // further once folded.
  for (auto& p : layer.parameters()) p.detach_();
  return conv;
}

}  // namespace

const Signature& RepConv::signature() {
  static const Signature s = repSignature("RepConv", 1, "silu");
  return s;
}

RepConv::RepConv(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size, std::int64_t stride,
                 std::int64_t groups, std::int64_t /*branches: accepted, not used*/,
                 const ActivationSpec& activation, const std::string& padding_mode,
                 std::optional<std::int64_t> padding)
    : kernel_size(kernel_size), groups(groups), c1(c1), c2(c2) {
  // The activation is registered ahead of the branches and so comes first in the key order, unlike
  // in Conv.
  act = Activation(activation);
  register_module("act", act.ptr());
  conv1 = register_module("conv1", branch(c1, c2, kernel_size, stride, padding, groups, padding_mode));
  conv1x1 = register_module(
      "conv1x1", branch(c1, c2, oneByOneSize(kernel_size, padding), stride, padding, groups, "zeros"));
}

RepConv::RepConv(const BoundArgs& a)
    : RepConv(a.integer("c1"), a.integer("c2"), a.integer("kernel_size"), a.integer("stride"),
              a.integer("groups"), a.integer("branches"), ActivationSpec::fromValue(a.value("activation")),
              a.text("padding_mode"), a.optInteger("padding")) {}

torch::Tensor RepConv::forward(const torch::Tensor& x) {
  // The folded `conv` exists only after fuse(), so its presence selects the path.
  if (!conv.is_empty()) return forward_fuse(x);
  torch::Tensor y = conv1->forward(x);
  // The branches are summed first and activated once; activating each of them would make the fold
  // impossible.
  return act(y + conv1x1->forward(x));
}

torch::Tensor RepConv::forward_fuse(const torch::Tensor& x) {
  if (conv.is_empty()) throw AttributeError("'RepConv' object has no attribute 'conv'");
  return act(conv(x));
}

void RepConv::fuse() {
  if (!conv.is_empty()) return;
  torch::Tensor k, b;
  {
    torch::NoGradGuard no_grad;
    // Both kernels come out at kernel_size. Convolution is linear, so applying the sum of kernels
    // and biases equals summing the two outputs.
    auto [k3, b3] = get_equivalent_kernel_bias(conv1->conv.get(), *conv1->bn, kernel_size);
    auto [k1, b1] = get_equivalent_kernel_bias(conv1x1->conv.get(), *conv1x1->bn, kernel_size, groups);
    k = k3 + k1;
    b = b3 + b1;
  }
  // Takes stride, groups and padding mode from conv1, so it has to run before conv1 is released.
  // The 1 × 1 branch padded with zeros instead, but its enlarged kernel is zero off the centre and
  // never picks up a border value.
  conv = installFolded(*this, *conv1->conv, k, b);
  unregister_module("conv1");
  unregister_module("conv1x1");
  conv1.reset();
  conv1x1.reset();
}

const Signature& RepConv2::signature() {
  static const Signature s = repSignature("RepConv2", 2, "leakyrelu");
  return s;
}

RepConv2::RepConv2(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size, std::int64_t stride,
                   std::int64_t groups, std::int64_t branches, const ActivationSpec& activation,
                   const std::string& padding_mode, std::optional<std::int64_t> padding)
    : c1(c1), c2(c2), kernel_size(kernel_size), groups(groups), branches(branches) {
  act = Activation(activation);
  register_module("act", act.ptr());
  // The input can join the sum only if the output has the same shape, hence equal widths and
  // stride 1. Otherwise the holder stays empty and the key branch_skip does not exist.
  if (c1 == c2 && stride == 1) branch_skip = register_module("branch_skip", nn::BatchNorm2d(c1));
  conv3x3 = register_module("conv3x3", nn::ModuleList());
  for (std::int64_t i = 0; i < branches; ++i) {
    conv3x3->push_back(branch(c1, c2, kernel_size, stride, padding, groups, padding_mode));
  }
  conv1x1 = register_module(
      "conv1x1", branch(c1, c2, oneByOneSize(kernel_size, padding), stride, padding, groups, "zeros"));
}

RepConv2::RepConv2(const BoundArgs& a)
    : RepConv2(a.integer("c1"), a.integer("c2"), a.integer("kernel_size"), a.integer("stride"),
               a.integer("groups"), a.integer("branches"), ActivationSpec::fromValue(a.value("activation")),
               a.text("padding_mode"), a.optInteger("padding")) {}

torch::Tensor RepConv2::forward(const torch::Tensor& x) {
  if (!conv.is_empty()) return forward_fuse(x);
  // The sum is built up in this branch's fresh output, so the in-place additions below leave the
  // caller's `x` untouched.
  torch::Tensor out = conv1x1->forward(x);
  for (const auto& unit : *conv3x3) out.add_(unit->as<Conv>()->forward(x));
  if (!branch_skip.is_empty()) out.add_(branch_skip(x));
  return act(out);
}

torch::Tensor RepConv2::forward_fuse(const torch::Tensor& x) {
  if (conv.is_empty()) throw AttributeError("'RepConv2' object has no attribute 'conv'");
  return act(conv(x));
}

void RepConv2::fuse() {
  if (!conv.is_empty()) return;
  torch::Tensor k, b;
  {
    torch::NoGradGuard no_grad;
    // The 1 × 1 branch starts the sums; the k × k units and the skip branch are added to them at
    // the same kernel size.
    std::tie(k, b) = get_equivalent_kernel_bias(conv1x1->conv.get(), *conv1x1->bn, kernel_size, groups);
    for (const auto& unit : *conv3x3) {
      auto* u = unit->as<Conv>();
      auto [ki, bi] = get_equivalent_kernel_bias(u->conv.get(), *u->bn, kernel_size, groups);
      k = k + ki;
      b = b + bi;
    }
    if (!branch_skip.is_empty()) {
      // With no convolution in front, the null pointer asks for the identity kernel, and `groups`
      // sets where its ones fall.
      auto [ks, bs] = get_equivalent_kernel_bias(nullptr, *branch_skip, kernel_size, groups);
      k = k + ks;
      b = b + bs;
    }
  }
  // Checked before anything changes, so a failed fuse leaves the training form.
  if (conv3x3->is_empty()) throw IndexError("index 0 is out of range");
  conv = installFolded(*this, *conv3x3[0]->as<Conv>()->conv, k, b);
  unregister_module("conv1x1");
  unregister_module("conv3x3");
  // Guarded because torch throws when asked to unregister a name that was never registered.
  if (!branch_skip.is_empty()) unregister_module("branch_skip");
  conv1x1.reset();
  conv3x3 = nullptr;
  branch_skip = nullptr;
}

// ------------------------------------------------------------- attention

const Signature& SEModule::signature() {
  static const Signature s = Signature::init(
      "SEModule", {Param::required("c1", A::Int), Param::optional("reduction_ratio", A::Int, 16)});
  return s;
}

SEModule::SEModule(std::int64_t c1, std::int64_t reduction_ratio) {
  const std::int64_t h = hiddenWidth("SEModule", c1, "reduction_ratio", reduction_ratio);
  channel_se = register_module("channel_se", channelGate(c1, h));
}

SEModule::SEModule(const BoundArgs& a) : SEModule(a.integer("c1"), a.integer("reduction_ratio")) {}

// The gate holds one factor between 0 and 1 per channel, applied to every position of that
// channel. The input itself is not modified.
torch::Tensor SEModule::forward(const torch::Tensor& x) { return x * channel_se->forward(x); }

eSEModule::eSEModule(std::int64_t c1) {
  // A single convolution keeps the full width here, so there is no reduction ratio and no hidden
  // width to check. It also has no bias, so only a weight is stored.
  channel_ese = register_module(
      "channel_ese", nn::Sequential(nn::AdaptiveAvgPool2d(1),
                                    nn::Conv2d(nn::Conv2dOptions(c1, c1, 1).padding(0).bias(false)), nn::Sigmoid()));
}

torch::Tensor eSEModule::forward(const torch::Tensor& x) { return x * channel_ese->forward(x); }

const Signature& SCSEModule::signature() {
  static const Signature s =
      Signature::init("SCSEModule", {Param::required("c1", A::Int), Param::optional("reduction", A::Int, 16)});
  return s;
}

SCSEModule::SCSEModule(std::int64_t c1, std::int64_t reduction) {
  const std::int64_t h = hiddenWidth("SCSEModule", c1, "reduction", reduction);
  cSE = register_module("cSE", channelGate(c1, h));
  // One output channel gives a B × 1 × H × W map, a factor per position, where cSE gives a factor
  // per channel.
  sSE = register_module("sSE", nn::Sequential(conv1x1(c1, 1), nn::Sigmoid()));
}

SCSEModule::SCSEModule(const BoundArgs& a) : SCSEModule(a.integer("c1"), a.integer("reduction")) {}

torch::Tensor SCSEModule::forward(const torch::Tensor& x) {
  // The two gated copies are added, not multiplied, so a value can grow: gates of 0.9 and 0.5 give
  // 1.4 · x.
  torch::Tensor a = x * cSE->forward(x);
  return a + x * sSE->forward(x);
}

TensorModule Attention(const Value& name, const Kwargs& params) {
  // `params` is ignored when no attention is asked for. For the two named gates it must contain
  // `c1`, which their signatures require.
  if (name.isNone()) return nn::Identity();
  if (name.isStr() && name.asStr() == "scse") {
    return std::make_shared<SCSEModule>(SCSEModule::signature().bind(CallArgs{{}, params}));
  }
  if (name.isStr() && name.asStr() == "se") {
    return std::make_shared<SEModule>(SEModule::signature().bind(CallArgs{{}, params}));
  }
  throw ValueError("Attention " + utils::pyStr(name) + " is not implemented");
}

// ------------------------------------------------------------ routing

const Signature& Concat::signature() {
  static const Signature s = Signature::init("Concat", {Param::optional("dimension", A::Int, 1)});
  return s;
}

LayerValue Concat::forward(const LayerValue& x) { return torch::cat(x.tensors("Concat.forward()"), d); }

const Signature& GroupConcat::signature() {
  static const Signature s = Signature::init(
      "GroupConcat", {Param::optional("dimension", A::Int, 1), Param::optional("groups", A::Int, 1)});
  return s;
}

LayerValue GroupConcat::forward(const LayerValue& x) {
  // A lone tensor is refused here, before the list is unpacked.
  if (!x.isList()) throw TypeError("GroupConcat.forward() argument 'x' must be a list of tensors, not Tensor");
  const std::vector<torch::Tensor> inputs = x.tensors("GroupConcat.forward()");
  // Every input passes the test before any is cut.
  std::vector<std::int64_t> size;
  for (const auto& t : inputs) {
    const std::int64_t s = t.size(d);
    if (floorMod(s, groups) != 0) {
      std::ostringstream shape;
      shape << t.sizes();
      throw AssertionError("Size of tensor " + shape.str() + " is not divisible by groups " +
                           std::to_string(groups));
    }
    // Each input has its own piece size, so inputs of different widths can be mixed as long as
    // each divides by `groups`.
    size.push_back(floorDiv(s, groups));
  }
  std::vector<torch::Tensor> pieces;
  // The outer loop runs over groups, which interleaves the inputs: widths 4 and 6 in 2 groups give
  // A[0–1], B[0–2], A[2–3], B[3–5]. With one group this is a plain concatenation.
  for (std::int64_t i = 0; i < groups; ++i) {
    for (std::size_t j = 0; j < inputs.size(); ++j) pieces.push_back(inputs[j].narrow(d, i * size[j], size[j]));
  }
  return torch::cat(pieces, d);
}

const Signature& Slice::signature() {
  static const Signature s = Signature::init(
      "Slice", {Param::required("start", A::Int | A::None), Param::required("stop", A::Int | A::None),
                Param::optional("step", A::Int | A::None, 1)});
  return s;
}

torch::Tensor Slice::forward(const torch::Tensor& x) {
  const std::int64_t st = step.value_or(1);
  if (st == 0) throw ValueError("slice step cannot be zero");
  if (st < 0) throw ValueError("step must be greater than zero");
  // The slice is taken on axis 1, the channels, so the input needs at least two dimensions.
  if (x.dim() < 2) {
    throw IndexError("too many indices for tensor of dimension " + std::to_string(x.dim()));
  }
  // Python's slice.indices for a positive step: negatives count from the
  // end, then both bounds are clamped to [0, n].
  const std::int64_t n = x.size(1);
  // With 10 channels −3 becomes 7, −20 becomes 0 and 20 becomes 10. An absent bound takes the
  // default for its side.
  auto bound = [n](std::optional<std::int64_t> v, std::int64_t absent) {
    if (!v) return absent;
    std::int64_t b = *v;
    if (b < 0) b = b < -n ? 0 : b + n;
    return std::min(b, n);
  };
  const std::int64_t lo = bound(start, 0);
  // A stop before the start gives an empty slice instead of a negative length: 8 to 3 becomes 8 to
  // 8, with no channels.
  const std::int64_t hi = std::max(lo, bound(stop, n));
  // The result is a view on the input's storage, so writing to it in place changes the input as
  // well.
  return x.slice(1, lo, hi, st);
}

const Signature& Mux::signature() {
  static const Signature s = Signature::init("Mux", {});
  return s;
}

const Signature& Demux::signature() {
  static const Signature s = Signature::init("Demux", {Param::required("x_i", A::Int)});
  return s;
}

LayerValue Demux::forward(const LayerValue& x) {
  // A tensor is indexed on its first axis, which is dropped: B × C × H × W gives the C × H × W of
  // one batch entry.
  if (x.isTensor()) return x.tensor()[_x_i];
  const auto& items = x.items();
  const auto n = static_cast<std::int64_t>(items.size());
  // Negative indices count from the end, as in Python: −1 of three items is 2, while −4 becomes −1
  // and throws.
  const std::int64_t i = _x_i < 0 ? _x_i + n : _x_i;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return items[static_cast<std::size_t>(i)];
}

const std::vector<std::string>& conv_exports() {
  // This list is not derived from the table below, so a new layer has to be entered in each by
  // hand.
  static const std::vector<std::string> names = {
      "Conv",       "DWConv", "DwPwConv",    "RepConv", "RepConv2", "SEModule", "SCSEModule", "Clamp",
      "Activation", "Attention", "Concat", "GroupConcat", "Slice", "Mux", "Demux", "Focus"};
  return names;
}

namespace detail {

// The layer library's entries of the layer-type table: the exported layer
// classes (DwPwConv is the blocks family's; Activation and Attention are
// functions).
std::vector<std::pair<std::string, LayerType>> layersFamily() {
  // The name appears twice in an entry, as the table's key and as the argument of layerType, and
  // the two must agree.
  return {{"Conv", layerType<Conv>("Conv")},
          {"DWConv", layerType<DWConv>("DWConv")},
          {"RepConv", layerType<RepConv>("RepConv")},
          {"RepConv2", layerType<RepConv2>("RepConv2")},
          {"SEModule", layerType<SEModule>("SEModule")},
          {"SCSEModule", layerType<SCSEModule>("SCSEModule")},
          {"Clamp", layerType<Clamp>("Clamp")},
          {"Concat", layerType<Concat>("Concat")},
          {"GroupConcat", layerType<GroupConcat>("GroupConcat")},
          {"Slice", layerType<Slice>("Slice")},
          {"Mux", layerType<Mux>("Mux")},
          {"Demux", layerType<Demux>("Demux")},
          {"Focus", layerType<Focus>("Focus")}};
}

}  // namespace detail

}  // namespace tavixsdk::torchconf
