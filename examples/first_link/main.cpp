// Replays the press recording the kit ships through a Sensor up to the
// deepest press and prints the deepest point of its depth maps.
#include <algorithm>
#include <exception>
#include <iomanip>
#include <iostream>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

int main() try {
  using namespace tavixsdk::tavixInterface;
  const auto press = tavixsdk::PROJ_DIR() / "demo" / "press";  // share/tavixsdk/demo/press
  SensorArgs args;
  args.cam_id = std::nullopt;  // no camera: replay the recording
  args.video_path = press / "press.h5";
  args.config_path = press / "demo_calib.yaml";
  auto sensor = Sensor::create(args);  // released when the last owner goes

  // Opening took frames 0 and 1 (the reference image, the marker check);
  // the press is deepest at frame 39, before the object shears the gel.
  double peak_mm = 0;
  for (int frame = 2; frame <= 39; ++frame) {
    const cv::Mat depth = sensor->selectSensorInfo({OutputType::Depth}).toMat();
    double max_mm = 0;
    cv::minMaxLoc(depth, nullptr, &max_mm);
    peak_mm = std::max(peak_mm, max_mm);
  }
  std::cout << "depth peak " << std::setprecision(3) << peak_mm << " mm\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "depth_peak: " << e.what() << '\n';
  return 1;
}
