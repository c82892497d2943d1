/*
 * Builds a neural network from a YAML description and runs, profiles, loads and folds it. The
 * document's "forwards" lists name the sub-modules; build constructs each named one from its rows,
 * and BaseLayer::init turns a row into a layer through the process-wide type registry. While the
 * rows are read, relative input ids become absolute ones and the layers whose output is read again
 * are noted in layers_need_cache, so building must be complete before a run. A run walks one path
 * layer by layer, gather picking each layer's input from the running value and the cache. The
 * profiler follows the same walk on a rebuilt copy, and a flag for half precision on the CPU
 * changes how forward, profiling and weight loading treat floats.
 */
#include "tavixsdk/torchconf/base/base_model.h"

#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>

#include <istream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/detail/families.h"
#include "tavixsdk/torchconf/detail/ops_counter.h"
#include "tavixsdk/torchconf/detail/picture_grid.h"
#include "tavixsdk/torchconf/detail/tensor_convert.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/log.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tavixsdk/utils/yamlDocument.h"

namespace tavixsdk::torchconf {

using utils::Value;
namespace nn = torch::nn;

namespace {

// A function-local static, so the logger is made on first use whatever order the program's other
// static objects are initialised in.
const utils::Logger& logger() {
  static const utils::Logger l("torchconf");
  return l;
}

// ---------------------------------------------------------------- registry

// The layer types by the texts that name them: what registerLayers entered
// and what the table lookups resolved, for the whole process.
class Registry {
 public:
  static Registry& instance() {
    static Registry r;
    return r;
  }

  // A second registration under the same class name replaces the first, and it also overrides a
  // table type that an earlier lookup stored here. Layers already built keep their type, because
  // find hands out copies.
  void add(const LayerType& type) {
    std::scoped_lock lock(mutex_);
    classes_.insert_or_assign(type.class_name, type);
  }

  // The names come out sorted, as the map keeps them. A built-in table type shows up only once
  // find has resolved it, so the result grows as descriptions are parsed.
  std::vector<std::string> names() {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, type] : classes_) out.push_back(name);
    return out;
  }

  // The registry first, then the table (whose entry is then kept under the
  // text).
  LayerType find(const std::string& text) {
    // Held for the whole lookup, so that no add can slip in between the miss and the emplace
    // below. The type is returned by value, which lets the caller use it after the lock is gone.
    std::scoped_lock lock(mutex_);
    if (auto it = classes_.find(text); it != classes_.end()) return it->second;
    // The families are collected on the first lookup that misses the registry, not at start-up.
    // Where two families share a name, the later one in this list wins. If a family function
    // throws, the flag stays unset and the next miss tries again.
    std::call_once(table_once_, [this] {
      for (auto family : {&detail::layersFamily, &detail::blocksFamily, &detail::nnFamily}) {
        for (auto& [name, type] : family()) table_.insert_or_assign(name, std::move(type));
      }
    });
    auto it = table_.find(text);
    if (it == table_.end()) throw KeyError("unknown layer type " + utils::strRepr(text));
    // The text was absent a few lines up and the lock is still held, so this emplace does insert.
    // Later lookups of the same text stop at the registry.
    classes_.emplace(text, it->second);
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, LayerType> classes_;  // guarded by mutex_
  std::once_flag table_once_;
  std::map<std::string, LayerType> table_;  // filled once, then read under mutex_
};

// Gives Python's list text for messages: {4, -1} becomes "[4, -1]" and no ids give "[]".
std::string idsText(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

void printRed(const std::string& text) { utils::printLine(colorstr("red", text)); }

// The line of a layer that failed while a path ran (forward and profile).
void reportFailure(const BaseLayer& layer, std::int64_t path_id) {
  printRed(fmt::format("Error occurs at layer: {} {}, input layer: {}, path_id: {}\n", layer.id(),
                       layer.class_name(), idsText(layer.input_id()), path_id));
}

// The order of the tests matters: a bool is answered first as 0 or 1, then non-ints are refused,
// and the 64-bit check has to come before asInt. `what` opens the message, as in "select must be
// an int, not str".
std::int64_t intId(const Value& v, const char* what) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (!v.isInt()) throw TypeError(std::string(what) + " must be an int, not " + v.typeName());
  if (v.isBigInt()) throw std::overflow_error(std::string(what) + " does not fit in 64 bits");
  return v.asInt();
}

// What a sub-module may not be named: the model's own fields and
// operations, and the module base's.
bool isReservedName(const std::string& name) {
  // Sub-modules are looked up by name like attributes, so a description may not use a name from
  // this set. A new public operation on the model belongs here too if descriptions must not shadow
  // it.
  static const std::unordered_set<std::string> names = {
      "_layers", "layers_need_cache", "forward_paths", "yaml", "save_dir", "register", "parse_yaml",
      "parse_yaml_str", "predict", "predict_img", "forward", "profile", "parameters", "freeze", "load",
      "count_conv_bn_layers", "fuse", "training", "train", "eval", "to", "cuda", "cpu", "half", "float",
      "double", "bfloat16", "type", "apply", "modules", "named_modules", "children", "named_children",
      "named_parameters", "buffers", "named_buffers", "state_dict", "load_state_dict", "zero_grad",
      "requires_grad_", "register_buffer", "register_parameter", "register_module", "add_module",
      "get_submodule", "get_parameter", "get_buffer", "extra_repr", "share_memory", "keys", "values",
      "items", "update", "pop", "clear", "to_empty", "dump_patches", "_modules", "_parameters", "_buffers",
      "_version", "_is_full_backward_hook", "call_super_init"};
  return names.count(name) || name.starts_with("__");
}

// Python's list indexing, negatives from the end.
const Value& pathAt(const Value& paths, std::int64_t i) {
  if (!paths.isList() && !paths.isTuple()) {
    throw TypeError("'" + paths.typeName() + "' object is not subscriptable");
  }
  const auto n = static_cast<std::int64_t>(paths.items().size());
  // With three paths, -1 becomes 2 and picks the last one, while -4 becomes -1 and is refused by
  // the range check, as is 3.
  const std::int64_t at = i < 0 ? i + n : i;
  if (at < 0 || at >= n) throw IndexError("list index out of range");
  return paths.items()[static_cast<std::size_t>(at)];
}

const std::vector<Value>& pathNames(const Value& path) {
  if (!path.isList() && !path.isTuple()) {
    throw TypeError("a forward path must be a list of sub-module names, not " + path.typeName());
  }
  return path.items();
}

// Torch parses the name and throws on one it does not know. A CUDA name without usable CUDA falls
// back to the CPU instead of failing, so callers must use the returned device and not the
// requested text. The warning is logged once, not per call.
torch::Device resolveDevice(const std::string& name) {
  torch::Device d(name);
  if (d.is_cuda() && !torch::cuda::is_available()) {
    TAVIX_LOG_ONCE(logger(), utils::LogLevel::Warning, "CUDA cannot be used here; \"{}\" means the CPU", name);
    return torch::Device(torch::kCPU);
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------- BaseLayer

BaseLayer::~BaseLayer() = default;

// Valid only after set_id has accepted an id; before that it throws the error Python gives for a
// missing attribute. The same holds for input_id, which init fills in last.
std::int64_t BaseLayer::id() const {
  if (!id_) throw AttributeError("'Layer." + class_name_ + "' object has no attribute '_id'");
  return *id_;
}

const std::vector<std::int64_t>& BaseLayer::input_id() const {
  if (!input_id_) throw AttributeError("'Layer." + class_name_ + "' object has no attribute '_input_id'");
  return *input_id_;
}

// Ids are unique across the whole model, not per sub-module, because the cache and layer_id
// selections look layers up by id alone. The model's map stores a plain pointer and takes no
// ownership. A duplicate throws before id_ is assigned, so the refused layer stays without an id.
void BaseLayer::set_id(const Value& id, BaseModel& base_model) {
  if (!id.isInt()) throw TypeError("id must be an int, not " + id.typeName());
  const std::int64_t i = intId(id, "id");
  if (base_model._layers.count(i)) {
    throw ValueError("Layer id " + std::to_string(i) + " already exists.");
  }
  base_model._layers.emplace(i, this);
  id_ = i;
}

// Turns one row into a layer. The numbered steps fix which error a row with several mistakes
// reports: a bad id comes before bad arguments, and those before an unknown layer type. The caller
// registers the returned layer in the sub-module.
std::shared_ptr<BaseLayer> BaseLayer::init(BaseModel& base_model, SubModule& sub_module, const Value& id,
                                           const Value& input_id, const Value& layer_type, const Value& args) {
  // 1. the id, before anything else
  if (!id.isInt()) throw TypeError("id must be an int, not " + id.typeName());
  // 2. positional and named arguments
  const CallArgs call = CallArgs::fromRow(args);
  // 3. the layer type
  if (!layer_type.isStr()) throw TypeError("layer type must be str, not " + layer_type.typeName());
  // Outside the try block below, so an unknown type throws its KeyError without the red line; that
  // line is for constructors that fail.
  const LayerType type = Registry::instance().find(layer_type.asStr());
  // 4. the layer
  std::shared_ptr<BaseLayer> layer;
  try {
    layer = type.make(call);
  } catch (...) {
    printRed("Error occurs at layer: " + utils::pyStr(id) + " " + layer_type.asStr() +
             ", input layer: " + utils::pyRepr(input_id) + "\n");
    throw;
  }
  // 5. its id in the model
  layer->set_id(id, base_model);
  // 6.-7. absolute input ids
  const std::vector<Value> given =
      input_id.isList() ? input_id.items() : std::vector<Value>{input_id};
  // The sub-module adds a layer to its list only after init returns, so n counts the rows before
  // this one and a relative id can't point at the layer itself.
  const auto n = static_cast<std::int64_t>(sub_module.layers().size());
  std::vector<std::int64_t> resolved;
  for (const auto& v : given) {
    if (!v.isInt() && !v.isBool()) {
      if (v.isFloat()) throw TypeError("an input id must be an int, not float");
      throw TypeError("'<' not supported between instances of '" + v.typeName() + "' and 'int'");
    }
    std::int64_t x = intId(v, "an input id");
    // -1 means the running value and is kept as it is; smaller numbers count back through the
    // earlier rows of this sub-module. With n = 5, -2 gives index 3 and -5 gives index 0, while -6
    // is out of range. Ids from 0 up are taken as absolute; whether such a layer has run by then
    // shows only in gather.
    if (x < -1 && -x > n) {
      throw ValueError("Input id " + std::to_string(x) + " is out of range of submodule " + sub_module.name() +
                       ".");
    }
    if (x < -1) x = sub_module.layers()[static_cast<std::size_t>(n + x)]->id();
    // This set decides which outputs a run keeps. An id missing from it would make gather fail for
    // the layer that reads it.
    if (x != -1) base_model.layers_need_cache.insert(x);
    resolved.push_back(x);
  }
  // 8.
  layer->set_input_id(std::move(resolved));
  return layer;
}

std::int64_t BaseLayer::num_parameters() const {
  std::int64_t n = 0;
  for (const auto& p : module().parameters()) n += p.numel();
  return n;
}

LayerProfile BaseLayer::profile(const LayerValue& x) {
  // The count and the timing run on one copy, so a layer that works in
  // place never touches the caller's value.
  const LayerValue copy = x.deepCopy();
  // Flops are twice the counted multiply-adds, in billions: 500 million give 1.0. The counting run
  // comes first and is not part of the timing.
  LayerProfile p;
  p.flop = static_cast<double>(detail::countMacs([&] { (*this)(copy); })) / 1e9 * 2;
  const double t0 = time_sync();
  for (int i = 0; i < 10; ++i) (*this)(copy);
  // Ten runs in seconds become milliseconds per run: divided by 10 and times 1000 is times 100, so
  // 0.05 s in total gives 5 ms.
  p.dt = (time_sync() - t0) * 100;
  p.numel = num_parameters();
  utils::printLine(fmt::format("{:>4}{:>11.2f} {:>10.2f} {:>10.0f}  {}", id(), p.dt, p.flop,
                               static_cast<double>(p.numel), class_name()));
  return p;
}

// The directory is made before anything is checked, so it exists even when no picture follows.
// Values that are not tensors and maps one pixel high or wide are passed over silently, but a
// tensor without exactly four dimensions is an error. Only the first sample of the batch is drawn,
// one tile per channel.
void BaseLayer::feature_visualize(const LayerValue& x, std::int64_t n, const std::filesystem::path& save_dir) {
  std::filesystem::create_directories(save_dir);
  if (!x.isTensor()) return;
  const torch::Tensor& t = x.tensor();
  if (t.dim() < 4) throw ValueError("not enough values to unpack (expected 4, got " + std::to_string(t.dim()) + ")");
  if (t.dim() > 4) throw ValueError("too many values to unpack (expected 4)");
  const std::int64_t channels = t.size(1), height = t.size(2), width = t.size(3);
  if (!(height > 1 && width > 1)) return;
  const std::filesystem::path file =
      save_dir / ("id_" + std::to_string(id()) + "_" + class_name() + "_features.png");
  // The Mat headers below read this memory directly as rows of floats with no gaps, which needs a
  // CPU tensor of type float with contiguous layout.
  const torch::Tensor sample = t[0].detach().to(torch::kCPU).to(torch::kFloat).contiguous();
  if (channels == 0) throw std::runtime_error("chunk expects `chunks` to be greater than 0, got: 0");
  n = std::min(n, channels);
  // Rounds up to rows of eight tiles: n = 20 gives 2 + 1 = 3 and n = 16 gives 2. A zero or
  // negative n ends below 1 and is refused on the next line.
  const std::int64_t rows = floorDiv(n, 8) + (floorMod(n, 8) ? 1 : 0);
  if (rows < 1) throw ValueError("Number of rows must be a positive integer, not " + std::to_string(rows));
  std::vector<cv::Mat> tiles;
  for (std::int64_t i = 0; i < n; ++i) {
    cv::Mat tile(static_cast<int>(height), static_cast<int>(width), CV_32F, sample[i].data_ptr<float>());
    // The header only points into `sample`; the clone gives the tile pixels of its own.
    tiles.push_back(tile.clone());
  }
  const std::string png = detail::encodePng(detail::drawGrid(tiles, 8, detail::figureSize(300)), 300);
  utils::printLine("Saving " + file.string() + "... (" + std::to_string(n) + "/" + std::to_string(channels) + ")");
  utils::writeFileAtomic(file, png);
}

// ---------------------------------------------------------------- SubModule

SubModule::SubModule(BaseModel& base_model, std::string name, const Value& layer_config_list)
    : name_(std::move(name)) {
  if (!layer_config_list.isList()) {
    throw TypeError("layer_config_list must be a list, not " + layer_config_list.typeName());
  }
  // Used only to check the number of items in a row, with the message Python would give for the
  // call; the bound values are dropped. A row of three items is reported as missing 'args'. With
  // counts_self off, the counts in messages include no self.
  static const Signature row = Signature(
      "BaseLayer.init", {Param::required("base_model", accepts::Any), Param::required("sub_module", accepts::Any),
                         Param::required("id", accepts::Any), Param::required("input_id", accepts::Any),
                         Param::required("layer_type", accepts::Any), Param::required("args", accepts::Any)},
      Signature::Options{false, false, false});
  for (const auto& r : layer_config_list.items()) {
    if (!r.isList() && !r.isTuple()) throw TypeError("Value after * must be an iterable, not " + r.typeName());
    // The row's items follow base_model and sub_module in init's call.
    CallArgs call;
    // Two placeholders stand for base_model and sub_module, so the row's first item lines up with
    // the parameter `id`.
    call.positional = {Value(), Value()};
    call.positional.insert(call.positional.end(), r.items().begin(), r.items().end());
    row.bind(call);
    const auto& f = r.items();
    // bind has accepted exactly four items, so these indices are in range.
    std::shared_ptr<BaseLayer> layer = BaseLayer::init(base_model, *this, f[0], f[1], f[2], f[3]);
    // The module dictionary takes shared ownership under the id's decimal text; layers_ keeps only
    // plain pointers, in row order, for running and for relative input ids. The layer must be in
    // the dictionary before the local shared_ptr goes out of scope.
    update(std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>>{
        {std::to_string(layer->id()), layer->module().shared_from_this()}});
    layers_.push_back(layer.get());
  }
}

// The membership test comes first so that a missing key gives Python's KeyError text rather than
// torch's own error.
BaseLayer& SubModule::operator[](const std::string& key) const {
  if (!contains(key)) throw KeyError(utils::strRepr(key));
  return dynamic_cast<BaseLayer&>(*ModuleDictImpl::operator[](key));
}

BaseLayer& SubModule::operator[](std::int64_t key) const { return (*this)[std::to_string(key)]; }

// ---------------------------------------------------------------- parameters

std::optional<torch::Tensor> ParameterSequence::next() {
  // A loop and not a single test, because a step may leave current_ empty: a module can have no
  // parameters, and a selecting step only queues others. The step is popped before it runs, since
  // it may push new steps to the front that must be next in line.
  while (at_ >= current_.size()) {
    if (steps_.empty()) return std::nullopt;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    current_.clear();
    at_ = 0;
    step(*this);
  }
  return current_[at_++];
}

std::vector<torch::Tensor> ParameterSequence::rest() {
  std::vector<torch::Tensor> out;
  while (auto p = next()) out.push_back(*p);
  return out;
}

// Works like a Python generator: it only queues steps, and modules are looked up when next reaches
// them. An unknown sub-module or layer id therefore throws during iteration, while a layer_id that
// is not a list throws here. When both are given, `select` decides and layer_id is ignored.
ParameterSequence BaseModel::parameters(const ParameterQuery& query) {
  if (!query.layer_id.isNone() && !query.layer_id.isList()) {
    throw TypeError("layer_id must be a list, not " + query.layer_id.typeName());
  }
  ParameterSequence seq;
  seq.recurse_ = query.recurse;
  // A step either lists one module (into current_) or queues further steps
  // in its place, in order. The steps outlive this call; the model must
  // outlive the sequence.
  auto listing = [](std::function<nn::Module&()> find) -> ParameterSequence::Step {
    return [find](ParameterSequence& s) { s.current_ = find().parameters(s.recurse_); };
  };
  // The function calls itself for nested lists. It captures itself weakly, as a strong reference
  // would form a cycle that is never freed; the steps made for lists hold a strong one, which
  // keeps it alive until they have run.
  auto selector = std::make_shared<std::function<ParameterSequence::Step(const Value&)>>();
  *selector = [this, listing, weak = std::weak_ptr(selector)](const Value& select) -> ParameterSequence::Step {
    if (select.isList()) {
      return [items = select.items(), self = weak.lock()](ParameterSequence& s) {
        // Pushed in reverse so that the first item ends up in front: for ["a", "b"], b goes in and
        // then a before it. Nested lists thus expand in place, ahead of the steps already waiting.
        for (auto it = items.rbegin(); it != items.rend(); ++it) s.steps_.push_front((*self)(*it));
      };
    }
    if (select.isStr()) return listing([this, name = select]() -> nn::Module& { return sub(name); });
    if (select.isInt() || select.isBool()) {
      // An int selects a forward path and yields the parameters of its sub-modules in path order.
      // A name that occurs twice in the path is listed twice.
      return [this, listing, i = intId(select, "select")](ParameterSequence& s) {
        const auto& names = pathNames(path(i));
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
          s.steps_.push_front(listing([this, name = *it]() -> nn::Module& { return sub(name); }));
        }
      };
    }
    // Other kinds of value, such as a float, select nothing and raise no error.
    return [](ParameterSequence&) {};
  };
  if (query.select.isNone() && query.layer_id.isNone()) {
    seq.steps_.push_back(listing([this]() -> nn::Module& { return *this; }));
  } else if (query.select.isNone()) {
    for (const auto& id : query.layer_id.items()) {
      seq.steps_.push_back(listing([this, id]() -> nn::Module& {
        // A big int can't be a key of the 64-bit map, so it goes straight to the KeyError without
        // a conversion.
        auto it = id.isInt() && !id.isBigInt() ? _layers.find(id.asInt()) : _layers.end();
        if (it == _layers.end()) throw KeyError(utils::pyRepr(id));
        return it->second->module();
      }));
    }
  } else {
    seq.steps_.push_back((*selector)(query.select));
  }
  return seq;
}

// The flag is the new requires_grad: false freezes the selection and true releases it. Since the
// sequence is lazy, a selection like ["a", "missing"] changes a's parameters before the KeyError
// for the second name is thrown.
void BaseModel::freeze(bool requireds_grad, const Value& select, const Value& layer_id) {
  ParameterSequence seq = parameters(ParameterQuery{select, layer_id, true});
  while (auto p = seq.next()) p->requires_grad_(requireds_grad);
}

// ---------------------------------------------------------------- BaseModel

std::vector<std::string> BaseModel::registeredLayers() { return Registry::instance().names(); }

void BaseModel::registerLayers(const std::vector<LayerType>& layer_classes) {
  for (const auto& t : layer_classes) Registry::instance().add(t);
}

// Weights are initialised after parsing, because the call walks the finished module tree.
BaseModel::BaseModel(const std::filesystem::path& yaml) {
  parse_yaml(yaml);
  initialize_weights(*this);
}

// With str_byte set, the string is the YAML text itself and the layer table is printed; otherwise
// it is a path to a file, read without that output.
BaseModel::BaseModel(const std::string& yaml, bool str_byte) {
  if (str_byte) {
    parse_yaml_str(yaml);
  } else {
    parse_yaml(std::filesystem::path(yaml));
  }
  initialize_weights(*this);
}

BaseModel::BaseModel(const Value& document, Silent) {
  // Drawing the copy's initial weights must not move the caller's random
  // stream: they are overwritten by the original's state anyway.
  at::Generator gen = at::detail::getDefaultCPUGenerator();
  const at::Tensor state = gen.get_state();
  try {
    yaml = document;
    build(document, false);
    initialize_weights(*this);
  } catch (...) {
    // The random state is put back on failure too, so a description that can't be built leaves the
    // caller's stream where it was. Only the default CPU generator is covered.
    gen.set_state(state);
    throw;
  }
  gen.set_state(state);
}

void BaseModel::parse_yaml(const std::filesystem::path& yaml_path) {
  yaml = utils::loadYamlFile(yaml_path);
  build(yaml, false);
}

void BaseModel::parse_yaml_str(std::string_view yaml_str) {
  // Read (decoded and parsed) before anything prints.
  yaml = utils::parseYaml(yaml_str);
  utils::printLine(fmt::format("{:>4}{:>15}{:>14}   {:<12}{:<30}", "id", "input_id", "params", "module", "arguments"));
  build(yaml, true);
  utils::printLine("");
}

// Reads the paths first and then builds the sub-modules they name; other keys in the document are
// not looked at. The type errors imitate Python's for indexing the document with a string.
void BaseModel::build(const Value& document, bool print) {
  if (!document.isDict()) {
    if (document.isNone()) throw TypeError("'NoneType' object is not subscriptable");
    if (document.isList()) throw TypeError("list indices must be integers or slices, not str");
    if (document.isStr()) throw TypeError("string indices must be integers, not 'str'");
    throw TypeError("'" + document.typeName() + "' object is not subscriptable");
  }
  const Value* forwards = document.asDict().find("forwards");
  if (!forwards) throw KeyError("'forwards'");
  forward_paths = *forwards;
  if (!forwards->isList()) throw TypeError("'" + forwards->typeName() + "' object is not iterable");
  // Each distinct name once, in the order the paths first name it (which
  // also fixes the order the initial weights are drawn in).
  std::vector<Value> names;
  for (const auto& path : forwards->items()) {
    for (const auto& name : pathNames(path)) {
      if (!name.hashable()) throw TypeError("unhashable type: '" + name.typeName() + "'");
      // Paths [[a, b], [a, c]] give a, b, c: a sub-module shared by several paths is built once,
      // and the paths share its weights.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const auto& name : names) {
    if (print) utils::printLine(colorstr("blue", "* " + utils::pyStr(name) + ": "));
    const Value* rows = document.asDict().find(name);
    if (!rows) throw KeyError(utils::pyRepr(name));
    // Built before the name is checked, so an error in a row is reported ahead of one about the
    // name. Its layers enter the model's id map during this call, which is how an id repeated in a
    // later sub-module is noticed.
    auto module = std::make_shared<SubModule>(*this, utils::pyStr(name), *rows);
    if (!name.isStr()) throw TypeError("module name should be a string. Got " + name.typeName());
    const std::string& key = name.asStr();
    if (key.empty()) throw KeyError("module name can't be empty string \"\"");
    // Torch joins nested names with dots in parameter and state names, so a dot inside a key would
    // make those names ambiguous.
    if (key.find('.') != std::string::npos) throw KeyError("module name can't contain \".\", got: " + key);
    if (isReservedName(key)) throw KeyError("attribute '" + key + "' already exists");
    update(std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>>{{key, module}});
  }
}

SubModule& BaseModel::sub(const Value& name) {
  if (!name.isStr() || !contains(name.asStr())) throw KeyError(utils::pyRepr(name));
  return dynamic_cast<SubModule&>(*ModuleDictImpl::operator[](name.asStr()));
}

const Value& BaseModel::path(std::int64_t path_id) const { return pathAt(forward_paths, path_id); }

// One input id passes the value itself, several pass a list in the order of the ids. With ids {-1,
// 4} the layer gets the running value and then layer 4's output. An id that has not been cached on
// this path throws KeyError with the id as its text.
LayerValue BaseModel::gather(const BaseLayer& layer, const LayerValue& x,
                             const std::map<std::int64_t, LayerValue>& cache) const {
  auto input = [&](std::int64_t j) -> const LayerValue& {
    if (j == -1) return x;
    auto it = cache.find(j);
    if (it == cache.end()) throw KeyError(std::to_string(j));
    return it->second;
  };
  const auto& ids = layer.input_id();
  if (ids.size() == 1) return input(ids[0]);
  LayerValue::List items;
  items.reserve(ids.size());
  for (std::int64_t j : ids) items.push_back(input(j));
  return LayerValue::list(std::move(items));
}

namespace {

// A value with its tensors converted to `dtype` where they have type `from`;
// lists are new lists, so the caller's stay as they are.
LayerValue convertFloats(const LayerValue& v, torch::ScalarType from, torch::ScalarType dtype) {
  // Tensors of another type, such as integer ones, are returned unconverted.
  if (v.isTensor()) return v.tensor().scalar_type() == from ? LayerValue(v.tensor().to(dtype)) : v;
  LayerValue::List items;
  for (const auto& item : v.items()) items.push_back(convertFloats(item, from, dtype));
  return LayerValue::list(std::move(items));
}

}  // namespace

// With half precision on the CPU the weights are float32, so half inputs are widened for the run
// and float32 results narrowed again. The caller sees float16 results as from a real half model.
LayerValue BaseModel::forward(LayerValue x, std::int64_t path_id) {
  if (!half_on_cpu_) return run(std::move(x), path_id);
  return convertFloats(run(convertFloats(x, torch::kHalf, torch::kFloat32), path_id), torch::kFloat32, torch::kHalf);
}

// x is both the path's input and the running value: each layer's output replaces it, and the last
// one is returned. The cache belongs to this one run, so nothing carries over to the next.
LayerValue BaseModel::run(LayerValue x, std::int64_t path_id) {
  const auto& names = pathNames(path(path_id));
  std::map<std::int64_t, LayerValue> cache;
  for (const auto& name : names) {
    for (BaseLayer* layer : sub(name).layers()) {
      // Outside the try block, so an input that is not in the cache throws without the line about
      // a failing layer.
      LayerValue in = gather(*layer, x, cache);
      try {
        x = (*layer)(in);
      } catch (...) {
        reportFailure(*layer, path_id);
        throw;
      }
      // Keeps just the outputs some layer asks for by id. If a path runs a sub-module twice, the
      // newer output replaces the older.
      if (layers_need_cache.count(layer->id())) cache.insert_or_assign(layer->id(), x);
    }
  }
  return x;
}

// Switches the model to evaluation mode and leaves it there; a caller that goes on training must
// call train again. Gradients are off only until this returns.
LayerValue BaseModel::predict(LayerValue x, std::int64_t path_id) {
  torch::NoGradGuard no_grad;
  if (is_training()) eval();
  return forward(std::move(x), path_id);
}

namespace {

// The device and element type of the model's first parameter.
torch::TensorOptions firstParameterOptions(const nn::Module& m) {
  // The first parameter speaks for the whole model, so inputs are prepared for one device and one
  // element type. A model without parameters throws StopIteration, as Python's next on an empty
  // iterator does.
  const auto params = m.parameters();
  if (params.empty()) throw StopIteration("the model has no parameters");
  return params.front().options();
}

}  // namespace

LayerValue BaseModel::predict_img(const cv::Mat& img, std::int64_t path_id) {
  return predict_img(utils::NDArray::fromMat(img), path_id);
}

LayerValue BaseModel::predict_img(const utils::NDArray& img, std::int64_t path_id) {
  torch::NoGradGuard no_grad;
  if (is_training()) eval();
  const auto opts = firstParameterOptions(*this);
  // A half model on the CPU has float32 weights, so the image goes in as float32 and forward still
  // returns float16.
  return forward(img_to_tensor(img).to(opts.device(), opts.dtype().toScalarType()), path_id);
}

// In a list the first item is the image and is converted for the model; the remaining items go on
// as they are. A value that is not a list is passed to forward unconverted.
LayerValue BaseModel::predict_img(LayerValue img, std::int64_t path_id) {
  torch::NoGradGuard no_grad;
  if (is_training()) eval();
  const auto opts = firstParameterOptions(*this);
  if (img.isList()) {
    auto& items = img.items();
    if (items.empty()) throw IndexError("list index out of range");
    items[0] = img_to_tensor(items[0].tensor()).to(opts.device(), opts.dtype().toScalarType());
  }
  return forward(img, path_id);
}

// ---------------------------------------------------------------- profile

ModelProfile BaseModel::profile(std::optional<std::vector<std::vector<std::int64_t>>> input_size,
                                std::optional<LayerValue> input, std::int64_t path_id, bool visualize) {
  const auto opts = firstParameterOptions(*this);
  LayerValue x;
  if (input) {
    x = *input;
  } else {
    // Without an input, random data of one 3-channel image of 480 by 640 is used. A single shape
    // gives a plain tensor and several give a list, matching what gather passes on.
    const auto shapes = input_size.value_or(std::vector<std::vector<std::int64_t>>{{1, 3, 480, 640}});
    LayerValue::List made;
    for (const auto& shape : shapes) made.emplace_back(torch::randn(shape, opts));
    x = made.size() == 1 ? made.front() : LayerValue::list(std::move(made));
  }
  // The layers run one by one here, past forward: a half network on the CPU
  // stand-in keeps float32 weights, so its half inputs are widened as
  // forward widens them.
  if (half_on_cpu_) x = convertFloats(x, torch::kHalf, torch::kFloat32);
  utils::printLine(colorstr("green", "Model Profile (path " + std::to_string(path_id) + ", device " +
                                         opts.device().str() + "):"));
  utils::printLine(fmt::format("{:>4}{:>11} {:>10} {:>10}  module", "id", "time(ms)", "GFLOPs", "params"));

  // The copy: the same description built again, folded where this model
  // is, with this model's state, modes, element types and devices.
  std::shared_ptr<BaseModel> copy(new BaseModel(yaml, Silent{}));
  {
    std::map<std::string, nn::Module*> own;
    for (const auto& m : named_modules()) own.emplace(m.key(), m.value().get());
    // Folding has to precede the copying of state, since it can change which parameters and
    // buffers a module has, and the copy below pairs them by name. Children are read after the
    // fold, so branches it removed are not visited. The dotted names match the keys that
    // named_modules gives for this model.
    std::function<void(nn::Module&, const std::string&)> refold = [&](nn::Module& m, const std::string& name) {
      if (auto* f = dynamic_cast<Fusable*>(&m); f && &m != copy.get()) {
        auto it = own.find(name);
        auto* mine = it == own.end() ? nullptr : dynamic_cast<Fusable*>(it->second);
        if (mine && mine->fused()) f->fuse();
      }
      for (const auto& c : m.named_children()) refold(*c.value(), name.empty() ? c.key() : name + "." + c.key());
    };
    refold(*copy, "");
    torch::NoGradGuard no_grad;
    auto theirs = copy->named_parameters();
    for (const auto& p : named_parameters()) {
      torch::Tensor target = theirs[p.key()];
      // `target` is a handle to the copy's own parameter, so set_data changes the copy. Unlike an
      // in-place copy, it also takes over type and device; the clone keeps the two models from
      // sharing memory.
      target.set_data(p.value().detach().clone());
      target.requires_grad_(p.value().requires_grad());
    }
    auto their_buffers = copy->named_buffers();
    for (const auto& b : named_buffers()) their_buffers[b.key()].set_data(b.value().detach().clone());
    // train also sets the mode of a module's children, but named_modules lists parents before
    // children, so each module's own setting is applied last and stays.
    for (const auto& m : copy->named_modules()) m.value()->train(own.at(m.key())->is_training());
  }

  const auto& names = pathNames(path(path_id));
  std::map<std::int64_t, LayerValue> cache;
  std::vector<double> dts, flops;
  std::vector<std::int64_t> params;
  for (const auto& name : names) {
    SubModule& sm = copy->sub(name);
    utils::printLine(colorstr("blue", "* " + utils::pyStr(name) + ": "));
    for (BaseLayer* layer : sm.layers()) {
      LayerValue inputs = copy->gather(*layer, x, cache);
      try {
        const LayerProfile p = layer->profile(inputs);
        dts.push_back(p.dt);
        flops.push_back(p.flop);
        params.push_back(p.numel);
        // The layer's profile worked on a deep copy and gave back only numbers, so the layer runs
        // once more here for the value that the next layers need.
        x = (*layer)(inputs);
      } catch (...) {
        reportFailure(*layer, path_id);
        throw;
      }
      if (layers_need_cache.count(layer->id())) cache.insert_or_assign(layer->id(), x);
      if (visualize) {
        // The default directory is stored in the model and stays in use for later calls.
        if (!save_dir) save_dir = "runs/features";
        layer->feature_visualize(x, 64, *save_dir);
      }
    }
  }
  // The totals add up the layers as run, so a sub-module named twice in the path counts twice, in
  // parameters too.
  ModelProfile total;
  for (double d : dts) total.time += d;
  for (double f : flops) total.gflops += f;
  for (std::int64_t n : params) total.params += n;
  utils::printLine(fmt::format("{:>15.2f} {:>10.2f} {:>10.0f}  Total \n", total.time, total.gflops,
                               static_cast<double>(total.params)));
  return total;
}

// ---------------------------------------------------------------- weights

void BaseModel::loadBytes(const std::string& bytes, const std::string& source, const std::string& device) {
  // Device name and bytes are both processed before the model is touched, so a file that can't be
  // parsed leaves its weights as they were.
  const torch::Device dev = resolveDevice(device);
  const utils::weights::StateDict file = utils::weights::readStateDict(bytes);
  detail::NamedTensors entries = detail::tensorsOf(file);
  for (auto& [name, t] : entries) t = t.to(dev);
  detail::loadStrict(*this, entries, file.metadata, "BaseModel");
  to(dev);
  // Newly loaded weights may carry full float32 precision, so they are rounded again to match what
  // a half model would hold.
  if (half_on_cpu_) roundThroughHalf();
  utils::printLine("Model loaded from " + source);
}

// Rounds each value to float16 while the storage keeps its type: a float32 weight of 0.1 becomes
// 0.0999755859375, and one beyond float16's range becomes infinite. Gradients must be off, because
// torch refuses in-place writes to leaf parameters that require them. Integer buffers, such as a
// batch norm's batch counter, are skipped.
void BaseModel::roundThroughHalf() {
  torch::NoGradGuard no_grad;
  for (auto& p : parameters()) {
    if (p.is_floating_point()) p.copy_(p.to(torch::kHalf));
  }
  for (auto& b : buffers()) {
    if (b.is_floating_point()) b.copy_(b.to(torch::kHalf));
  }
}

// Away from the CPU this is a real conversion to float16. On the CPU, or for a model without
// parameters, the weights are only rounded and half_on_cpu_ tells forward, profile and loadBytes
// to keep up the appearance.
BaseModel& BaseModel::halfPrecision() {
  const auto params = parameters();
  const bool on_cpu = params.empty() || params.front().device().is_cpu();
  if (!on_cpu) {
    half(*this);
    return *this;
  }
  TAVIX_LOG_ONCE(logger(), utils::LogLevel::Warning,
                 "half precision on the CPU, which stands in for the CUDA device: weights are rounded through "
                 "float16 and computed in float32");
  roundThroughHalf();
  half_on_cpu_ = true;
  return *this;
}

void BaseModel::load(const std::filesystem::path& pth_path, const std::string& device) {
  loadBytes(utils::readFileBytes(pth_path, utils::kMaxDataFileBytes), pth_path.string(), device);
}

void BaseModel::load(std::istream& pth, const std::string& device) {
  // Reads from the stream's current position to its end, so a stream that was read before must be
  // rewound by the caller.
  std::string bytes((std::istreambuf_iterator<char>(pth)), std::istreambuf_iterator<char>());
  if (pth.bad()) throw std::runtime_error("cannot read the weights stream");
  loadBytes(bytes, "<in-memory stream of " + std::to_string(bytes.size()) + " bytes>", device);
}

void BaseModel::count_conv_bn_layers() {
  std::int64_t convs = 0, bns = 0;
  // The casts also match classes derived from these two. After fuse the counts cover the modules
  // that the folds left in the tree.
  detail::walkModules(*this, [&](nn::Module& m) {
    if (dynamic_cast<nn::Conv2dImpl*>(&m)) {
      ++convs;
    } else if (dynamic_cast<nn::BatchNorm2dImpl*>(&m)) {
      ++bns;
    }
  });
  utils::printLine("Conv2d: " + std::to_string(convs) + ", BatchNorm2d: " + std::to_string(bns));
}

BaseModel& BaseModel::fuse() {
  utils::printLine("Fusing layers... ");
  // A module's children are looked up after it is folded, so branches a
  // fold removes are never visited.
  detail::walkModules(*this, [](nn::Module& m) {
    // A model met on the walk is passed over, as folding is done on the single modules inside it.
    if (dynamic_cast<BaseModel*>(&m)) return;
    if (auto* f = dynamic_cast<Fusable*>(&m)) f->fuse();
  });
  return *this;
}

}  // namespace tavixsdk::torchconf
