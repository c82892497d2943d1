/*
 * Implements the RKNN interface by running an ONNX model through ONNX Runtime on the CPU. Calls go
 * in three stages: load_rknn checks the container and keeps the model bytes, init_runtime builds a
 * session from them, and inference feeds that session and returns its outputs. A new load drops
 * the session, so init_runtime must succeed again before inference. A bad file, target or model
 * comes back as a status code, while inference reports its errors by throwing.
 */
#include "tavixsdk/tavixInfer/inference/rknn.h"

#include <optional>
#include <stdexcept>

#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/utils/dtype_dispatch.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::tavixInfer {

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailed = -1;
// Eight magic bytes and four version bytes make 12, the offset at which the ONNX model starts.
constexpr std::size_t kHeaderSize = kRknnMagic.size() + 4;

utils::NDArray toFloat32(const utils::NDArray& in) {
  if (in.dtype() == utils::DType::Float32) return in;
  utils::NDArray out(utils::DType::Float32, in.shape());
  float* dst = out.ptr<float>();
  const std::uint8_t* src = in.data();
  utils::withElementType(in.dtype(), [&](auto tag) {
    using T = decltype(tag);
    // Treats the source as one packed run, so the shape plays no part: element i starts at byte i
    // * sizeof(T).
    for (std::size_t i = 0; i < in.size(); ++i) {
      const T v = utils::loadElement<T>(src + i * sizeof(T));
      if constexpr (std::is_same_v<T, cv::float16_t>) {
        dst[i] = detail::halfToFloat(v.bits());
      } else {
        dst[i] = static_cast<float>(v);
      }
    }
  });
  return out;
}

class StandIn final : public RKNN {
 public:
  int load_rknn(const std::string& path) override {
    std::string bytes;
    try {
      bytes = utils::readFileBytes(path, utils::kMaxDataFileBytes);
    } catch (const utils::OSError&) {
      return kStatusFailed;
    }
    if (bytes.size() < kHeaderSize || bytes.compare(0, kRknnMagic.size(), kRknnMagic) != 0) {
      return kStatusFailed;
    }
    // Goes from the last version byte to the first, so bytes 01 00 00 00 give 1. The unsigned char
    // cast keeps a byte above 0x7f from being sign-extended.
    unsigned version = 0;
    for (int i = 3; i >= 0; --i) {
      version = (version << 8) | static_cast<unsigned char>(bytes[kRknnMagic.size() + i]);
    }
    if (version != kRknnVersion) return kStatusFailed;
    model_ = bytes.substr(kHeaderSize);
    // The old session belongs to the previous model. Failed loads return earlier and leave both
    // model and session as they were.
    session_.reset();
    return kStatusOk;
  }

  int init_runtime(const std::string& target) override {
    if (!model_ || (target != "rk3588" && target != "rk3576")) return kStatusFailed;
    // The stand-in's "NPU" is ONNX Runtime on the CPU. A missing ONNX
    // Runtime is the binding's error, as for the ONNX loaders.
    auto rt = detail::ort::runtime();
    try {
      session_ = std::make_shared<detail::ort::Session>(std::move(rt), *model_, false);
    } catch (const std::runtime_error&) {
      return kStatusFailed;  // a model the runtime cannot load
    }
    input_names_ = session_->inputNames();
    output_names_ = session_->outputNames();
    return kStatusOk;
  }

  std::vector<utils::NDArray> inference(const std::vector<utils::NDArray>& inputs,
                                        const std::string& data_format) override {
    if (data_format != "nhwc") {
      throw std::invalid_argument("unsupported data_format: " + data_format);
    }
    if (!session_) throw std::runtime_error("RKNN runtime is not initialised");
    if (inputs.size() != input_names_.size()) {
      throw std::runtime_error("the model takes " + std::to_string(input_names_.size()) +
                               " inputs, got " + std::to_string(inputs.size()));
    }
    // Inputs are matched to names by position alone, so the caller must keep the model's input
    // order.
    std::vector<std::pair<std::string, utils::NDArray>> feed;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      feed.emplace_back(input_names_[i], toFloat32(inputs[i]));
    }
    std::vector<utils::NDArray> outputs = session_->run(feed, output_names_);
    for (auto& out : outputs) out = toFloat32(out);
    return outputs;
  }

 private:
  std::optional<std::string> model_;
  std::shared_ptr<detail::ort::Session> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace

RKNN::~RKNN() = default;

std::unique_ptr<RKNN> makeRknnRuntime() { return std::make_unique<StandIn>(); }

}  // namespace tavixsdk::tavixInfer
