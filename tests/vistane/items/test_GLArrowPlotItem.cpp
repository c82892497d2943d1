// The arrow plot: its blocks (defaults, the size check before any change,
// appends), then shafts and tips read back where the arrows project.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using test::pts;
using test::rowOf;

std::shared_ptr<GLArrowPlotItem> arrows(ArrowPlotOptions o = {}) {
  return GLGraphicsItem::create<GLArrowPlotItem>({}, std::move(o));
}

double maxAbs(const cv::Mat& m, int col) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(m.col(col), &lo, &hi);
  return std::max(std::abs(lo), std::abs(hi));
}

TEST(GLArrowPlotItem, DefaultsAndTheCone) {
  auto a = arrows();
  EXPECT_EQ(a->startPoints().rows, 0);
  EXPECT_EQ(a->transforms().rows, 0);
  ASSERT_EQ(a->colors().rows, 1);
  EXPECT_EQ(rowOf(a->colors(), 0), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(a->width(), 1.0);
  EXPECT_EQ(a->coneVertices().rows, 14);
  EXPECT_EQ(a->coneIndexCount(), 72u);

  struct Case {
    double width, tip_pos, radius, apex, base;
  };
  for (const Case& c : {Case{1, 0, 0.1, 0.2, 0}, Case{2, 0, 0.2, 0.4, 0},
                        Case{1, -0.2, 0.1, 0, -0.2}}) {
    auto item = arrows({.tip_pos = c.tip_pos, .width = c.width});
    const cv::Mat v = item->coneVertices();
    EXPECT_NEAR(maxAbs(v, 0), c.radius, 1e-6);
    EXPECT_NEAR(rowOf(v, 12)[2], c.apex, 1e-6) << "the apex";
    EXPECT_NEAR(rowOf(v, 0)[2], c.base, 1e-6) << "the base circle";
    EXPECT_EQ(item->width(), c.width);
  }
  EXPECT_EQ(arrows({.color = std::nullopt})->colors().rows, 0);
  EXPECT_THROW(arrows({.tip_size = {0.1}}), std::invalid_argument);
}

TEST(GLArrowPlotItem, SizeChecksComeBeforeAnyChange) {
  auto a = arrows({.start_pos = pts({0, 0, 0, 1, 0, 0}), .end_pos = pts({0, 0, 1, 1, 0, 1})});
  const cv::Mat before = a->transforms();
  ASSERT_EQ(before.rows, 2);
  // The transform carries +z onto the arrow and sits on its end point.
  EXPECT_EQ(rowOf(before, 1)[10], 1.0f);
  EXPECT_EQ(rowOf(before, 1)[12], 1.0f);
  EXPECT_EQ(rowOf(before, 1)[14], 1.0f);

  cv::Mat five(5, 3, CV_32F, cv::Scalar(1)), four(4, 3, CV_32F, cv::Scalar(2));
  try {
    a->setData(five, four, pts({255, 0, 0}));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "start_pos and end_pos must have the same size");
  }
  EXPECT_EQ(a->startPoints().rows, 2);
  EXPECT_EQ(a->endPoints().rows, 2);
  EXPECT_EQ(rowOf(a->colors(), 0), (std::vector<float>{1, 1, 1, 1})) << "colours unchanged too";
  EXPECT_THROW(a->setData(five), std::invalid_argument) << "start only, against 2 ends";
  EXPECT_THROW(a->addData(five, four), std::invalid_argument);
  EXPECT_THROW(a->setData(cv::Mat(1, 4, CV_64F, cv::Scalar(0)), cv::Mat(1, 4, CV_64F, cv::Scalar(0))),
               std::invalid_argument);
  EXPECT_EQ(a->startPoints().rows, 2);
  EXPECT_EQ(a->transforms().rows, 2);

  // The lock is free; 4 and 4 go in. A flat array of 3n is n points.
  a->setData(four, cv::Mat(1, 12, CV_64F, cv::Scalar(3)));
  EXPECT_EQ(a->startPoints().rows, 4);
  EXPECT_EQ(a->endPoints().rows, 4);
  EXPECT_EQ(a->transforms().rows, 4);
  EXPECT_EQ(a->colors().rows, 1) << "points without colour keep the colours";

  // Colour only, in 0..255: scaled, alpha added; the points stay.
  a->setData(std::nullopt, std::nullopt, pts({255, 0, 0}));
  EXPECT_EQ(rowOf(a->colors(), 0), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(a->startPoints().rows, 4);

  // Empty point sets: nothing left to draw.
  a->setData(cv::Mat(0, 3, CV_32F), cv::Mat(0, 3, CV_32F));
  EXPECT_EQ(a->startPoints().rows, 0);
  EXPECT_EQ(a->transforms().rows, 0);
}

TEST(GLArrowPlotItem, AppendsKeepEarlierRows) {
  auto a = arrows({.start_pos = pts({0, 0, 0, 1, 0, 0}), .end_pos = pts({0, 1, 0, 1, 1, 0})});
  const cv::Mat first = a->transforms();
  a->addData(pts({0, 0, 0, 0, 0, 0, 2, 2, 2}), pts({0, 0, 1, -1, 0, 0, 2, 2, 3}));
  EXPECT_EQ(a->startPoints().rows, 5);
  EXPECT_EQ(a->endPoints().rows, 5);
  const cv::Mat all = a->transforms();
  ASSERT_EQ(all.rows, 5);
  EXPECT_EQ(cv::norm(all.rowRange(0, 2), first, cv::NORM_INF), 0);
  EXPECT_EQ(rowOf(all, 3)[8], -1.0f) << "the fourth arrow points along -x";
  EXPECT_EQ(a->colors().rows, 1);
  // Colours appended as they come: not scaled.
  a->addData(pts({0, 0, 0}), pts({1, 1, 1}), cv::Mat((cv::Mat_<double>(1, 4) << 255, 0, 0, 255)));
  ASSERT_EQ(a->colors().rows, 2);
  EXPECT_EQ(rowOf(a->colors(), 1), (std::vector<float>{255, 0, 0, 255}));
  EXPECT_THROW(a->addData(pts({0, 0, 0}), pts({1, 1, 1}), cv::Mat(1, 3, CV_64F, cv::Scalar(1))),
               std::invalid_argument);
  EXPECT_EQ(a->startPoints().rows, 6);
}

// --- pixels ------------------------------------------------------------------

// An orthographic box of 2 x 2 on the 37 x 23 picture: y = 0 is row 11,
// x = -0.5 column 9, x = 0.3 column 24.
class ArrowGL : public ::tavixsdk::test::OrthoGLTest {
 protected:
  ArrowGL() : OrthoGLTest({.half = 1}) {}
};

TEST_F(ArrowGL, WhiteShaftsAndDimmerTips) {
  // Along +x from -0.8 to 0; the tip (radius 0.3, height 0.6 at width 3)
  // spans 0 .. 0.6 in x.
  auto a = arrows({.start_pos = pts({-0.8, 0, 0}), .end_pos = pts({0, 0, 0}), .width = 3});
  RenderGroup group{a};
  cv::Mat px = frame(group);
  EXPECT_EQ(pixel(px, 11, 9), cv::Vec3b(255, 255, 255));
  const cv::Vec3b tip = pixel(px, 11, 24);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(tip[i], 0.9 * 255, 1.5);
  // A 3-pixel shaft: rows 10..12 lit, 8 and 14 dark.
  for (int r : {10, 11, 12}) EXPECT_EQ(pixel(px, r, 9), cv::Vec3b(255, 255, 255)) << r;
  for (int r : {8, 14}) EXPECT_EQ(pixel(px, r, 9), cv::Vec3b(0, 0, 0)) << r;
  GLfloat width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(width, 3.0f) << "left for the next item";
  EXPECT_EQ(::tavixsdk::test::glInteger(GL_VERTEX_ARRAY_BINDING), 0) << "unbound after the pass";

  // An arrow added between frames appears in the next one.
  a->addData(pts({0, -0.9, 0}), pts({0, -0.2, 0}));
  px = frame(group);
  EXPECT_EQ(pixel(px, 20, 18), cv::Vec3b(255, 255, 255)) << "the new shaft at y = -0.7";
  EXPECT_NO_GL_ERROR();
}

TEST_F(ArrowGL, PerArrowColoursAndTooFewRows) {
  auto a = arrows({.start_pos = pts({-0.8, 0.5, 0, -0.8, -0.5, 0}),
                   .end_pos = pts({0, 0.5, 0, 0, -0.5, 0}),
                   .color = cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 0, 1))});
  RenderGroup group{a};
  cv::Mat px = frame(group);
  // y = 0.5 is row 5.75 → row 5 or 6; take the brighter. Column 9 crosses
  // the shafts, column 19 (x = 0.05) the tips.
  auto brighterAt = [&](double y, int col) {
    const int r = static_cast<int>((1 - y) / 2 * 23);
    const cv::Vec3b a0 = pixel(px, r, col), a1 = pixel(px, r + 1, col);
    return a0[0] + a0[1] + a0[2] >= a1[0] + a1[1] + a1[2] ? a0 : a1;
  };
  auto shaftAt = [&](double y) { return brighterAt(y, 9); };
  EXPECT_EQ(shaftAt(0.5), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(shaftAt(-0.5), cv::Vec3b(0, 0, 255));
  // One colour per tip, not one per cone vertex; dimmed as the tips are.
  const cv::Vec3b tips[2] = {brighterAt(0.5, 19), brighterAt(-0.5, 19)};
  const cv::Vec3d want[2] = {{0.9 * 255, 0, 0}, {0, 0, 0.9 * 255}};
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(tips[t][i], want[t][i], 1.5) << "tip " << t;
  }

  // Two colours for five arrows: all in the first, one warning.
  test::WarningLog warnings;
  a->setData(pts({-0.8, 0.5, 0, -0.8, -0.5, 0, -0.8, 0.8, 0, -0.8, -0.8, 0, 0.2, 0, 0}),
             pts({0, 0.5, 0, 0, -0.5, 0, 0, 0.8, 0, 0, -0.8, 0, 0.8, 0, 0}),
             cv::Mat((cv::Mat_<double>(2, 3) << 0, 1, 0, 1, 0, 1)));
  px = frame(group);
  EXPECT_EQ(shaftAt(0.5), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(shaftAt(-0.5), cv::Vec3b(0, 255, 0));
  frame(group);
  EXPECT_EQ(warnings.texts.size(), 1u);
  EXPECT_NO_GL_ERROR();
}

TEST_F(ArrowGL, NoArrowsNoCallsAndNothingInShaderPasses) {
  auto a = arrows();
  RenderGroup group{a};
  frame(group);  // initialises
  ::tavixsdk::test::GLCallDelta calls(kit());
  a->paint(*cam);
  EXPECT_EQ(calls.total(), 0u);
  a->setData(pts({0, 0, 0}), pts({0.5, 0, 0}));
  Shader depth(GLArrowPlotItem::vertex_shader_cone, GLArrowPlotItem::fragment_shader);
  group.render(*cam, &depth);
  EXPECT_EQ(calls(GLCall::DrawArrays) + calls(GLCall::DrawElementsInstanced), 0u);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
