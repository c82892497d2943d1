// The item gallery example run as a user runs it, on this executable's X
// server: it writes its picture, whose corners show the background and
// whose force arrow lies where the camera projects it (computed here from
// the scene's camera, not through the kit).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "item_gallery/gallery.h"
#include "tests/support/support.h"

namespace tavixsdk::examples::gallery {
namespace {

using Vec = std::array<double, 3>;

Vec minus(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec unit(const Vec& a) {
  const double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Where a point lands in the picture (column, row from the top) under a
// look-at camera with a vertical field of view.
cv::Point2d project(const Vec& p) {
  const Vec f = unit(minus(kCenter, kEye));
  const Vec s = unit(cross(f, kUp));
  const Vec u = cross(s, f);
  const Vec d = minus(p, kEye);
  const double t = std::tan(kFovDeg / 2 * std::numbers::pi / 180);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  const double x = dot(d, s) / (dot(d, f) * t * aspect);
  const double y = dot(d, u) / (dot(d, f) * t);
  return {(x + 1) / 2 * kWidth, (1 - y) / 2 * kHeight};
}

TEST(ItemGallery, WritesTheLitItemsPictureWithTheForceArrowWhereTheCameraPutsIt) {
  const std::filesystem::path png = TAVIX_GALLERY_PNG;
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::remove(png);
  // The example cannot keep Mesa's driver loaded as the test programs do
  // (tests/support/xvfb.h), so the driver's leftovers at its exit would show
  // as leaks without a module name: leak checking is off in the child.
  test::Subprocess gallery(TAVIX_ITEM_GALLERY, {"--screenshot", png.string()},
                           {{"ASAN_OPTIONS", "detect_leaks=0"}});
  const auto exit = gallery.wait(std::chrono::seconds(100));
  ASSERT_TRUE(exit.has_value()) << "the gallery did not end";
  ASSERT_EQ(exit->code, 0) << gallery.err();
  EXPECT_EQ(gallery.out(), "wrote " + png.string() + "\n");

  const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(image.size(), cv::Size(kWidth, kHeight));
  const cv::Vec3b bg(static_cast<uchar>(kBackground[2]), static_cast<uchar>(kBackground[1]),
                     static_cast<uchar>(kBackground[0]));
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(kWidth - 1, 0),
                                  cv::Point(0, kHeight - 1), cv::Point(kWidth - 1, kHeight - 1)}) {
    EXPECT_LE(cv::norm(image.at<cv::Vec3b>(corner), bg, cv::NORM_INF), 1) << corner;
  }
  // Along the force arrow's shaft: lit red (red above the background's and
  // twice green and blue; the ground and the background are grey), within a
  // pixel of the projection.
  for (double along : {0.25, 0.5, 0.75}) {
    Vec p;
    for (int c = 0; c < 3; ++c) {
      p[static_cast<std::size_t>(c)] = kArrowStart[static_cast<std::size_t>(c)] +
                                       along * kForce[static_cast<std::size_t>(c)];
    }
    const cv::Point2d at = project(p);
    bool red = false;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Vec3b px = image.at<cv::Vec3b>(static_cast<int>(at.y) + dy,
                                                 static_cast<int>(at.x) + dx);
        red = red || (px[2] > 50 && px[2] > 2 * px[1] && px[2] > 2 * px[0]);
      }
    }
    EXPECT_TRUE(red) << "the force arrow at " << along << " of its length, pixel " << at << ": "
                     << image.at<cv::Vec3b>(static_cast<int>(at.y), static_cast<int>(at.x));
  }
}

}  // namespace
}  // namespace tavixsdk::examples::gallery
