// The axis gizmo: its geometry and tip transforms, setSize, the pinned
// projection under moved cameras and other hosts, and what it draws, over a
// scene that covers the whole view.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLBoxItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"
#include "tests/vistane/items/fixed_host.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using test::asDouble;

// The tip cone is read through two of its vertices: row 0 lies on the base circle, so its x is the
// radius, and row 12 is the apex, so its z is the height. The 72 indices make 24 triangles.
TEST(GLAxisItem, DefaultsGeometryAndTipTransforms) {
  auto a = GLGraphicsItem::create<GLAxisItem>();
  EXPECT_EQ(a->corner_pos(), (std::array<double, 3>{0.75, 0.75, 0.96}));
  EXPECT_EQ(a->glOptions(), GLOptions()[0].second) << "opaque, no depth clear";
  EXPECT_EQ(a->depthValue(), 0);
  EXPECT_EQ(a->size(), (std::array<float, 3>{1, 1, 1}));
  const cv::Mat cone = asDouble(a->coneVertices().data());
  ASSERT_EQ(cone.rows, 14);
  EXPECT_NEAR(cone.at<double>(0, 0), 0.12, 1e-6) << "radius 0.06 x 2 x 1";
  EXPECT_NEAR(cone.at<double>(12, 2), 0.3, 1e-6) << "apex 0.15 x 2 x 1";
  EXPECT_EQ(a->coneIndices().count(), 72u);
  // Each row holds its tip's matrix column by column; cos 90 degrees is
  // the computed, not an exact 0.
  const cv::Mat t = asDouble(a->transforms().data());
  ASSERT_EQ(t.rows, 3);
  ASSERT_EQ(t.cols, 16);
  const double c = std::cos(std::numbers::pi / 2);
  // Elements 8 to 10 of a row are where the tip's own +z goes, and 12 to 14 are its position. Row
  // 0 has (1, 0, c) and (1, 0, 0): the cone is turned onto +x and placed at the end of the x axis.
  // The third row needs no turn, only the shift to z = 1.
  const double want[3][16] = {{c, 0, -1, 0, 0, 1, 0, 0, 1, 0, c, 0, 1, 0, 0, 1},
                              {1, 0, 0, 0, 0, c, -1, 0, 0, 1, c, 0, 0, 1, 0, 1},
                              {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}};
  for (int k = 0; k < 3; ++k) {
    // The tolerance is far wider than c, about 6e-17, so a computed and an exact zero both pass.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(t.at<double>(k, i), want[k][i], 1e-7) << k << "," << i;
  }
}

TEST(GLAxisItem, SizesScaleTheTipsAndPlaceThem) {
  auto a = GLGraphicsItem::create<GLAxisItem>(
      {}, AxisOptions{.size = {100, 100, 100}, .tip_size = 40});
  // Only tip_size scales the cone: 0.06 x 2 x 40 = 4.8 for the radius and 0.15 x 2 x 40 = 12 for
  // the height. The axis length of 100 shows up in the tip positions alone.
  const cv::Mat cone = asDouble(a->coneVertices().data());
  EXPECT_NEAR(cone.at<double>(0, 0), 4.8, 1e-5);
  EXPECT_NEAR(cone.at<double>(12, 2), 12, 1e-5);
  cv::Mat t = asDouble(a->transforms().data());
  EXPECT_EQ(t.at<double>(0, 12), 100.0);
  EXPECT_EQ(t.at<double>(1, 13), 100.0);
  EXPECT_EQ(t.at<double>(2, 14), 100.0);

  struct Step {
    std::optional<double> x, y, z;
    std::array<float, 3> size;
  };
  // The steps build on each other, as they run on one item. An empty value keeps that axis as the
  // step before left it, so y stays 100 until the last step, and the all-empty step changes
  // nothing.
  const std::vector<Step> steps = {{2.0, {}, {}, {2, 100, 100}},
                                   {{}, {}, 0.5, {2, 100, 0.5}},
                                   {{}, {}, {}, {2, 100, 0.5}},
                                   {2, 3, 4, {2, 3, 4}}};
  for (const Step& s : steps) {
    a->setSize(s.x, s.y, s.z);
    EXPECT_EQ(a->size(), s.size);
    t = asDouble(a->transforms().data());
    EXPECT_EQ(t.at<double>(0, 12), s.size[0]);
    EXPECT_EQ(t.at<double>(1, 13), s.size[1]);
    EXPECT_EQ(t.at<double>(2, 14), s.size[2]);
  }
  EXPECT_THROW_MSG(GLGraphicsItem::create<GLAxisItem>({}, AxisOptions{.size = {1, 2}}),
                   std::invalid_argument, "size takes 3 values, got 2");
}

TEST(GLAxisItem, PinnedAxisClearsDepthAndComesLast) {
  auto parent = GLGraphicsItem::create();
  // Depth 5 tells two orders apart: filed under its final 1000 the pinned axis would come after
  // this sibling, filed under 0 it comes before.
  auto sibling = GLGraphicsItem::create({parent, 5});
  auto pinned = GLGraphicsItem::create<GLAxisItem>({parent}, AxisOptions{.fix_to_corner = true});
  EXPECT_EQ(pinned->depthValue(), 1000);
  EXPECT_EQ(parent->childItems().front(), pinned) << "sorted in at depth 0";
  const GLOptionMap& opts = pinned->glOptions();
  // Were the clear added to the preset itself, both counts would grow and the difference of one
  // would be gone.
  ASSERT_EQ(opts.size(), GLOptions()[0].second.size() + 1);
  EXPECT_EQ(opts.entries().back().key, GLOptionKey("glClear"));
  // The preset itself keeps no clear.
  auto plain = GLGraphicsItem::create<GLAxisItem>();
  EXPECT_EQ(plain->glOptions(), GLOptions()[0].second);
}

// Where the pinned projection puts a point of the axis, in normalised
// device coordinates.
std::array<double, 2> ndc(const Matrix4x4& pv, std::array<double, 3> p) {
  // Dividing by w turns clip coordinates into device coordinates, so the point must not lie in the
  // plane of the eye, where w is 0 under a perspective projection.
  const Eigen::Vector4d v = pv.matrix44() * Eigen::Vector4d(p[0], p[1], p[2], 1);
  return {v.x() / v.w(), v.y() / v.w()};
}

TEST(GLAxisItem, PinnedOriginStaysAtItsCornerWhateverTheCamera) {
  struct Cam {
    const char* name;
    CameraOptions options;
  };
  // The second and third cameras look along the same line: eye minus center is (3, -4, 6) and (6,
  // -8, 12), twice as far. Only distance and field of view differ, which the near and far
  // comparison below relies on.
  const std::vector<Cam> cams = {
      {"default", {}},
      {"moved", {.eye = {4, -3, 6}, .center = {1, 1, 0}, .fov = 30}},
      {"same turn, farther, wide", {.eye = {8, -6, 12}, .center = {2, 2, 0}, .fov = 90}},
      {"orthographic", {.eye = {4, -3, 6}, .center = {1, 1, 0}, .proj_type = "ortho"}},
  };
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{64, 64}, {128, 64}, {50, 80}}) {
    // The item is handed a plain pointer to the host, so the host is declared first and outlives
    // it.
    test::FixedSizeHost host(w, h);
    auto a = GLGraphicsItem::create<GLAxisItem>({}, AxisOptions{.fix_to_corner = true});
    a->setView(&host);
    for (const Cam& c : cams) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
      auto cam = GLGraphicsItem::create<Camera>({}, c.options);
      const Matrix4x4 pv = a->proj_view_matrix(*cam);
      const auto o = ndc(pv, {0, 0, 0});
      EXPECT_NEAR(o[0], 0.75, 1e-5);
      EXPECT_NEAR(o[1], 0.75, 1e-5);
      // The eye-space origin: 40.16 in front, x scaled by the aspect.
      const Matrix4x4 moved = Matrix4x4::perspective(20, double(w) / h, 1, 200).inverse() * pv;
      EXPECT_NEAR(moved(2, 3), -400 / 9.96, 1e-3);
      EXPECT_NEAR(moved(0, 3), 0.75 * 400 / 9.96 * std::tan(10 * std::numbers::pi / 180) * w / h,
                  1e-3);
    }
    // Moving the camera along its view or widening its field of view leaves
    // the picture of the whole gizmo unchanged.
    auto near = GLGraphicsItem::create<Camera>({}, cams[1].options);
    auto far = GLGraphicsItem::create<Camera>({}, cams[2].options);
    // The origin is pinned for any camera, so the end of the x axis is compared: it would shift if
    // distance or field of view had an influence.
    const auto e1 = ndc(a->proj_view_matrix(*near), {1, 0, 0});
    const auto e2 = ndc(a->proj_view_matrix(*far), {1, 0, 0});
    EXPECT_NEAR(e1[0], e2[0], 1e-5);
    EXPECT_NEAR(e1[1], e2[1], 1e-5);
  }
}

TEST(GLAxisItem, PinnedAxisWithoutAUsableViewRefusesToProject) {
  auto cam = GLGraphicsItem::create<Camera>();
  auto a = GLGraphicsItem::create<GLAxisItem>({}, AxisOptions{.fix_to_corner = true});
  EXPECT_THROW_MSG(a->proj_view_matrix(*cam), std::logic_error,
                   "the axis is pinned to a corner but no view hosts it");
  // Zero height leaves w / h undefined, and zero width makes the aspect 0, which a projection
  // divides by. Both end in the same error.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 64}, {64, 0}}) {
    test::FixedSizeHost host(w, h);
    a->setView(&host);
    EXPECT_THROW_MSG(a->proj_view_matrix(*cam), std::domain_error, "float division by zero");
    // The item outlives this host, so it is detached before the host goes out of scope.
    a->setView(nullptr);
  }
  // A world axis needs no view.
  auto world = GLGraphicsItem::create<GLAxisItem>();
  EXPECT_NO_THROW(world->proj_view_matrix(*cam));
}

// ---------------------------------------------------------------------------
// Drawing, in hosts of 1:1 and 2:1, from inside a large box that covers the
// view with its colour before the pinned axis draws.

class AxisGL : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(AxisGL, PinnedAxisShowsAtItsCornerOverTheScene) {
  const auto [w, h] = GetParam();
  std::unique_ptr<test::EglTestContext> gl;
  try {
    gl = std::make_unique<test::EglTestContext>(w, h);
  } catch (const test::GLUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  auto scope = gl->scope();
  // Takes an error flag left over from the setup, so that the check after rendering does not
  // report it.
  glGetError();
  test::FixedSizeHost host(w, h);
  // Both eyes lie inside the box, which reaches from -30 to 30 on each axis, so a wall is behind
  // every pixel.
  for (const CameraOptions& co : {CameraOptions{.eye = {5, 5, 5}, .up = {0, 0, 1}},
                                  CameraOptions{.eye = {9, 7, 4}, .center = {1, 2, 0},
                                                .up = {0, 0, 1}, .fov = 70}}) {
    auto cam = GLGraphicsItem::create<Camera>({}, co);
    auto scene = GLGraphicsItem::create<GLBoxItem>({}, BoxOptions{.size = {60, 60, 60}});
    auto a = GLGraphicsItem::create<GLAxisItem>(
        {}, AxisOptions{.size = {1, 1, 1}, .fix_to_corner = true});
    a->setView(&host);
    // The box has to draw first: the axis then clears the depth it left, and the box cannot hide
    // the gizmo.
    RenderGroup group{scene, a};
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    group.render(*cam);
    EXPECT_NO_GL_ERROR();
    const cv::Mat px = gl->readPixels();
    const Matrix4x4 pv = a->proj_view_matrix(*cam);
    auto at = [&](std::array<double, 3> p) {
      const auto n = ndc(pv, p);
      // Device x from -1 to 1 becomes a column, and y is flipped because row 0 is the top. In a
      // 200 x 200 host the corner (0.75, 0.75) is column 175, row 25.
      const int col = static_cast<int>(std::floor((n[0] + 1) / 2 * w));
      const int row = static_cast<int>(std::floor((1 - n[1]) / 2 * h));
      const cv::Vec4b v = px.at<cv::Vec4b>(row, col);
      return cv::Vec3b(v[0], v[1], v[2]);
    };
    EXPECT_EQ(at({0.5, 0, 0}), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(at({0, 0.5, 0}), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(at({0, 0, 0.5}), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(at({0.9, 0, 0}), cv::Vec3b(255, 0, 0)) << "to the end of the x axis";
    // Past the tip (1 + 0.3) the box shows, not the clear colour.
    const cv::Vec3b beyond = at({1.6, 0, 0});
    // The wall's shade depends on the light, so it is only told apart from the axis red and the
    // black clear colour.
    EXPECT_NE(beyond, cv::Vec3b(255, 0, 0));
    EXPECT_NE(beyond, cv::Vec3b(0, 0, 0));
    // Culling must not stay enabled for items drawn later.
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  }
  // A host of zero height: refused before any GL call.
  auto cam = GLGraphicsItem::create<Camera>();
  auto a = GLGraphicsItem::create<GLAxisItem>({}, AxisOptions{.fix_to_corner = true});
  // Initialising before the counter starts keeps setup calls out of the count, so the zero below
  // speaks for paint alone.
  a->initialize();
  test::FixedSizeHost flat(w, 0);
  a->setView(&flat);
  test::GLCallDelta calls(*gl->kitContext());
  EXPECT_THROW_MSG(a->paint(*cam), std::domain_error, "float division by zero");
  EXPECT_EQ(calls.total(), 0u);
}

// In the square host the aspect is 1 and a missing aspect factor would go unnoticed; the 2:1 host
// shows it.
INSTANTIATE_TEST_SUITE_P(Hosts, AxisGL,
                         ::testing::Values(std::pair{200, 200}, std::pair{400, 200}));

}  // namespace
}  // namespace tavixsdk::vistane::items
