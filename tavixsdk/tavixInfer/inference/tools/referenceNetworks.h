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

#include <string>
#include <vector>

namespace tavixsdk::tavixInfer::reference {

/// What the networks need to know of a sensor type.
struct SensorModel {
  std::string name;        ///< "Orvo"
  int rectified_width;     ///< of the rectified frame, pixels
  int rectified_height;
  double binary_threshold;  ///< the marker mask's threshold
};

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
  static constexpr double kFlowSharpness = 3.0;  ///< softmax over sharpness * log(correlation)
  static constexpr double kFlowPrior = 0.05;     ///< small-motion prior per pooled pixel^2
  static constexpr double kFlowFloor = 1e-4;     ///< added before the logarithm and ratios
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

/// The Markdown text of MODEL_CARD.md.
std::string modelCard(const std::vector<SensorModel>& models);

}  // namespace tavixsdk::tavixInfer::reference
