// The colour surface: its grid and colour rows from height maps, colours and
// opacities, and the surface seen top-down (vertex colours, blending).

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using ColorSurface = GLColorSurfaceItem;

using test::asDouble;

cv::Mat rowOf(std::initializer_list<double> v) { return cv::Mat(std::vector<double>(v), true).t(); }

TEST(GLColorSurfaceItem, GridOfAFourByFiveMap) {
  cv::Mat z(4, 5, CV_16S);
  for (int i = 0; i < 20; ++i) z.at<short>(i / 5, i % 5) = static_cast<short>(i - 7);
  const cv::Mat before = z.clone();
  auto s = GLGraphicsItem::create<ColorSurface>({}, ColorSurfaceOptions{.zmap = z});
  EXPECT_EQ(cv::norm(z, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(s->scale_ratio(), 2.0);
  EXPECT_EQ(*s->xy_size(), (std::array<double, 2>{10, 8}));
  const cv::Mat v = asDouble(s->vertexes().data());
  ASSERT_EQ(v.rows, 20);
  const double xs[] = {-5, -2.5, 0, 2.5, 5}, ys[] = {4, 4.0 / 3, -4.0 / 3, -4};
  for (int i = 0; i < 20; ++i) {
    EXPECT_NEAR(v.at<double>(i, 0), xs[i % 5], 1e-6) << i;
    EXPECT_NEAR(v.at<double>(i, 1), ys[i / 5], 1e-6) << i;
    EXPECT_EQ(v.at<double>(i, 2), 2.0 * (i - 7)) << i;
  }
  const cv::Mat f = asDouble(s->indices().data());
  EXPECT_EQ(s->indices().used_size(), 72u);
  const cv::Mat firstRow = (cv::Mat_<double>(9, 3) << 0, 5, 1, 1, 6, 2, 2, 7, 3, 3, 8, 4,  //
                            5, 6, 1, 6, 7, 2, 7, 8, 3, 8, 9, 4, 5, 10, 6);
  EXPECT_EQ(cv::norm(f.rowRange(0, 9), firstRow, cv::NORM_INF), 0.0);

  // A refused map of another shape leaves the grid as it was.
  EXPECT_THROW_MSG(s->setData(cv::Mat::ones(1, 8, CV_32F)), std::runtime_error, "cols or rows is zero");
  EXPECT_EQ(s->shape(), (std::pair{4, 5}));
  EXPECT_EQ(s->scale_ratio(), 2.0);
  EXPECT_EQ(cv::norm(asDouble(s->vertexes().data()), v, cv::NORM_INF), 0.0);
  // 5 x 4 after 4 x 5: the same vertex count, a new grid.
  s->setData(cv::Mat::zeros(5, 4, CV_32F));
  EXPECT_EQ(s->shape(), (std::pair{5, 4}));
  EXPECT_EQ(*s->xy_size(), (std::array<double, 2>{10, 12.5}));
  EXPECT_EQ(asDouble(s->indices().data()).at<double>(0, 1), 4.0);
}

TEST(GLColorSurfaceItem, ColoursAndOpacity) {
  struct Case {
    const char* name;
    std::optional<double> opacity_before;
    cv::Mat color;
    std::optional<double> opacity;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"0..255", std::nullopt, rowOf({255, 0, 0}), std::nullopt, {1, 0, 0, 1}},
      {"with opacity", std::nullopt, rowOf({0.5, 0.5, 0.5}), 0.3, {0.5, 0.5, 0.5, 0.3}},
      {"opacity replaces alpha", 0.7, rowOf({1, 1, 1, 0.2}), std::nullopt, {1, 1, 1, 0.7}},
      {"5 is no 0..255 value", std::nullopt, rowOf({5, 5, 5}), std::nullopt, {5, 5, 5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GLGraphicsItem::create<ColorSurface>();
    if (c.opacity_before) s->setData(std::nullopt, std::nullopt, c.opacity_before);
    s->setData(std::nullopt, c.color, c.opacity);
    const cv::Mat got = asDouble(s->colors());
    ASSERT_EQ(got.rows, 1);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.at<double>(0, i), c.expected[i], 1e-3) << i;
  }
  // Opacity alone changes no colour row; an empty colour keeps them.
  auto s = GLGraphicsItem::create<ColorSurface>();
  s->setData(std::nullopt, std::nullopt, 0.4);
  EXPECT_EQ(asDouble(s->colors()).at<double>(0, 3), 1.0);
  EXPECT_EQ(s->opacity(), 0.4);
  s->setData(std::nullopt, cv::Mat());
  EXPECT_EQ(s->colors().rows, 1);
  // A colour image gives a row per pixel, with the stored opacity.
  s->setData(std::nullopt, cv::Mat(3, 4, CV_64FC3, cv::Scalar(0.1, 0.2, 0.3)));
  ASSERT_EQ(s->colors().rows, 12);
  EXPECT_NEAR(asDouble(s->colors()).at<double>(11, 3), 0.4, 1e-3);
}

// Top-down over the x-y plane, 1 unit = kWidth / 4 pixels across.
class ColorSurfaceGL : public test::OrthoGLTest {
 protected:
  ColorSurfaceGL() : OrthoGLTest({.half = 2, .background = {0.2, 0.4, 0.6, 1}}) {}
};

TEST_F(ColorSurfaceGL, VertexColoursShowAndOpacityBlends) {
  // 3 x 3 map, 3 wide: vertices at x, y in {-1.5, 0, 1.5}; the centre
  // vertex and the ones around it are coloured per vertex.
  cv::Mat colours(3, 3, CV_64FC3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) colours.at<cv::Vec3d>(r, c) = cv::Vec3d(r * 100, c * 100, 255);
  auto s = GLGraphicsItem::create<ColorSurface>(
      {}, ColorSurfaceOptions{.zmap = cv::Mat::zeros(3, 3, CV_32F), .x_size = 3, .color = colours,
                              .glOptions = std::string("opaque")});
  RenderGroup group{s};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  cv::Mat px = gl().readPixels();
  const cv::Vec4b centre = at(px, 0, 0);
  EXPECT_NEAR(centre[0], 100, 6);
  EXPECT_NEAR(centre[1], 100, 6);
  EXPECT_NEAR(centre[2], 255, 2);
  EXPECT_NEAR(at(px, 1.4, 0)[1], 200 * 1.4 / 1.5 + 100 * 0.1 / 1.5, 8) << "towards column 2";

  // One colour at opacity 0.3 over the background, translucent.
  s->setGLOptions("translucent");
  s->setData(std::nullopt, rowOf({1, 0, 0}), 0.3);
  px = frame(group);
  const cv::Vec4b blended = at(px, 0.3, -0.2);
  EXPECT_NEAR(blended[0], 255 * (0.3 + 0.7 * 0.2), 2);
  EXPECT_NEAR(blended[1], 255 * 0.7 * 0.4, 2);
  EXPECT_NEAR(blended[2], 255 * 0.7 * 0.6, 2);
  const cv::Vec4b outside = at(px, 1.8, 1.8);
  EXPECT_EQ(outside, cv::Vec4b(51, 102, 153, 255));

  // Two colour rows for nine vertices would be read past: one colour, the
  // first, with the opacity given before as alpha (it cannot be withdrawn).
  s->setGLOptions("opaque");
  s->setData(std::nullopt, cv::Mat((cv::Mat_<double>(2, 3) << 0, 1, 0, 0, 0, 1)));
  px = frame(group);
  EXPECT_EQ(at(px, 0, 0), cv::Vec4b(0, 255, 0, 77));
  EXPECT_EQ(at(px, 1.2, -1.2), cv::Vec4b(0, 255, 0, 77));

  // No map: no GL call.
  auto none = GLGraphicsItem::create<ColorSurface>();
  none->initialize();
  test::GLCallDelta calls(kit());
  none->paint(*cam);
  EXPECT_EQ(calls.total(), 0u);
}

}  // namespace
}  // namespace tavixsdk::vistane::items
