/*
 * Assembles the analytic networks as ONNX graphs and writes the Markdown card that describes them.
 * The analytic functions append nodes to a caller's Graph and pass tensors along by name, each
 * returning the name of its last tensor. The network functions own a Graph, declare half-precision
 * inputs, cast them to float, run one analytic function and return the finished model as a string.
 * The combined network hands those same functions over as callbacks, so its parts carry the same
 * weights as the single networks. Weights come from depthWeights and flowWeights, whose channel
 * order must match the order in which tensors are built here.
 */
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
  // Each pixel takes the brightest value of its 5 x 5 window. A dark spot survives the whole
  // closing only where such a window fits entirely inside it, so a dot 4 pixels wide disappears.
  const std::string dilated = g.maxPool(image, P::kClosingSize);
  // The erosion half: the minimum is -max(-x), since ONNX has no min-pooling operator. It must
  // follow the dilation, as the reverse order would remove bright spots instead of dark ones.
  const std::string closed = g.node("Neg", {g.maxPool(g.node("Neg", {dilated}), P::kClosingSize)});
  std::vector<float> w;
  // One copy of the 1-D kernel per colour, because the convolutions below run with 3 groups and
  // keep the channels apart.
  const auto k = gaussianKernel(P::kBlurSize, P::kBlurSigma);
  for (int c = 0; c < 3; ++c) w.insert(w.end(), k.begin(), k.end());
  // The edge padding for both passes is added here, once, so neither convolution pads: (H+4) x
  // (W+4) becomes H x (W+4) after the 5 x 1 pass and H x W after the 1 x 5 pass. Padding with
  // zeros would darken the border.
  const std::string down = g.conv(g.padEdge(closed, P::kBlurSize / 2), 3, 3, P::kBlurSize, 1, w,
                                  {}, 3, 0, 0);
  return g.conv(down, 3, 3, 1, P::kBlurSize, w, {}, 3, 0, 0);
}

// ---- depth from the object-enhanced image.
std::string analyticDepth(Graph& g, const SensorModel& m, const std::string& enhanced, int height,
                          int width) {
  // The weights depend on the inference size through the pixel pitch and the kernel radius, so
  // height and width must be those of the enhanced image.
  const DepthWeights w = depthWeights(m, height, width);
  // Three colours to two slopes, x then y. The weights already hold the factor for the coarse
  // cell, so the unit-spaced kernel below yields mm with no further scaling.
  const std::string grad = g.conv(enhanced, 3, 2, 1, w.gradient, w.gradient_bias);
  const std::string coarse = g.avgPool(grad, P::kDepthCell, P::kDepthCell, 0);
  // The Green kernel's separable terms: rows, then columns, then a sum.
  const int r = P::greenRadius(height, width);
  // For a 240 x 144 input the longer side has 240 / 4 = 60 coarse cells, so r is 59 and the kernel
  // has 119 taps.
  const int size = 2 * r + 1;
  const int rank = P::kGreenRank;
  // Not grouped: each output sees both slopes, but its weights are zero for one of them. The first
  // 12 outputs filter the x slope, the last 12 the y slope. Padding by r keeps the grid size and
  // treats the slope outside the frame as zero.
  const std::string along_rows =
      g.conv(coarse, 2, 2 * rank, 1, size, w.rows, {}, 1, 0, r);
  // One group per term, so every column filter meets only its own row filter's output; mixing them
  // would break the separable products.
  const std::string along_cols =
      g.conv(along_rows, 2 * rank, 2 * rank, size, 1, w.cols, {}, 2 * rank, r, 0);
  // Unit weights are enough for the sum, since the singular values are already folded into the
  // column filters.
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
  // With 20 and 4 there are 5 blocks per cell. The count must divide evenly for the two poolings
  // to equal one, and be odd so that padding by blocks / 2 keeps the grid size and centres the
  // window.
  static_assert(P::kFlowCell % P::kFlowStride == 0 && (P::kFlowCell / P::kFlowStride) % 2 == 1);
  constexpr int blocks = P::kFlowCell / P::kFlowStride;
  // A corner cell averages 9 real blocks and 16 zero ones. For the correlation that factor is
  // common to all displacements, so it largely cancels when the channels are divided by their
  // length.
  return g.avgPool(g.avgPool(x, P::kFlowStride, P::kFlowStride, 0), blocks, 1, blocks / 2);
}

// The correlation stem on one mask: upsampled twice, four convolutions
// with SiLU (the layers of the Torch form's correlation input).
std::string correlationStem(Graph& g, const FlowWeights& w, const std::string& mask) {
  // Doubling the size first offsets one of the stem's two strides of 2, so the features end at
  // half the mask's size: 240 rows go 480, 240, 240, 120, 120.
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
  // Must equal the stem's output size, because the slices below are cut to it and multiplied with
  // the current features.
  const int pooled_h = height / P::kFlowPool;
  const int pooled_w = width / P::kFlowPool;
  // Both masks pass the same weights; otherwise equal dots would give different features and the
  // correlation peak would not mark the shift.
  const std::string r = correlationStem(g, w, ref);
  const std::string c = correlationStem(g, w, deform);

  // Correlation with the reference features shifted by every small
  // displacement: channel (dy, dx) holds sum over channels of
  // current(p) * reference(p + (dx, dy)), zero beyond the border.
  const int reach = P::kFlowReach;
  // A border of reach zeros lets every shifted window be cut at full size, so no displacement
  // needs a special case.
  const std::string padded = g.padZero(r, reach);
  std::vector<std::string> products;
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      // For dy = -2, dx = 1 the window starts at padded row 0, column 3, which is reference row -2
      // (padding) and column 1: the reference at p + (dx, dy). The push order, dy slower, gives
      // this product channel 3 and zero shift channel 12; flowWeights fills its prior and motion
      // in the same order.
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
  // kFlowFloor is a length, so it is squared here: 1e-3 becomes 1e-6.
  const std::string normed = g.normaliseChannels(corr, n, floor);
  // The grouped 1 x 1 convolution scales each displacement by the sharpness and adds its prior as
  // bias: 0 at the centre, -0.05 * 8 = -0.4 at a corner. Where the correlation is the same for
  // every displacement, the prior alone decides, and its symmetry makes the expected motion 0.
  const std::string weights = g.node(
      "Softmax", {g.conv(normed, n, n, 1, 1, w.sharpness, w.prior, n, 0, 0)}, {Graph::I("axis", 1)});
  // The softmax weights sum to 1, so the result is an average of the listed motions and cannot
  // exceed 2 pooled pixels, or 4 inference pixels, per axis. Markers that moved right by one match
  // at dx = -1, which is why the motion weights carry the opposite sign.
  const std::string motion = g.conv(weights, n, 2, 1, w.motion, {});

  // Coarse depth: the markers' apparent area grows where the gel is pressed.
  const std::string grown = g.conv(g.concat({ref, deform}), 2, 1, 1, w.cover, {});
  // Pools by 2 * 4 = 8 in one step to land on the same grid as the motion, which the concatenation
  // below requires.
  const std::string pooled = g.avgPool(grown, P::kFlowPool * P::kFlowStride, P::kFlowPool * P::kFlowStride, 0);
  constexpr int blocks = P::kFlowCell / P::kFlowStride;
  // The same 5-block window as the correlation cells. Relu turns a loss of cover into depth 0, so
  // this channel is never negative.
  const std::string coarse = g.node("Relu", {g.avgPool(pooled, blocks, 1, blocks / 2)});
  return g.resize(g.concat({motion, coarse}), {1, 3, height, width});
}

namespace {

// A null model leaves out the sensor line, for the network whose weights depend on no sensor type.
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

// The inputs argument picks the layout and precision and is only passed on to writeCombined.
std::string multiNetwork(const SensorModel& model, int height, int width, MultiInputs inputs) {
  Graph g("multi");
  CombinedParts parts;
  parts.marker_free = [](Graph& graph, const std::string& image) {
    return analyticMarkerFree(graph, image);
  };
  // Captures this call's arguments by reference, so parts must not be kept beyond this function.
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

namespace tavixsdk::tavixInfer::reference {

// Figures streamed from Parameters and optics follow the code, but the rest is literal text: entry
// names, light angles, the count of stem layers, the +-4 pixel reach. A change to those in the
// code needs the wording edited by hand.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores) {
  std::ostringstream md;
  md << "# Model card: the kit's reference networks\n\n"
     << "The model stores beside this file hold **analytic reference networks**: small "
        "networks whose weights are set by hand from a simple optical model of the gel. "
        "They are **not trained** and **not calibrated for any real sensor**. They give "
        "every road of the kit (the split and all-in-one processing graphs, all three "
        "engines' interfaces) real networks with the expected names, channels and layouts, "
        "so the kit runs and can be tested end to end. Replace them with trained networks "
        "for real measurements.\n\n"
     << "## Stores\n\n"
     << "| File | Entries | Runtime |\n|---|---|---|\n";
  for (const auto& m : models) {
    const std::string lower = utils::asciiLower(m.name);
    md << "| " << lower << ".edb | depth-240x144.onnx, diff-240x144.onnx, flow-240x144.onnx, "
       << "multi-160x96.onnx, model_card | ONNX Runtime |\n"
       << "| " << lower << ".8redb, " << lower << ".redb | multi-160x96.rknn, model_card | "
       << "the kit's NPU stand-in only |\n";
    if (torch_stores) {
      md << "| " << lower << ".tedb | depth-240x144.onnx-fp16.pth, diff-240x144.onnx-fp16.pth, "
         << "flow-240x144.onnx-fp16.pth (each with .config and .is_fused), model_card | "
         << "LibTorch (the kit's PyTorch engine) |\n";
    }
  }
  md << "\nThe `.rknn` entries are the kit's own container (an ONNX model with channels-last "
        "float32 inputs); they run only on the kit's stand-in for the NPU runtime, never "
        "on a real RK3588 or RK3576 NPU.\n\n";
  if (torch_stores) {
    md << "The `.tedb` entries hold the same hand-set analytic networks in the PyTorch "
          "engine's form: network descriptions of the kit's layer catalogue (the `.config` "
          "entries) with the same weights, fused and rounded to float16. They are the ONNX "
          "networks in another runtime, not trained ones.\n\n";
  }
  md << "## Networks\n\n"
     << "All take half-precision inputs (the `.rknn` variant: float32, channels last), cast "
        "them to float at once and give float32 outputs; ONNX opset 17.\n\n"
     << "- **diff** (`image` -> `image_plain`): grey closing (max-pool and negate, twice, "
     << Parameters::kClosingSize << " x " << Parameters::kClosingSize
     << ") removes the dark marker dots, then a " << Parameters::kBlurSize << " x "
     << Parameters::kBlurSize << " Gaussian (sigma " << Parameters::kBlurSigma
     << ", edges replicated): dots go, smooth shading stays.\n"
     << "- **depth** (`image_diff` -> `image_depth`, mm, positive pressed in): three "
        "coloured lights (blue, green, red at azimuths 90, 210, 330 degrees, elevation 35) "
        "shade the gel; linearised Lambertian shading gives dI_c ~ -l_c . grad d. A 1 x 1 "
        "convolution with the light matrix's pseudo-inverse (undoing the enhancement's "
        "x2.5 and 110/255) recovers grad d; averaged on a grid "
     << Parameters::kDepthCell
     << " times coarser, a Poisson-Green kernel reaching across the whole grid (a shorter one "
        "would give every depth map zero volume) integrates it; bilinear resizing brings it "
        "back to the input size. Pixels of the rectified frame are taken as "
     << optics::kRectifiedPixelMm << " mm.\n"
     << "- **flow** (`image_ref`, `image_deform` -> `flow`): each mask, upsampled twice, "
        "passes one stem of four convolutions with SiLU (the Torch form's correlation input) "
        "whose one live channel is a monotone function of the mask's 2 x 2 mean, blurred 1-2-1 "
        "both ways at the last one; the current "
        "features are correlated with the reference features shifted by every displacement "
        "within +-"
     << Parameters::kFlowReach << " pooled pixels, averaged over " << Parameters::kFlowCell
     << "-pixel cells and divided by their length over the displacements; a soft-argmax of "
     << Parameters::kFlowSharpness << " times that with a small-motion prior ("
     << Parameters::kFlowPrior
     << " per pooled pixel squared) gives channels 0 and 1: current minus reference, in "
        "pixels of the type's rectified frame divided by 60. Channel 2 is a coarse depth "
        "from the local change of marker cover (current minus reference, over a nominal "
        "cover of "
     << Parameters::kFlowCover << "; area grows by " << optics::kMarkerAreaGrowthPerMm
     << " per mm). Reach: about +-4 inference pixels of motion.\n"
     << "- **multi-160x96** (`image`, `img_ref`, `img_ref_binary` -> `img_marker_free`, "
        "`img_obj_enhance`, `img_deform_binary`, `img_depth`, `flow`): all of these plus "
        "the graph's enhancement and marker mask (the type's binary threshold). The mask "
        "depends on `image` only.\n\n"
     << "## Per type\n\n| Type | Rectified frame | Binary threshold |\n|---|---|---|\n";
  for (const auto& m : models) {
    md << "| " << m.name << " | " << m.rectified_width << " x " << m.rectified_height << " | "
       << m.binary_threshold << " |\n";
  }
  return md.str();
}

// Builds the plain card first and inserts a section near its top, so the two versions cannot drift
// apart. Types listed with empty kinds do not count as trained.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& trained) {
  const std::string card = modelCard(models, torch_stores);
  bool any = false;
  for (const auto& [type, kinds] : trained) any = any || !kinds.empty();
  if (!any) return card;
  std::ostringstream md;
  md << "## Trained networks\n\n"
     << "The stores beside this file hold **trained networks** for the kinds below, converted "
        "from the layer catalogue's descriptions and the committed weights (the ONNX, Torch and "
        "NPU stand-in stores from the same weights); every other network is the analytic "
        "reference network the rest of this card describes.\n\n"
     << "| Type | Trained | Analytic |\n|---|---|---|\n";
  // One row per entry of trained, not per model. The fixed list of kinds sets the order: {"flow",
  // "depth"} gives "depth, flow" as trained and "diff" as analytic.
  for (const auto& [type, kinds] : trained) {
    std::string on, off;
    for (const char* kind : {"depth", "diff", "flow"}) {
      const bool is = std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
      std::string& list = is ? on : off;
      list += (list.empty() ? "" : ", ") + std::string(kind);
    }
    md << "| " << type << " | " << (on.empty() ? "-" : on) << " | " << (off.empty() ? "-" : off) << " |\n";
  }
  md << "\n";
  // After the title line and its blank line.
  const std::size_t body = card.find("\n\n") + 2;
  // The split relies on the card opening with its title and a blank line. That first "\n\n" must
  // stay directly after the title, or the section lands elsewhere.
  return card.substr(0, body) + md.str() + card.substr(body);
}

}  // namespace tavixsdk::tavixInfer::reference
