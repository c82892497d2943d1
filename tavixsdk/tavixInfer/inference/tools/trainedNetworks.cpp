/*
 * Turns a trained network, given as a YAML description and a weights file, into ONNX nodes, and
 * builds from them the graph of one kind or the all-in-one graph. Description parses the rows into
 * Layer objects with resolved input ids; the CatalogueNetwork constructor then compares the
 * weights file with what those layers ask for, so that later reads by name find their tensors.
 * CatalogueNetwork::emit runs the layers of the first forward path in order, handing a Val (node
 * name, shape, tensor identity) from one to the next, while a shared Emit records joins and
 * upsamplings for faster convolutions. kindNetwork and multiNetwork use trained networks where
 * weights exist and the analytic reference parts elsewhere.
 */
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tavixsdk/utils/yamlDocument.h"

namespace tavixsdk::tavixInfer::trained {

namespace fs = std::filesystem;
using reference::Graph;
using utils::DType;
using utils::Value;
using Shape = std::vector<std::int64_t>;

namespace {

// Writes a shape for the fault list: {16, 3, 3, 3} gives "[16, 3, 3, 3]", and the empty shape of a
// scalar gives "[]".
std::string shapeText(const Shape& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Goes to half precision and back, so the result is still a float32 but holds a value that a
// float16 can represent: 0.1f becomes 0.09997559. Outside the half range the value is lost: 100000
// becomes infinity and 1e-9 becomes 0.
float roundedToHalf(float v) { return static_cast<float>(cv::float16_t(v)); }

// ---------------------------------------------------------------- arguments

// A parameter of a layer's constructor, in order; no default: required.
struct Param {
  std::string name;
  // nullopt means the argument must be given. An optional that holds a None Value is something
  // else: the argument may be left out and the layer then sees None, as with padding in Conv.
  std::optional<Value> def;
};

Param req(std::string name) { return {std::move(name), std::nullopt}; }
Param opt(std::string name, Value def) { return {std::move(name), std::move(def)}; }

// One row's arguments bound to a layer's parameters by Python's rules: the
// row's maps give values by name (a later map replaces an earlier value),
// every other item is positional, in order.
class Args {
 public:
  // Positional items take the parameters' names by index, named ones are then refused if unknown
  // or already set, and defaults fill what is left. With Conv's signature, [3, 16, 3, {stride: 2}]
  // gives c1 = 3, c2 = 16, kernel_size = 3 and stride = 2, and the other six take their defaults.
  // Afterwards values_ has an entry for each parameter, which value() relies on.
  Args(std::string where, const Value& args, const std::vector<Param>& params)
      : where_(std::move(where)) {
    if (!args.isList() && !args.isTuple())
      fail("the arguments must be a list, not " + args.typeName());
    std::vector<const Value*> positional;
    std::vector<std::pair<std::string, Value>> named;
    for (const auto& item : args.items()) {
      if (item.isDict()) {
        for (const auto& [k, v] : item.asDict()) {
          if (!k.isStr()) fail("an argument name must be text, not " + utils::pyRepr(k));
          // Names are merged across the row's maps before the duplicate test further down, so
          // {stride: 1} followed by {stride: 2} yields 2 and not an error.
          auto it = std::find_if(named.begin(), named.end(),
                                 [&](const auto& p) { return p.first == k.asStr(); });
          if (it != named.end()) {
            it->second = v;
          } else {
            named.emplace_back(k.asStr(), v);
          }
        }
      } else {
        positional.push_back(&item);
      }
    }
    // Has to come before the next loop, which indexes params by position.
    if (positional.size() > params.size()) {
      fail("takes at most " + std::to_string(params.size()) + " positional arguments, " +
           std::to_string(positional.size()) + " given");
    }
    for (std::size_t i = 0; i < positional.size(); ++i) values_[params[i].name] = *positional[i];
    for (const auto& [k, v] : named) {
      if (std::none_of(params.begin(), params.end(), [&](const Param& p) { return p.name == k; })) {
        fail("has no argument '" + k + "'");
      }
      // named holds a name once by now, so a hit here comes from a positional item: [3, 16, 3,
      // {c1: 4}] is refused.
      if (values_.count(k)) fail("got multiple values for argument '" + k + "'");
      values_[k] = v;
    }
    for (const auto& p : params) {
      if (values_.count(p.name)) continue;
      if (!p.def) fail("misses the required argument '" + p.name + "'");
      values_[p.name] = *p.def;
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ConversionError(where_ + ": " + what);
  }

  // Throws std::out_of_range for a name outside the signature, so the names a layer's constructor
  // asks for must match those its signature lists.
  const Value& value(const std::string& name) const { return values_.at(name); }
  bool isNone(const std::string& name) const { return value(name).isNone(); }

  // Python's bool is an int, so true counts as 1 and false as 0. A float such as 3.0 is refused,
  // not truncated.
  std::int64_t integer(const std::string& name) const {
    const Value& v = value(name);
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (!v.isInt() || v.isBigInt()) fail("'" + name + "' must be an int, not " + utils::pyRepr(v));
    return v.asInt();
  }
  // An int for both axes, or one per axis (height, width).
  std::pair<std::int64_t, std::int64_t> pair(const std::string& name) const {
    // 3, [3] and [3, 3] give (3, 3), while [3, 5] is height 3 and width 5. An empty list or one of
    // three items is refused.
    const Value& v = value(name);
    if (v.isList() || v.isTuple()) {
      const auto& items = v.items();
      auto one = [&](const Value& x) {
        if ((!x.isInt() && !x.isBool()) || x.isBigInt()) {
          fail("'" + name + "' must hold ints, not " + utils::pyRepr(v));
        }
        return x.isBool() ? std::int64_t{x.asBool()} : x.asInt();
      };
      if (items.size() == 1) return {one(items[0]), one(items[0])};
      if (items.size() != 2)
        fail("'" + name + "' must be an int or a pair of ints, not " + utils::pyRepr(v));
      return {one(items[0]), one(items[1])};
    }
    const std::int64_t i = integer(name);
    return {i, i};
  }
  // Ints and bools are widened, so a YAML 2 works where 2.0 is meant.
  double real(const std::string& name) const {
    const Value& v = value(name);
    if (v.isFloat()) return v.asFloat();
    if (v.isInt() && !v.isBigInt()) return static_cast<double>(v.asInt());
    if (v.isBool()) return v.asBool() ? 1.0 : 0.0;
    fail("'" + name + "' must be a number, not " + utils::pyRepr(v));
  }
  // Takes the same forms as pair(): 2 and [2] give (2, 2), [2, 1.5] keeps 2 for the height and 1.5
  // for the width.
  std::pair<double, double> realPair(const std::string& name) const {
    const Value& v = value(name);
    if (!v.isList() && !v.isTuple()) {
      const double d = real(name);
      return {d, d};
    }
    auto one = [&](const Value& x) {
      if (x.isFloat()) return x.asFloat();
      if (x.isInt() && !x.isBigInt()) return static_cast<double>(x.asInt());
      fail("'" + name + "' must hold numbers, not " + utils::pyRepr(v));
    };
    const auto& items = v.items();
    if (items.size() == 1) return {one(items[0]), one(items[0])};
    if (items.size() != 2)
      fail("'" + name + "' must be a number or a pair of numbers, not " + utils::pyRepr(v));
    return {one(items[0]), one(items[1])};
  }
  // An int counts as true when it is not 0, as in Python. None is refused here; a parameter for
  // which None has a meaning of its own is read with optFlag.
  bool flag(const std::string& name) const {
    const Value& v = value(name);
    if (v.isBool()) return v.asBool();
    if (v.isInt() && !v.isBigInt()) return v.asInt() != 0;
    fail("'" + name + "' must be true or false, not " + utils::pyRepr(v));
  }
  std::optional<bool> optFlag(const std::string& name) const {
    if (isNone(name)) return std::nullopt;
    return flag(name);
  }
  std::string text(const std::string& name) const {
    const Value& v = value(name);
    if (!v.isStr()) fail("'" + name + "' must be text, not " + utils::pyRepr(v));
    return v.asStr();
  }

 private:
  std::string where_;
  std::map<std::string, Value> values_;
};

// ---------------------------------------------------------------- weights

class WeightTable {
 public:
  WeightTable() = default;
  explicit WeightTable(utils::weights::StateDict dict) {
    // A name that occurs twice keeps its last tensor. The ordered map also fixes the order in
    // which surplus entries are reported.
    for (auto& [name, t] : dict.entries) entries_.insert_or_assign(name, std::move(t));
  }

  bool has(const std::string& name) const { return entries_.count(name) != 0; }
  // Throws when the name is missing. The layers call it without a test of their own because the
  // CatalogueNetwork constructor has already compared the table with parameters(); a layer must
  // therefore list there whatever it reads.
  const utils::weights::Tensor& at(const std::string& name) const { return entries_.at(name); }
  const std::map<std::string, utils::weights::Tensor>& entries() const { return entries_; }

  // The entry's elements in C order, as float32.
  std::vector<float> floats(const std::string& name) const {
    // Steps through the indices with the last dimension fastest and finds the element through the
    // strides, so a view that is not contiguous still comes out in C order: size [2, 3] with
    // stride [1, 2] reads storage elements 0, 2, 4, 1, 3, 5. Offset and strides count elements,
    // not bytes; element() multiplies by the width. A scalar has an empty size and gives one
    // value.
    const utils::weights::Tensor& t = at(name);
    std::int64_t count = 1;
    for (auto s : t.size) count *= s;
    std::vector<float> out(static_cast<std::size_t>(count));
    const std::uint8_t* base = t.storage.data();
    std::vector<std::int64_t> index(t.size.size(), 0);
    for (std::int64_t n = 0; n < count; ++n) {
      std::int64_t at = t.offset;
      for (std::size_t d = 0; d < index.size(); ++d) at += index[d] * t.stride[d];
      out[static_cast<std::size_t>(n)] = element(base, t.dtype(), at);
      // The carry: a dimension that reaches its size goes back to 0 and the next outer one
      // advances, until one does not overflow. The outer loop's count, not the index, ends the
      // walk.
      for (std::size_t d = index.size(); d-- > 0;) {
        if (++index[d] < t.size[d]) break;
        index[d] = 0;
      }
    }
    return out;
  }

 private:
  // The bytes are copied with memcpy because reading them through a cast pointer would need
  // alignment and break the aliasing rules. Float64 is narrowed to float32. An integer entry such
  // as num_batches_tracked would throw here, but the layers do not read it.
  static float element(const std::uint8_t* base, DType dtype, std::int64_t at) {
    switch (dtype) {
      case DType::Float16: {
        std::uint16_t bits;
        std::memcpy(&bits, base + at * 2, 2);
        return static_cast<float>(cv::float16_t::fromBits(bits));
      }
      case DType::Float32: {
        float v;
        std::memcpy(&v, base + at * 4, 4);
        return v;
      }
      case DType::Float64: {
        double v;
        std::memcpy(&v, base + at * 8, 8);
        return static_cast<float>(v);
      }
      default:
        throw ConversionError(std::string("cannot read ") + utils::dtypeName(dtype) +
                              " weights as floats");
    }
  }

  std::map<std::string, utils::weights::Tensor> entries_;
};

// These are the types element() can read. The two must agree: a type accepted here but not there
// would pass the constructor's check and fail later, while the graph is being written.
bool isFloating(DType d) {
  return d == DType::Float16 || d == DType::Float32 || d == DType::Float64;
}

// ---------------------------------------------------------------- values

// A value at conversion time, with the identity of the tensor object it
// would be in the tensor library (what an in-place activation changes).
struct Val {
  // The node output that holds the value in the graph. The batch size is 1 throughout, so only
  // channels, height and width are kept beside it.
  std::string name;
  std::int64_t c = 0, h = 0, w = 0;
  // Two Vals with the same number stand for one tensor object. A list has 0 here and its items
  // carry their own numbers.
  int alias = 0;
  std::vector<Val> items;
  // An empty list cannot be told from a tensor, so a list value needs at least one item.
  // Description keeps to this by refusing a row without inputs.
  bool isList() const { return !items.empty(); }
  std::string shape() const {
    if (isList()) return "a list of " + std::to_string(items.size());
    return "1 x " + std::to_string(c) + " x " + std::to_string(h) + " x " + std::to_string(w);
  }
};

// Goes down into nested lists, so that the in-place check also reaches tensors inside a list of
// lists.
void aliasesOf(const Val& v, std::vector<int>& out) {
  if (!v.isList()) {
    out.push_back(v.alias);
    return;
  }
  for (const auto& item : v.items) aliasesOf(item, out);
}

// Drops the alias, which means something only within one call of CatalogueNetwork::emit.
FlowValue toFlow(const Val& v) {
  FlowValue f{v.name, v.c, v.h, v.w, {}};
  for (const auto& item : v.items) f.items.push_back(toFlow(item));
  return f;
}

// How a value was made, where a convolution that reads it has a faster
// form: a join of channels, or a nearest upsampling by whole factors. Kept
// by the value's name, which no later operation shares (an activation, in
// place or not, writes a value of another name).
struct Made {
  // Set by a join along the channels. A convolution cuts its kernel by these parts' channel
  // counts, so their order must be that of the join.
  std::vector<Val> joined;   // the parts, in order
  std::optional<Val> small;  // what was upsampled ...
  std::int64_t fh = 1, fw = 1;  // ... and by how much
};

// What a layer writes with: the graph, the weights, the precision, the
// form, and its own name for errors.
struct Emit {
  Graph& g;
  const WeightTable& weights;
  WeightPrecision precision;
  GraphForm form = GraphForm::Fast;
  // Starts at 1, so 0 remains the number of a Val that was given none.
  int next_alias = 1;
  std::map<std::string, Made> made;  // fast form only

  // Folded or raw float weights on their way into the graph.
  std::vector<float> rounded(std::vector<float> v) const {
    // Applied to the finished fold, so the folding itself runs in float32 and the rounding happens
    // once, at the end.
    if (precision == WeightPrecision::Half) {
      for (float& x : v) x = roundedToHalf(x);
    }
    return v;
  }
  int freshAlias() { return next_alias++; }
};

// ---------------------------------------------------------------- layers

class Layer {
 public:
  virtual ~Layer() = default;

  // Set after construction, like id, inputs and prefix, by Description. makeLayer sets it earlier
  // for the convolutions, because their check() may already have to report an error.
  std::string where;  // "<description>, row 3 of 'enc' (id 5, RepConv)"
  std::int64_t id = 0;
  // Resolved ids: -1 is the running value, that is, the output of the layer that ran before or, at
  // the start, the network's input; other numbers are ids of rows. With more than one, the layer
  // receives a list.
  std::vector<std::int64_t> inputs;
  // Goes before the layer's own names and gives, for example, enc.5.conv.weight. The result must
  // equal the name in the weights file, or the constructor reports one entry as missing and
  // another as surplus.
  std::string prefix;  // "enc.5."

  [[noreturn]] void fail(const std::string& what) const {
    throw ConversionError(where + ": " + what);
  }

  // Names, shapes and types that the weights file must hold for this layer. A layer without
  // weights keeps this empty version.
  virtual void parameters(std::vector<ParameterSpec>& out) const { (void)out; }
  // The layer's entries as its fused form holds them (float32).
  virtual void foldedEntries(const WeightTable& w,
                             std::vector<std::pair<std::string, std::vector<float>>>& out) const {
    (void)w;
    (void)out;
  }
  // Writes the layer's nodes and returns the value they make, or the input where nothing is
  // computed. Rows that do not fit together in channels or size are found here, since shapes
  // become known only as the graph is written.
  virtual Val emit(Emit& e, const Val& in) const = 0;
  // The output is (some of) the input's very tensors.
  virtual bool passesThrough() const { return false; }
  // Changes its input tensor in place.
  virtual bool inPlace() const { return false; }

 protected:
  const Val& tensorInput(const Val& in) const {
    if (in.isList()) fail("takes one tensor, gets " + in.shape());
    return in;
  }
};

void batchNormParameters(std::vector<ParameterSpec>& out, const std::string& at,
                         std::int64_t channels, bool affine = true) {
  // A norm without affine has no scale and shift entries, so asking for them would report two
  // missing names.
  if (affine) {
    out.push_back({at + "weight", {channels}, DType::Float32});
    out.push_back({at + "bias", {channels}, DType::Float32});
  }
  out.push_back({at + "running_mean", {channels}, DType::Float32});
  out.push_back({at + "running_var", {channels}, DType::Float32});
  // A scalar counter from training. The graph does not use it, but the strict comparison with the
  // file needs it listed, or it would count as surplus.
  out.push_back({at + "num_batches_tracked", {}, DType::Int64});
}

// The catalogue's fold of a batch norm (running statistics) into the
// convolution before it, in float32 and in its order of operations:
//   std = sqrt(var + eps); kernel * (gamma / std); beta - mean * gamma / std.
void foldBatchNorm(const WeightTable& w, const std::string& bn, double eps,
                   std::int64_t out_channels, std::vector<float>& kernel,
                   std::vector<float>& bias) {
  // The norm computes gamma * (y - mean) / std + beta on the convolution's output y, so scaling
  // the filter by gamma / std and moving the constants into the bias gives the same in one step.
  // With gamma 2, mean 3, beta 1 and std 2 the filter is scaled by 1 and the bias is 1 - 3 * 2 / 2
  // = -2. The convolution must have no bias of its own, as bias is overwritten.
  const auto gamma = w.floats(bn + "weight"), beta = w.floats(bn + "bias");
  const auto mean = w.floats(bn + "running_mean"), var = w.floats(bn + "running_var");
  // Elements per output channel. The kernel is stored output channel first, so a channel owns one
  // contiguous run, with groups or without.
  const std::size_t per = kernel.size() / static_cast<std::size_t>(out_channels);
  bias.assign(static_cast<std::size_t>(out_channels), 0.0f);
  const auto feps = static_cast<float>(eps);
  for (std::size_t c = 0; c < static_cast<std::size_t>(out_channels); ++c) {
    // A channel whose variance is 0 is divided by sqrt(eps), about 0.00316 for 1e-5, instead of by
    // 0.
    const float std_dev = std::sqrt(var[c] + feps);
    const float t = gamma[c] / std_dev;
    for (std::size_t i = 0; i < per; ++i) kernel[c * per + i] = kernel[c * per + i] * t;
    // (mean * gamma) / std rather than mean * t: the two can differ in the last bit.
    bias[c] = beta[c] - mean[c] * gamma[c] / std_dev;
  }
}

// A k x k kernel of a smaller (or equal) centred one, zeros around.
std::vector<float> padKernel(const std::vector<float>& k, std::int64_t planes, std::int64_t own,
                             std::int64_t size) {
  // Equal sizes are RepConv's case of two k x k branches. Otherwise own and size must both be odd
  // or both even for the small kernel to sit in the centre: own 1 in size 3 gives pad 1 and lands
  // on element 4 of 0 to 8.
  if (own == size) return k;
  const std::int64_t pad = (size - own) / 2;
  std::vector<float> out(static_cast<std::size_t>(planes * size * size), 0.0f);
  for (std::int64_t p = 0; p < planes; ++p) {
    for (std::int64_t r = 0; r < own; ++r) {
      for (std::int64_t c = 0; c < own; ++c) {
        out[static_cast<std::size_t>((p * size + r + pad) * size + c + pad)] =
            k[static_cast<std::size_t>((p * own + r) * own + c)];
      }
    }
  }
  return out;
}

// An activation of the catalogue's factory, or of an nn.* row.
struct Activation {
  std::string name = "identity";  // identity, relu, silu, leakyrelu, sigmoid, tanh
  double slope = 0.01;

  // A name that none of the tests knows falls through to LeakyRelu, so names have to be checked
  // before they get here: factoryActivation does that, and makeLayer passes fixed ones. For
  // identity no node is written and the input's own name comes back.
  std::string apply(Graph& g, const std::string& x) const {
    if (name == "identity") return x;
    if (name == "relu") return g.node("Relu", {x});
    if (name == "silu") return g.silu(x);
    if (name == "sigmoid") return g.node("Sigmoid", {x});
    if (name == "tanh") return g.node("Tanh", {x});
    return g.node("LeakyRelu", {x}, {Graph::F("alpha", static_cast<float>(slope))});
  }
};

Activation factoryActivation(const Args& a, const std::string& arg) {
  const Value& v = a.value(arg);
  // None means no activation, which is what a default Activation is.
  if (v.isNone()) return {};
  if (!v.isStr()) a.fail("the activation must be a name, not " + utils::pyRepr(v));
  static const std::set<std::string> known = {"identity",  "relu",    "silu",
                                              "leakyrelu", "sigmoid", "tanh"};
  if (!known.count(v.asStr())) {
    a.fail("the activation '" + v.asStr() +
           "' is not converted (identity, relu, silu, leakyrelu, sigmoid, tanh are)");
  }
  // Leakyrelu by name has the slope 0.01; a row that needs another one has to use nn.LeakyReLU.
  return {v.asStr(), 0.01};
}

// A convolution with its weights (folded where the layer folds), shared by
// Conv, RepConv and nn.Conv2d.
class ConvBase : public Layer {
 protected:
  std::int64_t c1 = 0, c2 = 0, kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, groups = 1;
  // The four sides are kept apart because 'same' padding of an nn.Conv2d can be uneven.
  std::int64_t pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
  std::string padding_mode = "zeros";
  Activation act;

  // Called by makeLayer once the constructor is done. Testing groups <= 0 first keeps the
  // remainders from dividing by zero, and the test of the strides protects the divisions in emit.
  void checkGeometry() const {
    if (c1 <= 0 || c2 <= 0) fail("channel counts must be positive");
    if (groups <= 0 || c1 % groups || c2 % groups) {
      fail(std::to_string(c1) + " input and " + std::to_string(c2) +
           " output channels do not divide into " + std::to_string(groups) + " groups");
    }
    if (kh <= 0 || kw <= 0 || sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0) {
      fail("kernel size, stride and dilation must be positive");
    }
    if (pad_top < 0 || pad_left < 0 || pad_bottom < 0 || pad_right < 0)
      fail("padding must not be negative");
    if (padding_mode != "zeros" && padding_mode != "replicate" && padding_mode != "reflect") {
      fail("padding mode '" + padding_mode + "' is not converted (zeros, replicate, reflect are)");
    }
  }
  // A filter of a grouped convolution sees only its own group's inputs: 32 to 64 channels in 4
  // groups give {64, 8, kh, kw}. The weights file and ONNX share this layout.
  Shape kernelShape() const { return {c2, c1 / groups, kh, kw}; }

  // The kernel and bias as they enter the graph (folded, not yet rounded).
  virtual std::pair<std::vector<float>, std::vector<float>> folded(const WeightTable& w) const = 0;
  // Where the fused form keeps its convolution: "conv." or "".
  virtual std::string fusedPrefix() const { return "conv."; }

 public:
  void foldedEntries(const WeightTable& w,
                     std::vector<std::pair<std::string, std::vector<float>>>& out) const override {
    // An empty bias stands for a convolution without one, and then no bias entry is listed.
    auto [kernel, bias] = folded(w);
    out.emplace_back(prefix + fusedPrefix() + "weight", std::move(kernel));
    if (!bias.empty()) out.emplace_back(prefix + fusedPrefix() + "bias", std::move(bias));
  }

  // Checks the input, settles the padding, folds and rounds the weights, and then writes the
  // convolution in one of three ways. The two split forms belong to the fast form; they add up the
  // same products as the plain Conv in another order, so results may differ in the last bits.
  Val emit(Emit& e, const Val& in) const override {
    const Val& x = tensorInput(in);
    if (x.c != c1) fail("takes " + std::to_string(c1) + " channels, gets " + x.shape());
    const std::int64_t h = x.h + pad_top + pad_bottom, w = x.w + pad_left + pad_right;
    // For 240 rows with padding 1 and 1, kernel 3 and stride 2: h = 242 and (242 - 2 - 1) / 2 + 1
    // = 120.
    const std::int64_t oh = (h - dh * (kh - 1) - 1) / sh + 1, ow = (w - dw * (kw - 1) - 1) / sw + 1;
    // Tests the numerators and not oh and ow: a numerator of -1 at stride 2 truncates to 0 and
    // would pass for a size of 1.
    if (h - dh * (kh - 1) - 1 < 0 || w - dw * (kw - 1) - 1 < 0) {
      fail("its kernel does not fit into the padded input (" + x.shape() + ")");
    }
    std::string source = x.name;
    Shape pads = {pad_top, pad_left, pad_bottom, pad_right};
    // Conv pads with zeros only, so another mode needs a Pad node in front, and the convolution
    // then runs without padding. Pad wants the begins of the four axes first and then the ends,
    // with 0 for batch and channels.
    if (padding_mode != "zeros" && (pad_top || pad_left || pad_bottom || pad_right)) {
      // Reflection does not repeat the edge value, so n rows offer n - 1 to mirror.
      if (padding_mode == "reflect" &&
          (std::max(pad_top, pad_bottom) >= x.h || std::max(pad_left, pad_right) >= x.w)) {
        fail("reflect padding must be smaller than the input (" + x.shape() + ")");
      }
      source = e.g.node("Pad",
                        {source, e.g.ints({0, 0, pad_top, pad_left, 0, 0, pad_bottom, pad_right})},
                        {Graph::S("mode", padding_mode == "replicate" ? "edge" : "reflect")});
      pads = {0, 0, 0, 0};
    }
    auto [kernel, bias] = folded(e.weights);
    kernel = e.rounded(std::move(kernel));
    bias = e.rounded(std::move(bias));
    std::string y;
    const bool fast = e.form == GraphForm::Fast;
    // The narrow split goes first, so a last layer that reads a join directly takes windowSums. It
    // also works behind a Pad node. The join form does not: the padded value has a name of its
    // own, for which made holds no record.
    if (fast && narrowSplit() > 1) {
      y = windowSums(e.g, source, kernel, bias, pads, oh, ow);
    } else if (fast && source == x.name && joinHasFasterPart(e, x)) {
      y = joinSum(e, x, kernel, bias, pads);
    } else {
      y = plainConv(e.g, source, c1, kernel, bias, pads);
    }
    return Val{act.apply(e.g, y), c2, oh, ow, e.freshAlias(), {}};
  }

 private:
  // ONNX Runtime's CPU convolutions work on blocks of 8 channels (16 with
  // AVX-512); a tensor of other channel counts is padded to whole blocks.
  static constexpr std::int64_t kBlockChannels = 8;
  // Rounds up to whole blocks: 3 gives 8, 9 gives 16.
  static std::int64_t blocks(std::int64_t channels) {
    return (channels + kBlockChannels - 1) / kBlockChannels * kBlockChannels;
  }

  // in_ch is an argument because joinSum also convolves single parts, which have fewer channels
  // than c1. The kernel passed in must already be cut to in_ch / groups.
  std::string plainConv(Graph& g, const std::string& x, std::int64_t in_ch, const std::vector<float>& kernel,
                        const std::vector<float>& bias, const Shape& pads) const {
    std::vector<std::string> ins{x, g.constant({c2, in_ch / groups, kh, kw}, kernel)};
    if (!bias.empty()) ins.push_back(g.constant({c2}, bias));
    return g.node("Conv", ins,
                  {Graph::Is("kernel_shape", {kh, kw}), Graph::Is("strides", {sh, sw}),
                   Graph::Is("pads", pads), Graph::Is("dilations", {dh, dw}), Graph::I("group", groups)});
  }

  // ---- few outputs: a k x 1 (or 1 x k) convolution to each kernel
  // column's (row's) outputs, and their shifted windows summed

  // A k x k convolution with fewer outputs than a block (the last layer of
  // an image network, 1 to 3 channels at full resolution) fills a block
  // with padding, kw times over; the kw columns' outputs side by side fill
  // fewer blocks. On the marker-free network the plain last layer took 30 %
  // of the run. Split along the wider kernel axis; 0 when the split fills
  // no fewer blocks (or the geometry is not one the sums reproduce).
  std::int64_t narrowSplit() const {
    // The windows are shifts by single pixels of a dense result, which is why stride and dilation
    // must be 1.
    if (groups != 1 || c2 >= kBlockChannels || sh != 1 || sw != 1 || dh != 1 || dw != 1) return 0;
    const std::int64_t n = std::max(kh, kw);
    // 3 outputs and a 3 x 3 kernel: 9 channels fill 16, against 3 * 8 = 24, so the kernel is split
    // in 3. With 7 outputs, 21 channels fill 24, which is no fewer, and 0 keeps the plain form.
    return n > 1 && blocks(c2 * n) < n * blocks(c2) ? n : 0;
  }
  // The products are the plain convolution's; only the order of the
  // additions differs. The padding is the split convolution's own; the bias
  // comes with the first window's channels, once for every output value.
  std::string windowSums(Graph& g, const std::string& x, const std::vector<float>& kernel,
                         const std::vector<float>& bias, const Shape& pads, std::int64_t oh,
                         std::int64_t ow) const {
    // A 3 x 3 kernel becomes three of 3 x 1, a 5 x 1 kernel becomes five of 1 x 1. Square kernels
    // are split along the width.
    const bool columns = kw >= kh;  // split along the width
    const std::int64_t n = columns ? kw : kh, sub_h = columns ? kh : 1, sub_w = columns ? 1 : kw;
    std::vector<float> split(kernel.size());
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t o = 0; o < c2; ++o) {
        for (std::int64_t c = 0; c < c1; ++c) {
          for (std::int64_t r = 0; r < sub_h; ++r) {
            for (std::int64_t t = 0; t < sub_w; ++t) {
              const std::int64_t ki = columns ? r : j, kj = columns ? j : t;
              // Reorders {c2, c1, kh, kw} into {n * c2, c1, sub_h, sub_w}. Channel j * c2 + o
              // holds what kernel column (or row) j contributes to output o, so one window's
              // outputs are neighbours and a single slice takes them.
              split[static_cast<std::size_t>((((j * c2 + o) * c1 + c) * sub_h + r) * sub_w + t)] =
                  kernel[static_cast<std::size_t>(((o * c1 + c) * kh + ki) * kw + kj)];
            }
          }
        }
      }
    }
    std::vector<std::string> ins{x, g.constant({n * c2, c1, sub_h, sub_w}, split)};
    // The bias goes to the first c2 channels and zeros to the rest; repeated in every window it
    // would be added n times.
    if (!bias.empty()) {
      std::vector<float> first(static_cast<std::size_t>(n * c2), 0.0f);
      std::copy(bias.begin(), bias.end(), first.begin());
      ins.push_back(g.constant({n * c2}, first));
    }
    const std::string y = g.node("Conv", ins,
                                 {Graph::Is("kernel_shape", {sub_h, sub_w}), Graph::Is("strides", {1, 1}),
                                  Graph::Is("pads", pads), Graph::I("group", 1)});
    // y has the padded width (columns) or height (rows): each window is
    // the split's j-th shift of it.
    std::string sum;
    for (std::int64_t j = 0; j < n; ++j) {
      // With 3 columns, a padded width of 146 and ow = 144, window 0 takes columns 0 to 143,
      // window 1 takes 1 to 144 and window 2 takes 2 to 145. Column i of the sum thus adds kernel
      // column j at position i + j, as the whole kernel would.
      const std::string window =
          columns ? g.slice(y, {j * c2, j}, {(j + 1) * c2, j + ow}, {1, 3})
                  : g.slice(y, {j * c2, j}, {(j + 1) * c2, j + oh}, {1, 2});
      sum = sum.empty() ? window : g.node("Add", {sum, window});
    }
    return sum;
  }

  // ---- a channel join: one convolution of each part, summed (and an
  // upsampling on its own, a join of one part)

  // A nearest upsampling's convolution on the small input: a 1 x 1 kernel
  // before the upsampling; a larger one (stride 1, no dilation, padding
  // within the kernel) by phases.
  bool hasSmallForm(const Emit& e, const Val& part) const {
    auto it = e.made.find(part.name);
    if (it == e.made.end() || !it->second.small) return false;
    if (sh != 1 || sw != 1 || dh != 1 || dw != 1) return false;
    // Padding around a 1 x 1 kernel adds zero rows that repeat no small row, so the upsampling
    // could not come after the convolution.
    if (kh == 1 && kw == 1) return pad_top == 0 && pad_left == 0 && pad_bottom == 0 && pad_right == 0;
    return pad_top < kh && pad_bottom < kh && pad_left < kw && pad_right < kw;
  }
  // A join's parts; an upsampling as a part of its own; nothing else.
  static std::vector<Val> partsOf(const Emit& e, const Val& x) {
    // Nested joins are not opened: a part that is itself a join stays one part and gets a plain
    // convolution.
    auto it = e.made.find(x.name);
    if (it == e.made.end()) return {};
    if (!it->second.joined.empty()) return it->second.joined;
    return {x};
  }
  bool joinHasFasterPart(const Emit& e, const Val& x) const {
    // partKernel steps from filter to filter by c1 channels, which holds for a single group.
    if (groups != 1) return false;
    const std::vector<Val> parts = partsOf(e, x);
    // One upsampled part is enough to take the join apart; the other parts are then convolved at
    // full size and added.
    return std::any_of(parts.begin(), parts.end(), [&](const Val& p) { return hasSmallForm(e, p); });
  }

  // The part's channels [from, from + part.c) of the kernel.
  std::vector<float> partKernel(const std::vector<float>& kernel, std::int64_t from, std::int64_t n) const {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(c2 * n * kh * kw));
    for (std::int64_t o = 0; o < c2; ++o) {
      // Input channels lie next to each other within a filter, so one copy per output is enough.
      // With c1 = 48, a part of 32 channels at from = 16 takes 32 * kh * kw values from (o * 48 +
      // 16) * kh * kw on.
      const auto at = kernel.begin() + static_cast<std::ptrdiff_t>((o * c1 + from) * kh * kw);
      out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(n * kh * kw));
    }
    return out;
  }

  // The parts' convolutions summed, the bias with the first: the products
  // of the plain convolution, added in another order.
  std::string joinSum(Emit& e, const Val& x, const std::vector<float>& kernel, const std::vector<float>& bias,
                      const Shape& pads) const {
    Graph& g = e.g;
    std::string sum;
    // Kernel channels used so far. The parts' counts add up to c1, because emit has compared the
    // joined value's channels with it.
    std::int64_t from = 0;
    for (const Val& part : partsOf(e, x)) {
      const std::vector<float> k = partKernel(kernel, from, part.c);
      // The bias enters one term of the sum; given to each part it would be added once per part.
      const std::vector<float> b = from == 0 ? bias : std::vector<float>{};
      std::string y;
      if (!hasSmallForm(e, part)) {
        y = plainConv(g, part.name, part.c, k, b, pads);
      } else {
        const Made& m = e.made.at(part.name);
        y = kh == 1 && kw == 1 ? beforeUpsampling(g, *m.small, m.fh, m.fw, k, b)
                               : phaseSums(g, *m.small, m.fh, m.fw, k, b);
      }
      sum = sum.empty() ? y : g.node("Add", {sum, y});
      from += part.c;
    }
    return sum;
  }

  // A 1 x 1 convolution commutes with repeating values.
  std::string beforeUpsampling(Graph& g, const Val& small, std::int64_t fh, std::int64_t fw,
                               const std::vector<float>& k, const std::vector<float>& b) const {
    // The convolution runs on 1 / (fh * fw) of the pixels, a quarter for factors of 2. The Resize
    // after it must sample exactly as UpsampleLayer's nearest form does, so its three attributes
    // have to be changed together with the ones there.
    const std::string y = plainConv(g, small.name, small.c, k, b, {0, 0, 0, 0});
    return g.node("Resize",
                  {y, "", g.constant({4}, {1.0f, 1.0f, static_cast<float>(fh), static_cast<float>(fw)})},
                  {Graph::S("mode", "nearest"), Graph::S("coordinate_transformation_mode", "asymmetric"),
                   Graph::S("nearest_mode", "floor")});
  }

  // Output row y of the convolution over the upsampled input reads the
  // upsampled rows y - pad + j (j < k), which repeat small rows
  // floor((y - pad + j) / f): the rows of phase p = y mod f, y = f a + p,
  // read small rows a + lo(p) + t (t < k') with the summed weight of the
  // taps j that land there. One convolution of the small input gives every
  // phase's values (its kernel k' rows, padded by -lo(0) at the start) as
  // channels o f_h f_w + p_h f_w + p_w; a transposed convolution of stride
  // f, one group per output channel, whose kernel holds a single one for
  // each phase, puts the phase's rows in place. Rows beyond the input are
  // zeros in both.
  struct Phases {
    std::int64_t f = 1, k = 1, pad_begin = 0, pad_end = 0;  // the convolution's, on the upsampled input
    // The first small row that phase p reads, relative to a. For f = 2, k = 3 and padding 1 it is
    // -1 for phase 0 and 0 for phase 1.
    std::int64_t lo(std::int64_t p) const { return floorDiv(p - pad_begin, f); }
    std::int64_t span() const {  // k'
      std::int64_t s = 1;
      // Takes the longest reach of the phases, since one kernel size serves them together; a
      // shorter phase leaves zero weights. For f = 2, k = 3 and padding 1 both phases reach 2
      // small rows, so the result is 2.
      for (std::int64_t p = 0; p < f; ++p) s = std::max(s, floorDiv(p - pad_begin + k - 1, f) - lo(p) + 1);
      return s;
    }
    // Which tap j goes to phase p's row t.
    bool reaches(std::int64_t p, std::int64_t j, std::int64_t t) const {
      // With f = 2, padding 1 and taps w0, w1, w2, phase 0 gets the weights (w0, w1 + w2) and
      // phase 1 gets (w0 + w1, w2).
      return floorDiv(p - pad_begin + j, f) == lo(p) + t;
    }
    // C++ division truncates toward zero and would turn -1 / 2 into 0, which puts the row before
    // the input onto its first row. This gives -1.
    static std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
  };
  std::string phaseSums(Graph& g, const Val& small, std::int64_t fh, std::int64_t fw,
                        const std::vector<float>& k, const std::vector<float>& b) const {
    // Rows and columns are worked out separately, each with its own factor, kernel size and
    // padding. A pair (ph, pw) then has the number ph * fw + pw within its output channel.
    const Phases rows{fh, kh, pad_top, pad_bottom}, cols{fw, kw, pad_left, pad_right};
    const std::int64_t sh2 = rows.span(), sw2 = cols.span(), phases = fh * fw;
    std::vector<float> w(static_cast<std::size_t>(c2 * phases * small.c * sh2 * sw2), 0.0f);
    for (std::int64_t o = 0; o < c2; ++o) {
      for (std::int64_t ph = 0; ph < fh; ++ph) {
        for (std::int64_t pw = 0; pw < fw; ++pw) {
          const std::int64_t out = (o * fh + ph) * fw + pw;
          for (std::int64_t c = 0; c < small.c; ++c) {
            for (std::int64_t r = 0; r < kh; ++r) {
              for (std::int64_t s = 0; s < kw; ++s) {
                for (std::int64_t t = 0; t < sh2; ++t) {
                  // For a given phase and tap exactly one t passes, and likewise one u below, so
                  // these loops find a place and do not spread the tap.
                  if (!rows.reaches(ph, r, t)) continue;
                  for (std::int64_t u = 0; u < sw2; ++u) {
                    if (!cols.reaches(pw, s, u)) continue;
                    // Adds instead of assigning, because several taps can fall on the same small
                    // pixel.
                    w[static_cast<std::size_t>(((out * small.c + c) * sh2 + t) * sw2 + u)] +=
                        k[static_cast<std::size_t>(((o * small.c + c) * kh + r) * kw + s)];
                  }
                }
              }
            }
          }
        }
      }
    }
    // Per axis: the phase convolution's padding and the placing's.
    struct Axis {
      std::int64_t begin, end, place_begin, place_end;
    };
    auto axis = [](const Phases& a, std::int64_t n, std::int64_t span) {
      // With n = 80, f = 2, k = 3, padding 1 and 1 and span 2: out = 160, begin = 1, place_begin =
      // 1, needed = 81, end = 1, rows = 81 and the last field is 1. The transposed convolution
      // then gives 80 * 2 + 2 - 1 - 1 = 160 rows, which is out.
      const std::int64_t out = a.f * n + a.pad_begin + a.pad_end - a.k + 1;
      const std::int64_t begin = -a.lo(0), place_begin = a.f * begin - a.pad_begin;
      const std::int64_t needed = (out + place_begin + a.f - 1) / a.f;  // phase rows
      // Clamped because a padding below 0 is not wanted; if the convolution gives more phase rows
      // than needed, place_end cuts the surplus.
      const std::int64_t end = std::max<std::int64_t>(0, needed - (n + begin - span + 1));
      const std::int64_t rows = n + begin + end - span + 1;
      return Axis{begin, end, place_begin, a.f * rows - place_begin - out};
    };
    const Axis ah = axis(rows, small.h, sh2), aw = axis(cols, small.w, sw2);
    std::vector<std::string> ins{small.name, g.constant({c2 * phases, small.c, sh2, sw2}, w)};
    if (!b.empty()) {
      std::vector<float> each(static_cast<std::size_t>(c2 * phases));
      // A phase channel yields finished output values, so it carries the full bias of its output
      // channel, which is i / phases.
      for (std::int64_t i = 0; i < c2 * phases; ++i) each[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i / phases)];
      ins.push_back(g.constant({c2 * phases}, each));
    }
    const std::string y = g.node("Conv", ins,
                                 {Graph::Is("kernel_shape", {sh2, sw2}), Graph::Is("strides", {1, 1}),
                                  Graph::Is("pads", {ah.begin, aw.begin, ah.end, aw.end}), Graph::I("group", 1)});
    // Phase (p_h, p_w) lands at kernel place ((p - pad) mod f) of its axis.
    std::vector<float> ones(static_cast<std::size_t>(c2 * phases * fh * fw), 0.0f);
    for (std::int64_t o = 0; o < c2; ++o) {
      for (std::int64_t ph = 0; ph < fh; ++ph) {
        for (std::int64_t pw = 0; pw < fw; ++pw) {
          // C++ remainders keep the sign, hence the added f. With f = 2 and padding 1, phase 0
          // goes to place 1 and phase 1 to place 0; place_begin = 1 then cuts the very first
          // place, and output row 0 is phase 0's, as it must be.
          const std::int64_t qh = ((ph - pad_top) % fh + fh) % fh, qw = ((pw - pad_left) % fw + fw) % fw;
          ones[static_cast<std::size_t>((((o * fh + ph) * fw + pw) * fh + qh) * fw + qw)] = 1.0f;
        }
      }
    }
    // Kernel and stride are equal, so neighbouring blocks do not overlap, and the places within a
    // block belong to different phases. An output value is therefore a copy of one phase value.
    // Using c2 groups keeps the output channels apart.
    return g.node("ConvTranspose", {y, g.constant({c2 * phases, 1, fh, fw}, ones)},
                  {Graph::Is("kernel_shape", {fh, fw}), Graph::Is("strides", {fh, fw}),
                   Graph::Is("pads", {ah.place_begin, aw.place_begin, ah.place_end, aw.place_end}),
                   Graph::I("group", c2)});
  }
};

// Conv: act(bn(conv(x))), folded to act(conv'(x)); or act(conv(x)) with a
// bias and no batch norm.
class ConvLayer : public ConvBase {
 public:
  explicit ConvLayer(const Args& a) {
    c1 = a.integer("c1");
    c2 = a.integer("c2");
    std::tie(kh, kw) = a.pair("kernel_size");
    std::tie(sh, sw) = a.pair("stride");
    // One number for both axes: unlike the kernel size and the stride, the dilation cannot be a
    // pair here.
    dh = dw = a.integer("dilation");
    groups = a.integer("groups");
    padding_mode = a.text("padding_mode");
    // A kernel of 3 gives 3 / 2 = 1, and with dilation 2 it gives 5 / 2 = 2; both keep the size at
    // stride 1. A kernel of 4 gives 2, which makes the output one row larger than the input.
    if (a.isNone("padding")) {
      // "Same"-style: half the dilated kernel extent.
      pad_top = pad_bottom = (dh * (kh - 1) + 1) / 2;
      pad_left = pad_right = (dw * (kw - 1) + 1) / 2;
    } else {
      std::tie(pad_top, pad_left) = a.pair("padding");
      pad_bottom = pad_top;
      pad_right = pad_left;
    }
    batch_norm = a.flag("use_batchnorm");
    act = factoryActivation(a, "activation");
  }
  // The order is that of a row's positional arguments, and left-out arguments take these defaults.
  // Moving, renaming or changing an entry therefore changes what existing descriptions mean. The
  // same holds for the other layers' signatures.
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {req("c1"),
                                         req("c2"),
                                         req("kernel_size"),
                                         opt("stride", 1),
                                         opt("padding", Value()),
                                         opt("use_batchnorm", true),
                                         opt("activation", "leakyrelu"),
                                         opt("groups", 1),
                                         opt("dilation", 1),
                                         opt("padding_mode", "zeros")};
    return p;
  }
  void check() const { checkGeometry(); }

  void parameters(std::vector<ParameterSpec>& out) const override {
    out.push_back({prefix + "conv.weight", kernelShape(), DType::Float32});
    // With a batch norm the convolution has no bias entry, since the norm's shift does that work.
    // folded() branches on the same flag and reads the names listed here.
    if (batch_norm) {
      batchNormParameters(out, prefix + "bn.", c2);
    } else {
      out.push_back({prefix + "conv.bias", {c2}, DType::Float32});
    }
  }

 protected:
  std::pair<std::vector<float>, std::vector<float>> folded(const WeightTable& w) const override {
    std::vector<float> kernel = w.floats(prefix + "conv.weight"), bias;
    if (batch_norm) {
      // 1e-5 is the library's default eps for a batch norm; a row has no argument to set another
      // one for this layer.
      foldBatchNorm(w, prefix + "bn.", 1e-5, c2, kernel, bias);
    } else {
      bias = w.floats(prefix + "conv.bias");
    }
    return {std::move(kernel), std::move(bias)};
  }

 private:
  bool batch_norm = true;
};

// RepConv: act(conv1(x) + conv1x1(x)), both branches convolution + batch
// norm; folded as the catalogue folds it: each branch's equivalent k x k
// kernel and bias (the 1 x 1 kernel zero-padded to k x k), summed, on the
// geometry of the k x k branch.
class RepConvLayer : public ConvBase {
 public:
  explicit RepConvLayer(const Args& a) {
    c1 = a.integer("c1");
    c2 = a.integer("c2");
    kh = kw = a.integer("kernel_size");
    sh = sw = a.integer("stride");
    groups = a.integer("groups");
    padding_mode = a.text("padding_mode");
    act = factoryActivation(a, "activation");
    if (a.isNone("padding")) {
      // At stride 1 the 1 x 1 branch keeps h rows, while a kernel k with padding k / 2 gives h + 2
      // * (k / 2) - k + 1: h for k = 3 but h + 1 for k = 4. Branches of different sizes cannot be
      // added.
      if (kh % 2 == 0) {
        a.fail("an even kernel (" + std::to_string(kh) +
               ") gives branches of different sizes; the layer cannot run");
      }
      pad_top = pad_left = pad_bottom = pad_right = kh / 2;
      one_by_one = 1;
    } else if (a.integer("padding") == 0) {
      one_by_one = kh;  // both branches k x k without padding
    } else {
      a.fail("padding " + std::to_string(a.integer("padding")) +
             " pads the 1 x 1 branch too, which then differs in size from the k x k branch; "
             "only none or 0 give a layer that runs");
    }
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {req("c1"),
                                         req("c2"),
                                         opt("kernel_size", 3),
                                         opt("stride", 1),
                                         opt("groups", 1),
                                         opt("branches", 1),
                                         opt("activation", "silu"),
                                         opt("padding_mode", "zeros"),
                                         opt("padding", Value())};
    return p;
  }
  void check() const { checkGeometry(); }

  void parameters(std::vector<ParameterSpec>& out) const override {
    out.push_back({prefix + "conv1.conv.weight", kernelShape(), DType::Float32});
    batchNormParameters(out, prefix + "conv1.bn.", c2);
    out.push_back({prefix + "conv1x1.conv.weight",
                   {c2, c1 / groups, one_by_one, one_by_one},
                   DType::Float32});
    batchNormParameters(out, prefix + "conv1x1.bn.", c2);
  }

 protected:
  std::pair<std::vector<float>, std::vector<float>> folded(const WeightTable& w) const override {
    // The branches have norms of their own, so each is folded with its own statistics before they
    // are added; summing the raw kernels first would give another result.
    std::vector<float> k3 = w.floats(prefix + "conv1.conv.weight"), b3;
    foldBatchNorm(w, prefix + "conv1.bn.", 1e-5, c2, k3, b3);
    // Padding before the fold changes nothing: the added zeros stay zero when scaled, and
    // foldBatchNorm derives the length per channel from the larger kernel.
    std::vector<float> k1 =
        padKernel(w.floats(prefix + "conv1x1.conv.weight"), c2 * (c1 / groups), one_by_one, kh);
    std::vector<float> b1;
    foldBatchNorm(w, prefix + "conv1x1.bn.", 1e-5, c2, k1, b1);
    // Both branches read the same input with the same stride and groups, so their sum is one
    // convolution with the summed kernels and biases.
    for (std::size_t i = 0; i < k3.size(); ++i) k3[i] = k3[i] + k1[i];
    for (std::size_t i = 0; i < b3.size(); ++i) b3[i] = b3[i] + b1[i];
    return {std::move(k3), std::move(b3)};
  }

 private:
  // The side of the second branch's kernel as the weights file stores it: 1 in the padded layout,
  // kh when both branches run without padding.
  std::int64_t one_by_one = 1;
};

// nn.Conv2d: the library's own convolution, weight and optional bias.
class Conv2dLayer : public ConvBase {
 public:
  explicit Conv2dLayer(const Args& a) {
    c1 = a.integer("in_channels");
    c2 = a.integer("out_channels");
    std::tie(kh, kw) = a.pair("kernel_size");
    std::tie(sh, sw) = a.pair("stride");
    std::tie(dh, dw) = a.pair("dilation");
    groups = a.integer("groups");
    bias = a.flag("bias");
    padding_mode = a.text("padding_mode");
    const Value& p = a.value("padding");
    if (p.isStr()) {
      if (p.asStr() == "same") {
        if (sh != 1 || sw != 1) a.fail("padding 'same' needs stride 1");
        // The extra row or column of an even extent goes after.
        const std::int64_t th = dh * (kh - 1), tw = dw * (kw - 1);
        // A kernel of 4 has an extent of 3: 1 row goes before and 2 go after.
        pad_top = th / 2;
        pad_bottom = th - pad_top;
        pad_left = tw / 2;
        pad_right = tw - pad_left;
      } else if (p.asStr() != "valid") {
        // 'valid' does not get here and leaves the four paddings at 0.
        a.fail("padding must be a size, 'same' or 'valid', not " + utils::strRepr(p.asStr()));
      }
    } else {
      std::tie(pad_top, pad_left) = a.pair("padding");
      pad_bottom = pad_top;
      pad_right = pad_left;
    }
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {
        req("in_channels"), req("out_channels"), req("kernel_size"),
        opt("stride", 1),   opt("padding", 0),   opt("dilation", 1),
        opt("groups", 1),   opt("bias", true),   opt("padding_mode", "zeros")};
    return p;
  }
  void check() const { checkGeometry(); }

  void parameters(std::vector<ParameterSpec>& out) const override {
    out.push_back({prefix + "weight", kernelShape(), DType::Float32});
    if (bias) out.push_back({prefix + "bias", {c2}, DType::Float32});
  }

 protected:
  std::pair<std::vector<float>, std::vector<float>> folded(const WeightTable& w) const override {
    return {w.floats(prefix + "weight"), bias ? w.floats(prefix + "bias") : std::vector<float>{}};
  }
  // This layer owns its weight directly, with no inner convolution, so the folded names equal
  // those in the weights file.
  std::string fusedPrefix() const override { return ""; }

 private:
  bool bias = true;
};

// nn.BatchNorm2d in evaluation mode: the running statistics.
class BatchNormLayer : public Layer {
 public:
  explicit BatchNormLayer(const Args& a)
      : features(a.integer("num_features")), eps(a.real("eps")), affine(a.flag("affine")) {
    if (!a.flag("track_running_stats")) {
      a.fail("without running statistics it normalises by each batch's own; not converted");
    }
    if (features <= 0) a.fail("num_features must be positive");
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {req("num_features"), opt("eps", 1e-5),
                                         opt("momentum", 0.1), opt("affine", true),
                                         opt("track_running_stats", true)};
    return p;
  }
  void parameters(std::vector<ParameterSpec>& out) const override {
    batchNormParameters(out, prefix, features, affine);
  }
  void foldedEntries(const WeightTable& w,
                     std::vector<std::pair<std::string, std::vector<float>>>& out) const override {
    for (const char* name : {"weight", "bias", "running_mean", "running_var"}) {
      // The two names that begin with 'r' are the running statistics, which exist with or without
      // affine.
      if (affine || name[0] == 'r') out.emplace_back(prefix + name, w.floats(prefix + name));
    }
  }
  // Remains a node of its own even behind a convolution row. Folding is done only for the norms
  // that Conv and RepConv own.
  Val emit(Emit& e, const Val& in) const override {
    const Val& x = tensorInput(in);
    if (x.c != features) fail("takes " + std::to_string(features) + " channels, gets " + x.shape());
    // BatchNormalization takes scale and bias as inputs, so a norm without affine gets the neutral
    // values 1 and 0.
    const std::vector<float> ones(static_cast<std::size_t>(features), 1.0f),
        zeros(static_cast<std::size_t>(features), 0.0f);
    Graph& g = e.g;
    const std::string y = g.node(
        "BatchNormalization",
        {x.name,
         g.constant({features}, e.rounded(affine ? e.weights.floats(prefix + "weight") : ones)),
         g.constant({features}, e.rounded(affine ? e.weights.floats(prefix + "bias") : zeros)),
         g.constant({features}, e.rounded(e.weights.floats(prefix + "running_mean"))),
         g.constant({features}, e.rounded(e.weights.floats(prefix + "running_var")))},
        {Graph::F("epsilon", static_cast<float>(eps))});
    return Val{y, x.c, x.h, x.w, e.freshAlias(), {}};
  }

 private:
  std::int64_t features;
  double eps;
  bool affine;
};

class UpsampleLayer : public Layer {
 public:
  explicit UpsampleLayer(const Args& a) : mode(a.text("mode")) {
    if (mode != "nearest" && mode != "bilinear") {
      a.fail("mode '" + mode + "' is not converted (nearest, bilinear are)");
    }
    const std::optional<bool> corners = a.optFlag("align_corners");
    // With nearest even an explicit false is refused, as in the library; only None is accepted.
    if (mode == "nearest" && corners)
      a.fail("align_corners can only be set for an interpolating mode");
    align_corners = corners.value_or(false);
    // Equal means that both are given or both are missing.
    if (a.isNone("size") == a.isNone("scale_factor")) a.fail("give either size or scale_factor");
    if (!a.isNone("size")) {
      size = a.pair("size");
      if (size->first <= 0 || size->second <= 0) a.fail("the size must be positive");
    } else {
      scale = a.realPair("scale_factor");
      // Written as a negation so that NaN is refused as well.
      if (!(scale->first > 0) || !(scale->second > 0)) a.fail("the scale factor must be positive");
      recompute = a.optFlag("recompute_scale_factor").value_or(false);
    }
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {opt("size", Value()), opt("scale_factor", Value()),
                                         opt("mode", "nearest"), opt("align_corners", Value()),
                                         opt("recompute_scale_factor", Value())};
    return p;
  }
  Val emit(Emit& e, const Val& in) const override {
    const Val& x = tensorInput(in);
    std::int64_t oh, ow;
    if (size) {
      std::tie(oh, ow) = *size;
    } else {
      // Rounds down: 5 rows at a scale of 1.5 give 7.
      oh = static_cast<std::int64_t>(std::floor(static_cast<double>(x.h) * scale->first));
      ow = static_cast<std::int64_t>(std::floor(static_cast<double>(x.w) * scale->second));
      if (oh <= 0 || ow <= 0) fail("scales " + x.shape() + " to nothing");
    }
    std::vector<Graph::Attr> attrs;
    if (mode == "nearest") {
      attrs = {Graph::S("mode", "nearest"),
               Graph::S("coordinate_transformation_mode", "asymmetric"),
               Graph::S("nearest_mode", "floor")};
    } else {
      attrs = {Graph::S("mode", "linear"),
               Graph::S("coordinate_transformation_mode",
                        align_corners ? "align_corners" : "half_pixel")};
    }
    Graph& g = e.g;
    std::string y;
    // Given scales set the sampling positions (1 / scale apart), as in the
    // tensor library; given sizes (or recomputed scales) set them from the
    // sizes' ratio.
    if (scale && !recompute) {
      // The choice shows when rounding took part: 5 rows at 1.5 become 7, and the samples lie 1 /
      // 1.5 = 0.667 apart with the given scale but 5 / 7 = 0.714 apart by the sizes.
      y = g.node("Resize",
                 {x.name, "",
                  g.constant({4}, {1.0f, 1.0f, static_cast<float>(scale->first),
                                   static_cast<float>(scale->second)})},
                 attrs);
    } else {
      y = g.node("Resize", {x.name, "", "", g.ints({1, x.c, oh, ow})}, attrs);
    }
    // Every output value repeats one input value: a convolution of it has
    // a form on the small input.
    auto whole = [](double f) { return f >= 1 && f <= 64 && f == std::floor(f); };
    // A given size is left out even when it is a whole multiple, and 1 x 1 is left out because it
    // repeats nothing. Bilinear output mixes neighbours, so its values are no plain repeats.
    if (e.form == GraphForm::Fast && mode == "nearest" && scale && !recompute && whole(scale->first) &&
        whole(scale->second) && (scale->first > 1 || scale->second > 1)) {
      Made& m = e.made[y];
      // Keeps the small input's name and shape, so a convolution further on can read it instead of
      // the upsampled value. The Resize is written in either case, for other readers.
      m.small = x;
      m.fh = static_cast<std::int64_t>(scale->first);
      m.fw = static_cast<std::int64_t>(scale->second);
    }
    return Val{y, x.c, oh, ow, e.freshAlias(), {}};
  }

 private:
  std::string mode;
  bool align_corners = false;
  bool recompute = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> size;
  std::optional<std::pair<double, double>> scale;
};

class PoolLayer : public Layer {
 public:
  PoolLayer(const Args& a, bool max) : max_(max) {
    std::tie(kh, kw) = a.pair("kernel_size");
    // Without a stride the windows lie side by side, so a kernel of 2 halves the size.
    if (a.isNone("stride")) {
      sh = kh;
      sw = kw;
    } else {
      std::tie(sh, sw) = a.pair("stride");
    }
    std::tie(ph, pw) = a.pair("padding");
    if (a.flag("ceil_mode")) a.fail("ceil_mode is not converted");
    // The two poolings have different signatures, and Args throws for a name it does not know, so
    // each branch may read only its own arguments.
    if (max) {
      std::tie(dh, dw) = a.pair("dilation");
      if (a.flag("return_indices")) a.fail("return_indices gives two values; a layer gives one");
    } else {
      count_include_pad = a.flag("count_include_pad");
      if (!a.isNone("divisor_override")) a.fail("divisor_override is not converted");
    }
    if (kh <= 0 || kw <= 0 || sh <= 0 || sw <= 0 || dh <= 0 || dw <= 0) {
      a.fail("kernel size, stride and dilation must be positive");
    }
    if (ph < 0 || pw < 0 || ph > kh / 2 || pw > kw / 2)
      a.fail("padding must be at most half the kernel");
  }
  static const std::vector<Param>& maxSignature() {
    static const std::vector<Param> p = {
        req("kernel_size"), opt("stride", Value()),       opt("padding", 0),
        opt("dilation", 1), opt("return_indices", false), opt("ceil_mode", false)};
    return p;
  }
  static const std::vector<Param>& avgSignature() {
    static const std::vector<Param> p = {
        req("kernel_size"),      opt("stride", Value()),         opt("padding", 0),
        opt("ceil_mode", false), opt("count_include_pad", true), opt("divisor_override", Value())};
    return p;
  }
  Val emit(Emit& e, const Val& in) const override {
    const Val& x = tensorInput(in);
    // Rows left after the first window: 240 rows, kernel 2 and no padding leave 238, and 238 / 2 +
    // 1 = 120 at stride 2. A negative number means that not even one window fits.
    const std::int64_t rh = x.h + 2 * ph - dh * (kh - 1) - 1, rw = x.w + 2 * pw - dw * (kw - 1) - 1;
    if (rh < 0 || rw < 0) fail("its window does not fit into the input (" + x.shape() + ")");
    std::vector<Graph::Attr> attrs = {Graph::Is("kernel_shape", {kh, kw}),
                                      Graph::Is("strides", {sh, sw}),
                                      Graph::Is("pads", {ph, pw, ph, pw})};
    if (max_) {
      attrs.push_back(Graph::Is("dilations", {dh, dw}));
    } else {
      attrs.push_back(Graph::I("count_include_pad", count_include_pad ? 1 : 0));
    }
    const std::string y = e.g.node(max_ ? "MaxPool" : "AveragePool", {x.name}, attrs);
    return Val{y, x.c, rh / sh + 1, rw / sw + 1, e.freshAlias(), {}};
  }

 private:
  bool max_;
  std::int64_t kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
  bool count_include_pad = true;
};

class ConcatLayer : public Layer {
 public:
  explicit ConcatLayer(const Args& a) : dim(a.integer("dimension")) {
    // Negative dimensions count from the end, as in Python: -1 becomes 3, the width, and -4
    // becomes the batch, which is refused.
    if (dim < 0) dim += 4;
    if (dim < 1 || dim > 3)
      a.fail("joins along dimension " + std::to_string(a.integer("dimension")) +
             "; the converter joins channels, rows or columns (1, 2, 3)");
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {opt("dimension", 1)};
    return p;
  }
  Val emit(Emit& e, const Val& in) const override {
    // A row with a single input id still passes when that id belongs to a Mux, whose output is a
    // list.
    if (!in.isList()) fail("joins a list of tensors, gets one tensor");
    Val out = in.items.front();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < in.items.size(); ++i) {
      const Val& x = in.items[i];
      if (x.isList()) fail("joins tensors, gets a list as item " + std::to_string(i));
      names.push_back(x.name);
      if (i == 0) continue;
      // The joined dimension may differ and the other two must agree. out carries the running
      // total: 1 x 16 x 40 x 24 and 1 x 32 x 40 x 24 joined along 1 make 48 channels.
      const bool fits =
          (dim == 1 || x.c == out.c) && (dim == 2 || x.h == out.h) && (dim == 3 || x.w == out.w);
      if (!fits)
        fail("cannot join " + in.items.front().shape() + " and " + x.shape() + " along dimension " +
             std::to_string(dim));
      (dim == 1 ? out.c : dim == 2 ? out.h : out.w) += (dim == 1 ? x.c : dim == 2 ? x.h : x.w);
    }
    out.name = e.g.node("Concat", names, {Graph::I("axis", dim)});
    // A join copies its inputs, so changing the result in place leaves them as they are; that is
    // why it gets a number of its own.
    out.alias = e.freshAlias();
    // Joins of rows or columns are not recorded, because a kernel can be cut by channel but not by
    // position in the image.
    if (e.form == GraphForm::Fast && dim == 1) e.made[out.name].joined = in.items;
    return out;
  }

 private:
  std::int64_t dim;
};

// ADD: x[0] + sign * x[1].
class AddLayer : public Layer {
 public:
  explicit AddLayer(const Args& a) {
    const Value& s = a.value("sign");
    if (s.isBool()) {
      sign = s.asBool() ? 1.0 : 0.0;
    } else if (s.isInt() && !s.isBigInt()) {
      sign = static_cast<double>(s.asInt());
    } else if (s.isFloat()) {
      sign = s.asFloat();
    } else {
      a.fail("sign must be a number, not " + utils::pyRepr(s));
    }
  }
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {opt("sign", 1)};
    return p;
  }
  Val emit(Emit& e, const Val& in) const override {
    // The layer reads two items and ignores any further ones; a row that
    // gives more was meant otherwise.
    if (!in.isList() || in.items.size() != 2) fail("adds two tensors, gets " + in.shape());
    const Val &a = in.items[0], &b = in.items[1];
    if (a.isList() || b.isList() || a.c != b.c || a.h != b.h || a.w != b.w) {
      fail("cannot add " + a.shape() + " and " + b.shape());
    }
    // A sign of 1 needs no Mul; -1 turns the sum into a difference.
    std::string scaled = b.name;
    if (sign != 1.0) scaled = e.g.node("Mul", {b.name, e.g.scalar(static_cast<float>(sign))});
    return Val{e.g.node("Add", {a.name, scaled}), a.c, a.h, a.w, e.freshAlias(), {}};
  }

 private:
  double sign = 1.0;
};

class MuxLayer : public Layer {
 public:
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p;
    return p;
  }
  // Writes no node. The list formed from the row's inputs is passed on with its aliases, so an
  // in-place layer behind a later Demux is still checked against the original tensors.
  Val emit(Emit&, const Val& in) const override { return in; }
  bool passesThrough() const override { return true; }
};

class DemuxLayer : public Layer {
 public:
  explicit DemuxLayer(const Args& a) : index(a.integer("x_i")) {}
  static const std::vector<Param>& signature() {
    static const std::vector<Param> p = {req("x_i")};
    return p;
  }
  Val emit(Emit&, const Val& in) const override {
    if (!in.isList()) fail("picks from a list, gets one tensor (" + in.shape() + ")");
    const auto n = static_cast<std::int64_t>(in.items.size());
    // -1 of a list of 3 is item 2.
    const std::int64_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n)
      fail("item " + std::to_string(index) + " of a list of " + std::to_string(n));
    return in.items[static_cast<std::size_t>(i)];
  }
  bool passesThrough() const override { return true; }

 private:
  std::int64_t index;
};

class ActivationLayer : public Layer {
 public:
  ActivationLayer(Activation a, bool in_place) : act(std::move(a)), in_place_(in_place) {}
  Val emit(Emit& e, const Val& in) const override {
    const Val& x = tensorInput(in);
    // In the graph the result is a new value even where the library overwrites its input, so the
    // name changes while the alias stays; through that alias CatalogueNetwork::emit sees that two
    // ids share one tensor. Identity writes no node and stays the same tensor either way.
    Val out = x;
    out.name = act.apply(e.g, x.name);
    if (!in_place_ && act.name != "identity") out.alias = e.freshAlias();
    return out;
  }
  bool passesThrough() const override { return in_place_ || act.name == "identity"; }
  // An in-place identity changes nothing, so it needs no check.
  bool inPlace() const override { return in_place_ && act.name != "identity"; }

 private:
  Activation act;
  bool in_place_;
};

// ---------------------------------------------------------------- rows

const std::vector<std::string>& layerTypes() {
  // Serves the error message only. makeLayer does not consult it, so a new type has to be added in
  // both places.
  static const std::vector<std::string> t = {
      "Conv",        "RepConv",      "nn.Conv2d",    "nn.BatchNorm2d",
      "nn.Upsample", "nn.MaxPool2d", "nn.AvgPool2d", "Concat",
      "ADD",         "Mux",          "Demux",        "nn.ReLU",
      "nn.SiLU",     "nn.LeakyReLU", "nn.Sigmoid",   "nn.Tanh",
      "nn.Identity"};
  return t;
}

// Turns a row's type and arguments into a layer. where is passed along because most errors arise
// while the arguments are bound or read, before there is a layer to name itself.
std::unique_ptr<Layer> makeLayer(const std::string& type, const std::string& where,
                                 const Value& args) {
  // The tensor library's types answer to "torch.nn." as well.
  const std::string t = type.rfind("torch.nn.", 0) == 0 ? type.substr(6) : type;
  auto bind = [&](const std::vector<Param>& sig) { return Args(where, args, sig); };
  if (t == "Conv") {
    auto l = std::make_unique<ConvLayer>(bind(ConvLayer::signature()));
    // Must precede check(), whose errors use the layer's own where.
    l->where = where;
    l->check();
    return l;
  }
  if (t == "RepConv") {
    auto l = std::make_unique<RepConvLayer>(bind(RepConvLayer::signature()));
    l->where = where;
    l->check();
    return l;
  }
  if (t == "nn.Conv2d") {
    auto l = std::make_unique<Conv2dLayer>(bind(Conv2dLayer::signature()));
    l->where = where;
    l->check();
    return l;
  }
  if (t == "nn.BatchNorm2d")
    return std::make_unique<BatchNormLayer>(bind(BatchNormLayer::signature()));
  if (t == "nn.Upsample") return std::make_unique<UpsampleLayer>(bind(UpsampleLayer::signature()));
  if (t == "nn.MaxPool2d")
    return std::make_unique<PoolLayer>(bind(PoolLayer::maxSignature()), true);
  if (t == "nn.AvgPool2d")
    return std::make_unique<PoolLayer>(bind(PoolLayer::avgSignature()), false);
  if (t == "Concat") return std::make_unique<ConcatLayer>(bind(ConcatLayer::signature()));
  if (t == "ADD") return std::make_unique<AddLayer>(bind(AddLayer::signature()));
  if (t == "Mux") {
    // Bound just for the checks: Mux takes no arguments, and a row that gives some is refused.
    bind(MuxLayer::signature());
    return std::make_unique<MuxLayer>();
  }
  if (t == "Demux") return std::make_unique<DemuxLayer>(bind(DemuxLayer::signature()));
  if (t == "nn.Identity") {
    // Like the library's Identity it accepts arguments of any kind and ignores them, so they are
    // not bound to a signature.
    if (!args.isList() && !args.isTuple())
      throw ConversionError(where + ": the arguments must be a list");
    return std::make_unique<ActivationLayer>(Activation{}, false);
  }
  if (t == "nn.ReLU" || t == "nn.SiLU") {
    const Args a = bind({opt("inplace", false)});
    return std::make_unique<ActivationLayer>(Activation{t == "nn.ReLU" ? "relu" : "silu", 0.01},
                                             a.flag("inplace"));
  }
  if (t == "nn.LeakyReLU") {
    const Args a = bind({opt("negative_slope", 0.01), opt("inplace", false)});
    return std::make_unique<ActivationLayer>(Activation{"leakyrelu", a.real("negative_slope")},
                                             a.flag("inplace"));
  }
  if (t == "nn.Sigmoid" || t == "nn.Tanh") {
    bind({});
    return std::make_unique<ActivationLayer>(
        Activation{t == "nn.Sigmoid" ? "sigmoid" : "tanh", 0.01}, false);
  }
  std::string known;
  for (const auto& k : layerTypes()) known += (known.empty() ? "" : ", ") + k;
  throw ConversionError(where + ": the layer type '" + type +
                        "' is not converted (known: " + known + ")");
}

std::int64_t idOf(const Value& v, const std::string& where, const char* what) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (!v.isInt() || v.isBigInt()) {
    throw ConversionError(where + ": " + what + " must be an int, not " + utils::pyRepr(v));
  }
  return v.asInt();
}

// The description as layers: every sub-module the forward paths name, rows
// in order, input ids resolved as the graph builder resolves them.
struct Description {
  std::vector<std::vector<std::string>> paths;
  // By sub-module name. The order within a vector is the order of running, and relative input ids
  // count back in it.
  std::map<std::string, std::vector<std::unique_ptr<Layer>>> modules;
  std::set<std::int64_t> cached;  // ids some layer reads by id

  Description(std::string_view text, const std::string& name) {
    Value doc;
    try {
      doc = utils::parseYaml(text);
    } catch (const std::exception& e) {
      throw ConversionError(name + ": not a YAML description: " + e.what());
    }
    if (!doc.isDict()) throw ConversionError(name + ": a description is a mapping");
    const Value* forwards = doc.asDict().find(Value("forwards"));
    if (!forwards || !forwards->isList() || forwards->items().empty()) {
      throw ConversionError(name + ": 'forwards' must list at least one path");
    }
    // One set for the whole description: CatalogueNetwork::emit stores outputs by id alone, so two
    // sub-modules must not use the same number.
    std::set<std::int64_t> ids;
    for (const auto& path : forwards->items()) {
      if (!path.isList() && !path.isTuple())
        throw ConversionError(name + ": a forward path is a list of names");
      std::vector<std::string> names;
      for (const auto& n : path.items()) {
        if (!n.isStr())
          throw ConversionError(name + ": a sub-module name must be text, not " + utils::pyRepr(n));
        names.push_back(n.asStr());
        // A sub-module that several paths share is built once. One that no path names is not
        // parsed at all, so mistakes in it go unreported.
        if (modules.count(n.asStr())) continue;
        const Value* rows = doc.asDict().find(n);
        if (!rows || !rows->isList()) {
          throw ConversionError(name + ": the sub-module '" + n.asStr() + "' has no list of rows");
        }
        auto& layers = modules[n.asStr()];
        for (std::size_t r = 0; r < rows->items().size(); ++r) {
          const Value& row = rows->items()[r];
          std::string where = name + ", row " + std::to_string(r) + " of '" + n.asStr() + "'";
          if ((!row.isList() && !row.isTuple()) || row.items().size() != 4) {
            throw ConversionError(where + ": a row is [id, input id(s), layer type, arguments]");
          }
          const auto& f = row.items();
          const std::int64_t id = idOf(f[0], where, "the id");
          if (!f[2].isStr()) throw ConversionError(where + ": the layer type must be text");
          where += " (id " + std::to_string(id) + ", " + f[2].asStr() + ")";
          if (!ids.insert(id).second)
            throw ConversionError(where + ": the id " + std::to_string(id) + " is taken");
          std::unique_ptr<Layer> layer = makeLayer(f[2].asStr(), where, f[3]);
          layer->where = where;
          layer->id = id;
          layer->prefix = n.asStr() + "." + std::to_string(id) + ".";
          // A bare id becomes a list of one, so -1 and [-1] mean the same.
          const std::vector<Value> given = f[1].isList() ? f[1].items() : std::vector<Value>{f[1]};
          if (given.empty()) throw ConversionError(where + ": the layer has no input");
          for (const auto& v : given) {
            std::int64_t x = idOf(v, where, "an input id");
            const auto count = static_cast<std::int64_t>(layers.size());
            // Numbers below -1 count back over the rows already built in this sub-module: after
            // ids 7, 8 and 9, -2 is id 8 and -4 is refused. -1 stays as it is, because for a
            // sub-module's first row it means whatever ran before, which depends on the path.
            if (x < -1) {
              if (-x > count)
                throw ConversionError(where + ": the input " + std::to_string(x) +
                                      " is before the sub-module's first row");
              x = layers[static_cast<std::size_t>(count + x)]->id;
            }
            // Reading through -1 is not recorded: it takes the running value, not a stored output.
            if (x != -1) cached.insert(x);
            layer->inputs.push_back(x);
          }
          layers.push_back(std::move(layer));
        }
      }
      paths.push_back(std::move(names));
    }
  }

  std::vector<std::pair<std::string, std::vector<float>>> folded(const WeightTable& w) const {
    std::vector<std::pair<std::string, std::vector<float>>> out;
    // Sub-modules come in the order of their first mention and once each, so a shared one does not
    // put its names into the list twice.
    std::set<std::string> seen;
    for (const auto& path : paths) {
      for (const auto& n : path) {
        if (!seen.insert(n).second) continue;
        for (const auto& l : modules.at(n)) l->foldedEntries(w, out);
      }
    }
    return out;
  }

  std::vector<ParameterSpec> parameters() const {
    std::vector<ParameterSpec> out;
    // Covers the later paths too. CatalogueNetwork::emit writes path 0 only, but the weights file
    // must hold the entries of the others as well.
    std::set<std::string> seen;
    for (const auto& path : paths) {
      for (const auto& n : path) {
        if (!seen.insert(n).second) continue;
        for (const auto& l : modules.at(n)) l->parameters(out);
      }
    }
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- network

struct CatalogueNetwork::Impl {
  std::string description_name, weights_name, text;
  std::unique_ptr<Description> description;
  WeightTable weights;
};

CatalogueNetwork::CatalogueNetwork(std::string_view description, std::string description_name,
                                   std::string_view weights, std::string weights_name)
    : impl_(std::make_unique<Impl>()) {
  impl_->description_name = std::move(description_name);
  impl_->weights_name = std::move(weights_name);
  impl_->text = std::string(description);
  // Comes before the weights are read, both because the comparison needs it and so that a broken
  // description is reported as such.
  impl_->description = std::make_unique<Description>(description, impl_->description_name);
  try {
    impl_->weights = WeightTable(utils::weights::readStateDict(weights));
  } catch (const std::exception& e) {
    throw ConversionError(impl_->weights_name + ": not a readable weights file: " + e.what());
  }
  // Every entry the description asks for, in shape and of a number type;
  // nothing else (as the engine's strict loading demands).
  std::ostringstream faults;
  std::set<std::string> wanted;
  // Faults are collected and thrown together, so one error shows how far two files are apart.
  for (const auto& p : impl_->description->parameters()) {
    wanted.insert(p.name);
    if (!impl_->weights.has(p.name)) {
      faults << "\n  " << p.name << ": missing (a " << shapeText(p.shape) << " "
             << utils::dtypeName(p.dtype) << " in the description)";
      continue;
    }
    const auto& t = impl_->weights.at(p.name);
    // The type is looked at only when the shape fits. A floating entry may have 16, 32 or 64 bits
    // although its specification says float32, since floats() converts; an int64 entry must be
    // int64.
    if (t.size != p.shape) {
      faults << "\n  " << p.name << ": shape " << shapeText(p.shape) << " in the description, "
             << shapeText(t.size) << " in the weights file";
    } else if (p.dtype == DType::Int64 ? t.dtype() != DType::Int64 : !isFloating(t.dtype())) {
      faults << "\n  " << p.name << ": " << utils::dtypeName(t.dtype()) << " in the weights file, "
             << (p.dtype == DType::Int64 ? "int64" : "a floating type") << " expected";
    }
  }
  // The other direction: entries that no layer asked for.
  for (const auto& [name, t] : impl_->weights.entries()) {
    if (!wanted.count(name))
      faults << "\n  " << name << ": in the weights file, not in the description";
  }
  if (!faults.str().empty()) {
    throw ConversionError(impl_->weights_name + " does not fit " + impl_->description_name + ":" +
                          faults.str());
  }
}

// Defined here, where Impl is complete. A moved-from network has lost its Impl, so nothing but
// destruction or a new assignment may follow.
CatalogueNetwork::~CatalogueNetwork() = default;
CatalogueNetwork::CatalogueNetwork(CatalogueNetwork&&) noexcept = default;
CatalogueNetwork& CatalogueNetwork::operator=(CatalogueNetwork&&) noexcept = default;

CatalogueNetwork CatalogueNetwork::read(const fs::path& description, const fs::path& weights) {
  // Turns a failure to read into a ConversionError that starts with the path.
  auto bytes = [](const fs::path& p) {
    try {
      return utils::readFileBytes(p, utils::kMaxDataFileBytes);
    } catch (const std::exception& e) {
      throw ConversionError(p.string() + ": " + e.what());
    }
  };
  return CatalogueNetwork(bytes(description), description.string(), bytes(weights),
                          weights.string());
}

std::vector<ParameterSpec> CatalogueNetwork::parameters(std::string_view description,
                                                        const std::string& description_name) {
  // Parses the description on its own, so the entries it wants can be listed without a weights
  // file.
  return Description(description, description_name).parameters();
}

std::vector<std::pair<std::string, std::vector<float>>> CatalogueNetwork::foldedWeights(
    WeightPrecision precision) const {
  auto out = impl_->description->folded(impl_->weights);
  // Rounded after the fold, as Emit::rounded does, so these are the values from which emit builds
  // its convolutions.
  if (precision == WeightPrecision::Half) {
    for (auto& [name, v] : out) {
      for (float& x : v) x = roundedToHalf(x);
    }
  }
  return out;
}

const std::string& CatalogueNetwork::descriptionName() const { return impl_->description_name; }
const std::string& CatalogueNetwork::weightsName() const { return impl_->weights_name; }
const std::string& CatalogueNetwork::descriptionText() const { return impl_->text; }

// Writes path 0 into g and returns its last value. x is the running value that -1 refers to,
// outputs keeps a copy of each layer's result for reads by id, and holders tells which ids share a
// tensor. The numbering of aliases and the records in made start afresh with each call.
FlowValue CatalogueNetwork::emit(Graph& g, const std::vector<FlowValue>& inputs,
                                 WeightPrecision precision, GraphForm form) const {
  const Description& d = *impl_->description;
  Emit e{g, impl_->weights, precision, form, 1, {}};
  // The network's inputs: one tensor, or a list.
  auto fromFlow = [&](const FlowValue& f) {
    return Val{f.name, f.channels, f.height, f.width, e.freshAlias(), {}};
  };
  Val x;
  if (inputs.size() == 1) {
    x = fromFlow(inputs[0]);
  } else {
    // Several inputs become a list, so a first row that reads -1 must take a list, as Concat, Mux
    // or Demux does.
    for (const auto& f : inputs) x.items.push_back(fromFlow(f));
  }
  std::map<std::int64_t, Val> outputs;
  // Which layers hold each tensor, for the in-place check.
  std::map<int, std::set<std::int64_t>> holders;
  for (const auto& name : d.paths.front()) {
    for (const auto& layer : d.modules.at(name)) {
      auto input = [&](std::int64_t j) -> const Val& {
        if (j == -1) return x;
        auto it = outputs.find(j);
        // Ids are filled in as layers run, so a reference to a later row, or to one that only
        // another path runs, ends here.
        if (it == outputs.end()) {
          layer->fail("reads the output of id " + std::to_string(j) +
                      ", which has not run before it on path 0");
        }
        return it->second;
      };
      Val in;
      if (layer->inputs.size() == 1) {
        in = input(layer->inputs[0]);
      } else {
        for (auto j : layer->inputs) in.items.push_back(input(j));
      }
      if (layer->inPlace()) {
        // The tensor library changes the very tensor: any other layer that
        // reads it by id would see the changed values.
        std::vector<int> aliases;
        aliasesOf(in, aliases);
        // Say id 3 makes a tensor, id 4 is an in-place ReLU on it, and id 9 reads id 3. In the
        // library id 9 would get the values after the ReLU, in the graph those before it. Since
        // cached tells that an id is read but not by which row or when, the test leans toward
        // refusing.
        for (int a : aliases) {
          for (std::int64_t holder : holders[a]) {
            if (holder != layer->id && d.cached.count(holder)) {
              layer->fail("changes in place a tensor that id " + std::to_string(holder) +
                          " also gives to other layers; the networks would differ between runtimes "
                          "(use inplace: false)");
            }
          }
        }
      }
      x = layer->emit(e, in);
      std::vector<int> aliases;
      aliasesOf(x, aliases);
      // After an in-place activation the tensor has two holders, the row that made it and this
      // one. Mux and Demux add themselves too, so a tensor is followed through them.
      for (int a : aliases) holders[a].insert(layer->id);
      outputs[layer->id] = x;
    }
  }
  return toFlow(x);
}

// ---------------------------------------------------------------- stores

TypeNetworks readTypeNetworks(const reference::SensorModel& model, const fs::path& descriptions,
                              const fs::path& weights) {
  TypeNetworks out{model, {}};
  for (const auto& kind : kinds()) {
    // The sizes are looked up independently: a type can have a kind at one size, at both or at
    // neither.
    for (const auto& [height, width] : {std::pair{kHeight, kWidth}, std::pair{kCombinedHeight, kCombinedWidth}}) {
      const fs::path w = weightsPath(weights, model.name, kind, height, width);
      // No weights file is no error: the kind stays out of the map and the graph builders use the
      // analytic part for it.
      if (!fs::exists(w)) continue;
      const fs::path d = descriptionPath(descriptions, kind, height, width);
      // Weights without a description are an error, not a reason to fall back: the kind would
      // otherwise become analytic although someone trained it.
      if (!fs::exists(d)) {
        throw ConversionError(w.string() + " has no description: " + d.string() + " is missing");
      }
      (height == kHeight && width == kWidth ? out.trained : out.combined)
          .emplace(kind, CatalogueNetwork::read(d, w));
    }
  }
  return out;
}

namespace {

// What the engines ask of each kind's output, for a network of height x
// width.
void checkOutput(const std::string& kind, const CatalogueNetwork& n, const FlowValue& out,
                 std::int64_t height = kHeight, std::int64_t width = kWidth) {
  auto fail = [&](const std::string& what) {
    throw ConversionError(n.descriptionName() + ": the " + kind + " network " + what);
  };
  if (out.isList()) fail("gives a list, not a tensor");
  // The image has to match in size as well as in channels; a resize afterwards would hide a
  // network that gives another size.
  if (kind == "diff" && (out.channels != 3 || out.height != height || out.width != width)) {
    fail("must give the 3-channel image at " + std::to_string(height) + " x " + std::to_string(width) +
         ", not 1 x " + std::to_string(out.channels) + " x " + std::to_string(out.height) + " x " +
         std::to_string(out.width));
  }
  // The depth map's size is left open. In the all-in-one graph it is resized where it differs.
  if (kind == "depth" && out.channels != 1) {
    fail("must give one channel, not " + std::to_string(out.channels));
  }
  // Motion takes two channels and coarse depth a third. Cropping 4 pixels from both sides leaves
  // nothing of 8 rows and one row of 9, hence the limit.
  if (kind == "flow" && (out.channels < 3 || out.height <= 8 || out.width <= 8)) {
    fail("must give at least 3 channels of more than 8 x 8, not 1 x " +
         std::to_string(out.channels) + " x " + std::to_string(out.height) + " x " +
         std::to_string(out.width));
  }
}

struct KindIo {
  const char* output;
  std::vector<std::pair<const char*, std::int64_t>> inputs;  // name, channels
};

KindIo kindIo(const std::string& kind) {
  if (kind == "diff") return {"image_plain", {{"image", 3}}};
  if (kind == "depth") return {"image_depth", {{"image_diff", 3}}};
  if (kind == "flow") return {"flow", {{"image_ref", 1}, {"image_deform", 1}}};
  // kindNetwork depends on this: it calls kindIo first and then treats whatever is neither diff
  // nor depth as flow.
  throw std::invalid_argument("no network of kind '" + kind + "'");
}

std::vector<std::string> docOf(const TypeNetworks& n, const std::string& what) {
  std::vector<std::string> lines{"tavixsdk network: " + what + ".",
                                 "Sensor type " + n.model.name + "."};
  for (const auto* set : {&n.trained, &n.combined}) {
    for (const auto& [kind, net] : *set) {
      // File names without their directories, so the text does not change with the place where the
      // files lie.
      lines.push_back(kind + ": trained, " + fs::path(net.descriptionName()).filename().string() +
                      " with " + fs::path(net.weightsName()).filename().string() + ".");
    }
  }
  return lines;
}

}  // namespace

// One kind's graph at 240 x 144. Networks trained for the all-in-one size are not considered here.
std::string kindNetwork(const TypeNetworks& networks, const std::string& kind,
                        WeightPrecision precision, GraphForm form) {
  const KindIo io = kindIo(kind);
  auto it = networks.trained.find(kind);
  if (it == networks.trained.end()) {
    // Without trained weights the analytic reference graph is returned; precision and form have no
    // effect on it.
    if (kind == "diff") return reference::diffNetwork(kHeight, kWidth);
    if (kind == "depth") return reference::depthNetwork(networks.model, kHeight, kWidth);
    return reference::flowNetwork(networks.model, kHeight, kWidth);
  }
  Graph g(kind);
  std::vector<FlowValue> ins;
  for (const auto& [name, channels] : io.inputs) {
    // The graph's inputs are half precision and are cast before the first layer reads them. Their
    // order, as kindIo gives it, is the order of the network's input list.
    ins.push_back(
        {g.cast(g.input(name, onnx::TensorProto::FLOAT16, {1, channels, kHeight, kWidth})),
         channels,
         kHeight,
         kWidth,
         {}});
  }
  const FlowValue out = it->second.emit(g, ins, precision, form);
  // Comes after emit because the output's shape is known only then, and before the output is
  // declared.
  checkOutput(kind, it->second, out);
  g.output(out.name, io.output, {1, out.channels, out.height, out.width});
  return g.finish(docOf(networks, "the " + kind + " network"), "tavixsdk trained networks");
}

std::string multiNetwork(const TypeNetworks& networks, int height, int width,
                         reference::MultiInputs inputs, WeightPrecision precision, GraphForm form) {
  const reference::SensorModel& model = networks.model;
  if (networks.trained.empty() && networks.combined.empty()) {
    return reference::multiNetwork(model, height, width, inputs);
  }
  // A trained kind at this size, or the split size's.
  struct Sized {
    // Null when the kind has no trained network. height and width are the size the network runs
    // at, which need not be that of the graph.
    const CatalogueNetwork* net = nullptr;
    std::int64_t height = 0, width = 0;
  };
  auto trained = [&](const std::string& kind) -> Sized {
    // A network trained for exactly this size goes first. For a graph of another size the combined
    // networks are passed over and the 240 x 144 ones are resized to.
    if (height == kCombinedHeight && width == kCombinedWidth) {
      if (auto it = networks.combined.find(kind); it != networks.combined.end()) return {&it->second, height, width};
    }
    if (auto it = networks.trained.find(kind); it != networks.trained.end()) return {&it->second, kHeight, kWidth};
    return {};
  };
  // A value of the combined network's size as a trained network's input: at
  // that network's size, rounded as an engine boundary rounds it; a mask
  // made binary again after resizing.
  auto toTrained = [&](Graph& g, const Sized& n, const std::string& x, std::int64_t channels, bool mask) {
    std::string v = x;
    // A resized mask can hold fractions; values above 0.5 count as set and 0.5 itself does not.
    if (n.height != height || n.width != width) {
      v = g.resize(v, {1, channels, n.height, n.width});
      if (mask) v = g.cast(g.node("Greater", {v, g.scalar(0.5f)}));
    }
    // Rounded even when the sizes agree, because the same network in a graph of its own gets
    // half-precision inputs.
    return FlowValue{g.roundToHalf(v), channels, n.height, n.width, {}};
  };
  auto fromTrained = [&](Graph& g, const FlowValue& out, std::int64_t channels) {
    std::string v = out.name;
    // Keeps the leading channels and drops the rest before the resize, so that no work goes into
    // channels nobody reads.
    if (out.channels > channels) v = g.slice(v, {0}, {channels}, {1});
    if (out.height != height || out.width != width) v = g.resize(v, {1, channels, height, width});
    return v;
  };
  // The flow map is not read whole: the graph crops 4 pixels off every side
  // before the tracker resizes the motion (channels 0, 1) onto its marker
  // grid, and 3 before it resizes the coarse depth (channel 2) onto the
  // frame, at whatever size the map has. The trained network lays its map
  // out for those crops at its own size, so each inner part is resized onto
  // the inner part of the same crop at the combined size (the border copies
  // its edge): a node or pixel then reads the value it reads in the split
  // graph. A plain resize of the whole map would move every value toward
  // the middle by up to two pixels of the trained size.
  auto flowFromTrained = [&](Graph& g, const FlowValue& out) {
    // The crops already fall where the graph makes them, so cutting off the channels beyond the
    // third is enough.
    if (out.height == height && out.width == width) return g.slice(out.name, {0}, {3}, {1});
    auto inner = [&](std::int64_t first, std::int64_t count, std::int64_t crop) {
      // From 240 x 144 to 160 x 96, the motion's inner 232 x 136 becomes 152 x 88 and edge padding
      // adds 4 pixels on each side again; the coarse depth's 234 x 138 becomes 154 x 90 and gets
      // 3. checkOutput must have run before, since its minimum of 9 keeps the inner part from
      // being empty.
      const std::string v = g.slice(out.name, {first, crop, crop},
                                    {first + count, out.height - crop, out.width - crop}, {1, 2, 3});
      return g.padEdge(g.resize(v, {1, count, height - 2 * crop, width - 2 * crop}),
                       static_cast<int>(crop));
    };
    return g.concat({inner(0, 2, kMotionCrop), inner(2, 1, kCoarseCrop)});
  };

  Graph g("multi");
  // These functions are only stored here; writeCombined receives them below and supplies the graph
  // and the values they work on.
  reference::CombinedParts parts;
  if (const Sized n = trained("diff"); n.net) {
    // n is captured by value because it belongs to the if statement and no longer exists when
    // writeCombined is called. The references are to locals and parameters of this function, which
    // do.
    parts.marker_free = [&, n](Graph& graph, const std::string& image) {
      const FlowValue out = n.net->emit(graph, {toTrained(graph, n, image, 3, false)}, precision, form);
      // Looks at the network's raw output, before fromTrained resizes it and a wrong size can no
      // longer be seen.
      checkOutput("diff", *n.net, out, n.height, n.width);
      return fromTrained(graph, out, 3);
    };
  } else {
    parts.marker_free = [](Graph& graph, const std::string& image) {
      return reference::analyticMarkerFree(graph, image);
    };
  }
  if (const Sized n = trained("depth"); n.net) {
    parts.depth = [&, n](Graph& graph, const std::string& enhanced) {
      const FlowValue out = n.net->emit(graph, {toTrained(graph, n, enhanced, 3, false)}, precision, form);
      checkOutput("depth", *n.net, out, n.height, n.width);
      return fromTrained(graph, out, 1);
    };
  } else {
    parts.depth = [&](Graph& graph, const std::string& enhanced) {
      return reference::analyticDepth(graph, model, enhanced, height, width);
    };
  }
  if (const Sized n = trained("flow"); n.net) {
    parts.flow = [&, n](Graph& graph, const std::string& ref_mask, const std::string& mask) {
      // Reference mask first, current mask second, as kindIo orders the flow inputs; swapped, the
      // network would see the motion reversed.
      const FlowValue out = n.net->emit(
          graph, {toTrained(graph, n, ref_mask, 1, true), toTrained(graph, n, mask, 1, true)}, precision, form);
      checkOutput("flow", *n.net, out, n.height, n.width);
      return flowFromTrained(graph, out);
    };
  } else {
    parts.flow = [&](Graph& graph, const std::string& ref_mask, const std::string& mask) {
      return reference::analyticFlow(graph, model, ref_mask, mask, height, width);
    };
  }
  reference::writeCombined(g, model, height, width, inputs, parts);
  return g.finish(docOf(networks, "all-in-one: marker free, enhanced, marker mask, depth, flow"),
                  "tavixsdk trained networks");
}

}  // namespace tavixsdk::tavixInfer::trained
