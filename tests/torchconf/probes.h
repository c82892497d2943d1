#pragma once

// Layer classes the graph builder's tests register with BaseModel: probes
// that record what they were built with and called with, and a failing
// layer.

#include <torch/torch.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tavixsdk/torchconf/base/conv.h"

namespace tavixsdk::test {

namespace tc = torchconf;

/// Takes anything; hands its input on and remembers it.
class Probe : public torch::nn::Module {
 public:
  explicit Probe(const tc::BoundArgs& a) : args(a) {}
  static const tc::Signature& signature() {
    static const tc::Signature s = tc::Signature::init("Probe", {}, tc::SignatureOptions{true, true, true});
    return s;
  }
  tc::LayerValue forward(const tc::LayerValue& x) {
    seen.push_back(x);
    training_seen.push_back(is_training());
    grad_seen.push_back(torch::GradMode::is_enabled());
    return x;
  }
  tc::BoundArgs args;
  std::vector<tc::LayerValue> seen;
  std::vector<bool> training_seen, grad_seen;
};

/// Fails when called; refuses to be built with a "refuse" argument.
class Failing : public torch::nn::Module {
 public:
  explicit Failing(const tc::BoundArgs& a) {
    if (!a.isNone("refuse")) throw std::invalid_argument("refused " + a.value("refuse").asStr());
  }
  static const tc::Signature& signature() {
    static const tc::Signature s =
        tc::Signature::init("Failing", {tc::Param::optional("refuse", tc::accepts::Any, utils::Value())});
    return s;
  }
  torch::Tensor forward(const torch::Tensor&) { throw std::runtime_error("boom"); }
};

/// A linear layer, to see the initial weights of Linear.
class Lin : public torch::nn::Module {
 public:
  explicit Lin(const tc::BoundArgs& a) {
    fc = register_module("fc", torch::nn::Linear(torch::nn::LinearOptions(a.integer("in"), a.integer("out"))
                                                     .bias(a.flag("bias"))));
  }
  static const tc::Signature& signature() {
    static const tc::Signature s = tc::Signature::init(
        "Lin", {tc::Param::required("in", tc::accepts::Int), tc::Param::required("out", tc::accepts::Int),
                tc::Param::optional("bias", tc::accepts::Bool, true)});
    return s;
  }
  torch::Tensor forward(const torch::Tensor& x) { return fc(x); }
  torch::nn::Linear fc{nullptr};
};

/// A Mux of a type of its own, registered under the layer table's name.
class MarkedMux : public tc::Mux {
 public:
  explicit MarkedMux(const tc::BoundArgs& a) : tc::Mux(a) {}
  static const tc::Signature& signature() { return tc::Mux::signature(); }
};

/// The model description format's example: layer 3 joins layer 2's output
/// and the kept output of layer 0.
inline const char* kExampleDescription =
    "forwards: [[stem, head]]\n"
    "stem:\n"
    "  - [0, -1, Conv, [3, 16, 3, 2]]\n"
    "  - [1, -1, C2f, [16, 32, 1, {shortcut: true}]]\n"
    "head:\n"
    "  - [2, -1, SPPF, [32, 32]]\n"
    "  - [3, [-1, 0], Concat, [1]]\n";

inline void registerProbes() {
  static std::once_flag once;
  std::call_once(once, [] {
    tc::BaseModel::registerLayers({tc::layerType<Probe>("Probe"), tc::layerType<Failing>("Failing"),
                                   tc::layerType<Lin>("Lin"), tc::layerType<MarkedMux>("Mux")});
  });
}

}  // namespace tavixsdk::test
