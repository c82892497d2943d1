/*
 * Builds the text and the times a synthetic recording carries, both from their arguments alone, so
 * nothing is read or stored.
 */
#include "tools/synth/syntheticRecording.h"

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::synth {

namespace {
constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;
}  // namespace

std::string calibrationYaml(std::string_view sensor_type, const tavixInfer::MarkerConfig& markers) {
  orvo::RectifyConfig rectify;
  rectify.width = markers.width;
  rectify.height = markers.height;
  return "SensorType: " + std::string(sensor_type) + "\n"
         "MarkerConfig: " + utils::pyRepr(markers.toDict()) + "\n"
         "RectifyConfig: " + utils::pyRepr(rectify.toDict()) + "\n"
         "ExtraParams: [1.0, 1.0, 1.0]\n";
}

std::int64_t frameTimestampNs(int frame) {
  // Adding 15 before dividing by 30 rounds to the nearest nanosecond: frame 1 gives 33333333,
  // frame 2 gives 66666667.
  return kStartNs + (static_cast<std::int64_t>(frame) * 1'000'000'000 + 15) / 30;
}

}  // namespace tavixsdk::synth
