// The weights-file reader on arbitrary bytes. The first byte picks the
// layer: odd feeds the rest to the whole reader (zip archive, records,
// storages), even feeds it to the weights profile of the pickle reader with
// storages made up on demand. Either must fail only with its own errors,
// never crash or allocate beyond the fuzzer's limit, and a state dict it
// accepts must write and read back unchanged.
//
// Seeds (fuzz/corpus/weights_read): files the tensor library writes (a
// convolution with batch-norm state, views of one storage with a Parameter,
// one tensor of each element type), each after a one byte, and, for the
// pickle layer, a zero byte followed by each file's data.pkl (the *_pkl files).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/weightsFile.h"

using namespace tavixsdk::utils;

namespace {

bool sameTensors(const weights::StateDict& a, const weights::StateDict& b) {
  if (a.entries.size() != b.entries.size() || !identical(a.metadata, b.metadata)) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& [na, ta] = a.entries[i];
    const auto& [nb, tb] = b.entries[i];
    if (na != nb || ta.dtype() != tb.dtype() || ta.offset != tb.offset || ta.size != tb.size ||
        ta.stride != tb.stride || ta.requires_grad != tb.requires_grad ||
        ta.parameter != tb.parameter || ta.storage.nbytes() != tb.storage.nbytes() ||
        std::memcmp(ta.storage.data(), tb.storage.data(), ta.storage.nbytes()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    weights::StateDict dict;
    try {
      dict = weights::readStateDict(rest);
    } catch (const weights::WeightsFileError&) {
      return 0;
    } catch (const pickle::UnpicklingError&) {
      return 0;
    }
    try {
      if (!sameTensors(dict, weights::readStateDict(weights::writeStateDict(dict, "archive")))) {
        __builtin_trap();
      }
    } catch (const pickle::PicklingError&) {
      // plain metadata values the writer does not carry (sets, byte strings)
    }
    return 0;
  }
  try {
    pickle::loadWeights(rest, [](const pickle::StorageRef& ref) {
      if (ref.numel > (1 << 16)) throw pickle::UnpicklingError("storage too large for the fuzzer");
      return NDArray(ref.dtype, {ref.numel});
    });
  } catch (const pickle::UnpicklingError&) {
  }
  return 0;
}
