#pragma once

// What flows between the layers of a network: one tensor, or an ordered list
// of layer values. Every layer takes exactly one layer value and returns one.
//
// A list is a shared handle, like a Python list: copying a LayerValue that
// holds a list copies the handle, not the items, so a layer that hands its
// input on (Mux) hands on the very list, and a change through one handle
// (predict_img converting the first element) shows through every other.

#include <torch/torch.h>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::torchconf {

class TAVIX_EXPORT LayerValue {
 public:
  using List = std::vector<LayerValue>;

  /// A new, empty list.
  LayerValue();
  /// One tensor.
  LayerValue(torch::Tensor tensor);  // NOLINT: a tensor is a layer value
  /// A new list holding `items`.
  static LayerValue list(List items = {});

  bool isTensor() const { return std::holds_alternative<torch::Tensor>(v_); }
  bool isList() const { return !isTensor(); }

  /// The tensor.
  /// \throws TypeError "expected a tensor, got a list" for a list.
  const torch::Tensor& tensor() const;
  /// The list's items, shared with every copy of this value.
  /// \throws TypeError "expected a list, got a tensor" for a tensor.
  List& items() const;
  /// The tensors of a list whose items are all tensors (what the joining
  /// layers take).
  /// \throws TypeError naming `who` for a tensor, or a list holding a list.
  std::vector<torch::Tensor> tensors(const std::string& who) const;

  /// The same object: the same list, or the same tensor.
  bool is(const LayerValue& other) const;

  /// "Tensor" or "list", for messages.
  std::string typeName() const;

  /// A copy whose tensors are clones and whose lists are new lists: nothing
  /// done to the copy reaches this value.
  LayerValue deepCopy() const;

 private:
  std::variant<torch::Tensor, std::shared_ptr<List>> v_;
};

}  // namespace tavixsdk::torchconf
