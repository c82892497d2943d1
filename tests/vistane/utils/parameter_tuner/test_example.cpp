// The example program: the tuner running a difference threshold on the
// press's video, drawn after some frames and closed.

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;

// Leak-checked as the test programs are: its GL driver stays loaded.
const std::vector<std::pair<std::string, std::optional<std::string>>> kEnv = test::kitProgramEnvironment();

TEST(ParameterTunerExample, ScreenshotOfThePress) {
  const fs::path out = TAVIX_PARAMETER_TUNER_OUT;
  fs::remove_all(out);
  test::Subprocess tuner(TAVIX_PARAMETER_TUNER, {"--screenshot", out.string(), "--frames", "45"},
                         kEnv);
  const auto exit = tuner.wait(std::chrono::seconds(240));
  ASSERT_TRUE(exit.has_value()) << "the tuner did not end";
  ASSERT_EQ(exit->code, 0) << tuner.out() << tuner.err();
  // The picture's path, then the closing lines with the values as set.
  EXPECT_EQ(tuner.out(), (out / "parameter_tuner.png").string() +
                             "\nFinal Parameters:\n{'thr': 25, 'blur': 5}\n");

  const cv::Mat window = cv::imread((out / "parameter_tuner.png").string());
  ASSERT_FALSE(window.empty());
  const cv::Mat view = cv::imread((out / "parameter_tuner_view.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(view.empty());
  EXPECT_LE(view.cols, window.cols);
  EXPECT_LE(view.rows, window.rows);
  // Mid-press the mask shows the contact: white where the gel moved, the
  // rest of the picture (the gel at rest, the frame's background) not.
  const double white = cv::countNonZero(view > 250) / static_cast<double>(view.total());
  EXPECT_GT(white, 0.002);
  EXPECT_LT(white, 0.5);
}

// What cannot be played is refused before any window opens.
TEST(ParameterTunerExample, RefusesWhatIsNoVideo) {
  test::TempDir dir;
  const fs::path still = dir.write("frame.png", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir.path() / "missing.mp4").string(), "Video file " + (dir.path() / "missing.mp4").string() +
                                                  " not found."},
      {"rtsp://127.0.0.1:8554/press", "Video file rtsp://127.0.0.1:8554/press not found."},
      {dir.path().string(), "Video file " + dir.path().string() + " is not a regular file."},
      {still.string(), ""},
  };
  for (const auto& [video, reason] : cases) {
    SCOPED_TRACE(video);
    test::Subprocess tuner(TAVIX_PARAMETER_TUNER, {video}, kEnv);
    const auto exit = tuner.wait(std::chrono::seconds(120));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    EXPECT_EQ(tuner.err(), "cannot open " + video + ": " + reason + "\n");
    EXPECT_EQ(tuner.out(), "");
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
