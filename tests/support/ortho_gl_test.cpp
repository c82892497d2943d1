/*
 * SetUp() leaves a camera and a GL clear colour behind, and frame() relies on both whenever it
 * clears and draws. Pictures come back through readPixels(), and at() maps a world point to a row
 * and column, with row 0 at the largest y.
 */
#include "tests/support/ortho_gl_test.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tavixsdk::test {

using vistane::GLGraphicsItem;
using vistane::items::Camera;
using vistane::items::CameraOptions;

void OrthoGLTest::SetUp() {
  GLTest::SetUp();
  // A skip in the base returns only from the base's SetUp(), so it is checked here.
  if (IsSkipped()) return;
  const double h = view_.half;
  cam = GLGraphicsItem::create<Camera>(
      {}, CameraOptions{.ortho_space = {-h, h, -h, h, view_.near, view_.far},
                        .proj_type = "ortho"});
  const cv::Scalar& bg = view_.background;
  glClearColor(static_cast<GLfloat>(bg[0]), static_cast<GLfloat>(bg[1]),
               static_cast<GLfloat>(bg[2]), static_cast<GLfloat>(bg[3]));
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

cv::Mat OrthoGLTest::frame(vistane::items::RenderGroup& group) {
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  group.render(*cam);
  return gl().readPixels();
}

cv::Vec4b OrthoGLTest::at(const cv::Mat& rgba, double x, double y) const {
  const double size = 2 * view_.half;
  // With half 1 and 101 columns, x = 0 gives floor(50.5) = 50. x = half would give column 101,
  // past the edge, as y = -half does for rows.
  const int col = static_cast<int>(std::floor((x + view_.half) / size * rgba.cols));
  const int row = static_cast<int>(std::floor((view_.half - y) / size * rgba.rows));
  return rgba.at<cv::Vec4b>(row, col);
}

cv::Vec4b OrthoGLTest::centre() { return gl().readPixels().at<cv::Vec4b>(kHeight / 2, kWidth / 2); }

cv::Vec3b OrthoGLTest::pixel(const cv::Mat& rgba, int row, int col) {
  const cv::Vec4b p = rgba.at<cv::Vec4b>(row, col);
  return {p[0], p[1], p[2]};
}

void OrthoGLTest::expectColour(cv::Vec4b px, cv::Vec3d rgb, double alpha) {
  // For 0.5 the target is 127.5, so 126 to 129 pass.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], 255 * std::clamp(rgb[i], 0.0, 1.0), 1.5) << i;
  EXPECT_NEAR(px[3], 255 * alpha, 1.5);
}

}  // namespace tavixsdk::test
