#pragma once

// The item tests' common view: a GL test looking straight down -z at a
// square of the x-y plane through an orthographic camera, so that world x
// and y map linearly onto the odd-sized picture; frames are drawn on a
// background the fixture chooses.

#include <memory>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"

namespace tavixsdk::test {

struct OrthoView {
  /// The camera shows x and y in [-half, half].
  double half = 1;
  /// RGBA, 0..1.
  cv::Scalar background{0, 0, 0, 1};
  double near = -5;
  double far = 20;
};

class OrthoGLTest : public GLTest {
 protected:
  OrthoGLTest() = default;
  explicit OrthoGLTest(OrthoView view) : view_(view) {}

  /// GLTest's context, the camera, and the background cleared once.
  void SetUp() override;

  /// Clears colour and depth, draws `group` through the camera and gives
  /// the picture. Depth writes are switched on first: a translucent item
  /// leaves them off, and the clear would then keep the last frame's depths.
  cv::Mat frame(vistane::items::RenderGroup& group);

  /// The pixel of `rgba` (as readPixels gives it) over world point (x, y).
  cv::Vec4b at(const cv::Mat& rgba, double x, double y) const;
  /// The centre pixel of the picture drawn now (odd width and height: a
  /// pixel centre lies on the axis).
  cv::Vec4b centre();
  /// The colour channels of the pixel at (row, col).
  static cv::Vec3b pixel(const cv::Mat& rgba, int row, int col);
  /// Expects each colour channel within 1.5 of 255 x `rgb` (clamped to
  /// 0..1) and alpha within 1.5 of 255 x `alpha`.
  static void expectColour(cv::Vec4b px, cv::Vec3d rgb, double alpha = 1);

  std::shared_ptr<vistane::items::Camera> cam;

 private:
  OrthoView view_;
};

}  // namespace tavixsdk::test
