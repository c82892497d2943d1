/*
 * Moves tensors between LibTorch and the kit's arrays, and saves and loads a module's weights.
 * weightsOf describes each weight as a view into a stored array, and tensorsOf turns such a
 * description back into tensors. loadStrict walks the module with a Loader that gathers copies and
 * problems, and runs the copies only if no problem was found. fromArray shares memory with its
 * source while toArray copies, so it matters which one a caller picks.
 */
#include "tavixsdk/torchconf/detail/tensor_convert.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tavixsdk/torchconf/base/conv.h"
#include "tavixsdk/torchconf/errors.h"
#include "tavixsdk/torchconf/general.h"

namespace tavixsdk::torchconf::detail {

using utils::DType;
using utils::NDArray;
namespace nn = torch::nn;

// Covers the same nine types as dtypeOf in the other direction. A type added to one needs adding
// to the other, or weights could be saved that can't be loaded back.
c10::ScalarType scalarType(DType dtype) {
  switch (dtype) {
    case DType::Bool: return torch::kBool;
    case DType::Int8: return torch::kChar;
    case DType::UInt8: return torch::kByte;
    case DType::Int16: return torch::kShort;
    case DType::Int32: return torch::kInt;
    case DType::Int64: return torch::kLong;
    case DType::Float16: return torch::kHalf;
    case DType::Float32: return torch::kFloat;
    case DType::Float64: return torch::kDouble;
    default:
      // torch.from_numpy's refusal
      throw TypeError(std::string("can't convert np.ndarray of type numpy.") + utils::dtypeName(dtype) +
                      ". The only supported types are: float64, float32, float16, complex64, complex128, "
                      "int64, int32, int16, int8, uint8, and bool.");
  }
}

DType dtypeOf(c10::ScalarType type) {
  switch (type) {
    case torch::kBool: return DType::Bool;
    case torch::kChar: return DType::Int8;
    case torch::kByte: return DType::UInt8;
    case torch::kShort: return DType::Int16;
    case torch::kInt: return DType::Int32;
    case torch::kLong: return DType::Int64;
    case torch::kHalf: return DType::Float16;
    case torch::kFloat: return DType::Float32;
    case torch::kDouble: return DType::Float64;
    default: throw TypeError(std::string("Got unsupported ScalarType ") + c10::toString(type));
  }
}

// The tensor is a view of the array's memory, so an in-place change to the tensor also changes the
// array, const or not.
torch::Tensor fromArray(const NDArray& array) {
  const std::vector<std::int64_t>& shape = array.shape();
  const auto options = torch::TensorOptions().dtype(scalarType(array.dtype()));
  // The deleter holds the array, and with it the memory.
  auto keep = std::make_unique<NDArray>(array);
  torch::Tensor t = torch::from_blob(const_cast<std::uint8_t*>(array.data()), shape,
                                     [keep = keep.get()](void*) { delete keep; }, options);
  keep.release();  // owned by the tensor's deleter now
  return t;
}

NDArray toArray(const torch::Tensor& tensor) {
  // contiguous() is needed because the memcpy below takes the elements as one dense row-major
  // block, which a transposed or sliced tensor is not.
  torch::Tensor t = tensor.detach().to(torch::kCPU).contiguous();
  std::vector<std::int64_t> shape(t.sizes().begin(), t.sizes().end());
  NDArray out(dtypeOf(t.scalar_type()), shape);
  // An empty tensor may have a null data pointer, which memcpy must not be given.
  if (out.nbytes() > 0) std::memcpy(out.data(), t.data_ptr(), out.nbytes());
  return out;
}

NamedTensors tensorsOf(const utils::weights::StateDict& dict) {
  std::map<const void*, torch::Tensor> storages;
  NamedTensors out;
  for (const auto& [name, t] : dict.entries) {
    // Storages are told apart by their data address, so entries that share one, such as tied
    // weights, become views of a single tensor.
    auto it = storages.find(t.storage.data());
    if (it == storages.end()) it = storages.emplace(t.storage.data(), fromArray(t.storage)).first;
    // Stride and offset count elements, not bytes: size {2}, stride {3} and offset 1 pick elements
    // 1 and 4.
    out.emplace_back(name, it->second.as_strided(t.size, t.stride, t.offset));
  }
  return out;
}

namespace {

int moduleVersion(const nn::Module& m) {
  // The tensor library's BatchNorm is at version 2 (num_batches_tracked);
  // every other module at 1.
  if (dynamic_cast<const nn::BatchNorm1dImpl*>(&m) || dynamic_cast<const nn::BatchNorm2dImpl*>(&m) ||
      dynamic_cast<const nn::BatchNorm3dImpl*>(&m)) {
    return 2;
  }
  return 1;
}

void addMetadata(const nn::Module& m, const std::string& prefix, utils::ValueDict& out) {
  // Prefixes end in a dot and metadata keys do not, so "model.0." is filed under "model.0".
  // savedVersion cuts the dot the same way, and the two must agree.
  out.set(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1),
          utils::Value::dict({{"version", moduleVersion(m)}}));
  for (const auto& child : m.named_children()) addMetadata(*child.value(), prefix + child.key() + ".", out);
}

// Sizes {2, 3} read as torch.Size([2, 3]), and a scalar's as torch.Size([]).
std::string sizeText(torch::IntArrayRef sizes) {
  std::ostringstream os;
  os << "torch.Size([";
  for (std::size_t i = 0; i < sizes.size(); ++i) os << (i ? ", " : "") << sizes[i];
  os << "])";
  return os.str();
}

std::string quotedList(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
  return out;
}

// Gives nothing when the metadata, the module's entry or a plain int version is absent. visit
// treats that like a version below 2.
std::optional<std::int64_t> savedVersion(const utils::Value& metadata, const std::string& prefix) {
  if (!metadata.isDict()) return std::nullopt;
  const utils::Value* entry = metadata.asDict().find(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
  if (!entry || !entry->isDict()) return std::nullopt;
  const utils::Value* v = entry->asDict().find("version");
  if (!v || !v->isInt() || v->isBigInt()) return std::nullopt;
  return v->asInt();
}

// One walk gathers everything, so that a single error can name all problems. by_name must be
// filled before visit starts at the root. The targets in copies are handles on the module's own
// tensors, so writing to them later fills the module.
struct Loader {
  const NamedTensors& entries;
  const utils::Value& metadata;
  std::map<std::string, torch::Tensor> by_name;
  std::vector<std::string> missing, unexpected, errors;
  std::vector<std::pair<torch::Tensor, torch::Tensor>> copies;  // (target, source)
  std::vector<std::function<void()>> own_steps;

  void visit(nn::Module& m, const std::string& prefix) {
    bool strict_here = true;
    if (auto* own = dynamic_cast<OwnLoadStep*>(&m)) {
      // The work handed back is only stored; loadStrict runs it after the error check.
      own_steps.push_back(own->_load_from_state_dict(by_name, prefix));
      // Silences missing and unexpected names for this module alone. Size mismatches are still
      // reported, and each child starts strict again in its own visit.
      strict_here = false;
    }
    std::vector<std::pair<std::string, torch::Tensor>> local;
    // Without recursion, because visit goes down into the children itself and would otherwise
    // handle their tensors twice.
    for (const auto& p : m.named_parameters(/*recurse=*/false)) local.emplace_back(p.key(), p.value());
    for (const auto& b : m.named_buffers(/*recurse=*/false)) local.emplace_back(b.key(), b.value());

    // A BatchNorm saved before version 2 has no num_batches_tracked.
    if (auto* bn = dynamic_cast<nn::BatchNorm2dImpl*>(&m); bn && bn->options.track_running_stats()) {
      const auto version = savedVersion(metadata, prefix);
      const std::string key = prefix + "num_batches_tracked";
      // A zero counter stands in so that an old checkpoint doesn't fail with a missing key. It
      // goes into by_name and not into entries, which hold just what the caller passed.
      if ((!version || *version < 2) && !by_name.count(key)) by_name.emplace(key, torch::zeros({}, torch::kLong));
    }

    std::set<std::string> own;
    for (auto& [name, target] : local) {
      own.insert(name);
      const std::string key = prefix + name;
      auto it = by_name.find(key);
      if (it == by_name.end()) {
        if (strict_here) missing.push_back(key);
        continue;
      }
      torch::Tensor source = it->second;
      // The tensor library still reads a 1-element vector into a scalar.
      if (target.dim() == 0 && source.dim() == 1) source = source[0];
      if (!source.sizes().equals(target.sizes())) {
        errors.push_back("size mismatch for " + key + ": copying a param with shape " + sizeText(source.sizes()) +
                         " from checkpoint, the shape in current model is " + sizeText(target.sizes()) + ".");
        continue;
      }
      copies.emplace_back(target, source);
    }
    std::set<std::string> children;
    for (const auto& c : m.named_children()) children.insert(c.key());
    for (const auto& [key, t] : entries) {
      if (!strict_here) break;
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      // With the prefix "model.", the key "model.0.conv.weight" gives "0". If no dot follows, find
      // returns npos and substr takes the whole rest, such as "weight".
      const std::string first = key.substr(prefix.size(), key.find('.', prefix.size()) - prefix.size());
      // Just the first name after the prefix is judged here. An unknown name further down is left
      // to the visit of the child it falls under, which keeps a key from being reported at every
      // level.
      if (!children.count(first) && !own.count(first)) unexpected.push_back(key);
    }
    for (const auto& c : m.named_children()) visit(*c.value(), prefix + c.key() + ".");
  }
};

}  // namespace

utils::weights::StateDict weightsOf(const nn::Module& module) {
  utils::weights::StateDict out;
  // One array per storage, so views of one storage stay views of one entry.
  std::map<const void*, NDArray> storages;
  for (auto& [name, tensor] : state_dict(module)) {
    torch::Tensor t = tensor.detach();
    if (!t.device().is_cpu()) t = t.to(torch::kCPU);
    const c10::Storage& st = t.storage();
    auto it = storages.find(st.data());
    if (it == storages.end()) {
      const DType dtype = dtypeOf(t.scalar_type());
      // Counts the whole storage, not this view: a 2-element float view into 24 bytes gives 6.
      // Later views of the same storage can then use the same array.
      const auto numel = static_cast<std::int64_t>(st.nbytes() / t.element_size());
      // A heap copy of the storage handle keeps the memory alive for as long as the array needs
      // it, even if the module goes first. For a CPU tensor nothing is copied, so later changes to
      // the weight show in the result.
      std::shared_ptr<void> owner(new c10::Storage(st), [](void* p) { delete static_cast<c10::Storage*>(p); });
      it = storages.emplace(st.data(), NDArray(dtype, {numel}, owner, const_cast<void*>(st.data()))).first;
    }
    utils::weights::Tensor w;
    w.storage = it->second;
    w.offset = t.storage_offset();
    w.size.assign(t.sizes().begin(), t.sizes().end());
    w.stride.assign(t.strides().begin(), t.strides().end());
    out.entries.emplace_back(name, std::move(w));
  }
  utils::ValueDict meta;
  addMetadata(module, "", meta);
  out.metadata = utils::Value::dict(std::move(meta));
  return out;
}

void loadStrict(nn::Module& module, const NamedTensors& entries, const utils::Value& metadata,
                const std::string& class_name) {
  Loader l{entries, metadata, {}, {}, {}, {}, {}, {}};
  for (const auto& [k, t] : entries) l.by_name.emplace(k, t);
  l.visit(module, "");
  std::vector<std::string> msgs = l.errors;
  // Both inserts go to the front, so the text lists missing keys first, then unexpected ones, then
  // size mismatches.
  if (!l.unexpected.empty()) {
    msgs.insert(msgs.begin(), "Unexpected key(s) in state_dict: " + quotedList(l.unexpected) + ". ");
  }
  if (!l.missing.empty()) msgs.insert(msgs.begin(), "Missing key(s) in state_dict: " + quotedList(l.missing) + ". ");
  if (!msgs.empty()) {
    std::string text = "Error(s) in loading state_dict for " + class_name + ":";
    for (const auto& m : msgs) text += "\n\t" + m;
    throw std::runtime_error(text);
  }
  // Autograd refuses in-place writes to leaf parameters that require gradients, so recording is
  // off for the steps and copies.
  torch::NoGradGuard no_grad;
  // The modules' own steps run before the plain copies, so where both write the same tensor the
  // copy has the last word.
  for (auto& step : l.own_steps) step();
  // copy_ converts the dtype and device as needed and keeps the target tensor itself, so whoever
  // else holds it sees the new values.
  for (auto& [target, source] : l.copies) target.copy_(source);
}

// Parents come before children, and the children are read after visit returns, so changes visit
// makes to them are followed. A module held by two parents is visited once through each.
void walkModules(nn::Module& module, const std::function<void(nn::Module&)>& visit) {
  visit(module);
  for (const auto& child : module.children()) walkModules(*child, visit);
}

}  // namespace tavixsdk::torchconf::detail
