// The lit box: extents, colour and blocks, and its face colours under the
// fixed light at (3, 2, 2), read back at face centres.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLBoxItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

TEST(GLBoxItem, ExtentsColourAndBlocks) {
  auto d = GLGraphicsItem::create<GLBoxItem>();
  EXPECT_EQ(d->size(), (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(d->color(), (std::array<float, 3>{1.0f, 0.5f, 0.31f}));
  EXPECT_EQ(d->glOptions(), GLOptions()[0].second);

  auto b = GLGraphicsItem::create<GLBoxItem>(
      {}, BoxOptions{.size = {2, 1, 0.5}, .color = {255, 0, 0}});
  EXPECT_EQ(b->size(), (std::array<float, 3>{2, 1, 0.5}));
  EXPECT_EQ(b->color(), (std::array<float, 3>{255, 0, 0})) << "not scaled from 0..255";
  ASSERT_EQ(b->vertices().count(), 36u);
  ASSERT_EQ(b->normals().count(), 36u);
  double lo[3], hi[3];
  for (int c = 0; c < 3; ++c) {
    cv::minMaxLoc(b->vertices().data().col(c), &lo[c], &hi[c]);
  }
  EXPECT_EQ(std::vector<double>(lo, lo + 3), (std::vector<double>{-1, -0.5, -0.25}));
  EXPECT_EQ(std::vector<double>(hi, hi + 3), (std::vector<double>{1, 0.5, 0.25}));

  EXPECT_THROW(GLGraphicsItem::create<GLBoxItem>({}, BoxOptions{.size = {1, 2}}),
               std::invalid_argument);
  EXPECT_THROW(GLGraphicsItem::create<GLBoxItem>({}, BoxOptions{.color = {1}}),
               std::invalid_argument);
}

// The fragment stage's colour at a world point with a world normal.
Eigen::Vector3d shade(const Eigen::Vector3d& p, const Eigen::Vector3d& n, const Eigen::Vector3d& c) {
  const Eigen::Vector3d dir = (Eigen::Vector3d(3, 2, 2) - p).normalized();
  return 0.2 * c + std::max(n.dot(dir), 0.0) * c;
}

class BoxGL : public test::GLTest {
 protected:
  // The centre pixel of a view looking at `center` from `eye`.
  cv::Vec3d centre(GLBoxItem& box, std::array<double, 3> eye, std::array<double, 3> up,
                   const std::string& proj = "ortho", std::array<double, 3> center = {0, 0, 0}) {
    auto cam = GLGraphicsItem::create<Camera>(
        {}, CameraOptions{.eye = eye, .center = center, .up = up,
                          .ortho_space = {-2, 2, -2, 2, -5, 20},
                          .proj_type = proj});
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RenderGroup group{box.shared_from_this()};
    group.render(*cam);
    const cv::Vec4b v = gl().readPixels().at<cv::Vec4b>(kHeight / 2, kWidth / 2);
    return {double(v[0]), double(v[1]), double(v[2])};
  }
  static void expectColour(cv::Vec3d got, Eigen::Vector3d want) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i] * 255, 1.0) << i;
  }
};

TEST_F(BoxGL, FaceColoursUnderTheFixedLight) {
  auto box = GLGraphicsItem::create<GLBoxItem>();
  const Eigen::Vector3d c(1.0, 0.5, 0.31);
  struct Face {
    const char* name;
    std::array<double, 3> eye, up;
    Eigen::Vector3d rgb;
  };
  const std::vector<Face> faces = {
      {"+x", {5, 0, 0}, {0, 0, 1}, {0.8623, 0.4311, 0.2673}},
      {"+y", {0, 5, 0}, {0, 0, 1}, {0.5841, 0.2921, 0.1811}},
      {"+z", {0, 0, 5}, {0, 1, 0}, {0.5841, 0.2921, 0.1811}},
      {"-x", {-5, 0, 0}, {0, 0, 1}, {0.2, 0.1, 0.062}},
      {"-y", {0, -5, 0}, {0, 0, 1}, {0.2, 0.1, 0.062}},
      {"-z", {0, 0, -5}, {0, 1, 0}, {0.2, 0.1, 0.062}},
  };
  for (const Face& f : faces) {
    SCOPED_TRACE(f.name);
    expectColour(centre(*box, f.eye, f.up), f.rgb);
    // The face's own shading: same within the Part's four decimals.
    const Eigen::Vector3d n = Eigen::Vector3d(f.eye[0], f.eye[1], f.eye[2]).normalized();
    EXPECT_LT((shade(0.5 * n, n, c) - f.rgb).cwiseAbs().maxCoeff(), 1e-4);
  }
  EXPECT_NO_GL_ERROR();
  // No view-dependent term: a perspective camera sees the same colour.
  expectColour(centre(*box, {3, 0, 0}, {0, 0, 1}, "perspective"), faces[0].rgb);
}

TEST_F(BoxGL, MovingOrScalingTheBoxChangesItsShade) {
  const Eigen::Vector3d c(1.0, 0.5, 0.31);
  auto box = GLGraphicsItem::create<GLBoxItem>();
  box->translate(0, 0, 0.6);
  // Seen along -x, the +x face's centre is now at (0.5, 0, 0.6).
  expectColour(centre(*box, {5, 0, 0.6}, {0, 0, 1}, "ortho", {0, 0, 0.6}),
               shade({0.5, 0, 0.6}, {1, 0, 0}, c));
  // A non-uniform scale keeps the normals perpendicular to the faces.
  auto wide = GLGraphicsItem::create<GLBoxItem>();
  wide->scale(1.5, 0.5, 1);
  expectColour(centre(*wide, {5, 0, 0}, {0, 0, 1}), shade({0.75, 0, 0}, {1, 0, 0}, c));
  expectColour(centre(*wide, {0, 5, 0}, {0, 0, 1}), shade({0, 0.25, 0}, {0, 1, 0}, c));
}

}  // namespace
}  // namespace tavixsdk::vistane::items
