// The shared glyphs as GL draws them: marker spheres under a light that
// only gives ambient show their own colour, the blue above 1 included.

#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/orvo/items/glyph_item.h"
#include "tests/support/ortho_gl_test.h"

namespace tavixsdk::orvo {
namespace {

using vistane::GLGraphicsItem;
namespace vi = vistane::items;

/// Ambient 1, nothing else: a lit surface reads its own ambient colour.
std::shared_ptr<vi::PointLight> ambientOnlyLight() {
  return GLGraphicsItem::create<vi::PointLight>(
      {}, vi::PointLightOptions{.ambient = {1, 1, 1}, .diffuse = {0, 0, 0}, .specular = {0, 0, 0}});
}

class GlyphDrawing : public test::OrthoGLTest {
 protected:
  GlyphDrawing() : OrthoGLTest(test::OrthoView{.half = 0.1}) {}
  cv::Size targetSize() const override { return {61, 43}; }
};

TEST_F(GlyphDrawing, MarkersReadTheirColourAtTheirCentres) {
  for (const GlyphMember* member : {&domeGlyphs(), &wedgeGlyphs(), &fingertipGlyphs()}) {
    auto item = GLGraphicsItem::create<test::GlyphItem>(
        {}, *member, std::vector<std::shared_ptr<vi::PointLight>>{ambientOnlyLight()});
    const cv::Mat points = (cv::Mat_<float>(3, 3) << 0, 0, 0, 0.05f, -0.04f, 0.01f, -0.06f, 0.03f, -0.02f);
    item->set_3d_marker(points);
    vi::RenderGroup group{item};
    const cv::Mat picture = frame(group);
    EXPECT_NO_GL_ERROR();
    for (int i = 0; i < points.rows; ++i) {
      const cv::Vec4b px = at(picture, points.at<float>(i, 0), points.at<float>(i, 1));
      // Ambient 0.4 of (0.3, 0.6, 1.2); a clamped blue would read 102.
      EXPECT_NEAR(px[0], 0.12 * 255, 3) << i;
      EXPECT_NEAR(px[1], 0.24 * 255, 3) << i;
      EXPECT_NEAR(px[2], 0.48 * 255, 3) << i;
    }
    // Between the spheres the background stays.
    const cv::Vec4b gap = at(picture, 0.05, 0.06);
    EXPECT_EQ(gap[2], 0);
  }
}

}  // namespace
}  // namespace tavixsdk::orvo
