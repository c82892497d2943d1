// The legacy flash reader (TavixWrapper_legacy: three readers by camera
// position that report nothing back) against a bus fed by the fuzzer
// (fuzzed_bus.h). After each call: every USB object given back, no protocol
// error; the caller's record is either as it was or a record read whole (a
// rectification grid within the reader's buffer, a terminated sensor name).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TavixRecords.h"
#include "fuzz/fuzzed_bus.h"

extern "C" {
void ReadMarkerConfig(long devNum, MarkerConfig* config);
void ReadRectifyConfig(long devNum, RectifyConfig* config);
void GetSensorType(long devNum, char* sensorType);
}

using tavixsdk::fuzz::FuzzedBus;

namespace {

constexpr std::uint8_t kCanary = 0xA5;

bool unchanged(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != kCanary) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzedBus bus(in);
  for (int call = 0; call < 4 && in.remaining_bytes() != 0; ++call) {
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        MarkerConfig config;
        std::memset(&config, kCanary, sizeof config);
        ReadMarkerConfig(bus.deviceNumber(), &config);
        if (!unchanged(&config, sizeof config) && !bus.lastAnswerWhole()) __builtin_trap();
        break;
      }
      case 1: {
        RectifyConfig config;
        std::memset(&config, kCanary, sizeof config);
        ReadRectifyConfig(bus.deviceNumber(), &config);
        if (unchanged(&config, sizeof config)) break;
        if (!bus.lastAnswerWhole()) __builtin_trap();
        if (config.rows < 0 || config.cols < 0) __builtin_trap();
        const std::int64_t points = std::int64_t{config.rows} * config.cols;
        if (TAVIX_RECTIFY_HEADER_SIZE + points * 8 > TAVIX_RECTIFY_BUFFER_SIZE) __builtin_trap();
        // The grid is read where the kit reads it: every point must be there.
        std::int64_t sum = 0;
        for (std::int64_t i = 0; i < 2 * points; ++i) sum += config.base_grid[i];
        (void)sum;
        break;
      }
      default: {
        std::vector<char> name(TAVIX_SENSOR_TYPE_SIZE);
        std::memset(name.data(), kCanary, name.size());
        GetSensorType(bus.deviceNumber(), name.data());
        if (unchanged(name.data(), name.size())) break;
        if (!bus.lastAnswerWhole()) __builtin_trap();
        if (strnlen(name.data(), name.size()) == name.size()) __builtin_trap();
      }
    }
    FuzzedBus::requireClean();
  }
  tavixsdk::fuzz::usbsim::reset();
  return 0;
}
