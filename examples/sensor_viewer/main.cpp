// The sensor viewer: a sensor's 3D item with its depth, markers and force
// arrows, beside its Depth and Rectify images, refreshed every 10 ms.
//
//   tavix_viewer [--cam-id N | --video PATH] [--config PATH] [--arrows force|flow]
//                [--frames N [--screenshot DIR]]
//
// Without --cam-id or --video it replays the kit's rendered press (the data
// tree's demo/press, with its calibration), as `make demo` does.
// --cam-id      a real sensor: camera index or serial number
// --video       a recording (.h5) or video of a sensor to replay
// --config      the calibration to use instead of the sensor's own
// --arrows      force (default): the nodal forces; flow: the markers' flow
// --frames      quit after N ticks (otherwise it runs until the window closes)
// --screenshot  after the run, write the 3D view and the 2D window at rest,
//               deepest press and largest shear (six PNGs) into DIR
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
#include <system_error>

#include <QApplication>
#include <QWidget>

#include "sensor_viewer/viewerFeed.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

namespace {

namespace fs = std::filesystem;
namespace viewer = tavixsdk::examples::viewer;
using tavixsdk::tavixInterface::CamId;

constexpr const char* kUsage =
    "usage: tavix_viewer [--cam-id N | --video PATH] [--config PATH] [--arrows force|flow]\n"
    "                    [--frames N [--screenshot DIR]]\n";

struct Options {
  std::optional<CamId> cam_id;
  std::optional<fs::path> video;
  std::optional<fs::path> config;
  viewer::Arrows arrows = viewer::Arrows::Force;
  std::optional<int> frames;
  std::optional<fs::path> screenshot;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::optional<long long> wholeNumber(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) throw UsageError(arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg);
    const std::string value = argv[++i];
    if (arg == "--cam-id") {
      // An index, or a sensor's serial number.
      const auto index = wholeNumber(value);
      if (index && (*index < 0 || *index > 1'000'000)) throw UsageError("--cam-id: no camera index " + value);
      if (index) {
        options.cam_id.emplace(std::in_place_type<int>, static_cast<int>(*index));
      } else {
        options.cam_id.emplace(std::in_place_type<std::string>, value);
      }
    } else if (arg == "--video") {
      options.video = fs::path(value);
    } else if (arg == "--config") {
      options.config = fs::path(value);
    } else if (arg == "--arrows") {
      if (value == "force") {
        options.arrows = viewer::Arrows::Force;
      } else if (value == "flow") {
        options.arrows = viewer::Arrows::Flow;
      } else {
        throw UsageError("--arrows takes force or flow, not '" + value + "'");
      }
    } else if (arg == "--frames") {
      const auto n = wholeNumber(value);
      if (!n || *n < 1 || *n > 1'000'000'000) throw UsageError("--frames takes a count of 1 or more, not '" + value + "'");
      options.frames = static_cast<int>(*n);
    } else if (arg == "--screenshot") {
      options.screenshot = fs::path(value);
    } else {
      throw UsageError("unknown argument " + arg);
    }
  }
  if (options.cam_id && options.video) throw UsageError("--cam-id and --video exclude each other");
  if (options.screenshot && !options.frames) throw UsageError("--screenshot needs --frames");
  return options;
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

  auto sensor = tavixsdk::tavixInterface::Sensor::create(args);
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
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "tavix_viewer: " << e.what() << '\n' << kUsage;
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "tavix_viewer: " << e.what() << '\n';
    return 1;
  }
}
