#pragma once

// The floor the inference benchmarks measure the kit against: a network run
// through ONNX Runtime's C API by hand, in a session of the benchmark's own
// (never one of an engine) with explicit options: the given number of
// intra-op threads, no inter-op pool, workers that do not spin. Inputs go
// in as the networks take them (1 x C x H x W half floats), converted by
// OpenCV; outputs come back as H x W x C float32 Mats. Only the C API's
// declarations are the kit's (detail/ort.h binds the same library the kit
// loads, by hand here, so the floor shares no code or state of the kit's
// binding).

#include <dlfcn.h>
#include <sched.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"

namespace tavixsdk::bench {

namespace ort = tavixsdk::tavixInfer::detail::ort;

/// The library the kit loads, bound here by hand: dlopen by absolute path
/// (the same file, so the same loaded library), the function table of the
/// kit's version, an environment and CPU memory description of its own.
/// Made once and kept for the life of the process (never released, so
/// nothing of it runs after the library's own exit-time teardown).
class BareOrt {
 public:
  static const BareOrt& instance() { return at((LIB_DIR() / "libonnxruntime.so.1").string()); }
  /// The library at `path` (the first call's path; a program without the
  /// kit names it itself).
  static const BareOrt& at(const std::string& path) {
    static const BareOrt* const bare = new BareOrt(path);
    return *bare;
  }
  const ort::Api& api() const { return api_; }
  ort::OrtEnv* env() const { return env_; }
  const ort::OrtMemoryInfo* cpuMemory() const { return memory_; }
  void check(ort::OrtStatus* status) const {
    if (!status) return;
    const std::string message = api_.GetErrorMessage(status);
    api_.ReleaseStatus(status);
    throw std::runtime_error(message);
  }
  template <typename T>
  ort::OrtPtr<T> own(T* p, void (*release)(T*)) const {
    return ort::OrtPtr<T>(p, ort::Releaser<T>{release});
  }

 private:
  explicit BareOrt(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error("cannot load " + path);
    struct Base {
      const void* (*GetApi)(std::uint32_t);
      const char* (*GetVersionString)();
    };
    auto get_base = reinterpret_cast<const Base* (*)()>(dlsym(library, "OrtGetApiBase"));
    if (!get_base) throw std::runtime_error(path + " has no OrtGetApiBase");
    const auto* table = static_cast<const void* const*>(get_base()->GetApi(ort::kApiVersion));
    if (!table) throw std::runtime_error(path + " has no table of the kit's version");
    auto bind = [&](auto& slot, std::size_t index) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(const_cast<void*>(table[index]));
    };
    bind(api_.GetErrorMessage, 2);
    bind(api_.CreateEnv, 3);
    bind(api_.CreateSessionFromArray, 8);
    bind(api_.Run, 9);
    bind(api_.CreateSessionOptions, 10);
    bind(api_.SetIntraOpNumThreads, 24);
    bind(api_.SetInterOpNumThreads, 25);
    bind(api_.CreateTensorWithDataAsOrtValue, 49);
    bind(api_.GetTensorMutableData, 51);
    bind(api_.GetTensorElementType, 60);
    bind(api_.GetDimensionsCount, 61);
    bind(api_.GetDimensions, 62);
    bind(api_.GetTensorTypeAndShape, 65);
    bind(api_.CreateCpuMemoryInfo, 69);
    bind(api_.ReleaseStatus, 93);
    bind(api_.ReleaseSession, 95);
    bind(api_.ReleaseValue, 96);
    bind(api_.ReleaseTensorTypeAndShapeInfo, 99);
    bind(api_.ReleaseSessionOptions, 100);
    bind(api_.AddSessionConfigEntry, 130);
    check(api_.CreateEnv(/*error*/ 3, "bare", &env_));
    check(api_.CreateCpuMemoryInfo(/*arena*/ 1, /*default*/ 0, &memory_));
  }
  ort::Api api_{};
  ort::OrtEnv* env_ = nullptr;
  ort::OrtMemoryInfo* memory_ = nullptr;
};

/// The number of CPUs the calling thread may run on.
inline int allowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(1, CPU_COUNT(&allowed));
}

class BareSession {
 public:
  BareSession(const std::string& model, int threads) : BareSession(BareOrt::instance(), model, threads) {}
  BareSession(const BareOrt& runtime, const std::string& model, int threads) : rt_(&runtime) {
    const ort::Api& api = rt_->api();
    ort::OrtSessionOptions* raw = nullptr;
    rt_->check(api.CreateSessionOptions(&raw));
    auto options = rt_->own(raw, api.ReleaseSessionOptions);
    rt_->check(api.SetIntraOpNumThreads(options.get(), threads));
    rt_->check(api.SetInterOpNumThreads(options.get(), 1));
    rt_->check(api.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0"));
    ort::OrtSession* session = nullptr;
    rt_->check(api.CreateSessionFromArray(rt_->env(), model.data(), model.size(), options.get(),
                                          &session));
    session_ = rt_->own(session, api.ReleaseSession);
  }

  /// One run: each input an H x W x C float32 Mat; each output as H x W x C
  /// float32 (half or single float outputs).
  std::vector<cv::Mat> run(const std::vector<std::pair<const char*, cv::Mat>>& inputs,
                           const std::vector<const char*>& output_names) {
    const ort::Api& api = rt_->api();
    if (buffers_.size() != inputs.size()) buffers_.resize(inputs.size());
    std::vector<ort::OrtPtr<ort::OrtValue>> values;
    std::vector<const ort::OrtValue*> in;
    std::vector<const char*> in_names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const cv::Mat& m = inputs[i].second;
      const int c = m.channels();
      const std::int64_t shape[] = {1, c, m.rows, m.cols};
      const std::size_t plane = static_cast<std::size_t>(m.rows) * m.cols;
      buffers_[i].resize(plane * c);
      cv::Mat half;
      m.convertTo(half, CV_16F);
      std::vector<cv::Mat> planes;
      for (int k = 0; k < c; ++k) {
        planes.emplace_back(m.rows, m.cols, CV_16FC1, buffers_[i].data() + k * plane);
      }
      cv::split(half, planes);
      ort::OrtValue* v = nullptr;
      rt_->check(api.CreateTensorWithDataAsOrtValue(rt_->cpuMemory(), buffers_[i].data(),
                                                    buffers_[i].size() * 2, shape, 4,
                                                    ort::kFloat16, &v));
      values.push_back(rt_->own(v, api.ReleaseValue));
      in.push_back(v);
      in_names.push_back(inputs[i].first);
    }
    std::vector<ort::OrtValue*> out(output_names.size(), nullptr);
    rt_->check(api.Run(session_.get(), nullptr, in_names.data(), in.data(), in.size(),
                       output_names.data(), output_names.size(), out.data()));
    std::vector<cv::Mat> results;
    for (ort::OrtValue* v : out) {
      auto owned = rt_->own(v, api.ReleaseValue);
      ort::OrtTensorTypeAndShapeInfo* raw_info = nullptr;
      rt_->check(api.GetTensorTypeAndShape(v, &raw_info));
      auto info = rt_->own(raw_info, api.ReleaseTensorTypeAndShapeInfo);
      int type = 0;
      std::size_t rank = 0;
      rt_->check(api.GetTensorElementType(info.get(), &type));
      rt_->check(api.GetDimensionsCount(info.get(), &rank));
      std::vector<std::int64_t> dims(rank);
      rt_->check(api.GetDimensions(info.get(), dims.data(), rank));
      void* data = nullptr;
      rt_->check(api.GetTensorMutableData(v, &data));
      if (rank < 2) throw std::runtime_error("bare run: an output of rank below 2");
      const int h = static_cast<int>(dims[rank - 2]);
      const int w = static_cast<int>(dims[rank - 1]);
      const int c = rank >= 3 ? static_cast<int>(dims[rank - 3]) : 1;
      const int depth = type == ort::kFloat16 ? CV_16F : type == ort::kFloat ? CV_32F : -1;
      if (depth < 0) throw std::runtime_error("bare run: an output neither half nor float");
      const std::size_t plane_bytes = static_cast<std::size_t>(h) * w * CV_ELEM_SIZE1(depth);
      std::vector<cv::Mat> planes;
      for (int k = 0; k < c; ++k) {
        planes.emplace_back(h, w, CV_MAKETYPE(depth, 1), static_cast<char*>(data) + k * plane_bytes);
      }
      cv::Mat merged, result;
      if (c == 1) {
        merged = planes[0];
      } else {
        cv::merge(planes, merged);
      }
      merged.convertTo(result, CV_32F);  // a copy: the output is released now
      results.push_back(std::move(result));
    }
    return results;
  }

 private:
  const BareOrt* rt_;
  ort::OrtPtr<ort::OrtSession> session_;
  std::vector<std::vector<std::uint16_t>> buffers_;  // one per input, reused
};

}  // namespace tavixsdk::bench
