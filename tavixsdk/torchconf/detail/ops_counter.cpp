#include "tavixsdk/torchconf/detail/ops_counter.h"

#include <ATen/record_function.h>

#include <cstring>
#include <numeric>
#include <optional>

namespace tavixsdk::torchconf::detail {

namespace {

// The recorder of the current run on this thread, or none.
thread_local std::int64_t* t_macs = nullptr;

std::int64_t product(c10::IntArrayRef dims) {
  return std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>());
}

// What the start of a counted operation knows (its inputs are valid only
// then): a fixed count, and a count per output element for the end.
struct Count : at::ObserverContext {
  std::int64_t fixed = 0;
  std::int64_t per_output = 0;
};

bool is(const char* name, const char* op) { return std::strcmp(name, op) == 0; }

std::unique_ptr<at::ObserverContext> onStart(const at::RecordFunction& fn) {
  if (!t_macs) return nullptr;
  const char* name = fn.name();
  if (std::strncmp(name, "aten::", 6) != 0) return nullptr;
  name += 6;
  const auto& in = fn.inputs();
  if (in.empty() || !in[0].isTensor()) return nullptr;
  const at::Tensor& x = in[0].toTensor();
  auto count = std::make_unique<Count>();
  if (is(name, "convolution") && in.size() > 6 && in[1].isTensor()) {
    const at::Tensor& w = in[1].toTensor();
    const std::int64_t kernel = product(w.sizes().slice(2));
    if (in[6].isBool() && in[6].toBool()) {
      count->fixed = x.numel() * w.size(1) * kernel;  // transposed
    } else {
      count->per_output = w.size(1) * kernel;
    }
  } else if ((is(name, "mm") || is(name, "bmm")) && in.size() > 1 && in[1].isTensor()) {
    // Linear layers reach the matrix products (LibTorch's Linear never calls
    // aten::linear): m × k × n, batched.
    count->fixed = x.numel() * in[1].toTensor().size(-1);
  } else if ((is(name, "addmm") || is(name, "baddbmm")) && in.size() > 2 && in[1].isTensor() &&
             in[2].isTensor()) {
    count->fixed = in[1].toTensor().numel() * in[2].toTensor().size(-1);
  } else if (is(name, "batch_norm") || is(name, "adaptive_avg_pool2d")) {
    count->fixed = x.numel();
  } else if ((is(name, "max_pool2d") || is(name, "avg_pool2d")) && in.size() > 1 && in[1].isIntList()) {
    const auto k = in[1].toIntVector();
    count->per_output = k.size() == 1 ? k[0] * k[0] : product(k);
  } else {
    return nullptr;
  }
  return count;
}

void onEnd(const at::RecordFunction& fn, at::ObserverContext* context) {
  auto* count = static_cast<Count*>(context);
  if (!t_macs || !count) return;
  std::int64_t outputs = 0;
  if (count->per_output) {
    const auto& out = fn.outputs();
    if (!out.empty() && out[0].isTensor()) outputs = out[0].toTensor().numel();
  }
  *t_macs += count->fixed + outputs * count->per_output;
}

}  // namespace

std::int64_t countMacs(const std::function<void()>& run) {
  std::int64_t total = 0;
  struct Recorder {
    std::int64_t* outer = t_macs;
    std::optional<at::CallbackHandle> handle;
    ~Recorder() {
      if (handle) at::removeCallback(*handle);
      t_macs = outer;
    }
  } recorder;
  t_macs = &total;
  // One callback per thread: an inner count takes over the pointer only.
  if (!recorder.outer) {
    recorder.handle = at::addThreadLocalCallback(
        at::RecordFunctionCallback(onStart, onEnd).needsInputs(true).needsOutputs(true).scopes(
            {at::RecordScope::FUNCTION}));
  }
  run();
  return total;
}

}  // namespace tavixsdk::torchconf::detail
