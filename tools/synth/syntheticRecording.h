#pragma once

// What the programs that write synthetic recordings share: the calibration a
// sensor replays them with, and the frames' timestamps.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavixsdk/tavixInfer/markerConfig.h"

namespace tavixsdk::synth {

/// Frame rate of a synthetic recording.
inline constexpr double kRecordingRateHz = 30.0;

/// The calibration in YAML's flow style, which Python's literal forms are:
/// the sensor type, the rendered lattice, a neutral rectification of the
/// lattice's frame size (no rotation, shift or padding; the replay camera's
/// rectification is the identity anyway) and unit force factors.
std::string calibrationYaml(std::string_view sensor_type, const tavixInfer::MarkerConfig& markers);

/// When frame `frame` was taken: 1/30 s apart to the nanosecond (33333333 or
/// 33333334) from a fixed start, so every run writes the same file.
std::int64_t frameTimestampNs(int frame);

}  // namespace tavixsdk::synth
