// The JSON reader on arbitrary bytes: it must fail only with its decode
// errors, and whatever it accepts must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/utils/pyjson.h"

using namespace tavixsdk::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = pyjson::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::invalid_argument&) {  // JSONDecodeError, UTF-8 and int-size errors
    return 0;
  }
  if (!identical(pyjson::loads(pyjson::dumps(v)), v)) __builtin_trap();
  try {
    if (!identical(pyjson::loads(pyjson::dumpsIndented(v)), v)) __builtin_trap();
  } catch (const std::invalid_argument&) {
    // lone surrogates have no UTF-8 form
  }
  return 0;
}
