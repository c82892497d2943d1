// Pictures drawn through the items' GL objects, compared pixel by pixel with
// what the geometry says they must be.

#include <epoxy/gl.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/FrameBufferObject.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/gl_test.h"

namespace tavixsdk::vistane::items {
namespace {

// There is no view or projection here: the model matrix alone takes positions to clip space, so a
// quad's coordinates are directly its place in the picture. A test that needs a projection sets it
// as the item's transform.
constexpr const char* kVertex = R"(#version 330 core
layout(location = 0) in vec3 aPos;
layout(location = 1) in vec4 aColor;
uniform mat4 model;
out vec4 vColor;
void main() { gl_Position = model * vec4(aPos, 1.0); vColor = aColor; }
)";

// The colour goes out unchanged, so without blending a pixel is simply the quad's colour times
// 255.
constexpr const char* kFragment = R"(#version 330 core
in vec4 vColor;
out vec4 FragColor;
void main() { FragColor = vColor; }
)";

// A rectangle at depth z in clip space, coloured by a one-row colour block
// (a constant attribute), drawn through VAO, VBO and EBO.
class QuadItem : public GLGraphicsItem {
 public:
  // Only plain values are stored here. The GL objects need a current context, so they stay empty
  // optionals until initializeGL fills them.
  QuadItem(Passkey key, cv::Rect2f rect, float z, cv::Scalar colour)
      : GLGraphicsItem(key), rect_(rect), z_(z), colour_(colour) {}

  void initializeGL() override {
    shader_.emplace(kVertex, kFragment);
    vao_.emplace();
    // The vertex array stays bound to the end of this function, because it is what records the
    // attribute pointers and the element buffer that draw() relies on.
    auto bound = vao_->scope();
    const float x0 = rect_.x;
    const float y0 = rect_.y;
    const float x1 = rect_.x + rect_.width;
    const float y1 = rect_.y + rect_.height;
    positions = std::make_shared<GLDataBlock>(
        DType::Float32, 3, cv::Mat((cv::Mat_<float>(4, 3) << x0, y0, z_, x1, y0, z_, x1, y1, z_, x0, y1, z_)));
    colours = std::make_shared<GLDataBlock>(DType::Float16, 4, cv::Mat(colourRow(colour_)));
    auto indices = std::make_shared<GLDataBlock>(
        DType::UInt32, 3, cv::Mat((cv::Mat_<int>(2, 3) << 0, 1, 2, 0, 2, 3)));
    vbo_.emplace(VBO::BlockList{positions, colours}, true);
    // The two blocks go to locations 0 and 1, which must match aPos and aColor in the vertex
    // shader.
    vbo_->setAttrPointer({0, 1}, {0, 1});
    ebo_.emplace(indices);
  }

  void draw() {
    // The order matters: the GL objects must exist before anything is committed, and the model
    // matrix must be current before it becomes a uniform. The commits carry changes made to the
    // blocks since the last draw into the buffers.
    initialize();
    update_model_matrix();
    vbo_->commit();
    ebo_->commit();
    setupGLState();
    shader_->scoped([&](Shader& s) {
      s.set_uniform("model", model_matrix(), "mat4");
      auto bound = vao_->scope();
      // The null pointer is an offset of zero into the element buffer recorded by the bound vertex
      // array. The count is in indices, six for the two triangles.
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(ebo_->size()), GL_UNSIGNED_INT, nullptr);
    });
  }

  // Tests use this as well, to hand over a replacement row of the same shape, one by four.
  static cv::Mat colourRow(cv::Scalar c) {
    return (cv::Mat_<float>(1, 4) << c[0], c[1], c[2], c[3]);
  }

  std::shared_ptr<GLDataBlock> positions;
  std::shared_ptr<GLDataBlock> colours;

 private:
  cv::Rect2f rect_;
  float z_;
  cv::Scalar colour_;
  std::optional<Shader> shader_;
  std::optional<VAO> vao_;
  std::optional<VBO> vbo_;
  std::optional<EBO> ebo_;
};

std::shared_ptr<QuadItem> quad(cv::Rect2f rect, float z, cv::Scalar colour, const char* preset) {
  auto item = GLGraphicsItem::create<QuadItem>({}, rect, z, colour);
  item->setGLOptions(preset);
  return item;
}

class DrawingGL : public test::GLTest {
 protected:
  void clear(cv::Scalar colour = cv::Scalar(0, 0, 0, 1)) {
    glClearColor(static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                 static_cast<float>(colour[2]), static_cast<float>(colour[3]));
    // glClear obeys the depth mask, so if an earlier draw left depth writes off, the old depths
    // would survive and hide parts of the next picture.
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
};

TEST_F(DrawingGL, AQuadCoversItsPixelsInItsBlocksColour) {
  const cv::Rect2f rect(-0.53f, -0.41f, 1.0f, 1.04f);
  auto item = quad(rect, 0.0f, {0.2, 0.4, 0.6, 1.0}, "opaque");
  clear();
  item->draw();
  const cv::Mat mask = test::coverage(kWidth, kHeight, rect);
  cv::Mat outside;
  cv::bitwise_not(mask, outside);
  cv::Mat pixels = gl().readPixels();
  // 0.2, 0.4 and 0.6 times 255 are 51, 102 and 153. One level is allowed for rounding, but none
  // outside the quad, where the clear colour must be untouched.
  EXPECT_LE(test::maxDeviationMasked(pixels, mask, {51, 102, 153, 255}), 1.0);
  EXPECT_LE(test::maxDeviationMasked(pixels, outside, {0, 0, 0, 255}), 0.0);
  // An empty mask would let the comparison inside the quad pass without looking at a pixel.
  EXPECT_GT(cv::countNonZero(mask), 100);

  // A new colour row and a move reach the next picture.
  item->colours->set_data(QuadItem::colourRow({1.0, 0.0, 0.0, 1.0}));
  // Clip space is also the model's space here, so the expected rectangle moves by the same 0.25.
  item->translate(0.25, 0, 0);
  clear();
  item->draw();
  const cv::Mat moved = test::coverage(kWidth, kHeight, cv::Rect2f(rect.x + 0.25f, rect.y, rect.width, rect.height));
  pixels = gl().readPixels();
  EXPECT_LE(test::maxDeviationMasked(pixels, moved, {255, 0, 0, 255}), 1.0);
  cv::bitwise_not(moved, outside);
  EXPECT_LE(test::maxDeviationMasked(pixels, outside, {0, 0, 0, 255}), 0.0);

  EXPECT_NO_GL_ERROR();
}

TEST_F(DrawingGL, TranslucentBlendsAndAdditiveAdds) {
  const cv::Rect2f all(-0.9f, -0.9f, 1.8f, 1.8f);
  const cv::Mat mask = test::coverage(kWidth, kHeight, all);
  struct Case {
    const char* preset;
    cv::Scalar expected;
  };
  // Green at half alpha over opaque red: translucent gives red 1 * 0.5 and green 1 * 0.5, so 128
  // each. Additive keeps the red whole, adds 0.5 of green, and its alpha of 1.25 is cut off at
  // 255. Opaque just writes the colour, alpha 0.5 included.
  for (const Case& c : {Case{"translucent", {128, 128, 0, 191}}, Case{"additive", {255, 128, 0, 255}},
                       Case{"opaque", {0, 255, 0, 128}}}) {
    SCOPED_TRACE(c.preset);
    clear();
    // The red quad lies at the greater depth, so the second one passes a depth test and the cases
    // differ only in blending.
    quad(all, 0.5f, {1, 0, 0, 1}, "opaque")->draw();
    quad(all, 0.0f, {0, 1, 0, 0.5}, c.preset)->draw();
    const cv::Mat pixels = gl().readPixels();
    // Alpha is blended like colour: 0.5 * 0.5 + 1 * 0.5 for "translucent".
    EXPECT_LE(test::maxDeviationMasked(pixels, mask, c.expected), 2.0);
  }
  EXPECT_NO_GL_ERROR();
}

TEST_F(DrawingGL, OntopIgnoresAndKeepsTheDepthBuffer) {
  const cv::Rect2f all(-0.9f, -0.9f, 1.8f, 1.8f);
  const cv::Mat mask = test::coverage(kWidth, kHeight, all);
  for (const char* preset : {"opaque", "ontop"}) {
    SCOPED_TRACE(preset);
    clear();
    quad(all, -0.5f, {1, 0, 0, 1}, "opaque")->draw();
    // This quad is behind the red one, at depth 0.75 against 0.25. The depth test rejects it as
    // opaque; as ontop it is drawn, but must not write its 0.75.
    quad(all, 0.5f, {0, 0, 1, 1}, preset)->draw();
    const bool ontop = std::string(preset) == "ontop";
    EXPECT_LE(test::maxDeviationMasked(gl().readPixels(), mask, ontop ? cv::Scalar(0, 0, 255, 255)
                                                                 : cv::Scalar(255, 0, 0, 255)),
              1.0);
    // The near quad's depth, 0.25, stays in the depth buffer either way.
    const cv::Mat depth = gl().readDepth();
    EXPECT_NEAR(depth.at<float>(kHeight / 2, kWidth / 2), 0.25f, 1e-6);
  }
  EXPECT_NO_GL_ERROR();
}

constexpr const char* kTexVertex = R"(#version 330 core
layout(location = 0) in vec2 aPos;
layout(location = 2) in vec2 aUV;
out vec2 uv;
void main() { gl_Position = vec4(aPos, 0.0, 1.0); uv = aUV; }
)";

// With fixedLookup the whole viewport shows one texel's red channel, copied to all four components
// so that a depth value can be read from any of them. Otherwise the image is passed through.
constexpr const char* kTexFragment = R"(#version 330 core
in vec2 uv;
out vec4 FragColor;
uniform sampler2D image;
uniform vec2 lookup;
uniform bool fixedLookup;
void main() {
  FragColor = fixedLookup ? vec4(texture(image, lookup).r) : texture(image, uv);
}
)";

// Draws the whole viewport with `texture` sampled through a unit of the ring.
void drawTextured(Texture2D& texture, std::optional<cv::Vec2f> lookup = std::nullopt) {
  Shader shader(kTexVertex, kTexFragment);
  VAO vao;
  // The guard is declared after the vertex array, so it is destroyed first and ends the binding
  // while the array still exists.
  auto bound = vao.scope();
  // Each row is one corner, x and y followed by u and v. The fan of four spans -1 to 1, the whole
  // viewport.
  auto block = std::make_shared<GLDataBlock>(
      DType::Float32, std::vector<int>{2, 2},
      cv::Mat((cv::Mat_<float>(4, 4) << -1, -1, 0, 0, 1, -1, 1, 0, 1, 1, 1, 1, -1, 1, 0, 1)));
  VBO vbo(block);
  // The block's two pairs go to locations 0 and 2, as declared in kTexVertex; location 1 is not
  // used.
  vbo.setAttrPointer(0, {{0, 2}});
  shader.scoped([&](Shader& s) {
    s.set_uniform("image", texture.bindTexUnit(), "sampler2D");
    s.set_uniform("fixedLookup", lookup.has_value(), "bool");
    if (lookup) s.set_uniform("lookup", {(*lookup)[0], (*lookup)[1]}, "vec2");
    // The comparison is exact, so random alpha values must not blend with the background, and
    // depths left by earlier drawing must not reject the quad.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  });
}

TEST_F(DrawingGL, ATextureRoundTripsThroughDrawingAndReadBack) {
  cv::Mat image(kHeight, kWidth, CV_8UC4);
  // The fixed seed gives the same picture on each run; the upper bound is exclusive, so bytes run
  // from 0 to 255.
  cv::RNG(24).fill(image, cv::RNG::UNIFORM, 0, 256);
  // Image and viewport have the same size, so nearest filtering gives each pixel exactly one
  // texel, with no mixing of neighbours. GL counts rows from the bottom, hence the flip.
  Texture2D texture(image, {.mag_filter = GL_NEAREST, .min_filter = GL_NEAREST, .flip_y = true});
  clear();
  drawTextured(texture);
  const cv::Mat pixels = gl().readPixels();
  EXPECT_EQ(cv::norm(pixels, image, cv::NORM_INF), 0.0) << "row 0 of the image is the top row";
  EXPECT_EQ(cv::norm(texture.getTexture(), image, cv::NORM_INF), 0.0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(DrawingGL, ADepthFrameBufferHoldsAnOrthographicPlanesDepth) {
  // A plane at eye depth -2 seen through glOrtho(-1, 1, -1, 1, 0.1, 10):
  // z_ndc = -2 / (f - n) * z_eye - (f + n) / (f - n), depth = (z_ndc + 1) / 2.
  const double n = 0.1;
  const double f = 10.0;
  // This comes to (0.40404 - 1.02020 + 1) / 2 = 0.19192, which is also (2 - 0.1) / 9.9, as
  // orthographic depth is linear.
  const double expected = ((-2.0 / (f - n)) * -2.0 - (f + n) / (f - n) + 1.0) / 2.0;
  const cv::Rect2f rect(-0.61f, -0.27f, 1.1f, 0.9f);
  auto plane = quad(rect, -2.0f, {1, 1, 1, 1}, "opaque");
  // The projection takes the place of the model matrix, the only one the shader has. Its sides of
  // -1 to 1 leave x and y alone, so the mask can use the same rectangle.
  plane->setTransform(Matrix4x4::ortho(-1, 1, -1, 1, n, f));

  FBO fbo(29, 17, FBO::Type::DEPTH);
  fbo.scoped([&](FBO&) {
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    plane->draw();
  });
  const cv::Mat depth = fbo.depth_texture()->getTexture();
  ASSERT_EQ(depth.size(), cv::Size(29, 17));
  const cv::Mat mask = test::coverage(29, 17, rect);
  ASSERT_GT(cv::countNonZero(mask), 50);
  for (int r = 0; r < depth.rows; ++r) {
    for (int c = 0; c < depth.cols; ++c) {
      // Pixels the plane misses keep the cleared depth of 1, the far plane.
      EXPECT_NEAR(depth.at<float>(r, c), mask.at<uchar>(r, c) ? expected : 1.0, 1e-5)
          << r << ", " << c;
    }
  }

  // Sampled outside [0, 1] the depth texture gives the far plane's depth.
  clear();
  drawTextured(*fbo.depth_texture(), cv::Vec2f(1.5f, 0.5f));
  EXPECT_EQ(gl().readPixels().at<cv::Vec4b>(kHeight / 2, kWidth / 2)[0], 255);
  // The middle of the texture is inside the plane, so the grey level is 0.1919 * 255, about 49.
  drawTextured(*fbo.depth_texture(), cv::Vec2f(0.5f, 0.5f));
  EXPECT_NEAR(gl().readPixels().at<cv::Vec4b>(kHeight / 2, kWidth / 2)[0], expected * 255.0, 1.0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(DrawingGL, AnRGBFrameBufferDepthTestsWithItsRenderBuffer) {
  const cv::Rect2f all(-0.9f, -0.9f, 1.8f, 1.8f);
  FBO fbo(kWidth, kHeight, FBO::Type::RGB);
  fbo.scoped([&](FBO&) {
    clear();
    quad(all, -0.5f, {1, 0, 0, 1}, "opaque")->draw();
    // The far quad comes second on purpose: without a depth attachment the depth test would let it
    // through and the centre would be blue.
    quad(all, 0.5f, {0, 0, 1, 1}, "opaque")->draw();
  });
  cv::Mat colour;
  fbo.rgb_texture()->getTexture().convertTo(colour, CV_32F);
  const auto centre = colour.at<cv::Vec3f>(kHeight / 2, kWidth / 2);
  EXPECT_EQ(centre, cv::Vec3f(1, 0, 0)) << "the far quad was hidden";
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
