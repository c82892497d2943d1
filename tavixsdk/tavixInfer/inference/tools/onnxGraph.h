#pragma once

// A small writer of ONNX graphs (opset 17) for the build tools that make
// the kit's networks: values are named by the node that makes them,
// initializers hold the weights. Shared by the analytic reference networks
// and the converter of trained catalogue networks, with the processing
// graph's fixed steps (object enhancement, marker mask) that the combined
// network carries.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

namespace tavixsdk::tavixInfer::reference {

class Graph {
 public:
  static constexpr int kOpset = 17;

  explicit Graph(const std::string& name);

  /// A graph input of `elem_type` (onnx::TensorProto::FLOAT16 …).
  std::string input(const std::string& name, int elem_type, std::vector<std::int64_t> dims);
  /// `value` as the float32 graph output `name`.
  void output(const std::string& value, const std::string& name, std::vector<std::int64_t> dims);

  /// A float32 initializer.
  std::string constant(std::vector<std::int64_t> dims, const std::vector<float>& values);
  /// A 1-D int64 initializer.
  std::string ints(const std::vector<std::int64_t>& values);
  std::string scalar(float v) { return constant({}, {v}); }

  struct Attr {
    std::string name;
    std::vector<std::int64_t> ints;
    std::optional<float> f;
    std::optional<std::string> s;
    std::optional<std::int64_t> i;
  };
  static Attr I(std::string n, std::int64_t v);
  static Attr Is(std::string n, std::vector<std::int64_t> v);
  static Attr F(std::string n, float v);
  static Attr S(std::string n, std::string v);

  /// One node of `op` on `inputs` ("" for an omitted optional input); its
  /// one output, named `out` or a fresh name.
  std::string node(const std::string& op, const std::vector<std::string>& inputs,
                   const std::vector<Attr>& attrs = {}, std::string out = {});

  // ---- layers
  /// To float32.
  std::string cast(const std::string& x);
  /// Through float16 and back: what a value becomes when it crosses an
  /// engine boundary (the engines hand their networks half inputs).
  std::string roundToHalf(const std::string& x);
  std::string conv(const std::string& x, int in_ch, int out_ch, int k, const std::vector<float>& w,
                   const std::vector<float>& bias, int groups = 1, int pad = 0);
  std::string conv(const std::string& x, int in_ch, int out_ch, int kh, int kw,
                   const std::vector<float>& w, const std::vector<float>& bias, int groups,
                   int pad_h, int pad_w, int stride = 1);
  /// A k x k maximum (padding never wins), as a column then a row window.
  std::string maxPool(const std::string& x, int k);
  /// Padding counts as zeros, as in the usual layer libraries.
  std::string avgPool(const std::string& x, int k, int stride, int pad);
  std::string padEdge(const std::string& x, int pad);
  std::string padZero(const std::string& x, int pad);
  std::string slice(const std::string& x, std::vector<std::int64_t> starts,
                    std::vector<std::int64_t> ends, std::vector<std::int64_t> axes);
  std::string concat(const std::vector<std::string>& xs);
  /// Bilinear with half-pixel centres (align_corners off), no antialiasing:
  /// the image library's linear resize.
  std::string resize(const std::string& x, std::vector<std::int64_t> sizes);
  /// Nearest, each pixel repeated `factor` times along both axes.
  std::string repeat(const std::string& x, int factor);
  std::string silu(const std::string& x);
  std::string sumChannels(const std::string& x);
  /// x / sqrt(bias + the sum of x^2 over all channels) at each pixel.
  std::string normaliseChannels(const std::string& x, int channels, float bias);
  std::string clip(const std::string& x, float lo, float hi);

  /// Checks the model (ONNX's checker and strict shape inference) and
  /// returns its bytes; `doc` becomes the model's doc string.
  /// \throws onnx::checker::ValidationError, onnx::InferenceError.
  std::string finish(const std::vector<std::string>& doc = {},
                     const std::string& producer = "tavixsdk reference networks");

 private:
  std::string fresh(const std::string& stem);
  static void describe(onnx::ValueInfoProto* v, const std::string& name, int elem_type,
                       const std::vector<std::int64_t>& dims);

  onnx::ModelProto model_;
  onnx::GraphProto* graph_ = nullptr;
  int counter_ = 0;
};

/// What a network costs per run, as the model card reports it: its weights
/// (the values of every floating-point initializer, the graph's own
/// constants included) and the multiply-adds of its convolutions (transposed
/// ones too) at the input sizes the graph declares (the bulk of its
/// arithmetic; a floating-point operation count is about twice that).
struct NetworkCost {
  std::int64_t weights = 0;
  std::int64_t conv_multiply_adds = 0;
};
/// \throws std::invalid_argument for bytes that are not an ONNX model, or a
/// convolution whose weight or output shape is not known after shape
/// inference.
NetworkCost networkCost(const std::string& model_bytes);

// ---- the processing graph's own steps, as the combined network carries them

/// The graph's object enhancement, in its own order of operations:
/// clip((marker_free - ref) * gain + grey, 0, 1).
std::string enhance(Graph& g, const std::string& marker_free, const std::string& ref);

/// The graph's marker mask (1 x 1 x H x W): 1 where (image - marker free) * 2
/// <= the type's binary threshold in every channel, else 0.
std::string markerMask(Graph& g, const SensorModel& m, const std::string& image,
                       const std::string& marker_free);

// ---- the analytic networks' bodies (referenceNetworks.cpp), on float32
// values of height x width

/// The marker-free image of a 1 x 3 x H x W image.
std::string analyticMarkerFree(Graph& g, const std::string& image);
/// Depth (1 x 1 x H x W, mm) of the object-enhanced image.
std::string analyticDepth(Graph& g, const SensorModel& m, const std::string& enhanced, int height,
                          int width);
/// Flow (1 x 3 x H x W) between two marker masks (1 x 1 x H x W each).
std::string analyticFlow(Graph& g, const SensorModel& m, const std::string& ref,
                         const std::string& deform, int height, int width);

// ---- the combined network

/// The three networks a combined network is made of, each written into the
/// graph on float32 values of the combined network's size.
struct CombinedParts {
  std::function<std::string(Graph&, const std::string& image)> marker_free;
  std::function<std::string(Graph&, const std::string& enhanced)> depth;
  std::function<std::string(Graph&, const std::string& ref_mask, const std::string& mask)> flow;
};

/// Writes the combined network into `g`: inputs "image", "img_ref",
/// "img_ref_binary" in the form `inputs` names; outputs "img_marker_free",
/// "img_obj_enhance", "img_deform_binary" (the graph's mask, which depends on
/// "image" alone), "img_depth", "flow" (the reference mask against it).
void writeCombined(Graph& g, const SensorModel& model, int height, int width, MultiInputs inputs,
                   const CombinedParts& parts);

}  // namespace tavixsdk::tavixInfer::reference
