#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/utils/text.h"

namespace tavixsdk::tavixInfer::reference {

namespace {

using P = Parameters;

}  // namespace

// ---- the marker-free image: a grey closing removes the dark dots, a small
// Gaussian smooths what the square window leaves.
std::string analyticMarkerFree(Graph& g, const std::string& image) {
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
std::string analyticDepth(Graph& g, const SensorModel& m, const std::string& enhanced, int height,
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

namespace {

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

}  // namespace

// ---- marker flow and coarse depth from the two marker masks.
std::string analyticFlow(Graph& g, const SensorModel& m, const std::string& ref,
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

namespace {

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
  g.output(analyticMarkerFree(g, g.cast(in)), "image_plain", {1, 3, height, width});
  return g.finish(doc(nullptr, "marker-free image"));
}

std::string depthNetwork(const SensorModel& model, int height, int width) {
  Graph g("depth");
  const std::string in = g.input("image_diff", onnx::TensorProto::FLOAT16, {1, 3, height, width});
  g.output(analyticDepth(g, model, g.cast(in), height, width), "image_depth", {1, 1, height, width});
  return g.finish(doc(&model, "depth in mm from the object-enhanced image"));
}

std::string flowNetwork(const SensorModel& model, int height, int width) {
  Graph g("flow");
  const std::string ref = g.input("image_ref", onnx::TensorProto::FLOAT16, {1, 1, height, width});
  const std::string cur = g.input("image_deform", onnx::TensorProto::FLOAT16, {1, 1, height, width});
  g.output(analyticFlow(g, model, g.cast(ref), g.cast(cur), height, width), "flow",
           {1, 3, height, width});
  return g.finish(doc(&model, "marker flow / 60 rectified pixels and coarse depth"));
}

std::string multiNetwork(const SensorModel& model, int height, int width, MultiInputs inputs) {
  Graph g("multi");
  CombinedParts parts;
  parts.marker_free = [](Graph& graph, const std::string& image) {
    return analyticMarkerFree(graph, image);
  };
  parts.depth = [&](Graph& graph, const std::string& enhanced) {
    return analyticDepth(graph, model, enhanced, height, width);
  };
  parts.flow = [&](Graph& graph, const std::string& ref_mask, const std::string& mask) {
    return analyticFlow(graph, model, ref_mask, mask, height, width);
  };
  writeCombined(g, model, height, width, inputs, parts);
  return g.finish(doc(&model, "all-in-one: marker free, enhanced, marker mask, depth, flow"));
}

}  // namespace tavixsdk::tavixInfer::reference
