// The pickle reader on arbitrary bytes: it must fail only with
// UnpicklingError, never crash or allocate beyond the fuzzer's limit, and
// whatever it accepts must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/utils/pickle.h"
#include "tavixsdk/utils/pyrepr.h"

using namespace tavixsdk::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    pickle::allowEnumClass({"tavixtest.kit", "Color"}, {{"Red", 1}, {"Blue", 2}, {"Named", "n"}});
    pickle::allowRecordClass({"tavixtest.kit", "Point"});
    return true;
  }();
  (void)registered;
  Value v;
  try {
    v = pickle::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const pickle::UnpicklingError&) {
    return 0;
  }
  Value again = pickle::loads(pickle::dumps(v));
  if (!identical(v, again)) __builtin_trap();
  try {
    (void)pyRepr(v);
  } catch (const std::invalid_argument&) {
    // an int beyond 4300 digits has no text form, as in Python
  }
  return 0;
}
