#pragma once

// The stand-in sensor host of the tests: what it publishes and answers, so
// a test can compute the very arrays the host sent.

#include <cstdint>
#include <string>
#include <vector>

#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::test::sensor_host {

/// The rectified size before any "reset_sensor".
inline constexpr int kDefaultWidth = 640;
inline constexpr int kDefaultHeight = 480;

/// The array the host publishes for `type` in payload number `frame` (from
/// 1) at rectified size width x height: Rectify, Difference as 8-bit BGR
/// images, Depth and FineDepth as 32-bit float maps, Marker2D,
/// Marker2DFlip and MarkerUnorder as 26 x 14 x 2 float32 marker grids,
/// anything else a small float32 vector. Values depend on the frame, so two
/// payloads are never equal.
utils::Value output(tavixInterface::OutputType type, int width, int height, std::int64_t frame);

/// The calibration the host's "config" answers with: sensor type Orvo, the
/// serial number "HOST-" + `serial`, force factors [2.0, 3.0, 4.0],
/// has_marker false, a marker layout and a rectification unlike the
/// defaults (rectified size 123 x 456, rotation 1.5, shift 3, -2, padding
/// 4, 5, 6, 7).
tavixInterface::ConfigManager peerConfig(const std::string& serial);

/// The runtime file of `config` as a host's "export_runtime" answers with
/// it: the kit's runtime envelope (under the kit's calibration password) of
/// a pickled {"ConfigManager": config}.
std::string runtimeOf(const tavixInterface::ConfigManager& config);

/// The runtime file the host's "export_runtime" answers with:
/// runtimeOf(peerConfig(serial)).
std::string peerRuntime(const std::string& serial);

/// Runs the host: `args` after the program's "sensor" word (see
/// sensor_host.cpp). Returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace tavixsdk::test::sensor_host
