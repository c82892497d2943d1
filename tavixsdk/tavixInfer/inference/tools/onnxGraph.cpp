/*
 * Builds an ONNX model in memory one node at a time and turns it into bytes. Each builder call
 * appends to the same protobuf graph and returns the name of the value it made, which later calls
 * take as input, so the order of calls is also the order of evaluation. The layer helpers and the
 * processing steps at the end are compositions of these calls. Finishing the graph prunes, stamps,
 * checks and serialises it; the cost function goes the other way, parsing such bytes and counting
 * weights and multiply-adds from inferred shapes.
 */
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"

#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

namespace tavixsdk::tavixInfer::reference {

// graph_ points into model_, so model_ must stay declared before it in the class.
Graph::Graph(const std::string& name) : graph_(model_.mutable_graph()) { graph_->set_name(name); }

std::string Graph::input(const std::string& name, int elem_type, std::vector<std::int64_t> dims) {
  describe(graph_->add_input(), name, elem_type, dims);
  return name;
}

// Graph outputs are found by name, so a value with another name gets an Identity node that carries
// the public one. The inner name stays valid, and callers can go on using it as an input
// afterwards.
void Graph::output(const std::string& value, const std::string& name,
                   std::vector<std::int64_t> dims) {
  std::string from = value;
  if (from != name) from = node("Identity", {value}, {}, name);
  describe(graph_->add_output(), name, onnx::TensorProto::FLOAT, dims);
}

// The values are in row-major order and must number the product of dims. Empty dims make a rank-0
// tensor of one value, which is what scalar() relies on.
std::string Graph::constant(std::vector<std::int64_t> dims, const std::vector<float>& values) {
  auto* t = graph_->add_initializer();
  const std::string name = fresh("w");
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (auto d : dims) t->add_dims(d);
  t->mutable_float_data()->Reserve(static_cast<int>(values.size()));
  for (float v : values) t->add_float_data(v);
  return name;
}

std::string Graph::ints(const std::vector<std::int64_t>& values) {
  auto* t = graph_->add_initializer();
  const std::string name = fresh("i");
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  t->add_dims(static_cast<std::int64_t>(values.size()));
  for (auto v : values) t->add_int64_data(v);
  return name;
}

// Each of these factories fills one field of Attr. Is leaves the three optionals unset, and that
// is how node() recognises a list.
Graph::Attr Graph::I(std::string n, std::int64_t v) {
  Attr a;
  a.name = std::move(n);
  a.i = v;
  return a;
}

Graph::Attr Graph::Is(std::string n, std::vector<std::int64_t> v) {
  Attr a;
  a.name = std::move(n);
  a.ints = std::move(v);
  return a;
}

Graph::Attr Graph::F(std::string n, float v) {
  Attr a;
  a.name = std::move(n);
  a.f = v;
  return a;
}

Graph::Attr Graph::S(std::string n, std::string v) {
  Attr a;
  a.name = std::move(n);
  a.s = std::move(v);
  return a;
}

// The inputs must name values that already exist, since nodes are stored in the order written. The
// counter advances for the node name and again for a generated output name: a first Relu in an
// empty graph becomes Relu_0 with output Relu_out_1.
std::string Graph::node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<Attr>& attrs, std::string out) {
  auto* n = graph_->add_node();
  n->set_op_type(op);
  n->set_name(fresh(op));
  for (const auto& in : inputs) n->add_input(in);
  if (out.empty()) out = fresh(op + "_out");
  n->add_output(out);
  for (const auto& a : attrs) {
    auto* p = n->add_attribute();
    p->set_name(a.name);
    if (a.i) {
      p->set_type(onnx::AttributeProto::INT);
      p->set_i(*a.i);
    } else if (a.f) {
      p->set_type(onnx::AttributeProto::FLOAT);
      p->set_f(*a.f);
    } else if (a.s) {
      p->set_type(onnx::AttributeProto::STRING);
      p->set_s(*a.s);
    } else {
      // Reached when no optional is set, so even an empty list is written as a typed INTS
      // attribute.
      p->set_type(onnx::AttributeProto::INTS);
      for (auto v : a.ints) p->add_ints(v);
    }
  }
  return out;
}

std::string Graph::cast(const std::string& x) {
  return node("Cast", {x}, {I("to", onnx::TensorProto::FLOAT)});
}

std::string Graph::roundToHalf(const std::string& x) {
  // The inner cast loses the precision and the outer one only restores the type: 2049 comes back
  // as 2048, because a half has 11 significant bits.
  return cast(node("Cast", {x}, {I("to", onnx::TensorProto::FLOAT16)}));
}

std::string Graph::conv(const std::string& x, int in_ch, int out_ch, int k,
                        const std::vector<float>& w, const std::vector<float>& bias, int groups,
                        int pad) {
  return conv(x, in_ch, out_ch, k, k, w, bias, groups, pad, pad);
}

std::string Graph::conv(const std::string& x, int in_ch, int out_ch, int kh, int kw,
                        const std::vector<float>& w, const std::vector<float>& bias, int groups,
                        int pad_h, int pad_w, int stride) {
  // ONNX stores weights as output channels, input channels per group, then kernel. in_ch must be a
  // multiple of groups: 32 channels in 32 groups give {32, 1, kh, kw}.
  const std::string wn = constant({out_ch, in_ch / groups, kh, kw}, w);
  std::vector<std::string> in{x, wn};
  if (!bias.empty()) in.push_back(constant({out_ch}, bias));
  return node("Conv", in,
              {Is("kernel_shape", {kh, kw}), Is("pads", {pad_h, pad_w, pad_h, pad_w}),
               I("group", groups), Is("strides", {stride, stride})});
}

std::string Graph::maxPool(const std::string& x, int k) {
  // Keeps height and width for odd k only: k = 5 pads 2 on each side, and H + 4 - 5 + 1 = H. An
  // even k yields one row and one column more.
  const int pad = k / 2;
  const std::string cols =
      node("MaxPool", {x},
           {Is("kernel_shape", {k, 1}), Is("pads", {pad, 0, pad, 0}), Is("strides", {1, 1})});
  return node("MaxPool", {cols},
              {Is("kernel_shape", {1, k}), Is("pads", {0, pad, 0, pad}), Is("strides", {1, 1})});
}

std::string Graph::avgPool(const std::string& x, int k, int stride, int pad) {
  // With count_include_pad the divisor stays k * k at the borders: for k = 3 and pad = 1, a corner
  // of an all-ones image gives 4/9.
  return node("AveragePool", {x},
              {Is("kernel_shape", {k, k}), Is("strides", {stride, stride}),
               Is("pads", {pad, pad, pad, pad}), I("count_include_pad", 1)});
}

std::string Graph::padEdge(const std::string& x, int pad) {
  // Pad lists the starts of all axes and then the ends, in N, C, H, W order; the zeros leave batch
  // and channels alone.
  return node("Pad", {x, ints({0, 0, pad, pad, 0, 0, pad, pad})}, {S("mode", "edge")});
}

std::string Graph::padZero(const std::string& x, int pad) {
  return node("Pad", {x, ints({0, 0, pad, pad, 0, 0, pad, pad})}, {S("mode", "constant")});
}

std::string Graph::slice(const std::string& x, std::vector<std::int64_t> starts,
                         std::vector<std::int64_t> ends, std::vector<std::int64_t> axes) {
  return node("Slice", {x, ints(starts), ints(ends), ints(axes)});
}

std::string Graph::concat(const std::vector<std::string>& xs) {
  return node("Concat", xs, {I("axis", 1)});
}

std::string Graph::resize(const std::string& x, std::vector<std::int64_t> sizes) {
  // The empty names hold the places of the roi and scales inputs, so that sizes lands in the
  // fourth. It must give all four dimensions, batch and channels included.
  return node("Resize", {x, "", "", ints(sizes)},
              {S("mode", "linear"), S("coordinate_transformation_mode", "half_pixel")});
}

std::string Graph::repeat(const std::string& x, int factor) {
  const auto f = static_cast<float>(factor);
  // Asymmetric coordinates with floor make output index i read input floor(i / factor): for factor
  // 2, columns 0 to 3 read 0, 0, 1, 1.
  return node("Resize", {x, "", constant({4}, {1.0f, 1.0f, f, f})},
              {S("mode", "nearest"), S("coordinate_transformation_mode", "asymmetric"),
               S("nearest_mode", "floor")});
}

std::string Graph::silu(const std::string& x) { return node("Mul", {x, node("Sigmoid", {x})}); }

std::string Graph::sumChannels(const std::string& x) {
  // keepdims leaves a channel axis of size 1, so the sum still broadcasts against N x C x H x W
  // values.
  return node("ReduceSum", {x, ints({1})}, {I("keepdims", 1)});
}

std::string Graph::normaliseChannels(const std::string& x, int channels, float bias) {
  // LRN divides x by (bias + alpha / size * sum of squares)^beta. Setting alpha to size cancels
  // the division and beta 0.5 gives the root. For 3 channels the size is 5, a reach of 2 to either
  // side, so the window covers them all at every channel.
  const int size = 2 * channels - 1;  // reaches every channel from every channel
  return node(
      "LRN", {x},
      {F("alpha", static_cast<float>(size)), F("beta", 0.5f), F("bias", bias), I("size", size)});
}

std::string Graph::clip(const std::string& x, float lo, float hi) {
  return node("Clip", {x, scalar(lo), scalar(hi)});
}

namespace {

// Nodes none of whose values reach an output (a layer the converter wrote
// in another form leaves its plain operators so) and the initializers only
// they read. The nodes are in the order they were written, which is an
// order of evaluation.
void dropUnused(onnx::GraphProto& graph) {
  std::set<std::string> needed;
  for (const auto& o : graph.output()) needed.insert(o.name());
  std::vector<bool> keep(static_cast<std::size_t>(graph.node_size()), false);
  // Going backwards meets every reader of a value before the node that makes it, so one pass finds
  // the whole chain behind the outputs.
  for (int i = graph.node_size() - 1; i >= 0; --i) {
    const onnx::NodeProto& n = graph.node(i);
    if (std::none_of(n.output().begin(), n.output().end(), [&](const std::string& o) { return needed.count(o); }))
      continue;
    keep[static_cast<std::size_t>(i)] = true;
    needed.insert(n.input().begin(), n.input().end());
  }
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (int i = 0; i < graph.node_size(); ++i) {
    if (keep[static_cast<std::size_t>(i)]) *nodes.Add() = graph.node(i);
  }
  graph.mutable_node()->Swap(&nodes);
  google::protobuf::RepeatedPtrField<onnx::TensorProto> inits;
  // Runs after the node pass, when needed holds the inputs of kept nodes only. Declared graph
  // inputs are not filtered, so an unread one stays part of the model's interface.
  for (const auto& t : graph.initializer()) {
    if (needed.count(t.name())) *inits.Add() = t;
  }
  graph.mutable_initializer()->Swap(&inits);
}

}  // namespace

// Call this once, after the outputs are declared: pruning works back from them, and each call
// appends another opset import.
std::string Graph::finish(const std::vector<std::string>& doc, const std::string& producer) {
  dropUnused(*graph_);
  model_.set_ir_version(onnx::IR_VERSION);
  model_.set_producer_name(producer);
  auto* opset = model_.add_opset_import();
  opset->set_domain("");
  opset->set_version(kOpset);
  std::string text;
  for (const auto& line : doc) text += line + "\n";
  model_.set_doc_string(text);
  onnx::checker::check_model(model_);
  // Inference runs on a copy, so its strict mode can reject inconsistent shapes without the
  // inferred ones ending up in the returned bytes.
  onnx::ModelProto inferred = model_;
  onnx::ShapeInferenceOptions options(true, 1, false);
  onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(), options);
  std::string bytes;
  if (!model_.SerializeToString(&bytes)) throw std::runtime_error("cannot serialise the model");
  return bytes;
}

// One counter serves all stems, so generated names never repeat within a graph.
std::string Graph::fresh(const std::string& stem) {
  return stem + "_" + std::to_string(counter_++);
}

void Graph::describe(onnx::ValueInfoProto* v, const std::string& name, int elem_type,
                     const std::vector<std::int64_t>& dims) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem_type);
  // With empty dims the shape field is never created, which declares an unknown shape and not a
  // scalar.
  for (auto d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
}

NetworkCost networkCost(const std::string& model_bytes) {
  onnx::ModelProto model;
  if (!model.ParseFromString(model_bytes)) throw std::invalid_argument("not an ONNX model");
  onnx::ShapeInferenceOptions options(true, 1, false);
  onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), options);
  const onnx::GraphProto& graph = model.graph();
  std::map<std::string, std::vector<std::int64_t>> shapes;
  auto known = [&](const onnx::ValueInfoProto& v) {
    const auto& shape = v.type().tensor_type().shape();
    std::vector<std::int64_t> dims;
    for (const auto& d : shape.dim()) {
      // A value with a symbolic dimension is left out of the map, so a convolution that depends on
      // it ends in the exception below.
      if (!d.has_dim_value()) return;
      dims.push_back(d.dim_value());
    }
    shapes[v.name()] = dims;
  };
  for (const auto& v : graph.input()) known(v);
  for (const auto& v : graph.value_info()) known(v);
  for (const auto& v : graph.output()) known(v);
  NetworkCost cost;
  for (const auto& t : graph.initializer()) {
    std::vector<std::int64_t> dims(t.dims().begin(), t.dims().end());
    shapes[t.name()] = dims;
    // Integer initializers, such as pads, sizes and axes, are not weights. A rank-0 float has an
    // empty product and counts as 1.
    if (t.data_type() == onnx::TensorProto::FLOAT || t.data_type() == onnx::TensorProto::FLOAT16) {
      std::int64_t n = 1;
      for (auto d : dims) n *= d;
      cost.weights += n;
    }
  }
  auto product = [](const std::vector<std::int64_t>& dims, std::size_t from) {
    std::int64_t n = 1;
    for (std::size_t i = from; i < dims.size(); ++i) n *= dims[i];
    return n;
  };
  for (const auto& node : graph.node()) {
    const bool transposed = node.op_type() == "ConvTranspose";
    if (node.op_type() != "Conv" && !transposed) continue;
    const auto w = shapes.find(node.input(1));
    // A convolution's output value, a transposed one's input value, each
    // takes one product per weight of its channel: (channels / groups) x
    // kernel.
    const auto y = shapes.find(transposed ? node.input(0) : node.output(0));
    if (w == shapes.end() || y == shapes.end() || w->second.size() < 3) {
      throw std::invalid_argument("the shapes of convolution " + node.output(0) + " are not known");
    }
    // Example: a 1 x 8 x 10 x 10 output with weights {8, 3, 3, 3} costs 800 * 27 = 21600. Skipping
    // the first weight dimension works for both kinds, as it is the output channels of a plain
    // convolution and the input channels of a transposed one. Bias additions are not counted.
    cost.conv_multiply_adds += product(y->second, 0) * product(w->second, 1);
  }
  return cost;
}

// ---- the processing graph's steps

std::string enhance(Graph& g, const std::string& marker_free, const std::string& ref) {
  // Where the two images agree the difference is 0 and the result is the grey level alone.
  const std::string scaled = g.node("Mul", {g.node("Sub", {marker_free, ref}),
                                            g.scalar(static_cast<float>(optics::kEnhanceGain))});
  return g.clip(g.node("Add", {scaled, g.scalar(static_cast<float>(optics::kEnhanceGrey))}), 0.0f,
                1.0f);
}

// A channel fails where the difference to the threshold is positive;
// multiplying twice by 1e30 takes even the smallest positive float to at
// least 1 before clipping, so the step is exact.
std::string markerMask(Graph& g, const SensorModel& m, const std::string& image,
                       const std::string& marker_free) {
  const std::string doubled = g.node("Mul", {g.node("Sub", {image, marker_free}), g.scalar(2.0f)});
  const std::string over =
      g.node("Sub", {doubled, g.scalar(static_cast<float>(m.binary_threshold))});
  const std::string big = g.scalar(1e30f);
  // The factor is applied in two steps because 1e60 does not fit a float. An overflow to infinity
  // clips to 1, while zero and negative differences clip to 0, so a channel exactly at the
  // threshold passes.
  const std::string fails = g.clip(g.node("Mul", {g.node("Mul", {over, big}), big}), 0.0f, 1.0f);
  // Computes 1 minus the number of failing channels: none gives 1, one gives 0, three give -2,
  // which Relu raises to 0.
  return g.node("Relu", {g.conv(fails, 3, 1, 1, {-1.0f, -1.0f, -1.0f}, {1.0f})});
}

// ---- the combined network

void writeCombined(Graph& g, const SensorModel& model, int height, int width, MultiInputs inputs,
                   const CombinedParts& parts) {
  // Both forms end as float32 in N x C x H x W, so everything after this is written the same way
  // for either.
  auto in = [&](const std::string& name, int channels) {
    if (inputs == MultiInputs::HalfChannelsFirst) {
      return g.cast(g.input(name, onnx::TensorProto::FLOAT16, {1, channels, height, width}));
    }
    return g.node("Transpose",
                  {g.input(name, onnx::TensorProto::FLOAT, {1, height, width, channels})},
                  {Graph::Is("perm", {0, 3, 1, 2})});
  };
  const std::string image = in("image", 3);
  const std::string ref = in("img_ref", 3);
  const std::string ref_binary = in("img_ref_binary", 1);
  const std::string marker_free = parts.marker_free(g, image);
  const std::string enhanced = enhance(g, marker_free, ref);
  // The mask depends on "image" alone: the graph's reference capture feeds a
  // colour channel as img_ref_binary and keeps this output as the mask.
  const std::string mask = markerMask(g, model, image, marker_free);
  g.output(marker_free, "img_marker_free", {1, 3, height, width});
  g.output(enhanced, "img_obj_enhance", {1, 3, height, width});
  g.output(mask, "img_deform_binary", {1, 1, height, width});
  // The parts must return float32 values of exactly the shapes declared here, or the strict
  // inference in finish() rejects the model.
  g.output(parts.depth(g, enhanced), "img_depth", {1, 1, height, width});
  g.output(parts.flow(g, ref_binary, mask), "flow", {1, 3, height, width});
}

}  // namespace tavixsdk::tavixInfer::reference
