#pragma once

// The NPU runtime of RK3588 and RK3576 boards as the kit drives it: a
// runtime object that loads a model file, is initialised for a target
// platform and runs inference on channels-last inputs.
//
// No NPU runtime exists on the machines the kit is built and tested on, so
// the runtime the kit makes is its own stand-in. It runs the kit's model
// container (the magic "TAVXRKNN", a little-endian 32-bit version, then an
// ONNX model whose inputs are batch x height x width x channels float32)
// through ONNX Runtime on the CPU: it accepts the targets "rk3588" and
// "rk3576", casts every input to float32, and returns the model's outputs
// (channels first) as float32 arrays.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInfer {

class TAVIX_EXPORT RKNN {
 public:
  virtual ~RKNN();
  /// Loads the model file at `path`; 0 on success, a negative status
  /// otherwise.
  virtual int load_rknn(const std::string& path) = 0;
  /// Prepares the loaded model for `target`; 0 on success, a negative
  /// status otherwise.
  virtual int init_runtime(const std::string& target) = 0;
  /// Runs the model on `inputs` in the model's input order;
  /// `data_format` names their layout ("nhwc").
  /// \throws std::runtime_error before a successful init_runtime, or when
  /// the inputs do not fit the model; std::invalid_argument for another
  /// data format.
  virtual std::vector<utils::NDArray> inference(const std::vector<utils::NDArray>& inputs,
                                                const std::string& data_format) = 0;
};

/// A new runtime object of the runtime this machine has (the stand-in).
TAVIX_EXPORT std::unique_ptr<RKNN> makeRknnRuntime();

/// The container's magic and version.
inline constexpr std::string_view kRknnMagic = "TAVXRKNN";
inline constexpr unsigned kRknnVersion = 1;

/// An ONNX model (channels-last float32 inputs) in the stand-in's container.
inline std::string packRknnModel(std::string_view onnx_model) {
  std::string out(kRknnMagic);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((kRknnVersion >> (8 * i)) & 0xffu);
  out.append(onnx_model);
  return out;
}

}  // namespace tavixsdk::tavixInfer
