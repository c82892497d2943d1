#pragma once

// The stand-in sensor host's replay mode: its sensor plays the kit's own
// press recording, as a host on a robot runs its camera's sensor, and every
// map it publishes is kept in a directory, so the other side can compare
// what it received with what was sent.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::test::press_replay {

/// A sensor on `dir`/press.h5 with the calibration `dir`/demo_calib.yaml,
/// opened as the replay demo opens it (the replay camera starts the
/// recording over at its end).
std::shared_ptr<tavixInterface::Sensor> open(const std::filesystem::path& dir);

/// Keeps payload `number`'s map (OutputType to array) as `dir`/<number>.pkl,
/// a pickled dict from the member's name to its array, written whole or not
/// at all.
void keep(const std::filesystem::path& dir, std::int64_t number, const utils::Value& map);

/// Payload `number`'s arrays by member name, as keep wrote them; none when
/// no such payload was kept.
std::optional<std::map<std::string, cv::Mat>> kept(const std::filesystem::path& dir, std::int64_t number);

/// Whether two arrays are equal byte for byte (shape and type too), as a
/// payload crosses the link: a NaN equals the same NaN.
bool sameBytes(const cv::Mat& a, const cv::Mat& b);

}  // namespace tavixsdk::test::press_replay
