// The sensor viewer program on the executable's own X server: the kit's
// rendered press with its pictures, a recording without truth, the marker
// flow, and what it refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::examples {
namespace {

namespace fs = std::filesystem;

struct ViewerRun {
  int code = -1;
  std::string out, err;
};

// Leak-checked as the test programs are: its GL driver stays loaded.
ViewerRun runViewer(const std::vector<std::string>& args) {
  test::Subprocess viewer(TAVIX_VIEWER, args, test::kitProgramEnvironment());
  const auto exit = viewer.wait(std::chrono::seconds(850));
  if (!exit) {
    ADD_FAILURE() << "tavix_viewer did not end";
    return {};
  }
  EXPECT_EQ(exit->signal, 0) << viewer.err();
  return {exit->code, viewer.out(), viewer.err()};
}

// A folder of its own under the build tree (ctest runs the cases at once).
fs::path outDir(const std::string& name) {
  const fs::path dir = fs::path(TAVIX_VIEWER_OUT) / name;
  fs::remove_all(dir);
  return dir;
}

const char* const kMoments[] = {"rest", "peak_press", "peak_shear"};

// The six pictures, read back: 3D views and 2D windows by moment.
struct Pictures {
  std::vector<cv::Mat> view3d, window2d;
};

Pictures readPictures(const fs::path& dir) {
  Pictures p;
  for (const char* moment : kMoments) {
    for (const char* kind : {"view3d_", "window2d_"}) {
      const fs::path file = dir / (std::string(kind) + moment + ".png");
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      EXPECT_GT(fs::is_regular_file(file) ? fs::file_size(file) : 0, 0u) << file;
      const cv::Mat image = cv::imread(file.string(), cv::IMREAD_COLOR);
      EXPECT_FALSE(image.empty()) << file << " does not decode";
      (std::string(kind) == "view3d_" ? p.view3d : p.window2d).push_back(image);
    }
  }
  return p;
}

int differingPixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size()) return -1;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat gray;
  cv::transform(diff, gray, cv::Matx13f(1, 1, 1));
  return cv::countNonZero(gray > 24);
}

TEST(ViewerProgram, WritesTheSixPicturesOfTheRenderedPress) {
  const fs::path dir = outDir("press");
  const ViewerRun run = runViewer({"--frames", "120", "--screenshot", dir.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The renderer's key frames, from the truth beside the recording.
  EXPECT_NE(run.out.find("rest: frame 4\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("peak_press: frame 39\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("peak_shear: frame 69\n"), std::string::npos) << run.out;
  for (const char* moment : kMoments) {
    for (const char* kind : {"view3d_", "window2d_"}) {
      const fs::path file = dir / (std::string(kind) + moment + ".png");
      EXPECT_NE(run.out.find("wrote " + file.string() + "\n"), std::string::npos) << file;
    }
  }
  const Pictures p = readPictures(dir);
  ASSERT_EQ(p.view3d.size(), 3u);
  ASSERT_EQ(p.window2d.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kMoments[i]);
    ASSERT_FALSE(p.view3d[i].empty());
    ASSERT_FALSE(p.window2d[i].empty());
    EXPECT_EQ(p.view3d[i].size(), p.view3d[0].size()) << "one view, one size";
    // The window holds the view beside the two image views.
    EXPECT_GT(p.window2d[i].cols, p.view3d[i].cols * 2);
    EXPECT_GE(p.window2d[i].rows, p.view3d[i].rows);
    // Depth through jet: its low end is deep blue, and it fills a view.
    cv::Mat channels[3];
    cv::split(p.window2d[i], channels);
    const int bluish = cv::countNonZero((channels[0] > 100) & (channels[2] < 40) & (channels[1] < 60));
    EXPECT_GT(bluish, 200 * 300) << "the Depth view";
  }
  // The press and the shear change the 3D view; the window shows it too.
  EXPECT_GT(differingPixels(p.view3d[0], p.view3d[1]), 200);
  EXPECT_GT(differingPixels(p.view3d[1], p.view3d[2]), 50);
  EXPECT_GT(differingPixels(p.window2d[0], p.window2d[1]), 200);
}

TEST(ViewerProgram, RecordingWithoutTruthPicksItsMomentsFromTheSensor) {
  // The kit's recording in a folder of its own, without truth.csv, under a
  // name that is not ASCII.
  test::TempDir tmp;
  const fs::path recording = tmp.path() / "Aufnahme ü 押" / "press copy.h5";
  fs::create_directories(recording.parent_path());
  fs::copy_file(fs::path(TAVIX_PRESS_DIR) / "press.h5", recording);
  const fs::path dir = outDir("measured");
  const ViewerRun run = runViewer({"--video", recording.string(), "--config",
                             (fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml").string(), "--frames", "45",
                             "--screenshot", dir.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Replaying " + recording.string()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("rest: tick 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("peak_press: tick "), std::string::npos) << run.out;
  const Pictures p = readPictures(dir);
  ASSERT_EQ(p.view3d.size(), 3u);
  EXPECT_GT(differingPixels(p.view3d[0], p.view3d[1]), 200) << "the deepest tick is not the first";
}

TEST(ViewerProgram, MarkerFlowRunsInPlaceOfTheForces) {
  const fs::path dir = outDir("flow");
  const ViewerRun run = runViewer({"--arrows", "flow", "--frames", "70", "--screenshot", dir.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const Pictures p = readPictures(dir);
  ASSERT_EQ(p.view3d.size(), 3u);
  EXPECT_GT(differingPixels(p.view3d[0], p.view3d[2]), 50) << "the shear's flow shows";
}

TEST(ViewerProgram, RefusesWhatItCannotDo) {
  const fs::path dir = outDir("refused");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::string again = "Run 'tavix_viewer --help' for the options and their defaults.\n";
  const Case cases[] = {
      {{"--frames", "0"}, 2, "tavix_viewer: --frames: takes a whole number from 1 to 1000000000, not '0'\n" + again},
      {{"--frames", "12x"}, 2, "tavix_viewer: --frames: takes a whole number from 1 to 1000000000, not '12x'\n" + again},
      {{"--screenshot", dir.string()}, 2, "tavix_viewer: --screenshot requires --frames\n" + again},
      {{"--cam-id", "0", "--video", "a.h5"}, 2, "tavix_viewer: --cam-id excludes --video\n" + again},
      {{"--arrows", "up"}, 2, "tavix_viewer: --arrows: takes force or flow, not 'up'\n" + again},
      {{"--frames"}, 2, "tavix_viewer: --frames needs a value (N)\n" + again},
      {{"--bogus", "1"}, 2, "tavix_viewer: The following arguments were not expected: --bogus 1\n" + again},
      // No sensor by that index or serial number: said so, with what to run
      // instead (the kit's own "Bad cam_id: " message first).
      {{"--cam-id", "999999", "--frames", "1"}, 1,
       "tavix_viewer: Bad cam_id: 999999: no sensor is attached at camera index 999999.\n"
       "  tavix_demo lists the sensors it finds; when one is plugged in but not listed, see the README's\n"
       "  \"Device permissions\".\n"
       "  To replay a recording instead: tavix_viewer --video FILE.h5 (tavix_viewer alone replays the\n"
       "  kit's own press).\n"},
      {{"--cam-id", "KEIN-SENSOR-ü", "--frames", "1"}, 1,
       "tavix_viewer: Bad serial number: KEIN-SENSOR-ü: no attached sensor has the serial number "
       "KEIN-SENSOR-ü.\n"},
      {{"--video", "/nonexistent/テスト.h5", "--frames", "1"}, 1,
       "tavix_viewer: Video file /nonexistent/テスト.h5 not found.\n"},
      // Too short a run to reach the deepest press: no picture at all.
      {{"--frames", "8", "--screenshot", dir.string()}, 1,
       "tavix_viewer: no frame at peak_press (frame 39) was shown: run more frames\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ViewerRun run = runViewer(c.args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    if (c.code == 2) EXPECT_EQ(run.err, c.says);
  }
  EXPECT_FALSE(fs::exists(dir / "view3d_rest.png")) << "a run that cannot show every moment writes nothing";
}

}  // namespace
}  // namespace tavixsdk::examples
