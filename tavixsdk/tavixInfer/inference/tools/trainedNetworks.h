#pragma once

// Trained networks for the model stores, without the tensor library: a
// network of the kit's layer catalogue (a description's rows, as the Torch
// engine builds it) with its weights in the training layout (unfused, batch
// norms and re-parameterisable branches present) written as an ONNX graph
// with the inputs, outputs and layouts the engines expect.
//
// The description is read with the kit's YAML reader, the weights with its
// weights-file reader; every batch norm and RepConv branch is folded here,
// in float32 and in the catalogue's order of operations, so the ONNX network
// carries the very weights the Torch store's fused network does.
//
// ONNX Runtime's CPU layout computes convolutions on blocks of 8 channels,
// and runs operators outside that layout (a join of channel counts that
// are not whole blocks, a window of some channels) through copies into and
// out of it. So some layers are written in another form, with the same
// products (on the same weights, or on sums of them where a nearest
// upsampling repeats an input value) and only the order of the additions
// changed:
//   - a k x k convolution with few outputs (a network's last layer, as a
//     rule) as a k x 1 convolution to each kernel column's outputs and the
//     sum of their shifted windows, where that fills fewer blocks;
//   - a convolution of a channel join as the sum of a convolution of each
//     part (the bias and activation once, on the sum); of a part that is a
//     nearest upsampling by whole factors, a 1 x 1 convolution runs before
//     the upsampling, and a larger one as a convolution of the small input
//     to every output phase's values (kernels that sum the taps reading the
//     same input value), which a transposed convolution puts in place.
// GraphForm::Plain writes every layer as it is, for the check.
//
// The converter knows the layer set below; anything else fails with a message
// that names the layer and its row:
//
//   Conv, RepConv (both folded), nn.Conv2d, nn.BatchNorm2d (running
//   statistics), nn.Upsample (nearest; bilinear with or without aligned
//   corners), nn.MaxPool2d, nn.AvgPool2d, Concat, ADD, Mux, Demux, nn.ReLU,
//   nn.SiLU, nn.LeakyReLU, nn.Sigmoid, nn.Tanh, nn.Identity; inside Conv and
//   RepConv the activations relu, silu, leakyrelu, sigmoid, tanh, identity.
//
// Only forward path 0 is converted (the path the engines run); the weights
// of every sub-module the description names are checked all the same, as
// the Torch engine's strict loading checks them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedLayout.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer::reference {
class Graph;
}

namespace tavixsdk::tavixInfer::trained {

/// A description or weights file the converter cannot turn into a network;
/// what() names the file, and the row or the weights entry.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How the weights enter the ONNX graph.
enum class WeightPrecision {
  Float32,  ///< as folded, float32
  Half,     ///< rounded to float16 (kept as float32 values): the Torch store's fused weights
};

/// How the layers are written: each as the catalogue computes it, or in the
/// forms ONNX Runtime's CPU layout runs faster with the same products and
/// sums (see above). The plain form is the reference the others are
/// checked against.
enum class GraphForm {
  Fast,   ///< what the stores carry
  Plain,  ///< one ONNX operator per catalogue operation
};

/// One entry a weights file of a description holds.
struct ParameterSpec {
  std::string name;                 ///< "enc.3.conv1.bn.running_var"
  std::vector<std::int64_t> shape;  ///< {} for a scalar
  utils::DType dtype;               ///< float32, or int64 for a batch norm's counter
};

/// A value flowing between layers at conversion time: a 1 x C x H x W float
/// tensor of the ONNX graph, or a list of such values (what Mux and Demux
/// route).
struct FlowValue {
  std::string name;  ///< the ONNX value
  std::int64_t channels = 0, height = 0, width = 0;
  std::vector<FlowValue> items;  ///< a list when not empty
  bool isList() const { return !items.empty(); }
};

/// A catalogue network with its training-layout weights, parsed and checked
/// against each other.
class CatalogueNetwork {
 public:
  /// `description` is the YAML text, `weights` a weights file's bytes;
  /// their names appear in every error.
  /// \throws ConversionError for a description that is not one of the
  /// converter's layer set, a weights file that cannot be read (truncated,
  /// not a weights file), an entry missing, unexpected, of another shape or
  /// of a non-numeric type.
  CatalogueNetwork(std::string_view description, std::string description_name,
                   std::string_view weights, std::string weights_name);
  ~CatalogueNetwork();
  CatalogueNetwork(CatalogueNetwork&&) noexcept;
  CatalogueNetwork& operator=(CatalogueNetwork&&) noexcept;

  /// Reads both files.
  /// \throws ConversionError, also when a file cannot be read.
  static CatalogueNetwork read(const std::filesystem::path& description,
                               const std::filesystem::path& weights);

  /// The entries a weights file of `description` must hold (training
  /// layout), in row order.
  /// \throws ConversionError as the constructor for the description.
  static std::vector<ParameterSpec> parameters(std::string_view description,
                                               const std::string& description_name);

  /// Writes forward path 0 into `g` on `inputs` (float32 values; one tensor,
  /// or a list of them when there are several) and returns its output.
  /// \throws ConversionError for shapes the layers cannot take (named by row).
  FlowValue emit(reference::Graph& g, const std::vector<FlowValue>& inputs,
                 WeightPrecision precision, GraphForm form = GraphForm::Fast) const;

  /// The weights of the fused network, named as the catalogue's fused layers
  /// name them ("enc.3.conv.weight", "enc.3.conv.bias" for a folded Conv or
  /// RepConv; an nn.BatchNorm2d's own entries, its counter left out), in
  /// C order: what the graph's plain form carries.
  std::vector<std::pair<std::string, std::vector<float>>> foldedWeights(
      WeightPrecision precision) const;

  const std::string& descriptionName() const;
  const std::string& weightsName() const;
  /// The description's bytes as read.
  const std::string& descriptionText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One sensor type's networks for its stores: each kind trained, or
/// analytic when it has no trained network.
struct TypeNetworks {
  reference::SensorModel model;
  std::map<std::string, CatalogueNetwork> trained;  ///< by kind, at 240 x 144
  /// By kind, trained at the all-in-one network's size (kCombinedHeight x
  /// kCombinedWidth), which that network then runs as they are.
  std::map<std::string, CatalogueNetwork> combined = {};

  bool isTrained(const std::string& kind) const { return trained.count(kind) != 0; }
};

/// `model`'s networks: trained for every kind whose weights file exists
/// (with the kind's description), analytic for the others; the same at the
/// all-in-one network's size.
/// \throws ConversionError for a weights file without its description, and
/// as CatalogueNetwork.
TypeNetworks readTypeNetworks(const reference::SensorModel& model,
                              const std::filesystem::path& descriptions,
                              const std::filesystem::path& weights);

/// The split store's network of `kind` at 240 x 144: "diff" ("image" ->
/// "image_plain"), "depth" ("image_diff" -> "image_depth"), "flow"
/// ("image_ref", "image_deform" -> "flow"); float16 inputs cast to float at
/// once, float32 outputs; the analytic network for an untrained kind.
/// \throws ConversionError when the trained network's output is not what
/// the kind gives (channels, size), std::invalid_argument for another kind.
std::string kindNetwork(const TypeNetworks& networks, const std::string& kind,
                        WeightPrecision precision = WeightPrecision::Half,
                        GraphForm form = GraphForm::Fast);

/// The combined network at height x width: the analytic combined network's
/// inputs and outputs, made of the three kinds and the processing graph's
/// steps (object enhancement, marker mask with the type's threshold).
/// A kind trained at height x width (TypeNetworks::combined) runs as it is,
/// its inputs rounded to float16 as an engine boundary rounds them. Other
/// trained kinds run at 240 x 144 as the split graph runs them: their inputs
/// resized (bilinear) to that size and rounded likewise, marker masks made
/// binary again after resizing (> 0.5), their outputs resized back.
std::string multiNetwork(const TypeNetworks& networks, int height, int width,
                         reference::MultiInputs inputs,
                         WeightPrecision precision = WeightPrecision::Half,
                         GraphForm form = GraphForm::Fast);

}  // namespace tavixsdk::tavixInfer::trained
