// The kit's main job end to end: the rendered press replayed through a
// sensor on the replay camera, the estimates judged against the truth, and
// the four files it writes read back by other programs.

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "replay_demo/replayPress.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/recordingFile.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/floatRepr.h"
#include "tests/support/support.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::demo {
namespace {

namespace fs = std::filesystem;

// Both engines run the same networks, the shipped stores' (the PyTorch
// engine loaded from the kit's library directory, as an application gets
// it), so both must see the press alike.
struct Engine {
  tavixInterface::InferType type;
  const char* name;
  bool using_cpu;
};

class ReplayThrough : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, ReplayThrough,
                         ::testing::Values(Engine{tavixInterface::InferType::ONNX, "ONNX Runtime", true},
                                           Engine{tavixInterface::InferType::Torch, "PyTorch", false}),
                         [](const auto& info) {
                           return std::string(info.param.type == tavixInterface::InferType::ONNX ? "Onnx"
                                                                                                 : "Torch");
                         });

TEST_P(ReplayThrough, TheKitSeesThePressAsRendered) {
  test::TempDir dir;
  ReplayOptions options;
  options.data_dir = TAVIX_PRESS_DIR;
  options.out_dir = dir.path() / "démo output";  // made by the job
  options.progress_out = nullptr;
  options.infer_type = GetParam().type;
  const ReplayReport report = replayPress(options);

  EXPECT_EQ(report.engine, GetParam().name);
  EXPECT_EQ(report.using_cpu, GetParam().using_cpu);
  // Frame 0 is the reference, frame 1 the marker check.
  ASSERT_EQ(report.frames.size(), static_cast<std::size_t>(synth::kFrames - 2));
  EXPECT_EQ(report.frames.front().frame, 2);
  EXPECT_EQ(report.frames.back().frame, synth::kFrames - 1);
  // Each check with its measured figure, so a miss says by how much: with
  // the shipped networks and the calibration's defaults every one holds.
  ASSERT_EQ(report.checks.size(), 7u);
  for (const Check& check : report.checks) {
    EXPECT_TRUE(check.passed) << GetParam().name << ": " << check.name << ": " << check.measured;
  }
  // Whatever the networks estimate, the depth is no noise: the peak lies at
  // the contact and is far above the rest frames' largest value.
  EXPECT_GT(report.frames[37].depth_peak_mm, 2.0 * report.frames.front().depth_peak_mm);
  EXPECT_GT(report.rate_multiple, 0);

  ASSERT_EQ(report.outputs.size(), 4u);
  const cv::Mat keyframes = cv::imread(report.outputs[0].string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(keyframes.size(), cv::Size(4 * synth::kWidth, 3 * synth::kHeight));
  EXPECT_EQ(keyframes.type(), CV_8UC3);
  const cv::Mat plot = cv::imread(report.outputs[3].string(), cv::IMREAD_UNCHANGED);
  EXPECT_FALSE(plot.empty());

  // The GIF: the strip at half size, a frame at most every second replayed
  // frame (video2gif keeps frames at least 1/15 s of video apart).
  test::Subprocess ffprobe("/usr/bin/ffprobe",
                           {"-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                            "-of", "csv=p=0", report.outputs[1].string()});
  const auto probed = ffprobe.wait();
  ASSERT_TRUE(probed && probed->code == 0) << ffprobe.err();
  const std::string size = fmt::format("gif,{},{},", 2 * synth::kWidth, synth::kHeight / 2);
  ASSERT_EQ(ffprobe.out().substr(0, size.size()), size);
  const int gif_frames = std::stoi(ffprobe.out().substr(size.size()));
  EXPECT_LE(gif_frames, static_cast<int>(report.frames.size() + 1) / 2);
  EXPECT_GE(gif_frames, static_cast<int>(report.frames.size()) / 2 - 2);
  EXPECT_FALSE(fs::exists(options.out_dir / "press_demo.strip.mp4"));

  // The table, read by CPython's csv: one row per replayed frame, the
  // resultant as the report holds it.
  const std::string table = test::runPython(R"PY(
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
print(len(rows), rows[0]["frame"], rows[-1]["frame"], list(rows[0].keys()))
print(repr(float(rows[37]["Fz"])), repr(float(rows[37]["true_depth_mm"])))
)PY",
                                            {report.outputs[2].string()});
  const ReplayedFrame& press = report.frames[37];
  ASSERT_EQ(press.frame, synth::kPeakPressFrame);
  EXPECT_EQ(table,
            fmt::format("118 2 119 ['frame', 'time_s', 'true_depth_mm', 'depth_mm', 'Fx', 'Fy', "
                        "'Fz', 'Mx', 'My', 'Mz', 'shift_x_px', 'shift_y_px']\n{} 1.0\n",
                        utils::floatRepr(press.resultant[2])));
}

// A sensor asking for the PyTorch engine in a process of the kit's shared
// libraries: the factory loads the Torch library from the data tree and
// builds its engine from the type's Torch store.
TEST(SensorCreateTorch, BuildsThePyTorchEngine) {
  tavixInterface::SensorArgs args;
  args.cam_id = std::nullopt;
  args.video_path = fs::path(TAVIX_PRESS_DIR) / "press.h5";
  args.config_path = fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
  tavixInterface::Kwargs kwargs;
  kwargs.set("infer_type", tavixInterface::toValue(tavixInterface::InferType::Torch));
  test::StdoutCapture quiet;
  const auto sensor = tavixInterface::Sensor::create(args, kwargs);
  const auto engine = sensor->infer_engine();
  ASSERT_TRUE(engine);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(*engine).name(), nullptr, nullptr, &status), std::free);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(name.get(), "tavixsdk::tavixInfer::TorchInfer");
  EXPECT_FALSE(engine->using_cpu().has_value());  // the PyTorch engine does not say
  EXPECT_FALSE(sensor->using_cpu());
  // The marker check ran through the engine's marker-free network.
  EXPECT_TRUE(sensor->has_marker());
}

// On the fine depth alone the replay meets every check: the depth keeps the
// dent's volume (no halo), so the dome's Fz rises with the press, stands far
// out of the rest frames and falls back after the release.
TEST(ReplayDemo, FineDepthAloneMeetsEveryCheck) {
  test::TempDir dir;
  ReplayOptions options;
  options.data_dir = TAVIX_PRESS_DIR;
  options.out_dir = dir.path() / "fine";
  options.progress_out = nullptr;
  options.fineness = 1.0;
  const ReplayReport report = replayPress(options);
  ASSERT_EQ(report.checks.size(), 7u);
  for (const Check& check : report.checks) {
    EXPECT_TRUE(check.passed) << check.name << ": " << check.measured;
  }
}

// A write that fails after the replay (a folder stands where the GIF goes):
// the error names the GIF, the pictures written before it are whole, the
// files it did not reach keep their earlier content, and neither the strip
// video nor a temporary file is left behind.
TEST(ReplayDemo, AFailedWriteLeavesWholeFilesAndNoTemporaryOnes) {
  test::TempDir dir;
  const fs::path out = dir.path() / "Ausgabe ü";
  fs::create_directories(out / "press_demo.gif");
  const fs::path csv = dir.write("Ausgabe ü/forces.csv", "earlier csv");
  const fs::path plot = dir.write("Ausgabe ü/forces.png", "earlier plot");
  const fs::path keyframes = dir.write("Ausgabe ü/keyframes.png", "earlier keyframes");
  ReplayOptions options;
  options.data_dir = TAVIX_PRESS_DIR;
  options.out_dir = out;
  options.progress_out = nullptr;
  try {
    replayPress(options);
    ADD_FAILURE() << "no error";
  } catch (const utils::OSError& e) {
    EXPECT_EQ(e.path(), out / "press_demo.gif");
    EXPECT_EQ(e.code().value(), EISDIR);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"forces.csv", "forces.png", "keyframes.png", "press_demo.gif"}));
  EXPECT_TRUE(fs::is_empty(out / "press_demo.gif"));
  EXPECT_EQ(utils::readFileBytes(csv), "earlier csv");
  EXPECT_EQ(utils::readFileBytes(plot), "earlier plot");
  const cv::Mat sheet = cv::imread(keyframes.string(), cv::IMREAD_COLOR);
  EXPECT_EQ(sheet.rows % 3, 0) << "three whole key frame rows";
  EXPECT_GT(sheet.cols, 0);
}

// The verdict itself: each check fails on the figure it names.
TEST(ReplayDemo, JudgeNamesEachMiss) {
  std::vector<ReplayedFrame> frames;
  for (int f = 2; f < synth::kFrames; ++f) {
    ReplayedFrame r;
    r.frame = f;
    const synth::Truth t = synth::truth(f);
    r.depth_peak_mm = t.depth_mm;
    r.depth_peak_at = cv::Point(static_cast<int>(t.centre.x), static_cast<int>(t.centre.y));
    r.resultant[2] = -10.0 * t.depth_mm;
    r.contact_shift.x = t.shear_px;
    r.force_all_zero = f == 2;
    frames.push_back(r);
  }
  for (const Check& c : judge(frames, true)) EXPECT_TRUE(c.passed) << c.name << ": " << c.measured;

  struct Case {
    std::string check;
    std::function<void(std::vector<ReplayedFrame>&)> spoil;
  };
  const Case cases[] = {
      {"first Force all zero", [](auto& fs) { fs[0].force_all_zero = false; }},
      {"Depth peak within 10 px of the contact at peak press",
       [](auto& fs) { fs[37].depth_peak_at.x += 11; }},
      {"Depth peak within 15 % of the true depth", [](auto& fs) { fs[37].depth_peak_mm = 0.84; }},
      {"Depth peak within 15 % of the true depth", [](auto& fs) { fs[37].depth_peak_mm = 1.16; }},
      {"marker shift under the contact follows the shear",
       [](auto& fs) { fs[67].contact_shift.x = -8; }},
      {"marker shift under the contact follows the shear",
       [](auto& fs) { fs[67].contact_shift.x = 7; }},
      {"|Fz| at peak press over five times any rest value",
       [](auto& fs) { fs[3].resultant[2] = 2.5; }},
      {"|Fz| after release under 20 % of its peak", [](auto& fs) { fs[110].resultant[2] = 2.0; }},
  };
  for (const Case& c : cases) {
    std::vector<ReplayedFrame> spoiled = frames;
    c.spoil(spoiled);
    int failed = 0;
    for (const Check& check : judge(spoiled, true)) {
      if (!check.passed) {
        ++failed;
        EXPECT_EQ(check.name, c.check);
      }
    }
    EXPECT_EQ(failed, 1) << c.check;
  }
  // Just inside the tolerance either way.
  for (double peak : {0.86, 1.14}) {
    std::vector<ReplayedFrame> close = frames;
    close[37].depth_peak_mm = peak;
    for (const Check& c : judge(close, true)) EXPECT_TRUE(c.passed) << peak << " " << c.name;
  }
  const auto no_markers = judge(frames, false);
  EXPECT_FALSE(no_markers.front().passed);
}

// The program's command line. It replays the whole recording whatever it is
// asked (it has no frame limit), so the PyTorch engine is chosen from the
// command line here and stopped at its first frame by an output directory
// the strip video cannot be written into: the engine is built from the
// option and the failure is reported as one. replayPress's own test writes
// the files through both engines.
std::string refusal(const std::string& message) {
  return "replay_demo: " + message + "\nRun 'replay_demo --help' for the options and their defaults.\n";
}

// The options LibTorch in an ASan build needs in a program without the
// hook of this one (torch_asan_options.cpp); ignored by other builds.
const std::vector<std::pair<std::string, std::optional<std::string>>> kDemoEnvironment = {
    {"ASAN_OPTIONS", "intercept_tls_get_addr=0"}};

// Refused before anything runs or is made: the message names the option
// and, for --data, the directory to give instead.
TEST(ReplayDemoProgram, RefusesBadCommandLines) {
  test::TempDir dir;
  const fs::path recording = fs::path(TAVIX_PRESS_DIR) / "press.h5";
  const fs::path nowhere = dir.path() / "nirgends ü";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--infer-type", "tflite"}, refusal("--infer-type: takes onnx or torch, not 'tflite'")},
      {{"--infer-type", "Torch"}, refusal("--infer-type: takes onnx or torch, not 'Torch'")},
      {{"--infer-type"}, refusal("--infer-type needs a value (onnx|torch)")},
      {{"--out"}, refusal("--out needs a value (DIR)")},
      {{"--out", (dir.path() / "out").string(), "--frames", "3"},
       refusal("The following arguments were not expected: --frames 3")},
      {{"--data", recording.string()},
       refusal("--data takes the directory that holds press.h5 and demo_calib.yaml, not the file " +
               recording.string() + " (try --data " + recording.parent_path().string() + ")")},
      {{"--data", nowhere.string()}, refusal("--data: no directory " + nowhere.string())},
  };
  for (const Case& c : cases) {
    test::Subprocess demo(TAVIX_REPLAY_DEMO, c.args, kDemoEnvironment);
    const auto exit = demo.wait();
    ASSERT_TRUE(exit) << c.args[0];
    EXPECT_EQ(exit->code, 2) << c.args[0] << demo.err();
    EXPECT_EQ(demo.out(), "") << c.args[0];
    EXPECT_EQ(demo.err(), c.err) << c.args[0];
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a refused command line makes nothing";
}

// An output directory that cannot be written is found before the sensor
// opens, with the system's reason, and nothing is made.
TEST(ReplayDemoProgram, NamesAnUnwritableOutputBeforeTheRun) {
  test::TempDir dir;
  const fs::path file = dir.write("a file", "x");
  struct Case {
    fs::path out;
    std::string says;
    bool as_root;  // whether the case holds for root too
  };
  const Case cases[] = {
      {file / "out", "Cannot make the output directory " + (file / "out").string() + ": Not a directory", true},
      {file, "Cannot make the output directory " + file.string() + ": a file of that name is in the way", true},
      {dir.path() / "locked" / "out", "Cannot make the output directory " + (dir.path() / "locked" / "out").string() +
                                          ": Permission denied",
       false},
      {dir.path() / "locked", "Cannot write into the output directory " + (dir.path() / "locked").string() +
                                  ": Permission denied",
       false},
  };
  fs::create_directories(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.string());
    if (!c.as_root && ::geteuid() == 0) continue;  // root writes through the mode bits
    test::Subprocess demo(TAVIX_REPLAY_DEMO, {"--out", c.out.string()}, kDemoEnvironment);
    const auto exit = demo.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 1) << demo.err();
    EXPECT_EQ(demo.err(), "replay_demo: " + c.says + "; choose another (--out DIR)\n");
    // Refused before the sensor: no engine line.
    EXPECT_EQ(demo.out().find("engine:"), std::string::npos) << demo.out();
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

TEST(ReplayDemoProgram, InferTypeTorchRunsThePyTorchEngine) {
  test::TempDir dir;
  const fs::path out = dir.path() / "démo torch";
  const fs::path strip = out / "press_demo.strip.mp4";
  fs::create_directories(strip);
  test::Subprocess demo(TAVIX_REPLAY_DEMO,
                        {"--infer-type", "torch", "--data", TAVIX_PRESS_DIR, "--out", out.string()},
                        kDemoEnvironment);
  const auto exit = demo.wait(std::chrono::minutes(10));
  ASSERT_TRUE(exit) << demo.out() << demo.err();
  EXPECT_EQ(exit->code, 1) << demo.out() << demo.err();
  // The engine's lines, after what the sensor and the graph builder print
  // while they load the Torch store.
  const std::string printed = demo.out();
  const std::string said = "engine:     PyTorch\nusing_cpu:  False\nhas_marker: True\n";
  EXPECT_EQ(printed.rfind("Replaying " + (fs::path(TAVIX_PRESS_DIR) / "press.h5").string() + "\n", 0), 0u) << printed;
  ASSERT_GE(printed.size(), said.size()) << printed;
  EXPECT_EQ(printed.substr(printed.size() - said.size()), said) << printed;
  // The failure is the last line, once.
  const std::string err = demo.err();
  const std::string failure = "replay_demo: Cannot write " + strip.string() + "\n";
  ASSERT_GE(err.size(), failure.size()) << err;
  EXPECT_EQ(err.substr(err.size() - failure.size()), failure) << err;
  EXPECT_EQ(err.find("replay_demo:"), err.size() - failure.size()) << err;
  EXPECT_FALSE(fs::exists(out / "keyframes.png"));
}

// Ctrl+C or a kill while the program works: the strip video and every file
// it has not finished are gone, a file it finished before stays whole, the
// files it did not reach keep their earlier content, no gifsicle is left
// running, and the program ends by the signal. Each case waits for the line
// the program prints as it enters the stage, then signals: the process
// alone (kill) or its whole group (Ctrl+C in a terminal, which reaches
// gifsicle too).
TEST(ReplayDemoProgram, AnInterruptLeavesNoUnfinishedFile) {
  struct Case {
    const char* stage;  // the line that starts the stage
    int signum;
    bool group;
    bool keyframes_written;
  };
  const Case cases[] = {
      {"Replaying  10%", SIGTERM, false, false},
      {"Converting to gif: |", SIGINT, true, true},
      {"Optimizing gif...", SIGTERM, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    test::TempDir dir;
    const fs::path out = dir.path() / "Ausgabe ü";
    for (const char* name : {"press_demo.gif", "forces.csv", "forces.png", "keyframes.png"}) {
      dir.write(std::string("Ausgabe ü/") + name, std::string("earlier ") + name);
    }
    test::Subprocess demo(TAVIX_REPLAY_DEMO, {"--data", TAVIX_PRESS_DIR, "--out", out.string()}, kDemoEnvironment,
                          /*own_process_group=*/true);
    ASSERT_TRUE(demo.waitForOutput(c.stage, std::chrono::minutes(15))) << demo.out() << demo.err();
    c.group ? demo.signalGroup(c.signum) : demo.signal(c.signum);
    const auto exit = demo.wait(std::chrono::minutes(5));
    ASSERT_TRUE(exit) << demo.out() << demo.err();
    EXPECT_EQ(exit->signal, c.signum) << "exit status " << exit->code << "\n" << demo.err();
    EXPECT_NE(demo.err().find("replay_demo: interrupted; the unfinished files are removed\n"), std::string::npos)
        << demo.err();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"forces.csv", "forces.png", "keyframes.png", "press_demo.gif"}));
    for (const char* name : {"press_demo.gif", "forces.csv", "forces.png"}) {
      EXPECT_EQ(utils::readFileBytes(out / name), std::string("earlier ") + name) << name;
    }
    if (c.keyframes_written) {
      const cv::Mat sheet = cv::imread((out / "keyframes.png").string(), cv::IMREAD_COLOR);
      EXPECT_EQ(sheet.rows % 3, 0) << "three whole key frame rows";
      EXPECT_GT(sheet.rows, 0);
    } else {
      EXPECT_EQ(utils::readFileBytes(out / "keyframes.png"), "earlier keyframes.png");
    }
    // No gifsicle of this run outlives it.
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (!fs::exists(e.path() / "cmdline", ec)) continue;
      std::string cmdline;
      try {
        cmdline = utils::readFileBytes(e.path() / "cmdline", 1 << 20);
      } catch (const std::exception&) {
        continue;  // gone meanwhile
      }
      EXPECT_EQ(cmdline.find(out.string()), std::string::npos) << "still running: " << e.path();
    }
  }
}

// A recording that does not show the press its truth describes (every frame
// is the rest frame): the checks fail, the program says so and exits with 1,
// and the four files are written all the same.
TEST(ReplayDemoProgram, ExitsOneWhenACheckFails) {
  test::TempDir dir;
  const fs::path data = dir.path() / "still";
  fs::create_directories(data);
  fs::copy_file(fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml", data / "demo_calib.yaml");
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", synth::render(0), jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}));
  auto file = tavixInterface::RecordingFile::create(data / "press.h5", {.rectify = true, .marker_shape = {}});
  for (int f = 0; f < synth::kFrames; ++f) {
    tavixInterface::RecordingFile::Sample sample;
    sample.timestamp_ns = 1'700'000'000'000'000'000 + f * 33'333'333LL;
    sample.jpeg = std::span<const std::uint8_t>(jpeg);
    file.append(sample);
  }
  file.close();
  const fs::path out = dir.path() / "out";
  test::Subprocess demo(TAVIX_REPLAY_DEMO, {"--data", data.string(), "--out", out.string()}, kDemoEnvironment);
  const auto exit = demo.wait(std::chrono::minutes(15));
  ASSERT_TRUE(exit) << demo.out() << demo.err();
  EXPECT_EQ(exit->code, 1) << demo.out() << demo.err();
  // A failed check is no error of the program's. The strip of one still
  // frame has far fewer colours than a GIF holds, for which gifsicle warns
  // ("trivial adaptive palette") unless told not to.
  EXPECT_EQ(demo.err().find("replay_demo:"), std::string::npos) << demo.err();
  EXPECT_EQ(demo.err().find("gifsicle"), std::string::npos) << demo.err();
  const std::string printed = demo.out();
  EXPECT_NE(printed.find("  [FAILED] Depth peak within 15 % of the true depth: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("  [ok] markers detected: has_marker\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Verdict: the kit does NOT see the press as rendered.\n"), std::string::npos) << printed;
  for (const char* name : {"keyframes.png", "press_demo.gif", "forces.csv", "forces.png"}) {
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
    EXPECT_NE(printed.find("  " + (out / name).string() + "\n"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tavixsdk::demo
