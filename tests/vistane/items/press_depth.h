#pragma once

// The kit's rendered press replayed through a Sensor on the replay camera:
// the Depth map of the deepest frame, as the sensor estimates it. Tests
// that use it define TAVIX_PRESS_DIR (the recording's directory) and link
// the sensor, the cameras and tools/synth.

#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tools/synth/pressScene.h"

namespace tavixsdk::test {

/// One request per frame from the first the sensor did not keep for itself
/// up to the peak press.
inline cv::Mat peakPressDepth() {
  namespace fs = std::filesystem;
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = fs::path(TAVIX_PRESS_DIR) / "press.h5";
  args.config_path = fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
  auto sensor = tavixInterface::Sensor::create(args);
  auto* camera = dynamic_cast<orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::logic_error("no replay camera");
  cv::Mat depth;
  for (int frame = static_cast<int>(camera->count()); frame <= synth::kPeakPressFrame; ++frame) {
    depth = sensor->selectSensorInfo({tavixInterface::OutputType::Depth}).toMat();
  }
  sensor->release();
  return depth;
}

}  // namespace tavixsdk::test
