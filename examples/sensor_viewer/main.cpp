// The sensor viewer: a sensor's 3D item with its depth, markers and force
// arrows, beside its Depth and Rectify images, refreshed every 10 ms.
//
//   tavix_viewer [--cam-id N | --video PATH] [--config PATH] [--arrows force|flow]
//                [--frames N [--screenshot DIR]]      (--help says more)
//
// Without --cam-id or --video it replays the kit's rendered press (the data
// tree's demo/press, with its calibration), as `make demo` does.
// Exit status 0 when it ran (and wrote every picture asked for), 1 when it
// cannot, 2 for a bad command line.

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <QApplication>
#include <QWidget>

#include "sensor_viewer/viewerFeed.h"
#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

namespace {

namespace fs = std::filesystem;
namespace viewer = tavixsdk::examples::viewer;
using tavixsdk::tavixInterface::CamId;

struct Options {
  std::optional<CamId> cam_id;
  std::optional<fs::path> video;
  std::optional<fs::path> config;
  viewer::Arrows arrows = viewer::Arrows::Force;
  std::optional<int> frames;
  std::optional<fs::path> screenshot;
};

// The camera index a --cam-id names, or none for a serial number.
std::optional<long long> wholeNumber(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A sensor the command line names that is not attached: what is wrong and
// what to run instead.
class NoSensor : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string noSensorHelp(const CamId& cam_id, const std::string& cause) {
  const std::string which = std::holds_alternative<int>(cam_id)
                                ? "no sensor is attached at camera index " + std::to_string(std::get<int>(cam_id))
                                : "no attached sensor has the serial number " + std::get<std::string>(cam_id);
  return cause + ": " + which +
         ".\n  tavix_demo lists the sensors it finds; when one is plugged in but not listed, see the README's\n"
         "  \"Device permissions\".\n"
         "  To replay a recording instead: tavix_viewer --video FILE.h5 (tavix_viewer alone replays the\n"
         "  kit's own press).";
}

// The kit's press recording, or what the command line names.
tavixsdk::tavixInterface::SensorArgs sensorArgs(const Options& options) {
  tavixsdk::tavixInterface::SensorArgs args;
  args.config_path = options.config;
  if (options.cam_id) {
    args.cam_id = options.cam_id;
    return args;
  }
  args.cam_id = std::nullopt;
  if (options.video) {
    // The replay camera takes absolute paths.
    args.video_path = fs::absolute(*options.video);
  } else {
    const fs::path press = tavixsdk::PROJ_DIR() / "demo" / "press";
    args.video_path = press / "press.h5";
    if (!args.config_path) args.config_path = press / "demo_calib.yaml";
  }
  return args;
}

// From the truth the renderer wrote beside a recording, when there is one;
// otherwise from what the sensor reports.
viewer::MomentPicker momentPicker(const tavixsdk::tavixInterface::SensorArgs& args) {
  if (args.video_path) {
    const fs::path truth = args.video_path->parent_path() / "truth.csv";
    if (fs::is_regular_file(truth)) return viewer::MomentPicker::fromTruth(panel_demo::readPressTruth(truth));
  }
  return viewer::MomentPicker::measured();
}

int run(const Options& options) {
  const auto args = sensorArgs(options);
  if (args.video_path) std::cout << "Replaying " << args.video_path->string() << std::endl;
  // Checked before the window opens, so a wrong directory costs no run.
  if (options.screenshot) fs::create_directories(*options.screenshot);
  std::optional<viewer::MomentPicker> picker;
  if (options.screenshot) picker = momentPicker(args);

  std::shared_ptr<tavixsdk::tavixInterface::Sensor> sensor;
  try {
    sensor = tavixsdk::tavixInterface::Sensor::create(args);
  } catch (const std::logic_error& e) {
    // "Bad cam_id: 0", "Bad serial number: X": nothing attached by that name.
    const std::string_view what = e.what();
    if (!options.cam_id || !(what.starts_with("Bad cam_id: ") || what.starts_with("Bad serial number: "))) throw;
    throw NoSensor(noSensorHelp(*options.cam_id, e.what()));
  }
  viewer::ExampleView view(sensor);
  const auto window = view.create2d(viewer::kWindowTypes);
  view.window()->setWindowTitle("tavix_viewer");

  int ticks = 0;
  bool stopped = false;
  std::optional<std::string> failure;
  view.setCallback([&] {
    // Ticks that Qt still delivers after the loop was told to end change
    // nothing.
    if (stopped) return;
    try {
      const viewer::Outputs outputs = viewer::readOutputs(*sensor, options.arrows);
      viewer::showOutputs(view, *window, outputs, options.arrows);
      if (picker) picker->offer(outputs);
    } catch (const std::exception& e) {
      failure = e.what();
      stopped = true;
      QApplication::exit(1);
      return;
    }
    if (options.frames && ++ticks >= *options.frames) {
      stopped = true;
      QApplication::exit(0);
    }
  });
  view.show();
  stopped = true;
  if (failure) throw std::runtime_error(*failure);

  if (options.screenshot) {
    if (ticks < *options.frames) {
      throw std::runtime_error("the window was closed after " + std::to_string(ticks) + " of " +
                               std::to_string(*options.frames) + " frames");
    }
    // Every moment before any picture: a short run writes none.
    for (const viewer::Moment moment : viewer::kMoments) picker->at(moment);
    for (const viewer::Moment moment : viewer::kMoments) {
      std::cout << viewer::momentName(moment) << ": " << picker->describe(moment) << std::endl;
      viewer::writeShot(view, *window, picker->at(moment), options.arrows, *options.screenshot,
                        viewer::momentName(moment));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tavixsdk::tools::cli;
  cli::Program program(
      "tavix_viewer",
      "The sensor viewer: a sensor's 3D item with its depth, markers and force arrows, beside its Depth\n"
      "and Rectify images, refreshed every 10 ms. Without --cam-id or --video it replays the kit's\n"
      "rendered press.");
  Options options;
  std::string cam_id, arrows = "force";
  auto* cam = program.add_option("--cam-id", cam_id, "A sensor attached here: its camera index or serial number")
                  ->type_name("N|SERIAL")
                  ->check(CLI::Validator(
                      [](std::string& value) -> std::string {
                        if (value.empty()) return "takes a camera index or a serial number, not ''";
                        const auto index = wholeNumber(value);
                        if (index && (*index < 0 || *index > 1'000'000)) return "no camera index " + value;
                        return {};
                      },
                      ""));
  program.add_option("--video", options.video, "A recording (.h5) or video of a sensor to replay")
      ->type_name("PATH")
      ->excludes(cam);
  program.add_option("--config", options.config, "The calibration to use instead of the sensor's own")
      ->type_name("PATH");
  program.add_option("--arrows", arrows, "force: the nodal forces; flow: the markers' flow")
      ->type_name("force|flow")
      ->check(cli::oneOf({"force", "flow"}))
      ->capture_default_str();
  auto* frames = program.add_option("--frames", options.frames, "Quit after N ticks (else when the window closes)")
                     ->type_name("N")
                     ->check(cli::wholeNumber(1, 1'000'000'000));
  program.add_option("--screenshot", options.screenshot,
                     "After the run, write the 3D view and the 2D window at rest, deepest press and largest\n"
                     "shear (six PNGs) into DIR")
      ->type_name("DIR")
      ->needs(frames);
  program.footer("Exit status: 0 it ran (and wrote every picture asked for), 1 it cannot, 2 a bad command line.");
  if (const auto status = program.parseArgs(argc, argv)) return *status;
  if (!cam_id.empty()) {
    if (const auto index = wholeNumber(cam_id)) {
      options.cam_id.emplace(std::in_place_type<int>, static_cast<int>(*index));
    } else {
      options.cam_id.emplace(std::in_place_type<std::string>, cam_id);
    }
  }
  options.arrows = arrows == "flow" ? viewer::Arrows::Flow : viewer::Arrows::Force;
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "tavix_viewer: " << e.what() << '\n';
    return 1;
  }
}
