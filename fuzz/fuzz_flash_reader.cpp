// The native flash reader (TavixWrapper) against a bus fed by the fuzzer
// (fuzzed_bus.h), then the kit's reading of what it returned, as the flash
// manager and the records do it. Per input, up to four reader calls chosen by
// the input. After each: every USB object given back, no protocol error; a
// read that succeeds ended with a whole answer; a failed marker, extra
// parameter or rectification read leaves the caller's record as it was; a
// sensor type is a terminated name within its buffer; a rectification grid
// lies in the reader's buffer. Records that read go through the kit's
// conversions, which either refuse them or give records in range.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "TavixWrapper.h"
#include "fuzz/fuzzed_bus.h"
#include "tavixsdk/orvo/detail/rectifyFlash.h"
#include "tavixsdk/tavixInfer/markerConfig.h"
#include "tavixsdk/utils/flashRW.h"

using namespace tavixsdk;
using fuzz::FuzzedBus;

namespace {

constexpr std::uint8_t kCanary = 0xA5;

bool unchanged(const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == kCanary; });
}

// The kit's side of a marker record: the flash manager's dictionary, then
// the layout read_flash makes of it.
void kitReadsMarker(const MarkerConfig& native) {
  utils::MarkerConfigFlash record;
  static_assert(sizeof record == sizeof native);
  std::memcpy(&record, &native, sizeof record);
  try {
    const tavixInfer::MarkerConfig m = tavixInfer::detail::markerFromFlash({}, record.to_dict());
    // In range, the grid of a layout is small enough to build.
    if (m.ncol < 1 || m.ncol > m.width || m.nrow < 1 || m.nrow > m.height) __builtin_trap();
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  }
}

void kitReadsRectify(const RectifyConfig& native) {
  utils::RectifyConfigFlash record;
  static_assert(sizeof record == sizeof native);
  std::memcpy(&record, &native, sizeof record);
  try {
    const orvo::RectifyConfig r = orvo::detail::rectifyFromFlash({}, record.to_dict());
    (void)r.get_grid();
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  } catch (const std::out_of_range&) {
  }
}

void readMarker(FuzzedBus& bus, FuzzedDataProvider& in) {
  MarkerConfig config;
  std::memset(&config, kCanary, sizeof config);
  const bool ok = in.ConsumeBool() ? ReadMarkerConfig(bus.deviceNumber(), &config)
                                   : ReadMarkerConfigSn(bus.serialNumber().c_str(), &config);
  if (ok && !bus.lastAnswerWhole()) __builtin_trap();
  if (!ok && !unchanged(&config, sizeof config)) __builtin_trap();
  if (ok) kitReadsMarker(config);
}

void readRectify(FuzzedBus& bus, FuzzedDataProvider& in) {
  RectifyConfig config;
  std::memset(&config, kCanary, sizeof config);
  const bool ok = in.ConsumeBool() ? ReadRectifyConfig(bus.deviceNumber(), &config)
                                   : ReadRectifyConfigSn(bus.serialNumber().c_str(), &config);
  if (ok && !bus.lastAnswerWhole()) __builtin_trap();
  if (!ok) {
    if (!unchanged(&config, sizeof config)) __builtin_trap();
    return;
  }
  const auto* grid = reinterpret_cast<const unsigned char*>(config.base_grid);
  if (grid != g_rectify_buffer + TAVIX_RECTIFY_HEADER_SIZE) __builtin_trap();
  if (config.rows < 0 || config.cols < 0) __builtin_trap();
  const std::int64_t points = std::int64_t{config.rows} * config.cols;
  if (TAVIX_RECTIFY_HEADER_SIZE + points * 8 > TAVIX_RECTIFY_BUFFER_SIZE) __builtin_trap();
  kitReadsRectify(config);
}

void readExtraParams(FuzzedBus& bus, FuzzedDataProvider& in) {
  const auto count = in.ConsumeIntegral<std::uint8_t>();
  // Exactly the caller's size on the heap: a write past it is caught.
  std::vector<float> values(count);
  if (count != 0) std::memset(values.data(), kCanary, count * sizeof(float));
  float* out = count != 0 ? values.data() : nullptr;
  const bool ok = in.ConsumeBool() ? ReadExtraParams(bus.deviceNumber(), out, count)
                                   : ReadExtraParamsSn(bus.serialNumber().c_str(), out, count);
  if (ok && count > TAVIX_EXTRA_PARAMS_MAX) __builtin_trap();
  if (ok && !bus.lastAnswerWhole()) __builtin_trap();
  if (!ok && count != 0 && !unchanged(values.data(), count * sizeof(float))) __builtin_trap();
}

void readSensorType(FuzzedBus& bus, FuzzedDataProvider& in) {
  std::vector<char> name(TAVIX_SENSOR_TYPE_SIZE);
  std::memset(name.data(), kCanary, name.size());
  const bool ok = in.ConsumeBool() ? GetSensorType(bus.deviceNumber(), name.data())
                                   : GetSensorTypeSn(bus.serialNumber().c_str(), name.data());
  if (ok && !bus.lastAnswerWhole()) __builtin_trap();
  if (ok && strnlen(name.data(), name.size()) == name.size()) __builtin_trap();
}

void readRaw(FuzzedBus& bus, FuzzedDataProvider& in) {
  // Lengths around the 16-bit limit of a request, mostly small ones.
  const std::uint32_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 64)
                                                : in.ConsumeIntegral<std::uint32_t>() % 70000;
  const auto address = in.ConsumeIntegral<std::uint32_t>();
  std::vector<std::uint8_t> buffer(length);
  std::uint8_t* out = length != 0 ? buffer.data() : nullptr;
  const std::int32_t rc = in.ConsumeBool()
                              ? TavixTac_SerialFlashRead(bus.deviceNumber(), address, out, length)
                              : TavixTac_SerialFlashRead_SN(bus.serialNumber().c_str(), address,
                                                            out, length);
  if (rc != 0 && rc != -1) __builtin_trap();
  if (rc == 0 && length > 0xFFFF) __builtin_trap();
  if (rc == 0 && !bus.lastAnswerWhole()) __builtin_trap();
}

void readRecord(FuzzedBus& bus, FuzzedDataProvider& in) {
  static constexpr std::array<RecordType, 5> kinds = {SENSOR_TYPE, MARKER_CONFIG, RECTIFY_CONFIG,
                                                      EXTRA_PARAM, static_cast<RecordType>(0x1234)};
  const RecordType kind = kinds[in.ConsumeIntegralInRange<std::size_t>(0, kinds.size() - 1)];
  const auto length = in.ConsumeIntegralInRange<std::uint16_t>(0, 4096);
  std::vector<std::uint8_t> buffer(length);
  std::uint8_t* out = length != 0 ? buffer.data() : reinterpret_cast<std::uint8_t*>(&buffer);
  const bool ok = in.ConsumeBool() ? flash_read(bus.deviceNumber(), out, length, kind)
                                   : flash_read_sn(bus.serialNumber().c_str(), out, length, kind);
  if (ok && kind == kinds.back()) __builtin_trap();
  if (ok && !bus.lastAnswerWhole()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    EnableDebug();
  } else {
    DisableDebug();
  }
  FuzzedBus bus(in);
  for (int call = 0; call < 4 && in.remaining_bytes() != 0; ++call) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
        readMarker(bus, in);
        break;
      case 1:
        readRectify(bus, in);
        break;
      case 2:
        readExtraParams(bus, in);
        break;
      case 3:
        readSensorType(bus, in);
        break;
      case 4:
        readRaw(bus, in);
        break;
      case 5:
        readRecord(bus, in);
        break;
      default: {
        RectifyConfig grid{};
        initializeBaseGrid(&grid, in.ConsumeIntegralInRange(-2, 6),
                           in.ConsumeIntegralInRange(-2, 6));
        if (grid.base_grid != nullptr) PrintRectify(&grid);
        free(grid.base_grid);
      }
    }
    FuzzedBus::requireClean();
  }
  fuzz::usbsim::reset();
  return 0;
}
