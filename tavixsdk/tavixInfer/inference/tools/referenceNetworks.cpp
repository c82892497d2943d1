#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>
#include <opencv2/core.hpp>

#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/utils/text.h"

namespace tavixsdk::tavixInfer::reference {

namespace {

using P = Parameters;
constexpr int kOpset = 17;

// A little writer of ONNX graphs: values are named by the node that makes
// them, initializers hold the hand-set weights.
class Graph {
 public:
  explicit Graph(const std::string& name) : graph_(model_.mutable_graph()) { graph_->set_name(name); }

  std::string input(const std::string& name, int elem_type, std::vector<std::int64_t> dims) {
    describe(graph_->add_input(), name, elem_type, dims);
    return name;
  }
  void output(const std::string& value, const std::string& name, std::vector<std::int64_t> dims) {
    std::string from = value;
    if (from != name) from = node("Identity", {value}, {}, name);
    describe(graph_->add_output(), name, onnx::TensorProto::FLOAT, dims);
  }

  std::string constant(std::vector<std::int64_t> dims, const std::vector<float>& values) {
    auto* t = graph_->add_initializer();
    const std::string name = fresh("w");
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
    return name;
  }
  std::string ints(const std::vector<std::int64_t>& values) {
    auto* t = graph_->add_initializer();
    const std::string name = fresh("i");
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(static_cast<std::int64_t>(values.size()));
    for (auto v : values) t->add_int64_data(v);
    return name;
  }
  std::string scalar(float v) { return constant({}, {v}); }

  struct Attr {
    std::string name;
    std::vector<std::int64_t> ints;
    std::optional<float> f;
    std::optional<std::string> s;
    std::optional<std::int64_t> i;
  };
  static Attr I(std::string n, std::int64_t v) {
    Attr a;
    a.name = std::move(n);
    a.i = v;
    return a;
  }
  static Attr Is(std::string n, std::vector<std::int64_t> v) {
    Attr a;
    a.name = std::move(n);
    a.ints = std::move(v);
    return a;
  }
  static Attr F(std::string n, float v) {
    Attr a;
    a.name = std::move(n);
    a.f = v;
    return a;
  }
  static Attr S(std::string n, std::string v) {
    Attr a;
    a.name = std::move(n);
    a.s = std::move(v);
    return a;
  }

  std::string node(const std::string& op, const std::vector<std::string>& inputs,
                   const std::vector<Attr>& attrs = {}, std::string out = {}) {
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
        p->set_type(onnx::AttributeProto::INTS);
        for (auto v : a.ints) p->add_ints(v);
      }
    }
    return out;
  }

  // ---- layers
  std::string cast(const std::string& x) {
    return node("Cast", {x}, {I("to", onnx::TensorProto::FLOAT)});
  }
  std::string conv(const std::string& x, int in_ch, int out_ch, int k, const std::vector<float>& w,
                   const std::vector<float>& bias, int groups = 1, int pad = 0) {
    return conv(x, in_ch, out_ch, k, k, w, bias, groups, pad, pad);
  }
  std::string conv(const std::string& x, int in_ch, int out_ch, int kh, int kw,
                   const std::vector<float>& w, const std::vector<float>& bias, int groups,
                   int pad_h, int pad_w, int stride = 1) {
    const std::string wn = constant({out_ch, in_ch / groups, kh, kw}, w);
    std::vector<std::string> in{x, wn};
    if (!bias.empty()) in.push_back(constant({out_ch}, bias));
    return node("Conv", in,
                {Is("kernel_shape", {kh, kw}), Is("pads", {pad_h, pad_w, pad_h, pad_w}),
                 I("group", groups), Is("strides", {stride, stride})});
  }
  // A k x k maximum (padding never wins), as a column then a row window: the
  // same result for a third of the comparisons.
  std::string maxPool(const std::string& x, int k) {
    const int pad = k / 2;
    const std::string cols = node("MaxPool", {x},
                                  {Is("kernel_shape", {k, 1}), Is("pads", {pad, 0, pad, 0}),
                                   Is("strides", {1, 1})});
    return node("MaxPool", {cols},
                {Is("kernel_shape", {1, k}), Is("pads", {0, pad, 0, pad}), Is("strides", {1, 1})});
  }
  std::string avgPool(const std::string& x, int k, int stride, int pad) {
    // Padding counts as zeros, as in the usual layer libraries.
    return node("AveragePool", {x},
                {Is("kernel_shape", {k, k}), Is("strides", {stride, stride}),
                 Is("pads", {pad, pad, pad, pad}), I("count_include_pad", 1)});
  }
  std::string padEdge(const std::string& x, int pad) {
    return node("Pad", {x, ints({0, 0, pad, pad, 0, 0, pad, pad})}, {S("mode", "edge")});
  }
  std::string padZero(const std::string& x, int pad) {
    return node("Pad", {x, ints({0, 0, pad, pad, 0, 0, pad, pad})}, {S("mode", "constant")});
  }
  std::string slice(const std::string& x, std::vector<std::int64_t> starts,
                    std::vector<std::int64_t> ends, std::vector<std::int64_t> axes) {
    return node("Slice", {x, ints(starts), ints(ends), ints(axes)});
  }
  std::string concat(const std::vector<std::string>& xs) {
    return node("Concat", xs, {I("axis", 1)});
  }
  std::string resize(const std::string& x, std::vector<std::int64_t> sizes) {
    // Bilinear with half-pixel centres (align_corners off).
    return node("Resize", {x, "", "", ints(sizes)},
                {S("mode", "linear"), S("coordinate_transformation_mode", "half_pixel")});
  }
  // Nearest, each pixel repeated `factor` times along both axes.
  std::string repeat(const std::string& x, int factor) {
    const auto f = static_cast<float>(factor);
    return node("Resize", {x, "", constant({4}, {1.0f, 1.0f, f, f})},
                {S("mode", "nearest"), S("coordinate_transformation_mode", "asymmetric"),
                 S("nearest_mode", "floor")});
  }
  std::string silu(const std::string& x) { return node("Mul", {x, node("Sigmoid", {x})}); }
  std::string sumChannels(const std::string& x) {
    return node("ReduceSum", {x, ints({1})}, {I("keepdims", 1)});
  }
  // x / sqrt(bias + the sum of x^2 over all channels) at each pixel.
  std::string normaliseChannels(const std::string& x, int channels, float bias) {
    const int size = 2 * channels - 1;  // reaches every channel from every channel
    return node("LRN", {x}, {F("alpha", static_cast<float>(size)), F("beta", 0.5f), F("bias", bias),
                             I("size", size)});
  }
  std::string clip(const std::string& x, float lo, float hi) {
    return node("Clip", {x, scalar(lo), scalar(hi)});
  }

  std::string finish(const std::vector<std::string>& doc = {}) {
    model_.set_ir_version(onnx::IR_VERSION);
    model_.set_producer_name("tavixsdk reference networks");
    auto* opset = model_.add_opset_import();
    opset->set_domain("");
    opset->set_version(kOpset);
    std::string text;
    for (const auto& line : doc) text += line + "\n";
    model_.set_doc_string(text);
    onnx::checker::check_model(model_);
    onnx::ModelProto inferred = model_;
    onnx::ShapeInferenceOptions options(true, 1, false);
    onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(), options);
    std::string bytes;
    if (!model_.SerializeToString(&bytes)) throw std::runtime_error("cannot serialise the model");
    return bytes;
  }

 private:
  std::string fresh(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }
  static void describe(onnx::ValueInfoProto* v, const std::string& name, int elem_type,
                       const std::vector<std::int64_t>& dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(elem_type);
    for (auto d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  }

  onnx::ModelProto model_;
  onnx::GraphProto* graph_ = nullptr;
  int counter_ = 0;
};

// ---- the marker-free image: a grey closing removes the dark dots, a small
// Gaussian smooths what the square window leaves.
std::string markerFree(Graph& g, const std::string& image) {
  const std::string dilated = g.maxPool(image, P::kClosingSize);
  const std::string closed = g.node("Neg", {g.maxPool(g.node("Neg", {dilated}), P::kClosingSize)});
  std::vector<float> w;
  const auto k = gaussianKernel(P::kBlurSize, P::kBlurSigma);
  for (int c = 0; c < 3; ++c) w.insert(w.end(), k.begin(), k.end());
  const std::string down = g.conv(g.padEdge(closed, P::kBlurSize / 2), 3, 3, P::kBlurSize, 1, w,
                                  {}, 3, 0, 0);
  return g.conv(down, 3, 3, 1, P::kBlurSize, w, {}, 3, 0, 0);
}

// ---- depth from the object-enhanced image.
std::string depthFrom(Graph& g, const SensorModel& m, const std::string& enhanced, int height,
                      int width) {
  const DepthWeights w = depthWeights(m, height, width);
  const std::string grad = g.conv(enhanced, 3, 2, 1, w.gradient, w.gradient_bias);
  const std::string coarse = g.avgPool(grad, P::kDepthCell, P::kDepthCell, 0);
  // The Green kernel's separable terms: rows, then columns, then a sum.
  const int r = P::greenRadius(height, width);
  const int size = 2 * r + 1;
  const int rank = P::kGreenRank;
  const std::string along_rows =
      g.conv(coarse, 2, 2 * rank, 1, size, w.rows, {}, 1, 0, r);
  const std::string along_cols =
      g.conv(along_rows, 2 * rank, 2 * rank, size, 1, w.cols, {}, 2 * rank, r, 0);
  const std::string depth =
      g.conv(along_cols, 2 * rank, 1, 1, std::vector<float>(2 * rank, 1.0f), {});
  return g.resize(depth, {1, 1, height, width});
}

// The mean over cells of kFlowCell pixels every kFlowStride pixels (zeros
// beyond the border counted), taken as means of stride-sized blocks and then
// of the blocks around each: the same numbers as one wide pooling, for a
// fraction of the work.
std::string cellMean(Graph& g, const std::string& x) {
  static_assert(P::kFlowCell % P::kFlowStride == 0 && (P::kFlowCell / P::kFlowStride) % 2 == 1);
  constexpr int blocks = P::kFlowCell / P::kFlowStride;
  return g.avgPool(g.avgPool(x, P::kFlowStride, P::kFlowStride, 0), blocks, 1, blocks / 2);
}

// The correlation stem on one mask: upsampled twice, four convolutions
// with SiLU (the layers of the Torch form's correlation input).
std::string correlationStem(Graph& g, const FlowWeights& w, const std::string& mask) {
  std::string x = g.repeat(mask, 2);
  for (const auto& l : w.stem) {
    x = g.silu(g.conv(x, l.in, l.out, l.kernel, l.kernel, l.weight, l.bias, 1, l.kernel / 2,
                      l.kernel / 2, l.stride));
  }
  return x;
}

// ---- marker flow and coarse depth from the two marker masks.
std::string flowFrom(Graph& g, const SensorModel& m, const std::string& ref,
                     const std::string& deform, int height, int width) {
  const FlowWeights w = flowWeights(m, height, width);
  const int pooled_h = height / P::kFlowPool;
  const int pooled_w = width / P::kFlowPool;
  const std::string r = correlationStem(g, w, ref);
  const std::string c = correlationStem(g, w, deform);

  // Correlation with the reference features shifted by every small
  // displacement: channel (dy, dx) holds sum over channels of
  // current(p) * reference(p + (dx, dy)), zero beyond the border.
  const int reach = P::kFlowReach;
  const std::string padded = g.padZero(r, reach);
  std::vector<std::string> products;
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const std::string shifted = g.slice(padded, {reach + dy, reach + dx},
                                          {reach + dy + pooled_h, reach + dx + pooled_w}, {2, 3});
      products.push_back(g.sumChannels(g.node("Mul", {c, shifted})));
    }
  }
  const int n = FlowWeights::kShifts;
  const std::string corr = cellMean(g, g.concat(products));

  // Soft-argmax of sharpness * the correlation divided by its length over
  // the displacements (so the markers' cover does not set the sharpness),
  // minus the small-motion prior.
  const auto floor = static_cast<float>(P::kFlowFloor * P::kFlowFloor);
  const std::string normed = g.normaliseChannels(corr, n, floor);
  const std::string weights = g.node(
      "Softmax", {g.conv(normed, n, n, 1, 1, w.sharpness, w.prior, n, 0, 0)}, {Graph::I("axis", 1)});
  const std::string motion = g.conv(weights, n, 2, 1, w.motion, {});

  // Coarse depth: the markers' apparent area grows where the gel is pressed.
  const std::string grown = g.conv(g.concat({ref, deform}), 2, 1, 1, w.cover, {});
  const std::string pooled = g.avgPool(grown, P::kFlowPool * P::kFlowStride, P::kFlowPool * P::kFlowStride, 0);
  constexpr int blocks = P::kFlowCell / P::kFlowStride;
  const std::string coarse = g.node("Relu", {g.avgPool(pooled, blocks, 1, blocks / 2)});
  return g.resize(g.concat({motion, coarse}), {1, 3, height, width});
}

// The graph's object enhancement, in its own order of operations.
std::string enhance(Graph& g, const std::string& marker_free, const std::string& ref) {
  const std::string scaled = g.node(
      "Mul", {g.node("Sub", {marker_free, ref}), g.scalar(static_cast<float>(optics::kEnhanceGain))});
  return g.clip(g.node("Add", {scaled, g.scalar(static_cast<float>(optics::kEnhanceGrey))}), 0.0f, 1.0f);
}

// The graph's marker mask: 1 where (image - marker free) * 2 <= threshold in
// every channel. A channel fails where the difference to the threshold is
// positive; multiplying twice by 1e30 takes even the smallest positive float
// to at least 1 before clipping, so the step is exact.
std::string markerMask(Graph& g, const SensorModel& m, const std::string& image,
                       const std::string& marker_free) {
  const std::string doubled = g.node("Mul", {g.node("Sub", {image, marker_free}), g.scalar(2.0f)});
  const std::string over = g.node("Sub", {doubled, g.scalar(static_cast<float>(m.binary_threshold))});
  const std::string big = g.scalar(1e30f);
  const std::string fails = g.clip(g.node("Mul", {g.node("Mul", {over, big}), big}), 0.0f, 1.0f);
  return g.node("Relu", {g.conv(fails, 3, 1, 1, {-1.0f, -1.0f, -1.0f}, {1.0f})});
}

std::vector<std::string> doc(const SensorModel* m, const char* what) {
  std::vector<std::string> lines{
      std::string("tavixsdk analytic reference network: ") + what + ".",
      "Not trained; not calibrated for any real sensor."};
  if (m) lines.push_back("Sensor type " + m->name + ".");
  return lines;
}

}  // namespace

std::string diffNetwork(int height, int width) {
  Graph g("diff");
  const std::string in = g.input("image", onnx::TensorProto::FLOAT16, {1, 3, height, width});
  g.output(markerFree(g, g.cast(in)), "image_plain", {1, 3, height, width});
  return g.finish(doc(nullptr, "marker-free image"));
}

std::string depthNetwork(const SensorModel& model, int height, int width) {
  Graph g("depth");
  const std::string in = g.input("image_diff", onnx::TensorProto::FLOAT16, {1, 3, height, width});
  g.output(depthFrom(g, model, g.cast(in), height, width), "image_depth", {1, 1, height, width});
  return g.finish(doc(&model, "depth in mm from the object-enhanced image"));
}

std::string flowNetwork(const SensorModel& model, int height, int width) {
  Graph g("flow");
  const std::string ref = g.input("image_ref", onnx::TensorProto::FLOAT16, {1, 1, height, width});
  const std::string cur = g.input("image_deform", onnx::TensorProto::FLOAT16, {1, 1, height, width});
  g.output(flowFrom(g, model, g.cast(ref), g.cast(cur), height, width), "flow",
           {1, 3, height, width});
  return g.finish(doc(&model, "marker flow / 60 rectified pixels and coarse depth"));
}

std::string multiNetwork(const SensorModel& model, int height, int width, MultiInputs inputs) {
  Graph g("multi");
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
  const std::string marker_free = markerFree(g, image);
  const std::string enhanced = enhance(g, marker_free, ref);
  // The mask depends on "image" alone: the graph's reference capture feeds a
  // colour channel as img_ref_binary and keeps this output as the mask.
  const std::string mask = markerMask(g, model, image, marker_free);
  g.output(marker_free, "img_marker_free", {1, 3, height, width});
  g.output(enhanced, "img_obj_enhance", {1, 3, height, width});
  g.output(mask, "img_deform_binary", {1, 1, height, width});
  g.output(depthFrom(g, model, enhanced, height, width), "img_depth", {1, 1, height, width});
  g.output(flowFrom(g, model, ref_binary, mask, height, width), "flow", {1, 3, height, width});
  return g.finish(doc(&model, "all-in-one: marker free, enhanced, marker mask, depth, flow"));
}

}  // namespace tavixsdk::tavixInfer::reference
