#pragma once

// The network graph builder: a network built from a model description, a
// YAML mapping of "forwards" (paths: lists of sub-module names) and one list
// of layer rows [id, input_id, layer_type, args] per sub-module name.
//
//   forwards: [[stem, head]]
//   stem:
//     - [0, -1, Conv, [3, 16, 3, 2]]
//     - [1, -1, Conv, [16, 32, 3, {activation: relu}]]
//   head:
//     - [2, [-1, 0], Concat, [1]]
//
// Layer types are found by the row's text, first in the process-wide
// registry (registerLayers, and every text resolved before), then in the
// layer-type table: the layer library's classes (conv.h), the network
// blocks (block.h; their DwPwConv replaces the library's) and LibTorch's module types as "nn.<Name>" / "torch.nn.<Name>"
// (nn_types.h). Parameters are named sub-module.id.parameter
// (stem.0.conv.weight), the names weights files carry.

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/base/layer.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::torchconf {

/// The layers of one named list of rows, each under the decimal text of its
/// id, in row order.
class TAVIX_EXPORT SubModule : public torch::nn::ModuleDictImpl {
 public:
  /// Builds one layer per row through BaseLayer::init.
  /// \throws TypeError for a `layer_config_list` that is not a list (before
  /// anything is built); errors of the rows unchanged.
  SubModule(BaseModel& base_model, std::string name, const utils::Value& layer_config_list);

  const std::string& name() const { return name_; }
  /// The layer of id `key` (an int is a layer id, never a position).
  /// \throws KeyError for an id the sub-module does not hold.
  BaseLayer& operator[](std::int64_t key) const;
  BaseLayer& operator[](const std::string& key) const;
  /// The layers in row order.
  const std::vector<BaseLayer*>& layers() const { return layers_; }

 private:
  std::string name_;
  std::vector<BaseLayer*> layers_;  // owned by the dictionary
};

/// Which parameters BaseModel::parameters(query) lists: `select` None (the
/// whole model, or the layers of `layer_id`), a sub-module's name, a path's
/// position, or a list of such selectors; anything else selects nothing.
/// `layer_id` is None or a list of layer ids.
struct TAVIX_EXPORT ParameterQuery {
  utils::Value select;
  utils::Value layer_id;
  bool recurse = true;
};

/// The parameters a query selects, produced on demand: nothing is looked up
/// before the walk reaches it, so a bad name or id fails only then.
class TAVIX_EXPORT ParameterSequence {
 public:
  /// The next parameter, or nullopt at the end.
  /// \throws KeyError / IndexError where the walk reaches a name, id or path
  /// that is not there.
  std::optional<torch::Tensor> next();
  /// The rest of the sequence.
  std::vector<torch::Tensor> rest();

 private:
  friend class BaseModel;
  using Step = std::function<void(ParameterSequence&)>;
  std::deque<Step> steps_;
  std::vector<torch::Tensor> current_;
  std::size_t at_ = 0;
  bool recurse_ = true;
};

/// A model profile's totals: milliseconds, GFLOPs, parameter elements.
struct TAVIX_EXPORT ModelProfile {
  double time = 0;
  double gflops = 0;
  std::int64_t params = 0;
};

class TAVIX_EXPORT BaseModel : public torch::nn::ModuleDictImpl {
 public:
  /// Builds the network from a description file (UTF-8 YAML); prints
  /// nothing.
  explicit BaseModel(const std::filesystem::path& yaml);
  /// `str_byte` false: `yaml` is a file path; true: it holds the
  /// description's bytes, and construction prints the construction table.
  BaseModel(const std::string& yaml, bool str_byte);
  explicit BaseModel(const char* yaml) : BaseModel(std::filesystem::path(yaml)) {}

  /// Enters each layer type in the process-wide registry under its class
  /// name, replacing an entry of that name. Registered names win over the
  /// layer-type table's.
  static void registerLayers(const std::vector<LayerType>& layer_classes);
  /// The names the registry holds, sorted: those registered and the texts
  /// the table resolved since.
  static std::vector<std::string> registeredLayers();

  /// The file entry: reads, parses and builds; prints nothing.
  void parse_yaml(const std::filesystem::path& yaml_path);
  /// The bytes entry: decodes (UTF-8), parses, prints the header, builds
  /// each sub-module after its blue "* name: " line, prints an empty line.
  void parse_yaml_str(std::string_view yaml_str);

  /// Runs path `path_id` (negative counts from the end): each layer gets the
  /// running value for input -1 and kept outputs for other ids (one input
  /// itself, several or none as a list). A failing layer prints the red
  /// "Error occurs at layer: …, path_id: …" line; its error passes on.
  /// \throws IndexError for a path that is not there; KeyError for an input
  /// no layer of this run has produced.
  LayerValue forward(LayerValue x, std::int64_t path_id = 0);
  /// forward without recording gradients, the model switched to evaluation
  /// mode first (and left there).
  LayerValue predict(LayerValue x, std::int64_t path_id = 0);
  /// predict of an image (img_to_tensor, then the device and element type of
  /// the model's first parameter).
  /// \throws StopIteration for a model without parameters.
  LayerValue predict_img(const cv::Mat& img, std::int64_t path_id = 0);
  LayerValue predict_img(const utils::NDArray& img, std::int64_t path_id = 0);
  /// A tensor passes unchanged; a list has its first element converted in
  /// place (the caller's list holds the converted tensor afterwards).
  LayerValue predict_img(LayerValue img, std::int64_t path_id = 0);

  /// Profiles path `path_id` layer by layer on a copy of the model: random
  /// normal input of `input_size` shapes (default one 1×3×480×640), or
  /// `input` itself (widened as forward widens it on a half network on the
  /// CPU stand-in); prints the table and returns the totals. With
  /// `visualize` each layer's output is saved as a feature picture under
  /// `save_dir` ("runs/features" when unset, which is then kept).
  ModelProfile profile(std::optional<std::vector<std::vector<std::int64_t>>> input_size = std::nullopt,
                       std::optional<LayerValue> input = std::nullopt, std::int64_t path_id = 0,
                       bool visualize = false);

  using torch::nn::Module::parameters;
  /// The selected parameters, lazily.
  /// \throws TypeError at once for a `layer_id` that is neither None nor a
  /// list.
  ParameterSequence parameters(const ParameterQuery& query);
  /// Sets requires_grad of the selected parameters to `requireds_grad`, in
  /// order; a failure part-way leaves the earlier ones switched.
  void freeze(bool requireds_grad = false, const utils::Value& select = {},
              const utils::Value& layer_id = {});

  /// Reads a weights file into the network (names and shapes strictly;
  /// element types stay the network's), moves it to `device` and prints
  /// "Model loaded from <path>". "cuda" means the CPU where CUDA cannot be
  /// used (logged once).
  /// \throws std::runtime_error with the tensor library's "Error(s) in
  /// loading state_dict for BaseModel: …" for missing, unexpected or
  /// mis-shaped entries; the weights file errors otherwise.
  void load(const std::filesystem::path& pth_path, const std::string& device = "cuda");
  /// The same from an in-memory stream.
  void load(std::istream& pth, const std::string& device = "cuda");
  /// Half precision for inference: the floating parameters and buffers
  /// become float16 on a CUDA device. On the CPU, which stands in for the
  /// CUDA device here (LibTorch has no half convolution, pooling or
  /// upsampling there), they are rounded through float16 and stay float32,
  /// and the model is marked: forward widens half inputs and narrows its
  /// results to half, and load rounds the loaded weights again.
  BaseModel& halfPrecision();
  /// Whether the model is half precision on the CPU stand-in.
  bool halfOnCpu() const { return half_on_cpu_; }
  /// Prints "Conv2d: n, BatchNorm2d: m".
  void count_conv_bn_layers();
  /// Prints "Fusing layers... " and folds every fusable module, parents
  /// before children; returns the model.
  BaseModel& fuse();

  /// Every layer by id (owned by the sub-modules).
  std::map<std::int64_t, BaseLayer*> _layers;
  /// Ids whose outputs a forward pass keeps.
  std::set<std::int64_t> layers_need_cache;
  /// None until parsed, then the description's "forwards".
  utils::Value forward_paths;
  /// The whole description as read.
  utils::Value yaml;
  /// Where feature pictures go; unset until set or a visualising profile.
  std::optional<std::filesystem::path> save_dir;

 private:
  struct Silent {};
  // A copy for profiling: built from a parsed document without printing.
  BaseModel(const utils::Value& document, Silent);
  void build(const utils::Value& document, bool print);
  SubModule& sub(const utils::Value& name);
  const utils::Value& path(std::int64_t path_id) const;
  LayerValue gather(const BaseLayer& layer, const LayerValue& x,
                    const std::map<std::int64_t, LayerValue>& cache) const;
  void loadBytes(const std::string& bytes, const std::string& source, const std::string& device);
  void roundThroughHalf();
  LayerValue run(LayerValue x, std::int64_t path_id);

  bool half_on_cpu_ = false;
};

}  // namespace tavixsdk::torchconf
