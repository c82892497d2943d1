// Calibration documents into the records: the fuzzer's bytes are read as a
// YAML calibration file and handed to RectifyConfig, MarkerConfig and the
// sensor record's factors as the configuration manager does. Every failure
// must be one of the kit's errors; a record that reads must be in range, so
// building its grids stays small.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/tavixInfer/markerConfig.h"
#include "tavixsdk/utils/yamlDocument.h"

using namespace tavixsdk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  utils::Value doc;
  try {
    doc = utils::parseYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  if (!doc.isDict()) return 0;
  const utils::ValueDict& d = doc.asDict();
  if (const utils::Value* rectify = d.find(utils::Value("RectifyConfig"))) {
    try {
      orvo::RectifyConfig config;
      config.read_config(*rectify);
      config.checkRanges();
      (void)config.get_grid();
      (void)orvo::RectifyConfig::fromDict(config.toDict());
    } catch (const std::exception&) {
    }
    try {
      (void)orvo::RectifyConfig::fromDict(*rectify);
    } catch (const std::exception&) {
    }
  }
  if (const utils::Value* marker = d.find(utils::Value("MarkerConfig"))) {
    try {
      const auto config = tavixInfer::MarkerConfig::fromDict(*marker);
      // In range, the grid is at most 16384 x 16384 points; keep the run
      // small by building it only for modest layouts.
      if (static_cast<long>(config.ncol) * config.nrow <= 4096) (void)config.get_grid(1, 1);
      if (!(tavixInfer::MarkerConfig::fromDict(config.toDict()) == config)) __builtin_trap();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
