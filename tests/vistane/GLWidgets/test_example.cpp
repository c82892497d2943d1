// The tactile views example run as a user runs it, on this executable's X
// server: it replays the press to its deepest and writes one 800 x 600
// picture per view into the build tree, each showing more than background.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tests/vistane/GLWidgets/view_checks.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::GLWidgets {
namespace {

TEST(TactileViewsExample, WritesOnePictureOfEachView) {
  const std::filesystem::path out = TAVIX_TACTILE_VIEWS_OUT;
  const char* const names[] = {"DefaultViewWidget",  "QSurfaceWidget",       "QPointCloudWidget",
                               "QQuiverWidget",      "QSurfaceQuiverWidget", "QGelSlimWidget"};
  for (const char* name : names) std::filesystem::remove(out / (std::string(name) + ".png"));
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess example(TAVIX_TACTILE_VIEWS, {out.string()}, test::kitProgramEnvironment());
  const auto exit = example.wait(std::chrono::seconds(500));
  ASSERT_TRUE(exit.has_value()) << "the example did not end";
  ASSERT_EQ(exit->code, 0) << example.out() << example.err();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const cv::Mat image = cv::imread((out / (std::string(name) + ".png")).string());
    ASSERT_EQ(image.size(), cv::Size(800, 600));
    int drawn = 0;
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        drawn += cv::norm(image.at<cv::Vec3b>(y, x), test::kBackground, cv::NORM_INF) > 3 ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, 800 * 600 / 50) << "more than background";
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::GLWidgets
