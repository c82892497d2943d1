#pragma once

// What every layer of a built network carries besides its own behaviour:
// its id, the ids of the layers it takes its input from and its type name.
//
// A layer is its module type with BaseLayer mixed in (Layer<T> derives from
// T, then BaseLayer), never a module wrapping another: a wrapper would add a
// level to the names of the stored weights. Layer types are made from module
// types with layerType<T>(); the graph builder (base_model.h) finds them by
// name in its registry and its table of layer families.

#include <torch/torch.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/torchconf/args.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/layer_value.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::torchconf {

class BaseModel;
class SubModule;

/// One layer's profile: mean milliseconds per run, GFLOPs (two per
/// multiply-accumulate) and parameter elements.
struct TAVIX_EXPORT LayerProfile {
  double dt = 0;
  double flop = 0;
  std::int64_t numel = 0;
};

class TAVIX_EXPORT BaseLayer {
 public:
  virtual ~BaseLayer();

  /// Builds the layer of one description row (id, input ids, layer-type
  /// text, argument list) for `sub_module` of `base_model`: finds the layer
  /// type, constructs it (a failing constructor prints the red "Error occurs
  /// at layer: …" line and its error passes on unchanged), registers the id
  /// with the model, resolves relative input ids against the rows before it
  /// and marks the ids the forward pass must keep.
  /// \throws TypeError for an id that is not an int (before anything is
  /// built); KeyError for a layer type nothing offers; ValueError "Layer id 3
  /// already exists." and "Input id -3 is out of range of submodule stem.".
  static std::shared_ptr<BaseLayer> init(BaseModel& base_model, SubModule& sub_module,
                                         const utils::Value& id, const utils::Value& input_id,
                                         const utils::Value& layer_type, const utils::Value& args);

  /// The layer's type name: the module type's own name ("Conv2d" for
  /// "nn.Conv2d"), or a registered class's name.
  const std::string& class_name() const { return class_name_; }
  /// \throws AttributeError before set_id.
  std::int64_t id() const;
  /// \throws TypeError for an id that is not an int; ValueError when the
  /// model already has a layer of that id.
  void set_id(const utils::Value& id, BaseModel& base_model);
  /// \throws AttributeError before set_input_id.
  const std::vector<std::int64_t>& input_id() const;
  void set_input_id(std::vector<std::int64_t> input_id) { input_id_ = std::move(input_id); }

  /// Elements of all parameters, sub-modules' included (buffers are not).
  std::int64_t num_parameters() const;
  /// Runs the layer on a copy of `x`: counts its operations once, times ten
  /// runs, prints its profile row and returns the profile.
  LayerProfile profile(const LayerValue& x);
  /// Saves a grid picture of the first sample's channels (at most `n`) as
  /// save_dir/id_<id>_<class_name>_features.png, 300 dpi, and prints
  /// "Saving <path>... (n/channels)". Creates `save_dir` first; draws
  /// nothing for a list or for a height or width of 1.
  /// \throws ValueError for a tensor that is not 4-dimensional or an `n`
  /// below 1.
  void feature_visualize(const LayerValue& x, std::int64_t n = 64,
                         const std::filesystem::path& save_dir = "runs/features");

  /// Calls the layer with one layer value.
  virtual LayerValue operator()(const LayerValue& x) = 0;
  /// The layer as a module.
  virtual torch::nn::Module& module() = 0;
  const torch::nn::Module& module() const { return const_cast<BaseLayer*>(this)->module(); }

  /// Sets the type name; done once by the layer type that builds the layer.
  void set_class_name(std::string name) { class_name_ = std::move(name); }

 private:
  std::string class_name_;
  std::optional<std::int64_t> id_;
  std::optional<std::vector<std::int64_t>> input_id_;
};

namespace detail {
template <class T>
concept TakesLayerValue = requires(T& t, const LayerValue& v) {
  { t.forward(v) } -> std::same_as<LayerValue>;
};
template <class T>
concept BuildsFromArgs = std::constructible_from<T, const BoundArgs&> && requires {
  { T::signature() } -> std::convertible_to<const Signature&>;
};
}  // namespace detail

/// A layer of module type T: T with BaseLayer mixed in.
template <class T>
class Layer final : public T, public BaseLayer {
 public:
  template <class... A>
  explicit Layer(A&&... a) : T(std::forward<A>(a)...) {}

  LayerValue operator()(const LayerValue& x) override {
    if constexpr (std::is_same_v<T, torch::nn::IdentityImpl>) {
      return x;  // passes anything on, a list included
    } else if constexpr (detail::TakesLayerValue<T>) {
      return T::forward(x);
    } else {
      if (!x.isTensor()) throw TypeError(class_name() + ".forward() expected a tensor, got a list");
      return LayerValue(T::forward(x.tensor()));
    }
  }
  torch::nn::Module& module() override { return *this; }
  // Debian's LibTorch does not export every module's printing (BatchNorm's),
  // which a derived class's vtable would need.
  void pretty_print(std::ostream& stream) const override { stream << class_name(); }
};

/// How a layer-type name is built: its type name and a maker that binds a
/// call's arguments and constructs the layer.
struct TAVIX_EXPORT LayerType {
  std::string class_name;
  std::function<std::shared_ptr<BaseLayer>(const CallArgs&)> make;
};

/// The layer type of T, bound through `signature` and built by T's
/// constructor from what `arg` makes of the bound arguments (T's options).
template <class T, class MakeArg>
LayerType layerType(std::string class_name, Signature signature, MakeArg arg) {
  return LayerType{class_name, [class_name, signature = std::move(signature),
                                arg = std::move(arg)](const CallArgs& call) {
                     BoundArgs bound = signature.bind(call);
                     std::shared_ptr<Layer<T>> layer;
                     if constexpr (std::is_same_v<std::decay_t<decltype(arg(bound))>, std::monostate>) {
                       arg(bound);
                       layer = std::make_shared<Layer<T>>();
                     } else {
                       layer = std::make_shared<Layer<T>>(arg(bound));
                     }
                     layer->set_class_name(class_name);
                     return std::shared_ptr<BaseLayer>(layer);
                   }};
}

/// The layer type of a T built from bound arguments (T(const BoundArgs&))
/// with its own T::signature().
template <detail::BuildsFromArgs T>
LayerType layerType(std::string class_name) {
  return layerType<T>(std::move(class_name), T::signature(),
                      [](const BoundArgs& a) -> const BoundArgs& { return a; });
}

}  // namespace tavixsdk::torchconf
