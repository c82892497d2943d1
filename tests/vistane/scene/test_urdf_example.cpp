// The URDF scene example, run hidden under the executable's X server: both
// pictures it writes through render cameras show what they should.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::examples::urdf_scene {
namespace {

namespace fs = std::filesystem;

cv::Mat picture(const fs::path& path) {
  cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << "cannot read " << path;
  return image;
}

/// Pixels (BGR) for which `pick` holds, as a fraction of the picture.
template <typename Pick>
double share(const cv::Mat& bgr, Pick pick) {
  int n = 0;
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) n += pick(bgr.at<cv::Vec3b>(y, x)) ? 1 : 0;
  }
  return static_cast<double>(n) / bgr.total();
}

TEST(UrdfSceneExample, WritesTheArmAndTheDomeAsDistances) {
  test::TempDir dir;
  const fs::path out = dir.path() / "输出 pictures";
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess example(TAVIX_URDF_SCENE, {"--out", out.string()}, test::kitProgramEnvironment());
  const auto exit = example.wait(std::chrono::seconds(300));
  ASSERT_TRUE(exit.has_value()) << "the example did not end";
  ASSERT_EQ(exit->code, 0) << example.err();
  EXPECT_EQ(example.out(), "wrote " + (out / "urdf_scene.png").string() + "\nwrote " +
                               (out / "depth_item.png").string() + "\n");

  {
    SCOPED_TRACE("arm");
    const cv::Mat arm = picture(out / "urdf_scene.png");
    ASSERT_EQ(arm.size(), cv::Size(641, 481));
    // The corner is the scene's light background, not the black of an
    // empty frame.
    const cv::Vec3b corner = arm.at<cv::Vec3b>(2, 2);
    EXPECT_GT(corner[0], 150);
    // The blue upper arm and the red forearm, lit, take real room.
    EXPECT_GT(share(arm, [](cv::Vec3b p) { return p[0] > p[2] + 60; }), 0.002) << "blue";
    EXPECT_GT(share(arm, [](cv::Vec3b p) { return p[2] > p[0] + 60 && p[2] > p[1] + 60; }), 0.002)
        << "red";
  }
  {
    SCOPED_TRACE("depth item");
    const cv::Mat depth = picture(out / "depth_item.png");
    ASSERT_EQ(depth.size(), cv::Size(401, 481));
    EXPECT_EQ(depth.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0)) << "black behind the model";
    EXPECT_EQ(depth.at<cv::Vec3b>(480, 400), cv::Vec3b(0, 0, 0));
    // Grey, falling with the distance: the model at 7 to 9 units reads
    // between about a half and three quarters.
    const double grey = share(depth, [](cv::Vec3b p) {
      return p[0] == p[1] && p[1] == p[2] && p[0] > 60 && p[0] < 230;
    });
    EXPECT_GT(grey, 0.05);
    cv::Mat g;
    cv::extractChannel(depth, g, 0);
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(g, &lo, &hi, nullptr, nullptr, g > 0);
    EXPECT_GT(hi - lo, 5) << "distances differ across the model";
  }
}

}  // namespace
}  // namespace tavixsdk::examples::urdf_scene
