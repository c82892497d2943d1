// The textured box: extents and blocks, and its faces read back where the
// image's plain planks and its diagonal brace lie, shaded by the fixed light
// at (3, 2, 2).

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/items/GLBoxTextureItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

TEST(GLBoxTextureItem, ExtentsBlocksAndImage) {
  auto box = GLGraphicsItem::create<GLBoxTextureItem>();
  EXPECT_EQ(box->size(), (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(box->depthValue(), 0);
  EXPECT_EQ(box->glOptions(), GLOptions()[0].second) << "opaque";
  // The image is decoded at construction, as stored (no flip), RGB.
  const std::optional<cv::Mat> img = box->texture().img();
  ASSERT_TRUE(img);
  cv::Mat file = cv::imread((get_path() / "resources/textures/box.png").string(), cv::IMREAD_UNCHANGED);
  cv::cvtColor(file, file, cv::COLOR_BGR2RGB);
  EXPECT_EQ(cv::norm(*img, file, cv::NORM_INF), 0.0);

  auto flat = GLGraphicsItem::create<GLBoxTextureItem>({}, BoxTextureOptions{.size = {2, 1, 0}});
  ASSERT_EQ(flat->vertices().count(), 36u);
  ASSERT_EQ(flat->normals().count(), 36u);
  ASSERT_EQ(flat->texcoords().count(), 36u);
  const cv::Mat v = flat->vertices().data();
  const cv::Mat n = flat->normals().data();
  const cv::Mat uv = flat->texcoords().data();
  double lo, hi;
  for (int c = 0; c < 3; ++c) {
    cv::minMaxLoc(v.col(c), &lo, &hi);
    const double half = std::array<double, 3>{1, 0.5, 0}[c];
    EXPECT_EQ(lo, -half);
    EXPECT_EQ(hi, half);
  }
  // Normals stay unit whatever the extents; the image spans each face once.
  for (int r = 0; r < 36; ++r) EXPECT_NEAR(cv::norm(n.row(r)), 1.0, 1e-6);
  cv::minMaxLoc(uv, &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.0);

  EXPECT_THROW(GLGraphicsItem::create<GLBoxTextureItem>({}, BoxTextureOptions{.size = {1, 2}}),
               std::invalid_argument);
}

class BoxTextureGL : public test::GLTest {
 protected:
  static constexpr int kSide = 101;
  cv::Size targetSize() const override { return {kSide, kSide}; }
};

TEST_F(BoxTextureGL, EachFaceShowsTheImageOnceShadedByTheFixedLight) {
  cv::Mat file = cv::imread((get_path() / "resources/textures/box.png").string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(file.empty());
  cv::cvtColor(file, file, cv::COLOR_BGR2RGB);
  // The texel colour around (u, v), v = 0 on the file's top row; the
  // neighbourhood must be plain so filtering cannot change it.
  const auto texel = [&](double u, double v) -> Eigen::Vector3d {
    const int x = static_cast<int>(u * file.cols), y = static_cast<int>(v * file.rows);
    const cv::Mat patch = file(cv::Rect(x - 2, y - 2, 5, 5)).clone();
    cv::Mat lo, hi;
    cv::reduce(patch.reshape(3, 25), lo, 0, cv::REDUCE_MIN);
    cv::reduce(patch.reshape(3, 25), hi, 0, cv::REDUCE_MAX);
    EXPECT_EQ(cv::norm(lo, hi, cv::NORM_INF), 0.0) << "plain patch at " << u << "," << v;
    const cv::Vec3b c = patch.at<cv::Vec3b>(2, 2);
    return Eigen::Vector3d(c[0], c[1], c[2]) / 255.0;
  };
  struct Face {
    const char* name;
    Eigen::Vector3d normal;
    std::array<double, 3> up;
    // The face point at texture coordinates (u, v), as the cube maps them.
    Eigen::Vector3d (*at)(double u, double v);
  };
  const std::vector<Face> faces = {
      {"+z", {0, 0, 1}, {0, 1, 0}, [](double u, double v) { return Eigen::Vector3d(u - 0.5, v - 0.5, 0.5); }},
      {"-z", {0, 0, -1}, {0, 1, 0}, [](double u, double v) { return Eigen::Vector3d(u - 0.5, v - 0.5, -0.5); }},
      {"+x", {1, 0, 0}, {0, 0, 1}, [](double u, double v) { return Eigen::Vector3d(0.5, u - 0.5, 0.5 - v); }},
      {"-x", {-1, 0, 0}, {0, 0, 1}, [](double u, double v) { return Eigen::Vector3d(-0.5, u - 0.5, 0.5 - v); }},
      {"+y", {0, 1, 0}, {0, 0, 1}, [](double u, double v) { return Eigen::Vector3d(u - 0.5, 0.5, 0.5 - v); }},
      {"-y", {0, -1, 0}, {0, 0, 1}, [](double u, double v) { return Eigen::Vector3d(u - 0.5, -0.5, 0.5 - v); }},
  };
  // Plain planks at (0.25, 0.25); the brace, which runs from the file's
  // lower left to its upper right, at (0.75, 0.25): a face shown mirrored
  // or upside down puts the brace where the planks should be.
  const std::array<std::array<double, 2>, 2> points = {{{0.25, 0.25}, {0.75, 0.25}}};
  ASSERT_GT((texel(0.25, 0.25) - texel(0.75, 0.25)).norm(), 0.1);

  auto box = GLGraphicsItem::create<GLBoxTextureItem>();
  for (const Face& f : faces) {
    SCOPED_TRACE(f.name);
    const Eigen::Vector3d eye = 5 * f.normal;
    auto cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = {eye.x(), eye.y(), eye.z()}, .up = f.up,
                          .ortho_space = {-0.75, 0.75, -0.75, 0.75, -5, 20}, .proj_type = "ortho"});
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RenderGroup group{box};
    group.render(*cam);
    EXPECT_NO_GL_ERROR();
    const cv::Mat got = gl().readPixels();
    for (const auto& [u, v] : points) {
      const Eigen::Vector3d p = f.at(u, v);
      const double point[3] = {p.x(), p.y(), p.z()};
      const std::vector<double> ndc = cam->get_proj_view_matrix() * std::span<const double>(point);
      const int x = static_cast<int>((ndc[0] + 1) / 2 * kSide);
      const int y = kSide - 1 - static_cast<int>((ndc[1] + 1) / 2 * kSide);
      const Eigen::Vector3d light = (Eigen::Vector3d(3, 2, 2) - p).normalized();
      const Eigen::Vector3d want =
          ((0.2 + std::max(f.normal.dot(light), 0.0)) * texel(u, v)).cwiseMin(1.0) * 255;
      const cv::Vec4b px = got.at<cv::Vec4b>(y, x);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], want[k], 1.5) << "(" << u << ", " << v << ") " << k;
      EXPECT_EQ(px[3], 255);
    }
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::items
