#pragma once

// The profiler's operation counter: multiply-accumulate operations of one
// run of a layer, counted from the shapes of the LibTorch operations it
// calls while a thread-local recorder is installed on the calling thread.
//
// Counted: convolutions (every kind reaches aten::convolution): output
// elements × input channels per group × kernel elements (transposed: input
// elements × output channels per group × kernel elements); matrix products (what linear
// layers reach: mm, addmm, bmm, baddbmm): m × k × n per batch; batch normalisation: one per element;
// max and average pooling: output elements × window elements; adaptive
// average pooling: one per input element. Everything else counts nothing.

#include <cstdint>
#include <functional>

namespace tavixsdk::torchconf::detail {

/// Runs `run` on this thread and returns the multiply-accumulates of the
/// counted operations it called. Nested calls count into the innermost.
std::int64_t countMacs(const std::function<void()>& run);

}  // namespace tavixsdk::torchconf::detail
