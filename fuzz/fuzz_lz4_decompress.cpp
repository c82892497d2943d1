// The LZ4 frame reader on arbitrary bytes: it must fail only with
// std::invalid_argument and never trust a size a frame header claims.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/utils/lz4frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::string out = tavixsdk::utils::lz4FrameDecompress(
        std::string_view(reinterpret_cast<const char*>(data), size), std::size_t{64} << 20);
    if (tavixsdk::utils::lz4FrameDecompress(tavixsdk::utils::lz4FrameCompress(out)) != out) {
      __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
