// A program of the kit's shared libraries as an application builds it,
// linked --as-needed against the inference and pub/sub layers while naming
// nothing of the pub/sub layer, which the linker therefore drops. Each mode
// does one thing that needs (or does not need) a layer the core loads on
// demand, prints what came of it, and then the kit and heavy libraries the
// process maps:
//
//   replay   a Sensor on the kit's press recording up to its first Depth
//   video    the replay camera on the recording's MP4 (the video layer)
//   remote   a Sensor on a remote sensor that no host serves (the pub/sub
//            layer's calibration reader)
//   remote-camera  the camera factory asked for a remote camera
//   picture  a picture written through the core's picture writers (the
//            video layer): a PNG of an odd size, checked by its signature
//
// Exit status 0 when the mode ran (its failure is printed, not fatal).
#include <link.h>

#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/camera/virtualCamera.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/videoFiles.h"

namespace {

using namespace tavixsdk;
using tavixInterface::OutputType;

void printMapped() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const char* path = info->dlpi_name;
        if (path != nullptr && *path != '\0') {
          const char* slash = std::strrchr(path, '/');
          static_cast<std::set<std::string>*>(out)->insert(slash != nullptr ? slash + 1 : path);
        }
        return 0;
      },
      &names);
  std::cout << "mapped:";
  for (const auto& name : names) std::cout << ' ' << name;
  std::cout << '\n';
}

void run(const std::string& mode) {
  const auto press = PROJ_DIR() / "demo" / "press";
  if (mode == "replay") {
    tavixInterface::SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = press / "press.h5";
    args.config_path = press / "demo_calib.yaml";
    auto sensor = tavixInterface::Sensor::create(args);
    const cv::Mat depth = sensor->selectSensorInfo({OutputType::Depth}).toMat();
    std::cout << "depth " << depth.cols << 'x' << depth.rows << '\n';
  } else if (mode == "video") {
    orvo::VirtualCamera camera(press / "press.mp4");
    const auto [ok, frame] = camera.get_raw_frame();
    std::cout << "video frame " << (ok ? "read " : "missing ") << frame.cols << 'x' << frame.rows
              << '\n';
  } else if (mode == "remote") {
    tavixInterface::SensorArgs args;
    args.cam_id = std::string("ORV9");
    args.ip_address = "127.0.0.1";
    auto sensor = tavixInterface::Sensor::create(args);
    std::cout << "remote sensor opened\n";
  } else if (mode == "remote-camera") {
    tavixInterface::SensorConfig sensor;
    sensor.connection_type = tavixInterface::ConnectionType::Remote;
    sensor.serial_number = "ORV9";
    sensor.ip_address = "127.0.0.1";
    const auto config =
        tavixInterface::ConfigManager::restored({}, {}, std::move(sensor), {}, {}, true);
    auto camera = orvo::CameraFactory::create(config);
    std::cout << "remote camera " << (camera ? camera->kindName() : "none") << '\n';
  } else if (mode == "picture") {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavix-layer-picture-" + std::to_string(::getpid()) + ".png");
    const cv::Mat image(5, 7, CV_8UC3, cv::Scalar(20, 140, 250));
    const bool written = tavixInterface::writeImageFile(path, image);
    char signature[8] = {};
    std::ifstream(path, std::ios::binary).read(signature, sizeof signature);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const bool png = std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) == 0;
    std::cout << "picture " << (written && png ? "written" : "not written") << '\n';
  } else {
    throw std::invalid_argument("unknown mode " + mode);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavix_layer_program replay|video|remote|remote-camera|picture\n";
    return 2;
  }
  try {
    run(argv[1]);
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << '\n';
  }
  printMapped();
  return 0;
}
