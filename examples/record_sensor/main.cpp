// Records a sensor with the kit's recorder: opens it (a USB sensor by
// camera index or serial number, or a recording through the replay camera),
// starts Sensor::startSaveSensorInfo for the outputs asked, waits, stops
// and says what it wrote: one HDF5 file, an MP4 video per image output
// (docs/recording.md has the format) and the sensor's calibration to
// replay them with (Sensor::saveConfig). Ctrl+C (or SIGTERM) ends the wait
// early; the recording is then stopped and its files finished as at the
// end of the time.
//
//   record_sensor --out DIR [--cam-id N|SERIAL | --video PATH] [--config PATH]
//                 [--seconds S] [--outputs Rectify,Marker2D,Difference,Depth]

#include <charconv>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tavix_cli.h"
#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/interrupt.h"

namespace {

namespace fs = std::filesystem;
namespace cli = tavixsdk::tools::cli;
using tavixsdk::tavixInterface::OutputType;

// "Depth" (or "OutputType.Depth") as the output type of that name.
std::optional<OutputType> outputNamed(const std::string& name) {
  for (const OutputType type : tavixsdk::tavixInterface::outputTypes()) {
    const std::string full = tavixsdk::tavixInterface::outputTypeString(type);
    if (name == full || "OutputType." + name == full) return type;
  }
  return std::nullopt;
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Program program(
      "record_sensor",
      "Records a sensor with the kit's recorder (DataRecorder) into DIR: the HDF5 file of time stamps,\n"
      "rectified frames and markers, an MP4 video of Difference and of Depth when they are asked for,\n"
      "and the sensor's calibration to replay them with. The sensor is a USB sensor by camera index or\n"
      "serial number, or a recording replayed.");
  fs::path out;
  std::string cam_id, outputs = "Rectify,Marker2D,Difference,Depth";
  std::optional<fs::path> video, config;
  double seconds = 5;
  program.add_option("--out", out, "Where the recording's files go (made when missing)")
      ->type_name("DIR")
      ->required();
  auto* cam = program.add_option("--cam-id", cam_id, "A USB sensor: its camera index or serial number")
                  ->type_name("N|SERIAL")
                  ->default_str("0");
  program.add_option("--video", video, "A recording (.h5) or video to replay instead of a USB sensor")
      ->type_name("PATH")
      ->excludes(cam);
  program.add_option("--config", config, "The calibration to use instead of the sensor's own")->type_name("PATH");
  program.add_option("--seconds", seconds, "How long to record")
      ->type_name("S")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  program.add_option("--outputs", outputs, "The output types to record, comma-separated")
      ->type_name("T,...")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            for (const std::string& name : commaList(value)) {
              if (!outputNamed(name)) return "no output type '" + name + "' (Rectify, Marker2D, Depth ...)";
            }
            return commaList(value).empty() ? "names no output type" : "";
          },
          ""));
  program.footer("Exit status: 0 recorded, 1 the sensor or a file failed, 2 a bad command line.");
  if (const auto status = program.parseArgs(argc, argv)) return *status;

  std::vector<OutputType> types;
  for (const std::string& name : commaList(outputs)) types.push_back(*outputNamed(name));
  tavixsdk::tavixInterface::SensorArgs args;
  args.config_path = config;
  if (video) {
    args.cam_id = std::nullopt;
    args.video_path = fs::absolute(*video);  // the replay camera takes absolute paths
  } else if (!cam_id.empty()) {
    int index = 0;
    const auto [end, ec] = std::from_chars(cam_id.data(), cam_id.data() + cam_id.size(), index);
    if (ec == std::errc() && end == cam_id.data() + cam_id.size()) {
      args.cam_id = index;
    } else {
      args.cam_id = cam_id;  // a serial number
    }
  }

  try {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) throw std::runtime_error("cannot make " + out.string() + ": " + ec.message());
    const tavixsdk::utils::InterruptHandler interrupts{SIGINT, SIGTERM};
    auto sensor = tavixsdk::tavixInterface::Sensor::create(args);
    sensor->startSaveSensorInfo(out, types);
    std::cout << "Recording for " << seconds << " s (Ctrl+C stops early)" << std::endl;
    bool interrupted = false;
    try {
      tavixsdk::utils::sleepInterruptibly(std::chrono::duration<double>(seconds));
    } catch (const tavixsdk::utils::Interrupted&) {
      interrupted = true;
    }
    // Finishes the videos and closes the HDF5 file; throws when one fails.
    sensor->stopSaveSensorInfo();
    const auto& recorder = sensor->dataRecorder();
    const tavixsdk::tavixInterface::RecordingCounts counts = recorder.counts();
    std::vector<fs::path> files = recorder.files();
    // The sensor's calibration beside the recording, named as its files
    // are: the replay needs it (--config) to see what the sensor saw.
    std::string name = files.front().filename().string();
    name.replace(name.find("_stamped_data_"), std::string("_stamped_data_").size(), "_calib_");
    const fs::path calibration = out / fs::path(name).stem();
    sensor->saveConfig(calibration);
    if (!fs::is_regular_file(calibration)) throw std::runtime_error("cannot write the calibration " + calibration.string());
    files.push_back(calibration);
    std::cout << (interrupted ? "Stopped early: " : "Recorded ") << counts.stored << " samples (" << counts.dropped
              << " left out, " << counts.failed << " failed) into:\n";
    for (const fs::path& file : files) std::cout << "  " << file.string() << '\n';
    sensor->release();
    return 0;
  } catch (const tavixsdk::utils::Interrupted& e) {
    // Before the recording started (the sensor was still opening).
    std::cerr << "record_sensor: interrupted before the recording started\n";
    return 128 + e.signal();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "record_sensor: " << e.what() << '\n';
    return 1;
  }
}
