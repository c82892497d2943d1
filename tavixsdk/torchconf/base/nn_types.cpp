/*
 * Builds the table of layer types that model descriptions reach under "nn." and "torch.nn.", each
 * pairing a signature with a function that turns bound arguments into what the module's
 * constructor takes. The signature binds a call before that function runs, so the functions read
 * arguments by name and rely on the kinds the signature accepts. Small helpers widen single
 * numbers to pairs and carry optional values over to LibTorch's option types. Upsample works
 * differently: it stores its arguments as given and derives the interpolation options on each
 * forward, because the number of spatial dimensions is known only from the input.
 */
#include "tavixsdk/torchconf/base/nn_types.h"

#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/detail/families.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/utils/pyrepr.h"

// BatchNormImplBase is not exported by Debian's LibTorch, yet a class
// derived from BatchNorm2d (Layer<BatchNorm2dImpl>) needs its printing for
// the construction vtables. Defined here, as LibTorch prints it.
template <>
void torch::nn::BatchNormImplBase<2, torch::nn::BatchNorm2dImpl>::pretty_print(std::ostream& stream) const {
  // A momentum of none prints as 0, so the text does not tell it apart from a momentum that really
  // is 0.
  stream << "torch::nn::BatchNorm2d(" << options.num_features() << ", eps=" << options.eps()
         << ", momentum=" << options.momentum().value_or(0) << ", affine=" << options.affine()
         << ", track_running_stats=" << options.track_running_stats() << ")";
}

namespace tavixsdk::torchconf {

using utils::Value;
namespace nn = torch::nn;
namespace F = torch::nn::functional;
namespace A = accepts;

namespace {

// Names must match exactly, case included. Upsample calls this twice: in its constructor only for
// the throw, and in forward for the tag itself.
F::InterpolateFuncOptions::mode_t interpolationMode(const std::string& mode) {
  if (mode == "nearest") return torch::kNearest;
  if (mode == "linear") return torch::kLinear;
  if (mode == "bilinear") return torch::kBilinear;
  if (mode == "bicubic") return torch::kBicubic;
  if (mode == "trilinear") return torch::kTrilinear;
  if (mode == "area") return torch::kArea;
  if (mode == "nearest-exact") return torch::kNearestExact;
  throw ValueError("Upsample mode must be one of nearest, linear, bilinear, bicubic, trilinear, area, "
                   "nearest-exact; got " + utils::strRepr(mode));
}

// LibTorch's options take c10::optional, a type of its own in 1.13.
template <typename T>
c10::optional<T> c10opt(const std::optional<T>& v) {
  // Empty stays empty, so LibTorch sees "not given" rather than a false or a 0.
  return v ? c10::optional<T>(*v) : c10::nullopt;
}

// Repeats a single value once per spatial dimension: {2} with dims 2 becomes {2, 2}, while {2, 3}
// comes back unchanged whatever dims is.
template <typename T>
std::vector<T> spread(const std::vector<T>& v, std::int64_t dims) {
  // The clamp keeps a negative count, which an input of fewer than two dimensions gives, from
  // turning into a huge size_t.
  return v.size() == 1 ? std::vector<T>(static_cast<std::size_t>(std::max<std::int64_t>(dims, 0)), v[0]) : v;
}

// One element stands for both height and width, so {3} becomes {3, 3}. Otherwise the first two
// elements are read unchecked: v must hold one value or at least two, never none.
torch::ExpandingArray<2> pair2(const Ints& v) {
  return v.size() == 1 ? torch::ExpandingArray<2>(v[0]) : torch::ExpandingArray<2>({v[0], v[1]});
}

// PyTorch's pooling stride defaults to the kernel size.
torch::ExpandingArray<2> strideOr(const BoundArgs& a, const Ints& kernel) {
  // Without a stride, a kernel of {3, 2} moves by {3, 2}; a stride of {1} makes the same kernel
  // move by {1, 1}.
  auto s = a.optInts("stride");
  return pair2(s ? *s : kernel);
}

// Of the signatures built through this helper, only Identity's passes options of its own; the rest
// keep the defaults.
Signature sig(const char* cls, std::vector<Param> params, Signature::Options o = {}) {
  return Signature::init(cls, std::move(params), o);
}

}  // namespace

Upsample::Upsample(std::optional<Ints> size, std::optional<std::vector<double>> scale_factor, std::string mode,
                   std::optional<bool> align_corners, std::optional<bool> recompute_scale_factor)
    : size(std::move(size)),
      scale_factor(std::move(scale_factor)),
      mode(std::move(mode)),
      align_corners(align_corners),
      recompute_scale_factor(recompute_scale_factor) {
  // The result is dropped: the call is here for its ValueError, so that a bad mode fails while the
  // layer is built and not at its first forward. The this-> is needed, because the parameter of
  // the same name has already been moved from.
  interpolationMode(this->mode);
}

// Delegates to the constructor above, so layers built from a description get the same mode check.
Upsample::Upsample(const BoundArgs& a)
    : Upsample(a.optInts("size"), a.optReals("scale_factor"), a.text("mode"), a.optFlag("align_corners"),
               a.optFlag("recompute_scale_factor")) {}

torch::Tensor Upsample::forward(const torch::Tensor& x) {
  // Batch and channels are not spatial: a 4-dimensional input gives 2, so a size of {64} becomes
  // {64, 64}, and a 5-dimensional one gives 3.
  const std::int64_t spatial = x.dim() - 2;
  F::InterpolateFuncOptions o;
  // Which of size and scale_factor is set is not checked here; F::interpolate itself refuses a
  // call that gives both or neither.
  if (size) o.size(spread(*size, spatial));
  if (scale_factor) o.scale_factor(spread(*scale_factor, spatial));
  o.mode(interpolationMode(mode));
  // Has to stay optional to the end: LibTorch refuses align_corners with the nearest mode even
  // when it is false, so an unset value must not become false.
  o.align_corners(c10opt(align_corners));
  o.recompute_scale_factor(c10opt(recompute_scale_factor));
  return F::interpolate(x, o);
}

const std::vector<std::string>& nn_type_names() {
  // Repeats by hand the names and order of the types in nnFamily(), so a type added there needs
  // its name here too. Being static, the list outlives the call and the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"Conv2d",  "BatchNorm2d", "MaxPool2d", "AvgPool2d", "Upsample",
                                                 "Identity", "ReLU",       "LeakyReLU", "SiLU",      "Sigmoid",
                                                 "Tanh",     "Softmax",    "LogSoftmax", "LocalResponseNorm"};
  return names;
}

namespace detail {

// A value the signature accepts can still be refused by the function behind it, as an unknown
// padding string is. Such an error comes when a layer is made, not when this table is built.
Family nnFamily() {
  // The type each function returns picks the constructor in layerType. std::monostate means the
  // module is built without arguments, as for Identity, Sigmoid and Tanh; Upsample's function
  // hands the bound arguments through by reference, which selects its BoundArgs constructor.
  std::vector<LayerType> types = {
      layerType<nn::Conv2dImpl>(
          "Conv2d",
          sig("Conv2d", {Param::required("in_channels", A::Int), Param::required("out_channels", A::Int),
                         Param::required("kernel_size", A::Int | A::IntPair),
                         Param::optional("stride", A::Int | A::IntPair, 1),
                         Param::optional("padding", A::Int | A::IntPair | A::Text, 0),
                         Param::optional("dilation", A::Int | A::IntPair, 1), Param::optional("groups", A::Int, 1),
                         Param::optional("bias", A::Bool, true),
                         Param::optional("padding_mode", A::Text, "zeros")}),
          [](const BoundArgs& a) {
            nn::Conv2dOptions o(a.integer("in_channels"), a.integer("out_channels"), pair2(a.ints("kernel_size")));
            o.stride(pair2(a.ints("stride")))
                .dilation(pair2(a.ints("dilation")))
                .groups(a.integer("groups"))
                .bias(a.flag("bias"))
                .padding_mode(paddingMode(a.text("padding_mode")));
            // Padding is read as a raw value first because it may be text or numbers. Calling ints
            // on it is left to the branch that has ruled text out.
            const Value& p = a.value("padding");
            if (p.isStr()) {
              if (p.asStr() == "same") {
                // LibTorch's convolution refuses "same" with a stride other than 1. That check
                // sits in the module's constructor, so it fires after this function has returned.
                o.padding(torch::kSame);
              } else if (p.asStr() == "valid") {
                o.padding(torch::kValid);
              } else {
                throw ValueError("Invalid padding string " + utils::strRepr(p.asStr()) +
                                 ", should be one of {'valid', 'same'}");
              }
            } else {
              o.padding(pair2(a.ints("padding")));
            }
            return o;
          }),
      layerType<nn::BatchNorm2dImpl>(
          "BatchNorm2d",
          sig("BatchNorm2d", {Param::required("num_features", A::Int), Param::optional("eps", A::Float, 1e-5),
                              Param::optional("momentum", A::Float | A::None, 0.1),
                              Param::optional("affine", A::Bool, true),
                              Param::optional("track_running_stats", A::Bool, true)}),
          [](const BoundArgs& a) {
            // A momentum of None selects a cumulative average in LibTorch. It must stay empty,
            // since a 0 in its place would freeze the running statistics.
            return nn::BatchNorm2dOptions(a.integer("num_features"))
                .eps(a.real("eps"))
                .momentum(c10opt(a.optReal("momentum")))
                .affine(a.flag("affine"))
                .track_running_stats(a.flag("track_running_stats"));
          }),
      layerType<nn::MaxPool2dImpl>(
          "MaxPool2d",
          sig("MaxPool2d", {Param::required("kernel_size", A::Int | A::IntPair),
                            Param::optional("stride", A::Int | A::IntPair | A::None, Value()),
                            Param::optional("padding", A::Int | A::IntPair, 0),
                            Param::optional("dilation", A::Int | A::IntPair, 1),
                            Param::optional("return_indices", A::Bool, false),
                            Param::optional("ceil_mode", A::Bool, false)}),
          [](const BoundArgs& a) {
            // The parameter stays in the signature so that a description may spell out False and
            // ceil_mode keeps its position after it.
            if (a.flag("return_indices")) {
              throw ValueError("MaxPool2d with return_indices=True returns two values; a layer returns one");
            }
            // Serves as the window and as the fallback for the stride: a kernel of 2 with no
            // stride takes a 4 × 4 input to 2 × 2, while a stride of 1 would give 3 × 3.
            const Ints k = a.ints("kernel_size");
            return nn::MaxPool2dOptions(pair2(k))
                .stride(strideOr(a, k))
                .padding(pair2(a.ints("padding")))
                .dilation(pair2(a.ints("dilation")))
                .ceil_mode(a.flag("ceil_mode"));
          }),
      layerType<nn::AvgPool2dImpl>(
          "AvgPool2d",
          sig("AvgPool2d", {Param::required("kernel_size", A::Int | A::IntPair),
                            Param::optional("stride", A::Int | A::IntPair | A::None, Value()),
                            Param::optional("padding", A::Int | A::IntPair, 0),
                            Param::optional("ceil_mode", A::Bool, false),
                            Param::optional("count_include_pad", A::Bool, true),
                            Param::optional("divisor_override", A::Int | A::None, Value())}),
          [](const BoundArgs& a) {
            const Ints k = a.ints("kernel_size");
            // An unset divisor_override has to stay empty, because a number given there replaces
            // the window's element count as the divisor.
            return nn::AvgPool2dOptions(pair2(k))
                .stride(strideOr(a, k))
                .padding(pair2(a.ints("padding")))
                .ceil_mode(a.flag("ceil_mode"))
                .count_include_pad(a.flag("count_include_pad"))
                .divisor_override(c10opt(a.optInteger("divisor_override")));
          }),
      layerType<Upsample>(
          "Upsample",
          sig("Upsample", {Param::optional("size", A::Int | A::IntPair | A::None, Value()),
                           Param::optional("scale_factor", A::Float | A::FloatPair | A::None, Value()),
                           Param::optional("mode", A::Text, "nearest"),
                           Param::optional("align_corners", A::Bool | A::None, Value()),
                           Param::optional("recompute_scale_factor", A::Bool | A::None, Value())}),
          [](const BoundArgs& a) -> const BoundArgs& { return a; }),
      layerType<nn::IdentityImpl>("Identity", sig("Identity", {}, {true, true, true}),
                                  [](const BoundArgs&) { return std::monostate{}; }),
      layerType<nn::ReLUImpl>("ReLU", sig("ReLU", {Param::optional("inplace", A::Bool, false)}),
                              [](const BoundArgs& a) { return nn::ReLUOptions().inplace(a.flag("inplace")); }),
      layerType<nn::LeakyReLUImpl>(
          "LeakyReLU",
          sig("LeakyReLU",
              {Param::optional("negative_slope", A::Float, 0.01), Param::optional("inplace", A::Bool, false)}),
          [](const BoundArgs& a) {
            return nn::LeakyReLUOptions().negative_slope(a.real("negative_slope")).inplace(a.flag("inplace"));
          }),
      layerType<SiLU>("SiLU", sig("SiLU", {Param::optional("inplace", A::Bool, false)}),
                      [](const BoundArgs& a) { return a.flag("inplace"); }),
      layerType<nn::SigmoidImpl>("Sigmoid", sig("Sigmoid", {}), [](const BoundArgs&) { return std::monostate{}; }),
      layerType<nn::TanhImpl>("Tanh", sig("Tanh", {}), [](const BoundArgs&) { return std::monostate{}; }),
      layerType<Softmax>("Softmax"),
      layerType<LogSoftmax>("LogSoftmax"),
      layerType<nn::LocalResponseNormImpl>(
          "LocalResponseNorm",
          sig("LocalResponseNorm", {Param::required("size", A::Int), Param::optional("alpha", A::Float, 1e-4),
                                    Param::optional("beta", A::Float, 0.75), Param::optional("k", A::Float, 1.0)}),
          [](const BoundArgs& a) {
            return nn::LocalResponseNormOptions(a.integer("size"))
                .alpha(a.real("alpha"))
                .beta(a.real("beta"))
                .k(a.real("k"));
          }),
  };
  Family family;
  // Both spellings get a copy of the same maker, so the 14 types give 28 entries and a layer's
  // class name is "Conv2d" whichever spelling was used.
  for (const auto& t : types) {
    family.emplace_back("nn." + t.class_name, t);
    family.emplace_back("torch.nn." + t.class_name, t);
  }
  return family;
}

}  // namespace detail

}  // namespace tavixsdk::torchconf
