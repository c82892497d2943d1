/*
 * Steps a recorded press through the sensor one request at a time and collects the wanted frames
 * in a map keyed by frame number. Marker grids pass through markerPoints, which flattens them to
 * point rows; the sensor is released once the loop ends.
 */
#include "tactile_views/pressFrames.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

namespace tavixsdk::examples::tactile {

cv::Mat markerPoints(const cv::Mat& grid) {
  cv::Mat xy;
  // One channel and half as many rows as numbers leaves two columns: a 20 x 11 grid of pairs holds
  // 440 numbers and becomes 220 x 2.
  grid.reshape(1, static_cast<int>(grid.total() * grid.channels() / 2)).convertTo(xy, CV_64F);
  cv::Mat out = cv::Mat::zeros(xy.rows, 3, CV_64F);
  xy.copyTo(out.colRange(0, 2));
  return out;
}

std::map<int, PressFrame> replayPressFrames(const std::filesystem::path& data_dir,
                                            std::span<const int> keep) {
  using tavixInterface::OutputType;
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = data_dir / "press.h5";
  args.config_path = data_dir / "demo_calib.yaml";
  auto sensor = tavixInterface::Sensor::create(args);
  auto* camera = dynamic_cast<orvo::VirtualCamera*>(sensor->camera());
  if (!camera) throw std::runtime_error("the sensor did not open a replay camera");

  const OutputType request[] = {OutputType::Depth, OutputType::Marker2DInit, OutputType::Marker2D,
                               OutputType::Rectify};
  const int first = static_cast<int>(camera->count());
  const int last = *std::max_element(keep.begin(), keep.end());
  std::map<int, PressFrame> out;
  // Unwanted frames are requested too, because the number counts requests and nothing seeks.
  for (int frame = first; frame <= last; ++frame) {
    const std::vector<tavixsdk::utils::Value> values =
        sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(request));
    for (int wanted : keep) {
      // With first = 1 and keep {0, 5}, frame 1 is stored under 0 and frame 5 under 5.
      if (wanted == frame || (wanted < first && frame == first)) {
        // The indices follow the order of `request`, so change both together.
        out[wanted] = {values[0].toMat().clone(), markerPoints(values[1].toMat()),
                       markerPoints(values[2].toMat()), values[3].toMat().clone()};
      }
    }
  }
  sensor->release();
  return out;
}

}  // namespace tavixsdk::examples::tactile
