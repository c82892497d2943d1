#pragma once

// Layer classes the graph builder's tests register with BaseModel: probes
// that record what they were built with and called with, a failing layer,
// and stand-ins with the network blocks' names and signatures for the
// descriptions that name blocks.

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

/// The network blocks' C2f and SPPF by name and signature, computed by one
/// convolution unit (the blocks themselves are another package's).
class C2fStandIn : public tc::Conv {
 public:
  explicit C2fStandIn(const tc::BoundArgs& a)
      : tc::Conv(a.integer("c1"), a.integer("c2"), {3}), n_layer(a.integer("n_layer")), shortcut(a.flag("shortcut")) {}
  static const tc::Signature& signature() {
    namespace A = tc::accepts;
    static const tc::Signature s = tc::Signature::init(
        "C2f", {tc::Param::required("c1", A::Int), tc::Param::required("c2", A::Int),
                tc::Param::optional("n_layer", A::Int, 1), tc::Param::optional("shortcut", A::Bool, false),
                tc::Param::optional("expansion", A::Float, 0.5),
                tc::Param::optional("kernel_size", A::Any, utils::Value::tuple({3, 3})),
                tc::Param::optional("activation", A::Any, "relu"), tc::Param::optional("groups", A::Int, 1),
                tc::Param::optional("padding_mode", A::Text, "zeros")});
    return s;
  }
  std::int64_t n_layer;
  bool shortcut;
};

class SPPFStandIn : public tc::Conv {
 public:
  explicit SPPFStandIn(const tc::BoundArgs& a) : tc::Conv(a.integer("c1"), a.integer("c2"), {1}) {}
  static const tc::Signature& signature() {
    namespace A = tc::accepts;
    static const tc::Signature s = tc::Signature::init(
        "SPPF", {tc::Param::required("c1", A::Int), tc::Param::required("c2", A::Int),
                 tc::Param::optional("kernel_size", A::Int, 5), tc::Param::optional("n_level", A::Int, 3)});
    return s;
  }
};

/// A Mux of a type of its own, registered under the layer table's name.
class MarkedMux : public tc::Mux {
 public:
  explicit MarkedMux(const tc::BoundArgs& a) : tc::Mux(a) {}
  static const tc::Signature& signature() { return tc::Mux::signature(); }
};

/// The model description format's example: layer 3 joins layer 2's output
/// and the kept output of layer 0 (C2f and SPPF are the stand-ins above).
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
                                   tc::layerType<Lin>("Lin"), tc::layerType<C2fStandIn>("C2f"),
                                   tc::layerType<SPPFStandIn>("SPPF"), tc::layerType<MarkedMux>("Mux")});
  });
}

}  // namespace tavixsdk::test
