#pragma once

// The kit's own press recording (demo/press in the data tree) replayed once
// per process through a replay Sensor: every fifth frame's Depth and
// Marker2D, for the item benchmarks. Benchmarks that use it define
// TAVIX_PRESS_DIR and link the sensor, the cameras and tools/synth.

#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tools/synth/pressScene.h"

namespace tavixsdk::bench {

struct Frame {
  cv::Mat depth;    // mm, float32
  cv::Mat markers;  // n x 3 float32: Marker2D in pixels, z = 0
  cv::Mat gel_markers;  // the same in the gel slab's marker units, centred, y up
};

inline std::vector<Frame> replayOnce() {
  const std::filesystem::path dir = TAVIX_PRESS_DIR;
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = dir / "press.h5";
  args.config_path = dir / "demo_calib.yaml";
  auto sensor = tavixInterface::Sensor::create(args);
  auto* camera = dynamic_cast<orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::logic_error("the sensor did not open a replay camera");
  const int count = synth::kFrames - static_cast<int>(camera->count());
  using tavixInterface::OutputType;
  constexpr OutputType kRequest[] = {OutputType::Depth, OutputType::Marker2D};
  std::vector<Frame> out;
  for (int k = 0; k < count; ++k) {
    if (k % 5 != 0) {
      sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
      continue;
    }
    const auto values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
    Frame f;
    values[0].toMat().convertTo(f.depth, CV_32F);
    cv::Mat xy;
    values[1].toMat().clone().reshape(1, 1).convertTo(xy, CV_32F);
    xy = xy.reshape(1, static_cast<int>(xy.total() / 2));
    f.markers = cv::Mat::zeros(xy.rows, 3, CV_32F);
    xy.copyTo(f.markers.colRange(0, 2));
    // The gel is 1.35 wide, 20.36 marker units over the frame's width.
    const double unit = 20.36 / synth::kWidth;
    f.gel_markers = cv::Mat::zeros(xy.rows, 3, CV_32F);
    for (int i = 0; i < xy.rows; ++i) {
      f.gel_markers.at<float>(i, 0) = static_cast<float>((xy.at<float>(i, 0) - synth::kWidth / 2.0) * unit);
      f.gel_markers.at<float>(i, 1) = static_cast<float>((synth::kHeight / 2.0 - xy.at<float>(i, 1)) * unit);
    }
    out.push_back(std::move(f));
  }
  sensor->release();
  if (out.empty()) throw std::runtime_error("the replay gave no frame");
  return out;
}

inline const std::vector<Frame>& frames() {
  static const std::vector<Frame> f = replayOnce();
  return f;
}

}  // namespace tavixsdk::bench
