#pragma once

// Helpers of the network builder's tests.

#include <torch/torch.h>

#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::test {

inline std::vector<std::string> keysOf(const std::vector<std::pair<std::string, torch::Tensor>>& sd) {
  std::vector<std::string> out;
  for (const auto& [k, v] : sd) out.push_back(k);
  return out;
}

/// Gives a batch normalisation statistics and affine values far from the
/// initial ones, so folding it is a real test.
inline void randomise(torch::nn::BatchNorm2dImpl& bn) {
  torch::NoGradGuard g;
  bn.weight.copy_(torch::randn_like(bn.weight));
  bn.bias.copy_(torch::randn_like(bn.bias));
  bn.running_mean.copy_(torch::randn_like(bn.running_mean));
  bn.running_var.copy_(torch::rand_like(bn.running_var) + 0.5);
}

inline void randomiseBatchNorms(torch::nn::Module& m) {
  if (auto* bn = dynamic_cast<torch::nn::BatchNorm2dImpl*>(&m)) randomise(*bn);
  for (const auto& child : m.modules(/*include_self=*/false)) {
    if (auto* bn = dynamic_cast<torch::nn::BatchNorm2dImpl*>(child.get())) randomise(*bn);
  }
}

/// A tensor's values as float32 bytes, for the Python oracle.
inline std::string bytesOf(const torch::Tensor& t) {
  const torch::Tensor c = t.detach().to(torch::kFloat).contiguous();
  return std::string(static_cast<const char*>(c.data_ptr()), static_cast<std::size_t>(c.nbytes()));
}

/// A shape as Python writes a tuple.
inline std::string shapeText(const std::vector<std::int64_t>& s) {
  std::vector<utils::Value> v(s.begin(), s.end());
  return utils::pyRepr(utils::Value::tuple(std::move(v)));
}

}  // namespace tavixsdk::test
