#pragma once

// The kit's reference networks: analytic, hand-set networks with the names,
// channels and layouts the engines expect, written as ONNX (opset 17). They
// are not trained and not calibrated for any real sensor; they stand in for
// trained networks so every road of the kit runs.
//
// Every network takes half-precision inputs, casts them to float at once
// and gives float32 outputs. They are built only from operations a layer
// list can express too (convolutions, pooling, elementwise activations,
// softmax, concatenation, slicing, padding, resizing), so other runtimes
// can reproduce them exactly.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavixsdk::tavixInfer::reference {

/// What the networks need to know of a sensor type.
struct SensorModel {
  std::string name;        ///< "Orvo"
  int rectified_width;     ///< of the rectified frame, pixels
  int rectified_height;
  double binary_threshold;  ///< the marker mask's threshold
};

/// A sensor type's model from its model source (<dir>/<name>.json: the
/// rectified size and the marker mask's threshold).
SensorModel readSensorModel(const std::filesystem::path& dir, const std::string& name);

/// The hand-set parameters, in one place (also printed in the model card).
struct Parameters {
  static constexpr int kClosingSize = 5;       ///< grey closing window (pixels)
  static constexpr double kBlurSigma = 1.0;    ///< Gaussian after the closing
  static constexpr int kBlurSize = 5;
  static constexpr int kDepthCell = 4;         ///< depth integrated on a grid this much coarser
  static constexpr int kGreenRank = 12;        ///< separable terms of the Poisson-Green kernel
  /// Radius of the Poisson-Green kernel (coarse cells) for an input of
  /// height x width: every cell of the coarse grid reaches every other. A
  /// shorter kernel has zero sum (it is odd), so it would give every depth
  /// map zero volume: a dent would come with a negative halo as deep in
  /// total as the dent itself.
  static constexpr int greenRadius(int height, int width) {
    const int rows = height / kDepthCell, cols = width / kDepthCell;
    return (rows > cols ? rows : cols) - 1;
  }
  static constexpr int kFlowPool = 2;          ///< masks averaged 2 x 2 before correlating
  static constexpr int kFlowReach = 2;         ///< displacements -2..2 (pooled pixels)
  static constexpr int kFlowCell = 20;         ///< correlation window (pooled pixels)
  static constexpr int kFlowStride = 4;
  static constexpr double kFlowGain = 1.25;    ///< each stem layer's gain before its SiLU
  static constexpr double kFlowSharpness = 20.0;  ///< softmax over sharpness * normalised correlation
  static constexpr double kFlowPrior = 0.05;     ///< small-motion prior per pooled pixel^2
  static constexpr double kFlowFloor = 1e-3;     ///< correlation length below which cells count as empty
  static constexpr double kFlowCover = 0.1;      ///< nominal share of the frame the markers cover
};

/// The normalised 1-D Gaussian of `size` taps (the marker-free network's
/// blur: applied down the columns, then along the rows).
std::vector<float> gaussianKernel(int size, double sigma);

/// The depth network's hand-set weights, the same for every runtime that
/// carries the network.
struct DepthWeights {
  /// 2 x 3 x 1 x 1 and 2: the intensity change to the depth slope (x, then
  /// y) in mm per coarse cell.
  std::vector<float> gradient, gradient_bias;
  /// 2·kGreenRank x 2 x 1 x (2·greenRadius + 1): the Poisson-Green kernel's
  /// separable terms along the rows (x slope terms first).
  std::vector<float> rows;
  /// 2·kGreenRank x 1 x (2·greenRadius + 1) x 1, one group per term: the
  /// same terms down the columns, their singular values folded in.
  std::vector<float> cols;
};
/// The depth network's weights for a sensor type at an inference size.
DepthWeights depthWeights(const SensorModel& model, int height, int width);

/// One layer of the flow network's correlation stem: a convolution (zero
/// padding of kernel / 2, with bias) followed by SiLU.
struct StemLayer {
  int in, out, kernel, stride;
  std::vector<float> weight;  ///< [out][in][kernel][kernel]
  std::vector<float> bias;    ///< [out]
};

/// The flow network's hand-set weights. Both masks are upsampled twice
/// (nearest) and pass one shared stem of four layers (1 -> 16, 5 x 5,
/// stride 2; 16 -> 16, 3 x 3; 16 -> 32, 3 x 3, stride 2; 32 -> 32, 3 x 3):
/// its channel 0 is a monotone function of the mask's 2 x 2 mean (0 for no
/// marker), every other channel is 0. Channel (dy, dx) of the correlation
/// (dy slower, -reach..reach) is the sum over channels of the current
/// features at p times the reference features at p + (dx, dy), zero outside.
/// Its cell means, divided by their length over the displacements, times the
/// sharpness, plus the prior, go through a softmax over the displacements.
struct FlowWeights {
  std::vector<StemLayer> stem;
  /// Per displacement (a 1 x 1 convolution, one group each).
  std::vector<float> sharpness, prior;
  /// 2 x displacements: the expected motion (current minus reference) in
  /// the flow's unit.
  std::vector<float> motion;
  /// 1 x 2 (reference, current): the masks' difference in cover to mm.
  std::vector<float> cover;
  /// The number of displacements, (2 kFlowReach + 1)^2.
  static constexpr int kShifts = (2 * Parameters::kFlowReach + 1) * (2 * Parameters::kFlowReach + 1);
};
/// The flow network's weights for a sensor type at an inference size.
FlowWeights flowWeights(const SensorModel& model, int height, int width);

/// The marker-free network: input "image" 1x3xHxW, output "image_plain".
std::string diffNetwork(int height, int width);
/// The depth network: input "image_diff", output "image_depth" 1x1xHxW (mm).
std::string depthNetwork(const SensorModel& model, int height, int width);
/// The marker flow network: inputs "image_ref", "image_deform" 1x1xHxW,
/// output "flow" 1x3xHxW.
std::string flowNetwork(const SensorModel& model, int height, int width);

enum class MultiInputs {
  HalfChannelsFirst,    ///< 1xCxHxW float16, for ONNX Runtime
  FloatChannelsLast,    ///< 1xHxWxC float32, for the NPU runtime's stand-in
};
/// The combined network: inputs "image", "img_ref", "img_ref_binary";
/// outputs "img_marker_free", "img_obj_enhance", "img_deform_binary",
/// "img_depth", "flow".
std::string multiNetwork(const SensorModel& model, int height, int width, MultiInputs inputs);

/// The Markdown text of MODEL_CARD.md; `torch_stores` when the build also
/// writes the PyTorch engine's stores (<type>.tedb).
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores);

/// The same, noting which of the stores' networks are trained: per type,
/// the kinds ("depth", "diff", "flow") whose networks are trained. With no
/// trained kind at all it is the card above, unchanged.
std::string modelCard(const std::vector<SensorModel>& models, bool torch_stores,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& trained);

}  // namespace tavixsdk::tavixInfer::reference
