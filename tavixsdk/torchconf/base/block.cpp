/*
 * Builds the convolution, pooling, blur and marker-tracking blocks that a model description can
 * name in its layer rows. A row's arguments are checked against a block's signature(), then the
 * BoundArgs constructor turns them into typed values and delegates to the typed constructor, which
 * registers the child modules. The names given to register_module become parts of the parameter
 * names in weights files, so renaming one makes existing weights fail to load. The forward methods
 * only chain those children, apart from some tensor arithmetic, and keep no state between calls.
 * blocksFamily at the end hands the blocks to the layer-type table.
 */
#include "tavixsdk/torchconf/base/block.h"

#include <cmath>
#include <sstream>

#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/detail/families.h"
#include "tavixsdk/torchconf/errors.h"

namespace tavixsdk::torchconf::block {

using utils::Value;
namespace nn = torch::nn;
namespace F = torch::nn::functional;
namespace A = accepts;

namespace {

// One kernel entry: an int, or a pair of ints.
Ints kernelOf(const Value& v) {
  // A bool counts as a number, so true gives a kernel of 1.
  if (v.isBool()) return {static_cast<std::int64_t>(v.asBool())};
  if (v.isInt()) return {v.asInt()};
  if ((v.isList() || v.isTuple()) && v.items().size() == 2) {
    Ints out;
    for (const Value& e : v.items()) {
      // A bad element ends the loop early, which leaves `out` short, so control falls through to
      // the one TypeError below. [3, "a"] therefore fails with the same message as a string would.
      if (!e.isInt() && !e.isBool()) break;
      out.push_back(e.isBool() ? static_cast<std::int64_t>(e.asBool()) : e.asInt());
    }
    if (out.size() == 2) return out;
  }
  throw TypeError("kernel_size entries must be an int or a pair of ints, not " + v.typeName());
}

// Built on first use rather than at program start, so the signatures that take it as a default do
// not depend on static initialisation order.
const Value& kDefaultKernels() {
  static const Value v = Value::tuple({3, 3});
  return v;
}

// Shorthand for a Conv whose stride is fixed at 1. Blocks made only of these leave downsampling to
// other layers.
std::shared_ptr<Conv> unit(std::int64_t c1, std::int64_t c2, const Ints& k, const ActivationSpec& activation,
                           std::int64_t groups = 1, const std::string& padding_mode = "zeros") {
  return std::make_shared<Conv>(c1, c2, k, Ints{1}, std::nullopt, true, activation, groups, 1, padding_mode);
}

// Six integers stand side by side here, so two swapped arguments still compile. The order is input
// width, output width, kernel, stride, groups, branches.
std::shared_ptr<RepConv2> rep2(std::int64_t c1, std::int64_t c2, std::int64_t k, std::int64_t stride,
                               std::int64_t groups, std::int64_t branches, const ActivationSpec& activation,
                               const std::string& padding_mode = "zeros") {
  return std::make_shared<RepConv2>(c1, c2, k, stride, groups, branches, activation, padding_mode);
}

// The C2 family's common parameter list (C2f differs in two defaults).
Signature crossStageSignature(const char* cls, bool shortcut, const char* activation) {
  // Rows may give arguments by position, so the order of this list is part of the description
  // format: [64, 64, 2] sets n_layer to 2. The names must match the texts the BoundArgs
  // constructors ask for. kernel_size and activation are accepted as anything here and are checked
  // only when a constructor converts them.
  return Signature::init(
      cls, {Param::required("c1", A::Int), Param::required("c2", A::Int), Param::optional("n_layer", A::Int, 1),
            Param::optional("shortcut", A::Bool, shortcut), Param::optional("expansion", A::Float, 0.5),
            Param::optional("kernel_size", A::Any, kDefaultKernels()),
            Param::optional("activation", A::Any, activation), Param::optional("groups", A::Int, 1),
            Param::optional("padding_mode", A::Text, "zeros")});
}

// The bottlenecks of C2 and C2f: c_ → c_ at expansion 1.
std::vector<std::shared_ptr<BottleneckC2>> bottlenecks(std::int64_t n, std::int64_t c_, bool shortcut,
                                                       const KernelPair& k, const ActivationSpec& activation,
                                                       std::int64_t groups, const std::string& padding_mode) {
  // Input and output widths are equal, so a requested shortcut is always in effect in these
  // bottlenecks. A count of zero or less gives an empty vector.
  std::vector<std::shared_ptr<BottleneckC2>> out;
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(std::make_shared<BottleneckC2>(c_, c_, shortcut, 1.0, k, activation, groups, padding_mode));
  }
  return out;
}

std::int64_t unpackedInt(const Value& v) {
  if (v.isBool()) return v.asBool();
  if (!v.isInt()) throw TypeError("grid_xy_range values must be ints, not " + v.typeName());
  return v.asInt();
}

}  // namespace

// Splits a kernel_size argument into the kernels of a bottleneck's first and second convolution.
// (3, 5) gives {3} and {5}, and ((1, 3), 3) gives {1, 3} and {3}. A bare int is refused with a
// TypeError, a sequence of one with an IndexError, and entries after the second are ignored.
KernelPair kernelPairOf(const Value& value) {
  if (!value.isList() && !value.isTuple()) {
    throw TypeError("'" + value.typeName() + "' object is not subscriptable");
  }
  const auto& items = value.items();
  if (items.size() < 2) throw IndexError(std::string(value.isList() ? "list" : "tuple") + " index out of range");
  return {kernelOf(items[0]), kernelOf(items[1])};
}

// Scales an output width to a block's inner width, rounding down: 5 at expansion 0.5 is 2.5 and
// becomes 2. A product below 1 is an error, because a convolution needs at least one channel; 3 at
// 0.25 is 0.75 and throws.
std::int64_t hiddenWidth(const char* cls, std::int64_t c2, double expansion) {
  const double product = static_cast<double>(c2) * expansion;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(product >= 1.0)) {
    std::ostringstream e;
    e << cls << ": c2 = " << c2 << " with expansion = " << pyText(Value(expansion))
      << " gives a hidden width of " << (std::isfinite(product) ? static_cast<long long>(product) : 0)
      << "; use a larger expansion";
    throw ValueError(e.str());
  }
  // The limit lies just under 2^63, about 9.22e18, beyond which the cast below would be undefined.
  // Positive infinity also ends here.
  if (product >= 9.2e18) throw std::overflow_error("hidden width does not fit 64 bits");
  return static_cast<std::int64_t>(product);  // truncates toward zero, as int() does
}

// Gives back the two tensors of a list input in order. `who` is used only in the message for a
// bare tensor; a list of the wrong length gets a ValueError that states the count when it is too
// short.
std::pair<torch::Tensor, torch::Tensor> unpackTwo(const LayerValue& x, const std::string& who) {
  if (!x.isList()) throw TypeError(who + " expected a list of two tensors, got a tensor");
  const auto& items = x.items();
  if (items.size() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  return {items[0].tensor(), items[1].tensor()};
}

// ------------------------------------------------------------ bottlenecks

const Signature& BottleneckC2::signature() {
  static const Signature s = Signature::init(
      "BottleneckC2",
      {Param::required("c1", A::Int), Param::required("c2", A::Int), Param::optional("shortcut", A::Bool, true),
       Param::optional("expansion", A::Float, 0.5), Param::optional("kernel_size", A::Any, kDefaultKernels()),
       Param::optional("activation", A::Any, "leakyrelu"), Param::optional("groups", A::Int, 1),
       Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

BottleneckC2::BottleneckC2(std::int64_t c1, std::int64_t c2, bool shortcut, double expansion,
                           const KernelPair& kernel_size, const ActivationSpec& activation, std::int64_t groups,
                           const std::string& padding_mode) {
  const std::int64_t c_ = hiddenWidth("BottleneckC2", c2, expansion);
  cv1 = register_module("cv1", unit(c1, c_, kernel_size.first, activation, 1, padding_mode));
  cv2 = register_module("cv2", unit(c_, c2, kernel_size.second, activation, groups, padding_mode));
  // The input can be added to the output only when the channel counts agree, so a shortcut asked
  // for with c1 != c2 is silently dropped. The parameter hides the member of the same name, hence
  // `this`.
  this->shortcut = shortcut && c1 == c2;
}

BottleneckC2::BottleneckC2(const BoundArgs& a)
    : BottleneckC2(a.integer("c1"), a.integer("c2"), a.flag("shortcut"), a.real("expansion"),
                   kernelPairOf(a.value("kernel_size")), ActivationSpec::fromValue(a.value("activation")),
                   a.integer("groups"), a.text("padding_mode")) {}

torch::Tensor BottleneckC2::forward(const torch::Tensor& x) {
  torch::Tensor y = cv2->forward(cv1->forward(x));
  return shortcut ? x + y : y;
}

const Signature& C2::signature() {
  static const Signature s = crossStageSignature("C2", true, "leakyrelu");
  return s;
}

// cv1 makes two halves of c_ channels and cv_out merges them again. With c2 = 64 and expansion
// 0.5, c_ is 32 and both inner joints are 64 wide. `groups` also reaches cv_out, so it must divide
// 2 * c_ and c2 as well as c_.
C2::C2(std::int64_t c1, std::int64_t c2, std::int64_t n_layer, bool shortcut, double expansion,
       const KernelPair& kernel_size, const ActivationSpec& activation, std::int64_t groups,
       const std::string& padding_mode) {
  const std::int64_t c_ = hiddenWidth("C2", c2, expansion);
  cv1 = register_module("cv1", unit(c1, 2 * c_, {1}, activation));
  cv_out = register_module("cv_out", unit(2 * c_, c2, {1}, activation, groups));
  m = register_module("m", nn::Sequential());
  chain_ = bottlenecks(n_layer, c_, shortcut, kernel_size, activation, groups, padding_mode);
  // The same objects sit in both containers: `m` registers their parameters as m.0, m.1 and so on,
  // while chain_ keeps the concrete type for forward. Replacing a module in one alone would make
  // the weights and the computation diverge.
  for (const auto& b : chain_) m->push_back(b);
}

// The kernel pair is read only by the bottlenecks: none, none read.
C2::C2(const BoundArgs& a)
    : C2(a.integer("c1"), a.integer("c2"), a.integer("n_layer"), a.flag("shortcut"), a.real("expansion"),
         a.integer("n_layer") > 0 ? kernelPairOf(a.value("kernel_size")) : KernelPair{{3}, {3}},
         ActivationSpec::fromValue(a.value("activation")), a.integer("groups"), a.text("padding_mode")) {}

torch::Tensor C2::forward(const torch::Tensor& x) {
  // Dimension 1 is the channels. Only the first half runs through the bottlenecks; the second goes
  // straight to the concatenation, which therefore keeps the order processed, untouched. With no
  // bottlenecks both halves pass as they are.
  auto halves = cv1->forward(x).chunk(2, 1);
  torch::Tensor a = halves[0];
  for (const auto& b : chain_) a = b->forward(a);
  return cv_out->forward(torch::cat({a, halves[1]}, 1));
}

const Signature& C2f::signature() {
  static const Signature s = crossStageSignature("C2f", false, "relu");
  return s;
}

C2f::C2f(std::int64_t c1, std::int64_t c2, std::int64_t n_layer, bool shortcut, double expansion,
         const KernelPair& kernel_size, const ActivationSpec& activation, std::int64_t groups,
         const std::string& padding_mode)
    : c_(hiddenWidth("C2f", c2, expansion)) {
  cv1 = register_module("cv1", unit(c1, 2 * c_, {1}, activation));
  // The concatenation holds the two halves plus one result per bottleneck. With c_ = 32 and
  // n_layer = 2 that is 4 * 32 = 128 input channels. Unlike in C2, `groups` does not reach this
  // convolution.
  cv2 = register_module("cv2", unit((2 + n_layer) * c_, c2, {1}, activation));
  m = register_module("m", nn::ModuleList());
  for (const auto& b : bottlenecks(n_layer, c_, shortcut, kernel_size, activation, groups, padding_mode)) {
    m->push_back(b);
  }
}

C2f::C2f(const BoundArgs& a)
    : C2f(a.integer("c1"), a.integer("c2"), a.integer("n_layer"), a.flag("shortcut"), a.real("expansion"),
          a.integer("n_layer") > 0 ? kernelPairOf(a.value("kernel_size")) : KernelPair{{3}, {3}},
          ActivationSpec::fromValue(a.value("activation")), a.integer("groups"), a.text("padding_mode")) {}

// Takes the two halves by value because the vector grows with every bottleneck's output before all
// of it is concatenated. The order of the entries is fixed by the trained weights of cv2. `m` may
// hold BottleneckC2 modules only, since as<>() returns null for another type.
torch::Tensor C2f::join(std::vector<torch::Tensor> y) {
  // Each bottleneck takes the newest result; the first one the second half.
  for (const auto& b : *m) y.push_back(b->as<BottleneckC2>()->forward(y.back()));
  return cv2->forward(torch::cat(y, 1));
}

torch::Tensor C2f::forward(const torch::Tensor& x) { return join(cv1->forward(x).chunk(2, 1)); }

// Gives the same result as forward, since cv1 puts out exactly 2 * c_ channels; the sizes are just
// stated instead of derived from a chunk count.
torch::Tensor C2f::forward_split(const torch::Tensor& x) {
  return join(cv1->forward(x).split_with_sizes({c_, c_}, 1));
}

// ---------------------------------------------------- re-parameterised

const Signature& DwPwRep::signature() {
  static const Signature s = Signature::init(
      "DwPwRep", {Param::required("c1", A::Int), Param::required("c2", A::Int),
                  Param::optional("kernel_size", A::Int, 3), Param::optional("stride", A::Int, 1),
                  Param::optional("groups", A::Int, 1), Param::optional("branches", A::Int, 3),
                  Param::optional("activation", A::Any, "leakyrelu"),
                  Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

DwPwRep::DwPwRep(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size, std::int64_t stride,
                 std::int64_t groups, std::int64_t branches, const ActivationSpec& activation,
                 const std::string& padding_mode) {
  // Groups equal to the channel count make this a depthwise convolution, which filters each
  // channel on its own. It carries the stride and the padding mode and has no activation; the 1x1
  // convolution after it mixes the channels, and `groups` applies to that one only.
  rep_dw = register_module("rep_dw", rep2(c1, c1, kernel_size, stride, c1, branches, std::nullopt, padding_mode));
  rep_pw = register_module("rep_pw", rep2(c1, c2, 1, 1, groups, branches, activation));
}

DwPwRep::DwPwRep(const BoundArgs& a)
    : DwPwRep(a.integer("c1"), a.integer("c2"), a.integer("kernel_size"), a.integer("stride"), a.integer("groups"),
              a.integer("branches"), ActivationSpec::fromValue(a.value("activation")), a.text("padding_mode")) {}

torch::Tensor DwPwRep::forward(const torch::Tensor& x) { return rep_pw->forward(rep_dw->forward(x)); }

const Signature& InvertedRep::signature() {
  static const Signature s = Signature::init(
      "InvertedRep", {Param::required("c1", A::Int), Param::required("c2", A::Int),
                      Param::optional("kernel_size", A::Int, 3), Param::optional("stride", A::Int, 1),
                      Param::optional("c_mid", A::Int | A::None, Value()), Param::optional("branches", A::Int, 3),
                      Param::optional("activation", A::Any, "leakyrelu"),
                      Param::optional("padding_mode", A::Text, "zeros")});
  return s;
}

InvertedRep::InvertedRep(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size, std::int64_t stride,
                         std::optional<std::int64_t> c_mid, std::int64_t branches, const ActivationSpec& activation,
                         const std::string& padding_mode) {
  // An explicit 0 is passed on as a width of 0 and is not replaced.
  const std::int64_t mid = c_mid.value_or(c2);  // only an absent width means c2
  // A 1x1 convolution to the middle width, a depthwise one that alone applies kernel_size and
  // stride, then a 1x1 convolution to c2. With c1 = 16, c2 = 32 and no c_mid the widths run 16,
  // 32, 32, 32. The depthwise step has no activation.
  rep_pw1 = register_module("rep_pw1", rep2(c1, mid, 1, 1, 1, branches, activation));
  rep_dw = register_module("rep_dw", rep2(mid, mid, kernel_size, stride, mid, branches, std::nullopt, padding_mode));
  rep_pw2 = register_module("rep_pw2", rep2(mid, c2, 1, 1, 1, branches, activation));
}

InvertedRep::InvertedRep(const BoundArgs& a)
    : InvertedRep(a.integer("c1"), a.integer("c2"), a.integer("kernel_size"), a.integer("stride"),
                  a.optInteger("c_mid"), a.integer("branches"), ActivationSpec::fromValue(a.value("activation")),
                  a.text("padding_mode")) {}

torch::Tensor InvertedRep::forward(const torch::Tensor& x) {
  return rep_pw2->forward(rep_dw->forward(rep_pw1->forward(x)));
}

// ------------------------------------------------------------ pooling

const Signature& SPPF::signature() {
  static const Signature s = Signature::init(
      "SPPF", {Param::required("c1", A::Int), Param::required("c2", A::Int),
               Param::optional("kernel_size", A::Int, 5), Param::optional("n_level", A::Int, 3)});
  return s;
}

SPPF::SPPF(std::int64_t c1, std::int64_t c2, std::int64_t kernel_size, std::int64_t n_level) : n_level(n_level) {
  // The inner width is half the input width, not half of c2. 64 gives 32, while 1 gives 0 and is
  // refused below.
  const std::int64_t c_ = floorDiv(c1, 2);
  if (c_ < 1) {
    throw ValueError("SPPF: c1 = " + std::to_string(c1) + " gives a hidden width of " + std::to_string(c_) +
                     "; SPPF needs at least 2 input channels");
  }
  cv1 = register_module("cv1", unit(c1, c_, {1}, "leakyrelu"));
  // The reduced map and n_level pooled maps are concatenated, so a c_ of 32 with three levels
  // needs 128 input channels.
  cv2 = register_module("cv2", unit(c_ * (n_level + 1), c2, {1}, "leakyrelu"));
  // Stride 1 with padding of half the kernel keeps height and width for an odd kernel (5 pads by
  // 2), which the concatenation in forward relies on.
  m = register_module(
      "m", nn::MaxPool2d(nn::MaxPool2dOptions(kernel_size).stride(1).padding(floorDiv(kernel_size, 2))));
}

SPPF::SPPF(const BoundArgs& a)
    : SPPF(a.integer("c1"), a.integer("c2"), a.integer("kernel_size"), a.integer("n_level")) {}

torch::Tensor SPPF::forward(const torch::Tensor& x) {
  torch::Tensor a = cv1->forward(x);
  std::vector<torch::Tensor> stack{a};
  // Every level pools the reduced map itself, not the level before.
  for (std::int64_t i = 0; i < n_level; ++i) stack.push_back(m(a));
  return cv2->forward(torch::cat(stack, 1));
}

// ------------------------------------------------------------ blur

torch::Tensor GaussianBlurConv::create_gaussian_kernel(std::int64_t kernel_size, double sigma) {
  const std::int64_t k = kernel_size;
  // Together with the end of the range below this yields exactly k offsets: 3 gives -1 to 1, and 4
  // gives -1 to 2.
  const std::int64_t first = 1 - (k + 1) / 2;  // 1 - ceil(k / 2) for k >= 0
  torch::Tensor t = torch::arange(first, static_cast<std::int64_t>(floorDiv(k, 2)) + 1, torch::kFloat32);
  torch::Tensor g = torch::exp(-(t * t) / (2 * sigma * sigma));
  // The weights sum to 1, and so do those of the outer product, so a uniform area keeps its
  // brightness.
  g = g / g.sum();
  return torch::outer(g, g).reshape({1, 1, k, k}).repeat({3, 1, 1, 1});
}

const Signature& GaussianBlurConv::signature() {
  static const Signature s = Signature::init(
      "GaussianBlurConv", {Param::required("kernel_size", A::Int), Param::required("sigma", A::Float)});
  return s;
}

// A fixed blur for three-channel images. Three groups filter each channel separately, which is why
// the kernel has shape 3 x 1 x k x k. Replicated borders avoid dark edges, and an odd kernel keeps
// the image size: 31 pads by 15.
GaussianBlurConv::GaussianBlurConv(std::int64_t kernel_size, double sigma) {
  conv = register_module("conv", nn::Conv2d(nn::Conv2dOptions(3, 3, kernel_size)
                                                .stride(1)
                                                .padding(floorDiv(kernel_size, 2))
                                                .groups(3)
                                                .bias(false)
                                                .padding_mode(torch::kReplicate)));
  torch::NoGradGuard no_grad;
  // Replaces the random initial weights. The kernel stays a registered parameter, so it appears in
  // the model's weights, but it is switched off for gradients.
  conv->weight.set_data(create_gaussian_kernel(kernel_size, sigma));
  conv->weight.requires_grad_(false);
}

GaussianBlurConv::GaussianBlurConv(const BoundArgs& a) : GaussianBlurConv(a.integer("kernel_size"), a.real("sigma")) {}

torch::Tensor GaussianBlurConv::forward(const torch::Tensor& x) { return conv(x); }

const Signature& DiffBlock::signature() {
  static const Signature s = Signature::init(
      "DiffBlock", {Param::required("c1", A::Int), Param::required("c2", A::Int), Param::required("stride", A::Int),
                    Param::optional("gaussian_kernel", A::Int, 31), Param::optional("sigma", A::Float, 15.0)});
  return s;
}

DiffBlock::DiffBlock(std::int64_t c1, std::int64_t c2, std::int64_t stride, std::int64_t gaussian_kernel,
                     double sigma) {
  // The blur is built for three channels, so another input width could not be subtracted from it.
  if (c1 != 3) throw AssertionError("");
  blur = register_module("blur", std::make_shared<GaussianBlurConv>(gaussian_kernel, sigma));
  // Only this convolution applies the stride; blur must keep the size of x for the subtraction in
  // forward.
  cv = register_module("cv", std::make_shared<Conv>(c1, c2, Ints{3}, Ints{stride}));
  cv2 = register_module("cv2", std::make_shared<DwPwConv>(c2, c2, Ints{3}));
}

DiffBlock::DiffBlock(const BoundArgs& a)
    : DiffBlock(a.integer("c1"), a.integer("c2"), a.integer("stride"), a.integer("gaussian_kernel"), a.real("sigma")) {}

torch::Tensor DiffBlock::forward(const torch::Tensor& x) {
  // Removing the blurred image leaves local detail around zero, and 0.5 shifts it to mid-range: a
  // uniform area comes out as 0.5 whatever its brightness. The subtraction needs both images to be
  // the same size, hence an odd gaussian_kernel.
  return cv2->forward(cv->forward(x - blur->forward(x) + 0.5));
}

// ------------------------------------------------------------ marker head

MarkerLattice MarkerLattice::of(const Value& grid_xy, std::int64_t cols, std::int64_t rows) {
  if (!grid_xy.isList() && !grid_xy.isTuple()) {
    throw TypeError("cannot unpack non-iterable " + grid_xy.typeName() + " object");
  }
  const auto& items = grid_xy.items();
  if (items.size() > 2) throw ValueError("too many values to unpack (expected 2)");
  if (items.size() < 2) {
    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  MarkerLattice l;
  l.width = unpackedInt(items[0]);
  l.height = unpackedInt(items[1]);
  l.cols = cols;
  l.rows = rows;
  l.marker_interval = floorDiv(l.width, cols);
  l.scale = floorDiv(l.marker_interval, 5);
  return l;
}

// Lays out the resting marker positions in pixels as a 1 x 2 x rows x cols tensor, x in channel 0
// and y in channel 1. For 640 x 480 with 14 columns and 10 rows, x runs from 27.5 to 612.5 and y
// from 37.5 to 442.5, both in steps of 45.
torch::Tensor MarkerLattice::defaultGrid() const {
  const double mi = static_cast<double>(marker_interval);
  const torch::Tensor x = torch::linspace(0, mi * static_cast<double>(cols - 1), cols);
  const torch::Tensor y = torch::linspace(0, mi * static_cast<double>(rows - 1), rows);
  // An empty lattice has no last element for the margins below to read, so it is refused before
  // they are computed.
  if (rows == 0) throw IndexError("index -1 is out of bounds for dimension 0 with size 0");
  if (cols == 0) throw IndexError("index -1 is out of bounds for dimension 0 with size 0");
  // Margins by true division: the lattice is centred, half pixels included.
  const torch::Tensor x0 = (static_cast<double>(width) - x[-1]) / 2;
  const torch::Tensor y0 = (static_cast<double>(height) - y[-1]) / 2;
  // "xy" indexing makes the rows the first dimension, so each plane is rows x cols like an image.
  auto xy = torch::meshgrid({x + x0, y + y0}, "xy");
  return torch::stack({xy[0], xy[1]}).unsqueeze(0);
}

// Maps pixel positions to the -1 to 1 range that grid_sample expects. The last dimension must hold
// x then y. For width 640, 0 becomes -1, 27.5 becomes about -0.914 and 640 becomes 1. The result
// is cast to `dtype` because grid_sample wants the grid in the element type of the features.
torch::Tensor MarkerLattice::normalise(const torch::Tensor& points_last, const torch::Device& device,
                                       torch::ScalarType dtype) const {
  const auto opts = torch::TensorOptions().dtype(torch::kLong).device(device);
  const torch::Tensor half =
      torch::tensor({static_cast<std::int64_t>(floorDiv(width, 2)), static_cast<std::int64_t>(floorDiv(height, 2))}, opts);
  const torch::Tensor one = torch::tensor({std::int64_t{1}, std::int64_t{1}}, opts);
  return (points_last / half - one).to(dtype);
}

const Signature& MarkerHead::signature() {
  static const Signature s = Signature::init(
      "MarkerHead", {Param::required("c1", A::Int), Param::required("c_mid", A::Int),
                     Param::optional("n_iter", A::Int, 1),
                     Param::optional("grid_xy_range", A::Any, Value::tuple({640, 480})),
                     Param::optional("cols", A::Int, 14), Param::optional("rows", A::Int, 10)});
  return s;
}

MarkerHead::MarkerHead(std::int64_t c1, std::int64_t c_mid, std::int64_t n_iter, const Value& grid_xy_range,
                       std::int64_t cols, std::int64_t rows)
    : grid_xy(grid_xy_range), cols(cols), rows(rows), n_iter(n_iter) {
  lattice_ = MarkerLattice::of(grid_xy_range, cols, rows);
  marker_interval = lattice_.marker_interval;
  scale = lattice_.scale;
  auto rep = [](std::int64_t a, std::int64_t b) {
    return std::make_shared<RepConv>(a, b, 3, 1, 1, 2);
  };
  // Predicts a two-channel offset, x and y, for each marker. The last convolution has no
  // activation, so offsets can be negative. With c_mid = 32 the widths after the three steps are
  // 32, 16 and 2.
  grid_convs = register_module(
      "grid_convs", nn::Sequential(rep(c1, c_mid), rep(c_mid, floorDiv(c_mid, 2)),
                                   std::make_shared<Conv>(floorDiv(c_mid, 2), 2, Ints{3}, Ints{1}, std::nullopt,
                                                          false, std::nullopt)));
  // The input is the c1 sampled features plus the two channels of marker movement. The closing
  // sigmoid keeps the single confidence channel between 0 and 1. With c1 = 64 the widths run 66,
  // 64, 32, 1.
  conf_convs = register_module(
      "conf_convs",
      nn::Sequential(rep(c1 + 2, c1), std::make_shared<Conv>(c1, floorDiv(c1, 2), Ints{3}, Ints{1}),
                     std::make_shared<Conv>(floorDiv(c1, 2), 1, Ints{3}, Ints{1}, std::nullopt, false, "sigmoid")));
  // Registered as a parameter so that it moves and is saved with the module, without a gradient so
  // that training leaves the reference positions alone.
  grid_init = register_parameter("grid_init", get_default_grid().to(torch::kFloat32), /*requires_grad=*/false);
}

MarkerHead::MarkerHead(const BoundArgs& a)
    : MarkerHead(a.integer("c1"), a.integer("c_mid"), a.integer("n_iter"), a.value("grid_xy_range"),
                 a.integer("cols"), a.integer("rows")) {}

// One refinement round: reads the features under the current marker positions and moves each
// marker by the predicted offset. `grid` is in pixels with channels second, so it is permuted to
// put x and y last. The features may have a lower resolution than the image, since sampling uses
// normalised positions.
torch::Tensor MarkerHead::sample_once(const torch::Tensor& feat, const torch::Tensor& grid) {
  const torch::Tensor points = lattice_.normalise(grid.permute({0, 2, 3, 1}), feat.device(), feat.scalar_type());
  const torch::Tensor samples = F::grid_sample(
      feat, points, F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kZeros).align_corners(true));
  // The network works in units of `scale` pixels: at a scale of 9, a prediction of 1 moves a
  // marker by 9 pixels. Adding `grid` makes the output a position again, ready for the next round.
  return grid_convs->forward(samples) * scale + grid;
}

LayerValue MarkerHead::forward(const LayerValue& x) {
  auto [feat, grid] = unpackTwo(x, "MarkerHead.forward()");
  // Each round starts from the positions the previous one found. With n_iter at 0 the incoming
  // grid is returned unmoved. Assigning to `grid` rebinds the local handle, so the caller's tensor
  // keeps its values.
  for (std::int64_t i = 0; i < n_iter; ++i) grid = sample_once(feat, grid);
  // The confidence sees detached values only: it trains conf_convs alone.
  const torch::Tensor gd = grid.detach();
  // Displacement from the reference positions in pixels, not scaled. It must match `samples` in
  // batch size, rows and columns to be concatenated with it.
  const torch::Tensor move = gd - grid_init;
  const torch::Tensor gn = lattice_.normalise(gd.permute({0, 2, 3, 1}), feat.device(), feat.scalar_type());
  const torch::Tensor samples =
      F::grid_sample(feat.detach(), gn,
                     F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kZeros).align_corners(true));
  const torch::Tensor conf = conf_convs->forward(torch::cat({samples, move}, 1));
  // Three channels per marker: x and y in pixels, which still carry gradients to the grid
  // convolutions, then the confidence.
  return torch::cat({grid, conf}, 1);
}

}  // namespace tavixsdk::torchconf::block

namespace tavixsdk::torchconf::detail {

// The blocks' entries of the layer-type table. They come after the layer
// library, so "DwPwConv" names the block.
Family blocksFamily() {
  using namespace block;  // NOLINT: the table names every block
  // The keys are the texts a layer row uses, so changing one breaks descriptions that name it. A
  // new block needs an entry here or a call to BaseModel::registerLayers to be found. DwPwConv is
  // written with its namespace so that no other class of that name can be meant.
  return {{"BottleneckC2", layerType<BottleneckC2>("BottleneckC2")},
          {"C2", layerType<C2>("C2")},
          {"C2f", layerType<C2f>("C2f")},
          {"DwPwConv", layerType<block::DwPwConv>("DwPwConv")},
          {"DwPwRep", layerType<DwPwRep>("DwPwRep")},
          {"InvertedRep", layerType<InvertedRep>("InvertedRep")},
          {"SPPF", layerType<SPPF>("SPPF")},
          {"MarkerHead", layerType<MarkerHead>("MarkerHead")},
          {"GaussianBlurConv", layerType<GaussianBlurConv>("GaussianBlurConv")},
          {"DiffBlock", layerType<DiffBlock>("DiffBlock")}};
}

}  // namespace tavixsdk::torchconf::detail
