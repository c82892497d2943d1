// The curved gel's parameter-space program on an EGL context: geometry
// drawn through it lands at its (phi, theta) and writes the window depth of
// its normal offset t over the gel's t range.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/items/shader.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/gl_test.h"

namespace tavixsdk::vistane::experimental {
namespace {

using std::numbers::pi;
using test::GLCallDelta;

// The half of a sphere of radius `radius` on the side z >= 0, as triangles
// (rows of x, y, z), from the gel's own surface functions.
cv::Mat halfSphere(double radius, int n) {
  const cv::Mat grid = surface_vertexes(cv::Mat(1, 1, CV_32F, cv::Scalar(0)), {0, pi}, {0, pi}, n, n);
  const cv::Mat points = ellipse_param_func(grid, radius, radius);
  const cv::Mat tri = surface_indices(n, n);
  cv::Mat out(tri.rows * 3, 3, CV_32F);
  for (int t = 0; t < tri.rows; ++t)
    for (int k = 0; k < 3; ++k) points.row(tri.at<int>(t, k)).copyTo(out.row(3 * t + k));
  return out;
}

class GelProgram : public ::testing::Test {
 protected:
  static constexpr int kWidth = 83, kHeight = 61;
  void SetUp() override {
    try {
      gl_ = std::make_unique<test::EglTestContext>(kWidth, kHeight);
    } catch (const test::GLUnavailable& e) {
      GTEST_SKIP() << e.what();
    }
    scope_.emplace(gl_->kitContext());
  }
  void TearDown() override {
    scope_.reset();
    gl_.reset();
  }
  // Draws the triangles with the gel's program, view and model identity.
  void drawThrough(GLEllipseItem& gel, const cv::Mat& triangles) {
    GLuint vao = 0, vbo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(triangles.total() * sizeof(float)), triangles.ptr(),
                 GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(float), nullptr);
    gel.ellipse_shader()->scoped([&](items::Shader& s) {
      s.set_uniform("view", Matrix4x4(), "mat4");
      s.set_uniform("model", Matrix4x4(), "mat4");
      glDrawArrays(GL_TRIANGLES, 0, triangles.rows);
    });
    glBindVertexArray(0);
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
  }
  std::unique_ptr<test::EglTestContext> gl_;
  std::optional<ContextScope> scope_;
};

TEST_F(GelProgram, SphereWritesTheDepthOfItsOffset) {
  // a = b: the rest surface is a sphere of radius b, and one of radius
  // b + t lies at offset t everywhere.
  const double b = 1.3;
  auto gel = GLGraphicsItem::create<GLEllipseItem>(
      {}, EllipseItemOptions{.ellipse_size = {b, b}, .grid_size = {9, 7}});
  gel->initialize();
  ASSERT_NE(gel->ellipse_shader(), nullptr);
  gel->updateGL();
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  for (double t : {-b / 2, -0.3, 0.0, 0.4, b / 2}) {
    glClearDepth(1);
    glClear(GL_DEPTH_BUFFER_BIT);
    drawThrough(*gel, halfSphere(b + t, 73));
    const cv::Mat depth = gl_->readDepth();
    const double expected = (t + b) / (2 * b);
    int checked = 0;
    double worst = 0;
    for (int r = 0; r < kHeight; ++r) {
      // Pixel rows run down theta from the range's start.
      const double theta = (r + 0.5) / kHeight * pi;
      if (theta < 0.4 || theta > pi - 0.4) continue;
      for (int c = 0; c < kWidth; ++c) {
        worst = std::max(worst, std::abs(depth.at<float>(r, c) - expected));
        ++checked;
      }
    }
    EXPECT_GT(checked, kWidth * kHeight / 2);
    EXPECT_LE(worst, 0.005) << "t = " << t;
  }
}

TEST_F(GelProgram, PassesBindTheTableAndDrawNothing) {
  auto gel = GLGraphicsItem::create<GLEllipseItem>({}, EllipseItemOptions{.grid_size = {11, 8}});
  EXPECT_THROW(gel->updateGL(), std::logic_error);
  gel->initialize();
  items::Texture2D* texture = gel->_texture();
  ASSERT_NE(texture, nullptr);
  EXPECT_TRUE(texture->pending());
  EXPECT_EQ(texture->wrap_s, GLenum(GL_CLAMP_TO_EDGE));
  EXPECT_EQ(texture->wrap_t, GLenum(GL_CLAMP_TO_EDGE));
  GLCallDelta calls(*gl_->kitContext());
  gel->updateGL();
  EXPECT_FALSE(texture->pending());
  EXPECT_EQ(calls(GLCall::DrawArrays) + calls(GLCall::DrawElements), 0u);
  GLint program = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  EXPECT_EQ(program, 0);
  EXPECT_EQ(texture->internal_format(), GLenum(GL_RG32F));
  const cv::Mat uploaded = texture->getTexture();  // rows reversed
  cv::Mat table = gel->get_texture();
  cv::flip(table, table, 0);
  EXPECT_EQ(cv::norm(uploaded, table, cv::NORM_INF), 0);
  // New semi-axes refill the table, uploaded at the next pass.
  gel->setGeometry(cv::Vec2d(1.0, 1.5));
  EXPECT_TRUE(texture->pending());
  gel->updateGL();
  cv::Mat refilled = ellipse_lookup_table(1.5, 1.0);
  cv::flip(refilled, refilled, 0);
  EXPECT_EQ(cv::norm(texture->getTexture(), refilled, cv::NORM_INF), 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
