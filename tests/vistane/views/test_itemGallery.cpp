// The item gallery example run as a user runs it, on this executable's X
// server: it writes its two pictures. In both the corners show the
// background. In the lit items' picture the force arrow lies where the
// camera projects it; in the data items' picture the pixel over the deepest
// point of the press's depth shows the colour the cool-warm map gives it
// there. Projections are computed here from the scene's camera, not through
// the kit; the depth comes from a sensor replaying the same recording here.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "item_gallery/gallery.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tests/support/press_replay.h"
#include "tests/support/support.h"
#include "tools/synth/pressScene.h"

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
// look-at camera from `eye` at `center` with the gallery's vertical field of
// view.
cv::Point2d project(const Vec& p, const Vec& eye = kEye, const Vec& center = kCenter) {
  const Vec f = unit(minus(center, eye));
  const Vec s = unit(cross(f, kUp));
  const Vec u = cross(s, f);
  const Vec d = minus(p, eye);
  const double t = std::tan(kFovDeg / 2 * std::numbers::pi / 180);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  const double x = dot(d, s) / (dot(d, f) * t * aspect);
  const double y = dot(d, u) / (dot(d, f) * t);
  return {(x + 1) / 2 * kWidth, (1 - y) / 2 * kHeight};
}

// The picture at `png`, 800 x 600, its corners the background; empty when
// it is missing or of another size.
cv::Mat picture(const std::filesystem::path& png) {
  const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
  EXPECT_EQ(image.size(), cv::Size(kWidth, kHeight)) << png;
  if (image.size() != cv::Size(kWidth, kHeight)) return {};
  const cv::Vec3b bg(static_cast<uchar>(kBackground[2]), static_cast<uchar>(kBackground[1]),
                     static_cast<uchar>(kBackground[0]));
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(kWidth - 1, 0), cv::Point(0, kHeight - 1),
                                  cv::Point(kWidth - 1, kHeight - 1)}) {
    EXPECT_LE(cv::norm(image.at<cv::Vec3b>(corner), bg, cv::NORM_INF), 1) << png << " " << corner;
  }
  return image;
}

// Along the force arrow's shaft: lit red (red above the background's and
// twice green and blue; the ground and the background are grey), within a
// pixel of the projection.
void expectForceArrow(const cv::Mat& image) {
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

// The colour surface of `depth` placed as the gallery places it: the pixel
// over the map's maximum shows the cool-warm colour of the maximum, or one
// between it and those of the vertices around it whose triangles may cover
// that pixel.
void expectDeepestPointColour(const cv::Mat& image, const cv::Mat& depth) {
  const auto [at, peak, colours] = test::coolwarmPeak(depth);

  using vistane::GLGraphicsItem;
  using vistane::items::GLColorSurfaceItem;
  auto surface = GLGraphicsItem::create<GLColorSurfaceItem>(
      {}, vistane::items::ColorSurfaceOptions{.zmap = depth, .x_size = kSurfaceWidth});
  surface->scale(1, 1, kSurfaceRelief);
  surface->translate(kSurfaceAt[0], kSurfaceAt[1], kSurfaceAt[2]);
  surface->update_model_matrix();
  const Eigen::Matrix4d model = surface->model_matrix().matrix44();
  const cv::Mat vertices = surface->vertexes().data();  // rows * cols x 3, float32
  const auto pixelOf = [&](cv::Point cell) {
    const int i = cell.y * depth.cols + cell.x;
    const Eigen::Vector4d world = model * Eigen::Vector4d(vertices.at<float>(i, 0), vertices.at<float>(i, 1),
                                                          vertices.at<float>(i, 2), 1);
    return project({world.x(), world.y(), world.z()}, kPlotEye, kPlotCenter);
  };
  const cv::Point2d centre = pixelOf(at);
  ASSERT_TRUE(centre.x > 0 && centre.x < kWidth && centre.y > 0 && centre.y < kHeight) << centre;
  const cv::Point px(static_cast<int>(centre.x), static_cast<int>(centre.y));
  const cv::Point2d px_centre(px.x + 0.5, px.y + 0.5);

  // The vertices near the maximum and the longest projected cell side among
  // them; a point inside a triangle lies within its longest side (at most
  // two cell sides) of each of its corners. The colour range of the
  // vertices that project that close to the pixel's centre.
  const int reach = 6;
  const cv::Rect cells = cv::Rect(at.x - reach, at.y - reach, 2 * reach + 1, 2 * reach + 1) &
                         cv::Rect(0, 0, depth.cols, depth.rows);
  double edge = 0;
  for (int y = cells.y; y < cells.br().y; ++y) {
    for (int x = cells.x; x < cells.br().x; ++x) {
      if (x + 1 < cells.br().x) edge = std::max(edge, cv::norm(pixelOf({x + 1, y}) - pixelOf({x, y})));
      if (y + 1 < cells.br().y) edge = std::max(edge, cv::norm(pixelOf({x, y + 1}) - pixelOf({x, y})));
    }
  }
  cv::Vec3d lo(255, 255, 255), hi(0, 0, 0);
  int near = 0;
  for (int y = cells.y; y < cells.br().y; ++y) {
    for (int x = cells.x; x < cells.br().x; ++x) {
      if (cv::norm(pixelOf({x, y}) - px_centre) > 2 * edge + std::sqrt(0.5)) continue;
      ++near;
      const cv::Vec3f c = colours.at<cv::Vec3f>(y, x);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], 255.0 * c[k]);
        hi[k] = std::max(hi[k], 255.0 * c[k]);
      }
    }
  }
  ASSERT_GT(near, 0);
  const cv::Vec3b bgr = image.at<cv::Vec3b>(px);
  const cv::Vec3d got(bgr[2], bgr[1], bgr[0]);
  // A byte's rounding and a half float's step on top.
  const double slack = 1.5;
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(got[k], lo[k] - slack) << "channel " << k << " at " << px << ": got " << got << ", range "
                                     << lo << " .. " << hi << " from " << near << " vertices";
    EXPECT_LE(got[k], hi[k] + slack) << "channel " << k << " at " << px << ": got " << got << ", range "
                                     << lo << " .. " << hi << " from " << near << " vertices";
  }
  // The cool-warm map's warm end: red over blue.
  EXPECT_GT(got[0], got[2] + 50);
}

TEST(ItemGallery, WritesBothPicturesWithTheirItemsWhereTheCameraPutsThem) {
  const std::filesystem::path lit_png = TAVIX_GALLERY_PNG;
  // Beside the lit items' picture, where the example puts it by default.
  const std::filesystem::path plot_png = lit_png.parent_path() / "plot_items.png";
  std::filesystem::create_directories(lit_png.parent_path());
  std::filesystem::remove(lit_png);
  std::filesystem::remove(plot_png);
  // The example cannot keep Mesa's driver loaded as the test programs do
  // (tests/support/xvfb.h), so the driver's leftovers at its exit would show
  // as leaks without a module name: leak checking is off in the child.
  test::Subprocess gallery(TAVIX_ITEM_GALLERY, {"--screenshot", lit_png.string()},
                           {{"ASAN_OPTIONS", "detect_leaks=0"}});
  // The same recording's deepest press, replayed here while the example
  // draws.
  const cv::Mat depth = test::replayedDepth(TAVIX_PRESS_DIR, synth::kPeakPressFrame);
  const auto exit = gallery.wait(std::chrono::seconds(300));
  ASSERT_TRUE(exit.has_value()) << "the gallery did not end";
  ASSERT_EQ(exit->code, 0) << gallery.err();
  // The sensor's own console lines come first.
  const std::string wrote = "wrote " + lit_png.string() + "\nwrote " + plot_png.string() + "\n";
  EXPECT_TRUE(gallery.out() == wrote || gallery.out().ends_with("\n" + wrote)) << gallery.out();

  {
    SCOPED_TRACE("lit items");
    const cv::Mat image = picture(lit_png);
    if (!image.empty()) expectForceArrow(image);
  }
  {
    SCOPED_TRACE("data items");
    const cv::Mat image = picture(plot_png);
    if (!image.empty()) expectDeepestPointColour(image, depth);
  }
}

}  // namespace
}  // namespace tavixsdk::examples::gallery
