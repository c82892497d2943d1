// The scatter plot: its blocks and setData's rules, and points drawn and
// measured in pixels (fixed and depth-scaled sizes, the state left behind).

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLScatterPlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using Scatter = GLScatterPlotItem;

using test::asFloat;

cv::Mat row4(float a, float b, float c, float d) {
  return cv::Mat((cv::Mat_<float>(1, 4) << a, b, c, d));
}

TEST(GLScatterPlotItem, DataRules) {
  auto item = GLGraphicsItem::create<Scatter>();
  EXPECT_EQ(item->positions().rows, 0);
  EXPECT_EQ(item->size(), 1.0f);
  EXPECT_FALSE(item->autoSize());
  ASSERT_EQ(item->colors().rows, 1);
  EXPECT_EQ(item->colors().depth(), CV_32F);
  EXPECT_EQ(cv::norm(item->colors(), cv::Mat(row4(1, 1, 1, 1)).reshape(1) , cv::NORM_INF), 0.0);
  EXPECT_EQ(item->glOptions(), GLOptions()[0].second) << "opaque";

  // Six flat numbers are two points; five are refused and the two stay.
  item->setData(TypedArray({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(item->positions().rows, 2);
  EXPECT_THROW(item->setData(TypedArray({1, 2, 3, 4, 5})), std::invalid_argument);
  ASSERT_EQ(item->positions().rows, 2);
  EXPECT_EQ(asFloat(item->positions()).at<float>(1, 2), 5.0f);

  // Half precision: 2049 lands on 2048, 1.2345 on 1.234375.
  item->setData(TypedArray({2049.0, 1.2345, -0.1}));
  const cv::Mat p = asFloat(item->positions());
  EXPECT_EQ(item->positions().depth(), CV_16F);
  EXPECT_EQ(p.at<float>(0, 0), 2048.0f);
  EXPECT_EQ(p.at<float>(0, 1), 1.234375f);

  // size alone changes only the size; nothing at all changes nothing; an
  // empty colour keeps the colours.
  item->setData(std::nullopt, std::nullopt, 2.0f);
  EXPECT_EQ(item->size(), 2.0f);
  EXPECT_EQ(item->positions().rows, 1);
  item->setData();
  item->setData(std::nullopt, cv::Mat());
  EXPECT_EQ(item->size(), 2.0f);
  EXPECT_EQ(item->colors().rows, 1);

  // 0..255 colours are scaled; rows per point replace the one row.
  item->setData(std::nullopt, cv::Mat((cv::Mat_<double>(1, 3) << 255, 0, 0)));
  EXPECT_EQ(cv::norm(item->colors(), cv::Mat(row4(1, 0, 0, 1)).reshape(1), cv::NORM_INF), 0.0);
  item->setData(std::nullopt, cv::Mat((cv::Mat_<double>(2, 4) << 0, 1, 0, 1, 0, 0, 1, 0.5)));
  EXPECT_EQ(item->colors().rows, 2);
  // A colour that make_color refuses keeps the colours and the size, the
  // new positions stay.
  EXPECT_THROW(item->setData(TypedArray({7, 8, 9, 1, 1, 1}),
                             cv::Mat((cv::Mat_<double>(1, 2) << 1, 0)), 5.0f),
               std::invalid_argument);
  EXPECT_EQ(item->positions().rows, 2);
  EXPECT_EQ(item->colors().rows, 2);
  EXPECT_EQ(item->size(), 2.0f);

  auto made = GLGraphicsItem::create<Scatter>(
      {}, ScatterPlotOptions{.pos = TypedArray({1, 2, 3}), .size = 0.5f,
                             .color = cv::Mat((cv::Mat_<double>(1, 3) << 0, 0.5, 1)),
                             .auto_size = true});
  EXPECT_EQ(made->positions().rows, 1);
  EXPECT_EQ(made->size(), 0.5f);
  EXPECT_TRUE(made->autoSize());
  EXPECT_THROW(GLGraphicsItem::create<Scatter>({}, ScatterPlotOptions{.pos = TypedArray({1, 2})}),
               std::invalid_argument);
}

class ScatterGL : public test::OrthoGLTest {
 protected:
  // Widest run of bright pixels in any row and in any column.
  static int width(const cv::Mat& rgba, int channel) {
    int widest = 0;
    for (int y = 0; y < rgba.rows; ++y) {
      int run = 0;
      for (int x = 0; x < rgba.cols; ++x) run += rgba.at<cv::Vec4b>(y, x)[channel] > 127 ? 1 : 0;
      widest = std::max(widest, run);
    }
    return widest;
  }
  static int height(const cv::Mat& rgba, int channel) { return width(rgba.t(), channel); }
};

TEST_F(ScatterGL, FixedSizeIsTenPixelsPerUnitAndTheStateStays) {
  auto item = GLGraphicsItem::create<Scatter>(
      {}, ScatterPlotOptions{.pos = TypedArray({0, 0, 0}), .size = 0.8f,
                             .color = cv::Mat((cv::Mat_<double>(1, 3) << 0, 255, 0))});
  RenderGroup group{item};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  const cv::Mat pixels = gl().readPixels();
  EXPECT_NEAR(width(pixels, 1), 8, 1);
  EXPECT_NEAR(height(pixels, 1), 8, 1);
  EXPECT_EQ(width(pixels, 0), 0) << "green only";
  EXPECT_TRUE(glIsEnabled(GL_POINT_SMOOTH));
  EXPECT_TRUE(glIsEnabled(GL_VERTEX_PROGRAM_POINT_SIZE));
  GLint hint = 0;
  glGetIntegerv(GL_POINT_SMOOTH_HINT, &hint);
  EXPECT_EQ(hint, GL_NICEST);
}

TEST_F(ScatterGL, AutoSizeShrinksWithClipDepthAndNeverBlowsUp) {
  auto perspective = GLGraphicsItem::create<Camera>({}, CameraOptions{.aspect = double(kWidth) / kHeight});
  // Eye distance D giving clip z: z = m22 * (-D) + m23 along the view axis.
  const Matrix4x4 proj = perspective->get_proj_matrix();
  const double m22 = proj(2, 2), m23 = proj(2, 3);
  const auto distanceFor = [&](double clip_z) { return (clip_z - m23) / -m22; };
  for (const auto& [clip_z, pixels] : std::vector<std::pair<double, int>>{{10, 10}, {20, 5}}) {
    SCOPED_TRACE(clip_z);
    const double z = 5 - distanceFor(clip_z);  // the camera sits at z = 5
    auto item = GLGraphicsItem::create<Scatter>(
        {}, ScatterPlotOptions{.pos = TypedArray({0, 0, z}), .auto_size = true});
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    RenderGroup group{item};
    group.render(*perspective);
    const cv::Mat image = gl().readPixels();
    EXPECT_NEAR(width(image, 0), pixels, 1);
    EXPECT_NEAR(height(image, 0), pixels, 1);
  }
  // A point on the camera's own plane: clip z <= 0 gives no NaN or negative
  // size; whatever is drawn, the draw succeeds.
  auto near = GLGraphicsItem::create<Scatter>(
      {}, ScatterPlotOptions{.pos = TypedArray({0, 0, 5 - distanceFor(0)}), .auto_size = true});
  RenderGroup group{near};
  group.render(*perspective);
  EXPECT_NO_GL_ERROR();
}

TEST_F(ScatterGL, EmptyCostsNoGLCallAndColourRowsFollowTheRule) {
  auto item = GLGraphicsItem::create<Scatter>();
  item->initialize();
  item->update_model_matrix();
  {
    test::GLCallDelta calls(kit());
    item->paint(*cam);
    EXPECT_EQ(calls.total(), 0u);
  }
  // Two points, per-point colours: red on the left, blue on the right.
  item->setData(TypedArray({-0.5, 0, 0, 0.5, 0, 0}),
                cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 0, 1)), 0.5f);
  item->paint(*cam);
  cv::Mat pixels = gl().readPixels();
  const int row = kHeight / 2;
  EXPECT_GT(pixels.at<cv::Vec4b>(row, 9)[0], 200);
  EXPECT_GT(pixels.at<cv::Vec4b>(row, 27)[2], 200);
  // One colour row colours every point;
  // a position list emptied stops the drawing, without a GL call.
  item->setData(std::nullopt, cv::Mat((cv::Mat_<double>(1, 3) << 0, 1, 0)));
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  item->paint(*cam);
  pixels = gl().readPixels();
  EXPECT_GT(pixels.at<cv::Vec4b>(row, 9)[1], 200);
  EXPECT_GT(pixels.at<cv::Vec4b>(row, 27)[1], 200);
  // Two colours for three points would be read past: all take the first.
  item->setData(TypedArray({-0.5, 0, 0, 0, 0, 0, 0.5, 0, 0}),
                cv::Mat((cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 0, 1)));
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  item->paint(*cam);
  pixels = gl().readPixels();
  for (const int x : {9, kWidth / 2, 27}) {
    EXPECT_EQ(pixels.at<cv::Vec4b>(row, x), cv::Vec4b(255, 0, 0, 255)) << x;
  }
  item->setData(TypedArray(cv::Mat(0, 3, CV_32F)));
  {
    test::GLCallDelta calls(kit());
    item->paint(*cam);
    EXPECT_EQ(calls.total(), 0u);
  }
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
