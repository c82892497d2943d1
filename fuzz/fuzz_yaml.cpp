// The YAML reader on arbitrary bytes: it must fail only with its errors
// (never a crash, a runaway recursion or an allocation past the fuzzer's
// limit: aliases are bounded by the input's size), and whatever it accepts
// must survive a pickle round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/yamlDocument.h"

using namespace tavixsdk::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = parseYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::invalid_argument&) {  // UTF-8, values, unhashable keys
    return 0;
  } catch (const std::runtime_error&) {  // syntax, tags, aliases, documents
    return 0;
  } catch (const std::out_of_range&) {  // ints beyond 64 bits where one is needed
    return 0;
  }
  if (!identical(pickle::loads(pickle::dumps(v)), v)) __builtin_trap();
  return 0;
}
