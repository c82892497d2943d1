// Stored records: the fuzzer's bytes are a pickle, as a runtime file or a
// remote sensor host's reply holds one, read with the kit's record classes
// and enumerations allowed, then restored as a configuration manager, as each
// record on its own and as each enumeration. Every failure must be one of the
// kit's errors; whatever restores must store again to a form that restores to
// the same stored form, directly and through a pickle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/inferConfig.h"
#include "tavixsdk/tavixInterface/sensorConfig.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/pickle.h"

using namespace tavixsdk;
using namespace tavixsdk::tavixInterface;
using utils::Value;

namespace {

void requireIdentical(const Value& a, const Value& b) {
  if (!identical(a, b)) __builtin_trap();
}

// The stored form of what `restore` makes of `stored`, and the same again:
// both must agree, directly and after a pickle round trip.
template <typename Restore>
void roundTrips(const Value& v, Restore restore) {
  Value stored;
  try {
    stored = restore(v);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {
    return;
  } catch (const std::overflow_error&) {
    return;
  }
  requireIdentical(restore(stored), stored);
  requireIdentical(restore(utils::pickle::loads(utils::pickle::dumps(stored))), stored);
}

template <KitEnum E>
void enumRoundTrips(const Value& v) {
  E member;
  try {
    member = enumFromValue<E>(v);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (enumFromValue<E>(toValue(member)) != member) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sensor types are the model files of the build's data tree.
  setenv("TAVIX_ROOT", TAVIX_FUZZ_DATA_ROOT, 0);
  allowPickledConfigClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = utils::pickle::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const utils::pickle::UnpicklingError&) {
    return 0;
  }
  const SensorTypes& types = sensorTypes();
  roundTrips(v, [](const Value& s) { return ConfigManager::fromValue(s).toValue(); });
  roundTrips(v, [](const Value& s) { return InferConfig::fromValue(s).toValue(); });
  roundTrips(v, [&](const Value& s) { return SensorConfig::fromValue(s, types).toValue(); });
  enumRoundTrips<ConnectionType>(v);
  enumRoundTrips<OutputType>(v);
  enumRoundTrips<InferType>(v);
  enumRoundTrips<DAGType>(v);
  enumRoundTrips<MachineType>(v);
  enumRoundTrips<CameraSource>(v);
  try {
    const SensorType type = types.fromStored(v);
    if (!(types.fromStored(toValue(type)) == type)) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  // The records inside a stored manager, each on its own.
  if (v.isRecord()) {
    for (const auto& [key, part] : v.asRecord().state) {
      roundTrips(part, [](const Value& s) { return InferConfig::fromValue(s).toValue(); });
      roundTrips(part, [&](const Value& s) { return SensorConfig::fromValue(s, types).toValue(); });
    }
  }
  return 0;
}
