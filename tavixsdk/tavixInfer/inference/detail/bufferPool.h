#pragma once

// Memory for the engines' per-call arrays (network inputs, result images).
// A released buffer is kept and handed out again for the next request of
// the same size, as ONNX Runtime's own arena does for its tensors: a frame's
// arrays then reuse resident memory instead of faulting in fresh pages on
// every call, which costs as much as the network itself on some machines.
// Callers see ordinary arrays; a buffer returns to the pool when the last
// array over it is released, from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavixsdk::tavixInfer::detail {

/// An uninitialised buffer of `bytes` bytes, 64-byte aligned.
std::shared_ptr<std::uint8_t> pooledBuffer(std::size_t bytes);

/// Bytes currently kept for reuse (for tests).
std::size_t pooledBytes();

}  // namespace tavixsdk::tavixInfer::detail
