// The sensor items example under the executable's own X server: it replays
// the press to its deepest and writes one picture per item.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo {
namespace {

TEST(SensorItemsExample, WritesThePictureOfEachItem) {
  const std::filesystem::path out = TAVIX_SENSOR_ITEMS_OUT;
  const char* const names[] = {"dome", "wedge", "fingertip"};
  for (const char* name : names) std::filesystem::remove(out / (std::string(name) + ".png"));
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess example(TAVIX_SENSOR_ITEMS, {out.string()}, test::kitProgramEnvironment());
  const auto exit = example.wait(std::chrono::seconds(500));
  ASSERT_TRUE(exit.has_value()) << "the example did not end";
  ASSERT_EQ(exit->code, 0) << example.out() << example.err();
  const cv::Vec3b background(237, 237, 237);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const cv::Mat image = cv::imread((out / (std::string(name) + ".png")).string());
    ASSERT_EQ(image.size(), cv::Size(800, 600));
    int drawn = 0, reddish = 0;
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
        drawn += cv::norm(p, background, cv::NORM_INF) > 3 ? 1 : 0;
        // The force glyphs and arrows run from yellow to red: red well
        // above blue.
        reddish += p[2] > p[0] + 60 ? 1 : 0;
      }
    }
    EXPECT_GT(drawn, 800 * 600 / 50) << "more than background";
    // The dome is fed the forces of its own force model.
    if (std::string(name) == "dome") EXPECT_GT(reddish, 20) << "the force arrows";
  }
}

}  // namespace
}  // namespace tavixsdk::orvo
