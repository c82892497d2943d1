// The array-file readers on arbitrary bytes, read both as one NPY file and
// as an NPZ archive: they must fail only with their documented errors, never
// crash or allocate beyond what the input holds, and whatever they accept
// must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/utils/npy.h"

using namespace tavixsdk::utils;

namespace {

void expectRoundTrip(const NDArray& a) {
  const NDArray again = npy::loads(npy::dumps(a));
  if (again.dtype() != a.dtype() || again.shape() != a.shape() ||
      std::memcmp(again.data(), a.data(), a.nbytes()) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    expectRoundTrip(npy::loads(bytes));
  } catch (const std::invalid_argument&) {
  }
  try {
    const npy::NpzFile z = npy::NpzFile::fromBytes(bytes);
    for (const auto& key : z.files()) {
      try {
        expectRoundTrip(z[key]);
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
        // two members whose names differ only by ".npy" share a key
      }
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
