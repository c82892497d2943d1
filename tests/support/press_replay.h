#pragma once

// The kit's rendered press recording (press.h5 and demo_calib.yaml in the
// data tree's demo/press) through a Sensor on the replay camera, as the
// tests and benchmarks that draw the sensor's estimates open it, and the
// colours they draw its Depth in. The sensor
// takes the first frames for itself (its reference and its marker check);
// each request after that reads the next frame.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/utils/colormap.h"

namespace tavixsdk::test {

struct PressReplay {
  std::shared_ptr<tavixInterface::Sensor> sensor;
  /// The sensor's camera; count() is the frame the next request reads.
  orvo::VirtualCamera* camera = nullptr;
};

/// \throws std::logic_error when the sensor opens no replay camera; what
/// Sensor::create throws for a missing or unreadable recording.
inline PressReplay openPressReplay(const std::filesystem::path& dir) {
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = dir / "press.h5";
  args.config_path = dir / "demo_calib.yaml";
  PressReplay replay{tavixInterface::Sensor::create(args), nullptr};
  replay.camera = dynamic_cast<orvo::VirtualCamera*>(replay.sensor->camera());
  if (!replay.camera) throw std::logic_error("the sensor did not open a replay camera");
  return replay;
}

/// The sensor's Depth estimate of frame `frame` (one request per frame from
/// the first the sensor did not keep for itself), as float32.
/// \throws std::out_of_range when the sensor kept that frame for itself.
inline cv::Mat replayedDepth(const std::filesystem::path& dir, int frame) {
  PressReplay replay = openPressReplay(dir);
  return replay.sensor->scoped([&](tavixInterface::Sensor& sensor) {
    const int first = static_cast<int>(replay.camera->count());
    if (frame < first) {
      throw std::out_of_range("the sensor keeps frame " + std::to_string(frame) + " for itself");
    }
    cv::Mat depth;
    for (int at = first; at <= frame; ++at) {
      sensor.selectSensorInfo({tavixInterface::OutputType::Depth}).toMat().convertTo(depth, CV_32F);
    }
    return depth;
  });
}

/// A Depth map's deepest point, and the map coloured as the tests draw it:
/// the cool-warm colours of its depths over the deepest one.
struct DepthPeak {
  cv::Point at;
  double depth = 0;
  /// rows x cols x 3, RGB in 0..1, float32.
  cv::Mat colours;
};

/// \throws std::domain_error when no point of `depth` lies below the
/// surface (nothing to scale the colours by).
inline DepthPeak coolwarmPeak(const cv::Mat& depth) {
  DepthPeak peak;
  cv::minMaxLoc(depth, nullptr, &peak.depth, nullptr, &peak.at);
  if (!(peak.depth > 0)) throw std::domain_error("the press does not show in Depth");
  cv::Mat normalised;
  depth.convertTo(normalised, CV_32F, 1 / peak.depth);
  peak.colours = vistane::utils::cm::coolwarm(normalised);
  return peak;
}

}  // namespace tavixsdk::test
