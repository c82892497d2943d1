/*
 * Implements the value passed between layers as a variant of a tensor and a shared pointer to a
 * list. The accessors check the kind first and throw TypeError on a mismatch. Copies of a list
 * value share its items; deepCopy breaks that link.
 */
#include "tavixsdk/torchconf/layer_value.h"

#include "tavixsdk/torchconf/errors.h"

namespace tavixsdk::torchconf {

LayerValue::LayerValue() : v_(std::make_shared<List>()) {}

LayerValue::LayerValue(torch::Tensor tensor) : v_(std::move(tensor)) {}

LayerValue LayerValue::list(List items) {
  LayerValue v;
  // The default constructor has just made a fresh list, so the swap cannot touch another value's
  // items.
  std::get<std::shared_ptr<List>>(v.v_)->swap(items);
  return v;
}

const torch::Tensor& LayerValue::tensor() const {
  if (!isTensor()) throw TypeError("expected a tensor, got a list");
  return std::get<torch::Tensor>(v_);
}

LayerValue::List& LayerValue::items() const {
  if (isTensor()) throw TypeError("expected a list, got a tensor");
  return *std::get<std::shared_ptr<List>>(v_);
}

std::vector<torch::Tensor> LayerValue::tensors(const std::string& who) const {
  if (isTensor()) throw TypeError(who + " expected a list of tensors, got a tensor");
  std::vector<torch::Tensor> out;
  const List& l = items();
  out.reserve(l.size());
  for (const auto& item : l) {
    if (!item.isTensor()) throw TypeError(who + " expected a list of tensors, got a list holding a list");
    out.push_back(item.tensor());
  }
  return out;
}

bool LayerValue::is(const LayerValue& other) const {
  if (isTensor() != other.isTensor()) return false;
  // Compares identity, not contents: a clone with equal elements is a different object.
  if (isTensor()) return tensor().unsafeGetTensorImpl() == other.tensor().unsafeGetTensorImpl();
  return std::get<std::shared_ptr<List>>(v_) == std::get<std::shared_ptr<List>>(other.v_);
}

std::string LayerValue::typeName() const { return isTensor() ? "Tensor" : "list"; }

LayerValue LayerValue::deepCopy() const {
  if (isTensor()) {
    const torch::Tensor& t = tensor();
    // An undefined tensor cannot be cloned, so it is passed through.
    return t.defined() ? LayerValue(t.clone()) : LayerValue(t);
  }
  List copy;
  // A list that occurs twice in the input becomes two separate lists in the copy.
  for (const auto& item : items()) copy.push_back(item.deepCopy());
  return list(std::move(copy));
}

}  // namespace tavixsdk::torchconf
