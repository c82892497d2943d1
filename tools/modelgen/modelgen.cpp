/*
 * Builds a network from a description file, gives it either computed constants or weights loaded
 * from a file, and writes it to an encrypted store. Both routes register the tactile blocks before
 * constructing the model and switch it to evaluation mode once its weights are in. They then meet
 * in one step that fuses the network, converts it to float16 and stores it with its description.
 * The computed constants are matched to the network by entry name, so the names here must follow
 * the layer numbering of the description.
 */
#include "tools/modelgen/modelgen.h"

#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tavixsdk/tavixInfer/torch/nn_block.h"
#include "tavixsdk/torchconf/detail/tensor_convert.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/weightsFile.h"

namespace tavixsdk::modelgen {

namespace fs = std::filesystem;
using tavixInfer::reference::Parameters;
using tavixInfer::reference::SensorModel;
using Weights = std::map<std::string, torch::Tensor>;

namespace {

// The values are copied, so the tensor does not depend on the vector's lifetime. reshape throws
// when the number of values does not equal the product of the shape.
torch::Tensor tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
  return torch::tensor(values, torch::kFloat32).reshape(shape);
}

// The marker-free network: the erosion's negation, then the Gaussian down
// the columns (carrying the second negation) and along the rows.
Weights diffWeights() {
  const auto g =
      tavixInfer::reference::gaussianKernel(Parameters::kBlurSize, Parameters::kBlurSigma);
  const std::int64_t k = Parameters::kBlurSize;
  std::vector<float> column, row;
  // The kernel is repeated once per image channel. In the shapes below the leading 3 counts the
  // filters and the 1 after it means that each filter reads a single input channel.
  for (int c = 0; c < 3; ++c) {
    for (float v : g) {
      column.push_back(-v);
      row.push_back(v);
    }
  }
  return {{"marker_free.2.weight", torch::full({3, 1, 1, 1}, -1.0f)},
          {"marker_free.5.weight", tensor(column, {3, 1, k, 1})},
          {"marker_free.6.weight", tensor(row, {3, 1, 1, k})}};
}

Weights depthWeights(const SensorModel& model) {
  const auto w = tavixInfer::reference::depthWeights(model, kHeight, kWidth);
  // The kernel spans the radius on both sides of its centre, so its size is odd: a radius of 3
  // gives 7.
  const std::int64_t terms = 2 * Parameters::kGreenRank,
                     size = 2 * Parameters::greenRadius(kHeight, kWidth) + 1;
  // The row and column kernels produce `terms` channels, and the final 1 x 1 layer of ones adds
  // them up into a single map.
  return {{"depth.0.weight", tensor(w.gradient, {2, 3, 1, 1})},
          {"depth.0.bias", tensor(w.gradient_bias, {2})},
          {"depth.2.weight", tensor(w.rows, {terms, 2, 1, size})},
          {"depth.3.weight", tensor(w.cols, {terms, 1, size, 1})},
          {"depth.4.weight", torch::ones({1, terms, 1, 1})}};
}

// A batch normalisation that passes its input unchanged in evaluation
// mode: scale sqrt(var + eps) / sqrt(var + eps), shift `bias`.
void identityNorm(Weights& w, const std::string& at, std::int64_t channels, const torch::Tensor& bias) {
  // With mean 0 and variance 1 the layer divides by sqrt(1 + eps), and the weight multiplies by
  // the same number. The eps is libtorch's default for this layer, so the two cancel for a
  // normalisation built with that default.
  const double eps = torch::nn::BatchNormOptions(channels).eps();
  w[at + ".weight"] = torch::full({channels}, static_cast<float>(std::sqrt(1.0 + eps)));
  w[at + ".bias"] = bias;
  w[at + ".running_mean"] = torch::zeros({channels});
  w[at + ".running_var"] = torch::ones({channels});
  // The counter has no effect on the output in evaluation mode, but it is an entry of the layer's
  // state and referenceNetwork demands a value for each entry.
  w[at + ".num_batches_tracked"] = torch::zeros({}, torch::kInt64);
}

// The flow network: the correlation input's stem (each unit's k x k branch
// carries the layer, its 1 x 1 branch is 0), the soft-argmax's sharpness
// and prior, the motion, the cover difference.
Weights flowWeights(const SensorModel& model) {
  const auto w = tavixInfer::reference::flowWeights(model, kHeight, kWidth);
  const std::int64_t n = tavixInfer::reference::FlowWeights::kShifts;
  Weights out;
  for (std::size_t i = 0; i < w.stem.size(); ++i) {
    const auto& l = w.stem[i];
    const std::string unit = "flow.5.net1." + std::to_string(i);
    out[unit + ".conv1.conv.weight"] = tensor(l.weight, {l.out, l.in, l.kernel, l.kernel});
    // The layer's bias enters as the shift of the normalisation. No bias is supplied for the
    // convolution itself, and referenceNetwork would report one as having no hand-set weight.
    identityNorm(out, unit + ".conv1.bn", l.out, tensor(l.bias, {l.out}));
    // Zero weights and a zero shift make this branch output 0, so it adds nothing to the k x k
    // branch.
    out[unit + ".conv1x1.conv.weight"] = torch::zeros({l.out, l.in, 1, 1});
    identityNorm(out, unit + ".conv1x1.bn", l.out, torch::zeros({l.out}));
  }
  out["flow.10.weight"] = tensor(w.sharpness, {n, 1, 1, 1});
  out["flow.10.bias"] = tensor(w.prior, {n});
  // Combines the n shift channels into two output channels, each a weighted sum over the shifts.
  out["flow.12.weight"] = tensor(w.motion, {2, n, 1, 1});
  out["flow.14.weight"] = tensor(w.cover, {1, 2, 1, 1});
  return out;
}

// The names accepted here must cover those of kinds(), since callers loop over that list; another
// name throws.
Weights weightsOf(const std::string& kind, const SensorModel& model) {
  if (kind == "diff") return diffWeights();
  if (kind == "depth") return depthWeights(model);
  if (kind == "flow") return flowWeights(model);
  throw std::invalid_argument("no reference network of kind '" + kind + "'");
}

}  // namespace

const std::vector<std::string>& kinds() {
  static const std::vector<std::string> k = {"depth", "diff", "flow"};
  return k;
}

fs::path descriptionPath(const fs::path& descriptions, const std::string& kind) {
  return descriptions /
         (kind + "-" + std::to_string(kHeight) + "x" + std::to_string(kWidth) + ".yaml");
}

std::string storeKey(const std::string& kind) {
  return kind + "-" + std::to_string(kHeight) + "x" + std::to_string(kWidth) + ".onnx-fp16.pth";
}

// Returns the network of `kind` holding the computed weights, in evaluation mode and not yet
// fused. Faults are collected over the whole network first, so one exception lists all of them.
std::shared_ptr<torchconf::BaseModel> referenceNetwork(const fs::path& descriptions,
                                                       const std::string& kind,
                                                       const SensorModel& model) {
  Weights weights = weightsOf(kind, model);
  tavixInfer::register_tactile_blocks();
  auto network = std::make_shared<torchconf::BaseModel>(descriptionPath(descriptions, kind));
  // Every entry of the network takes exactly one of the weights, in shape:
  // a description and the constants that drifted apart fail here, by name.
  std::ostringstream faults;
  // Without this guard, autograd would reject the in-place copy into parameters that require
  // gradients.
  torch::NoGradGuard no_grad;
  for (auto& [name, t] : torchconf::state_dict(*network)) {
    const auto it = weights.find(name);
    if (it == weights.end()) {
      faults << "\n  " << name << ": no hand-set weight";
    } else if (!it->second.sizes().equals(t.sizes())) {
      faults << "\n  " << name << ": shape " << t.sizes() << " in the description, "
             << it->second.sizes() << " hand-set";
      // A weight of the wrong shape is removed too, so the loop over the leftovers does not report
      // it a second time as missing from the description.
      weights.erase(it);
    } else {
      // The tensor handle shares its storage with the network, so this copy sets the network's own
      // weight.
      t.copy_(it->second);
      weights.erase(it);
    }
  }
  for (const auto& [name, t] : weights) faults << "\n  " << name << ": not in the description";
  if (!faults.str().empty()) {
    throw std::invalid_argument("the " + kind +
                                " description does not take the reference weights:" + faults.str());
  }
  // identityNorm relies on this: in training mode the normalisation would use the statistics of
  // the batch instead of the stored mean 0 and variance 1.
  network->eval();
  return network;
}

namespace {

// The network fused and in float16, as the store carries it.
void addFused(utils::EncryptDB& store, torchconf::BaseModel& network, const std::string& kind,
              const fs::path& description) {
  // Fusing comes before the conversion so that its arithmetic runs on the unrounded weights.
  // Float16 steps near 1 are about 0.001, so a scale such as sqrt(1 + eps) would already have been
  // rounded to 1. Both calls change the caller's network in place.
  network.fuse();
  torchconf::half(network);
  const std::string key = storeKey(kind);
  // The weights first: the ".config" entry's key holds the size and "onnx"
  // too, and the engine takes the first such key of a kind.
  store.add_data(key, utils::Value::bytes(utils::weights::writeStateDict(
                          torchconf::detail::weightsOf(network), fs::path(key).stem().string())));
  // The description goes in byte for byte as it is on disk, so it describes the layers before
  // fusing, while the weights stored above are those after it.
  store.add_data(key + ".config", utils::Value::bytes(utils::readFileBytes(description)));
  store.add_data(key + ".is_fused", utils::Value::bytes(""));
}

}  // namespace

void addNetwork(utils::EncryptDB& store, const fs::path& descriptions, const std::string& kind,
                const SensorModel& model) {
  auto network = referenceNetwork(descriptions, kind, model);
  addFused(store, *network, kind, descriptionPath(descriptions, kind));
}

std::shared_ptr<torchconf::BaseModel> trainedNetwork(const fs::path& description, const fs::path& weights) {
  tavixInfer::register_tactile_blocks();
  auto network = std::make_shared<torchconf::BaseModel>(description);
  // Loading on the CPU lets the tool run on a machine without a GPU.
  network->load(weights, "cpu");
  network->eval();
  return network;
}

// `kind` only forms the store key; the layers come from the description and the values from the
// weights file, so the caller must pass three that belong together.
void addTrainedNetwork(utils::EncryptDB& store, const fs::path& description, const fs::path& weights,
                       const std::string& kind) {
  auto network = trainedNetwork(description, weights);
  addFused(store, *network, kind, description);
}

}  // namespace tavixsdk::modelgen
