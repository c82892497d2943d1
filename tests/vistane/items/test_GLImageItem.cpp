// The image overlay: the rectangle's rows and setData's rules, how images of
// each element type reach the texture, and what it draws: the picture
// upright, unmirrored and opaque in the upper-right quarter, wherever the
// camera and the item are.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/items/GLImageItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/texture.h"
#include "tests/support/gl_test.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::items {
namespace {

using Pair = std::array<double, 2>;

// What the texture holds, rows in picture order again.
cv::Mat textureImage(const GLImageItem& item) {
  const std::optional<cv::Mat> img = item.texture().img();
  // The rows are turned back because the texture keeps them in the opposite vertical order. An
  // empty Mat stands for a texture that has no image yet.
  return img ? flip_image(*img, false, true) : cv::Mat();
}

TEST(GLImageItem, RectangleRowsAndSetDataRules) {
  auto item = GLGraphicsItem::create<GLImageItem>();
  EXPECT_EQ(item->depthValue(), 0);
  EXPECT_EQ(item->glOptions(), GLOptions()[0].second) << "opaque";
  EXPECT_FALSE(item->texture().img());
  auto rect = item->rect();
  EXPECT_EQ(rect->left_bottom, (Pair{0, 0}));
  EXPECT_EQ(rect->width_height, (Pair{1, 1}));
  // Each row is one vertex: x, y, z in clip space, then the texture coordinates u, v. The six rows
  // are two triangles that share the diagonal from (-1, -1) to (1, 1), so those two corners appear
  // twice.
  const cv::Mat whole = (cv::Mat_<float>(6, 5) << -1, -1, 0, 0, 0, 1, -1, 0, 1, 0, 1, 1, 0, 1, 1,
                         1, 1, 0, 1, 1, -1, 1, 0, 0, 1, -1, -1, 0, 0, 0);
  EXPECT_TRUE(test::sameBytes(rect->vert, whole)) << rect->vert;

  // Nothing given changes nothing; an image alone keeps the rectangle.
  item->setData({});
  // This compares pointers, not contents: a rectangle built anew with equal values would fail
  // here.
  EXPECT_EQ(item->rect(), rect);
  item->setData({.img = cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3))});
  EXPECT_EQ(item->rect(), rect);

  // The upper-right quarter: X = Y = 0, W = H = 1.
  item->setData({.left_bottom = Pair{0.5, 0.5}, .width_height = Pair{0.5, 0.5}});
  // The pairs are fractions of the viewport, and clip space runs from -1 to 1: a corner at 0.5
  // becomes 2 * 0.5 - 1 = 0, a size of 0.5 becomes 2 * 0.5 = 1. The texture coordinates stay 0 to
  // 1, so the whole image is squeezed into the smaller rectangle.
  const cv::Mat quarter = (cv::Mat_<float>(6, 5) << 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1,
                           1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0);
  EXPECT_TRUE(test::sameBytes(item->rect()->vert, quarter)) << item->rect()->vert;
  // A corner alone moves the rectangle and keeps its size.
  item->setData({.left_bottom = Pair{0.25, 0.1}});
  const cv::Mat moved = item->rect()->vert;
  // 2 * 0.25 - 1 = -0.5 and 2 * 0.1 - 1 = -0.8. Row 2 is the opposite corner, one clip unit
  // further along both axes because the size of 0.5 is kept: 0.5 and 0.2.
  EXPECT_FLOAT_EQ(moved.at<float>(0, 0), -0.5f);
  EXPECT_FLOAT_EQ(moved.at<float>(0, 1), -0.8f);
  EXPECT_FLOAT_EQ(moved.at<float>(2, 0), 0.5f);
  EXPECT_FLOAT_EQ(moved.at<float>(2, 1), 0.2f);
  EXPECT_EQ(item->rect()->width_height, (Pair{0.5, 0.5}));
}

TEST(GLImageItem, ARectangleWithOnePairNeverSetIsRefusedBeforeAnythingChanges) {
  const char* const message = "the image rectangle needs both left_bottom and width_height";
  auto parent = GLGraphicsItem::create();
  EXPECT_THROW_MSG(
      GLGraphicsItem::create<GLImageItem>({parent}, ImageOptions{.width_height = std::nullopt}),
      std::invalid_argument, message);
  // The refusal happens during creation, and the parent must not be left holding a half-made
  // child.
  EXPECT_TRUE(parent->childItems().empty());

  // Both none: the whole viewport, and later calls must give both.
  auto item = GLGraphicsItem::create<GLImageItem>(
      {}, ImageOptions{.left_bottom = std::nullopt, .width_height = std::nullopt});
  const auto rect = item->rect();
  EXPECT_FALSE(rect->left_bottom);
  EXPECT_EQ(rect->vert.at<float>(2, 0), 1.0f);
  // The stored rectangle has neither pair, so a corner alone cannot be completed from it. The
  // image in the same call is valid, which shows that the pairs are checked before the image is
  // taken.
  EXPECT_THROW_MSG(item->setData({.img = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(9)),
                                  .left_bottom = Pair{0.5, 0.5}}),
                   std::invalid_argument, message);
  EXPECT_EQ(item->rect(), rect);
  EXPECT_FALSE(item->texture().img()) << "the image of the refused call is not taken";
  item->setData({.left_bottom = Pair{0.5, 0.5}, .width_height = Pair{0.5, 0.5}});
  // Now that both pairs are stored, one of them is enough again: the missing corner is filled in
  // from the rectangle before.
  item->setData({.width_height = Pair{0.25, 0.25}});
  EXPECT_EQ(item->rect()->left_bottom, (Pair{0.5, 0.5}));
}

TEST(GLImageItem, ImagesReachTheTextureAsTheirTypeSays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    cv::Mat img;
    cv::Mat texture;
  };
  // The largest value decides for the whole image. Up to 1 a float image stays float; above 1
  // every value is cut to 8 bits, so the 0.2 next to 1.5 becomes 0 while the 0.25 in the case
  // before it survives.
  const std::vector<Case> cases = {
      {"8-bit as it is", (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(200, 3, 1), cv::Vec3b(0, 1, 0)),
       (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(200, 3, 1), cv::Vec3b(0, 1, 0))},
      {"float in 0..1 stays float", (cv::Mat_<float>(2, 3) << 0, 0.25f, 1, 0.5f, 0.75f, 1),
       (cv::Mat_<float>(2, 3) << 0, 0.25f, 1, 0.5f, 0.75f, 1)},
      // Fractions are dropped, not scaled: 0..1.5 turns nearly black.
      {"float in 0..1.5 truncates", (cv::Mat_<float>(1, 3) << 0.2f, 1.5f, 0.9f),
       (cv::Mat_<uchar>(1, 3) << 0, 1, 0)},
      {"float in 0..255", (cv::Mat_<float>(1, 3) << 12.9f, 254.5f, 255),
       (cv::Mat_<uchar>(1, 3) << 12, 254, 255)},
      // numpy would wrap or leave these undefined: held to 0..255, NaN 0.
      {"out of range saturates", (cv::Mat_<float>(1, 6) << 300, -5, nan, inf, -inf, 2),
       (cv::Mat_<uchar>(1, 6) << 255, 0, 0, 255, 0, 2)},
      {"16-bit integers saturate", (cv::Mat_<cv::Vec<ushort, 3>>(1, 1) << cv::Vec<ushort, 3>(1000, 2, 255)),
       (cv::Mat_<cv::Vec3b>(1, 1) << cv::Vec3b(255, 2, 255))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = GLGraphicsItem::create<GLImageItem>({}, ImageOptions{.img = c.img});
    const cv::Mat got = textureImage(*item);
    // The type shows whether the image was converted. A mismatch ends the test here, since
    // comparing bytes of different element types would say nothing.
    ASSERT_EQ(got.type(), c.texture.type());
    EXPECT_TRUE(test::sameBytes(got, c.texture)) << got;
  }
}

TEST(GLImageItem, ImagesTheTextureCannotTakeChangeNothing) {
  auto item = GLGraphicsItem::create<GLImageItem>(
      {}, ImageOptions{.img = cv::Mat(2, 3, CV_8UC3, cv::Scalar(4, 5, 6))});
  const cv::Mat before = textureImage(*item);
  const auto rect = item->rect();
  // Run after each refused call, so one that left something behind is caught before the next call
  // can cover it up.
  const auto unchanged = [&] {
    EXPECT_TRUE(test::sameBytes(textureImage(*item), before));
    EXPECT_EQ(item->rect(), rect);
  };
  // A float64 image in 0..1 passes the conversion and no texture takes it.
  EXPECT_THROW(item->setData({.img = cv::Mat(2, 2, CV_64F, cv::Scalar(0.5)),
                              .left_bottom = Pair{0.5, 0.5}}),
               std::out_of_range);
  // The refused call also gave a valid new corner, so the rectangle must not move when its image
  // is turned down.
  unchanged();
  // An image that is given but has no rows is an error, not the same as giving none. The text is
  // numpy's message for the maximum of an empty array.
  EXPECT_THROW_MSG(item->setData({.img = cv::Mat(0, 4, CV_32F)}), std::invalid_argument,
                   "zero-size array to reduction operation maximum which has no identity");
  unchanged();
  // Five channels (2 x 10 values as 2 x 2 pixels).
  EXPECT_THROW(item->setData({.img = cv::Mat(2, 10, CV_32F, cv::Scalar(0.5)).reshape(5)}),
               std::out_of_range);
  unchanged();
}

// --- drawing --------------------------------------------------------------------------

class ImageGL : public test::GLTest {
 protected:
  // The upper-right quarter is 33 x 23 pixels: images of that size map one
  // texel to one pixel.
  static constexpr int kW = 66;
  static constexpr int kH = 46;
  static constexpr int kQW = kW / 2;
  static constexpr int kQH = kH / 2;
  cv::Size targetSize() const override { return {kW, kH}; }

  cv::Mat render(GLImageItem& item, Camera& camera) {
    // The background has three different channel values, 51, 102 and 153 in 8 bits, so uncovered
    // pixels can be told from the picture and from swapped channels.
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The order matters: GL objects must exist and the model matrix must be current before
    // painting. A test may render the same item twice, so initialize has to bear being called
    // again.
    item.initialize();
    item.update_model_matrix();
    item.paint(camera);
    return gl().readPixels();
  }
};

TEST_F(ImageGL, UprightUnmirroredAndOpaqueInTheUpperRightQuarter) {
  // Every texel different; alpha 0 everywhere, which must not show.
  cv::Mat rgba(kQH, kQW, CV_8UC4);
  for (int y = 0; y < kQH; ++y) {
    // Red grows with the column and green with the row, so a mirrored or upside-down picture gives
    // wrong colours. Their maxima, 7 * 32 = 224 and 11 * 22 = 242, fit a byte; x * y reaches 704
    // and is wrapped.
    for (int x = 0; x < kQW; ++x) rgba.at<cv::Vec4b>(y, x) = cv::Vec4b(7 * x, 11 * y, (x * y) % 256, 0);
  }
  cv::Mat unit;
  // The largest value becomes 242 / 255, below 1, so the images made from this one stay float on
  // their way to the texture.
  rgba.convertTo(unit, CV_32F, 1.0 / 255);
  cv::Mat unit_rgb;
  cv::cvtColor(unit, unit_rgb, cv::COLOR_RGBA2RGB);
  cv::Mat red_only;
  cv::extractChannel(unit, red_only, 0);
  cv::Mat rgb8;
  cv::cvtColor(rgba, rgb8, cv::COLOR_RGBA2RGB);
  cv::Mat scale255;
  // Same numbers as floats up to 242: this takes the 8-bit conversion, and whole numbers lose
  // nothing when fractions are dropped.
  rgb8.convertTo(scale255, CV_32F);
  struct Case {
    const char* name;
    cv::Mat img;
    // The expected colour of picture pixel (x, y).
    std::function<cv::Vec3d(int, int)> color;
  };
  const auto rgbAt = [&](int x, int y) {
    const cv::Vec4b p = rgba.at<cv::Vec4b>(y, x);
    return cv::Vec3d(p[0], p[1], p[2]);
  };
  const std::vector<Case> cases = {
      {"8-bit RGBA", rgba, rgbAt},
      {"float RGB in 0..1", unit_rgb, rgbAt},
      {"float RGB in 0..255", scale255, rgbAt},
      {"one channel shows as red", red_only, [&](int x, int y) { return cv::Vec3d(rgbAt(x, y)[0], 0, 0); }},
  };
  auto cam = GLGraphicsItem::create<Camera>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = GLGraphicsItem::create<GLImageItem>(
        {}, ImageOptions{.img = c.img, .left_bottom = Pair{0.5, 0.5}, .width_height = Pair{0.5, 0.5}});
    const cv::Mat got = render(*item, *cam);
    EXPECT_NO_GL_ERROR();
    double worst = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // Row 0 is the top of the frame, so the quarter covers columns 33 to 65 and rows 0 to 22,
        // and picture pixel (0, 0) lands on frame pixel (33, 0).
        const bool inside = x >= kW - kQW && y < kQH;
        const cv::Vec3d want = inside ? c.color(x - (kW - kQW), y) : cv::Vec3d(0.2 * 255, 0.4 * 255, 0.6 * 255);
        const cv::Vec4b px = got.at<cv::Vec4b>(y, x);
        // Only the largest difference is kept, so a bad picture gives one failure per case instead
        // of thousands.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(px[k] - want[k]));
        if (inside) {
          EXPECT_EQ(px[3], 255) << x << "," << y;
        }
      }
    }
    // One step of 255 is allowed for rounding between float and 8-bit colours.
    EXPECT_LE(worst, 1.0);
  }
}

TEST_F(ImageGL, NothingBeforeAnImageAndNoTransformMovesIt) {
  auto cam = GLGraphicsItem::create<Camera>();
  auto item = GLGraphicsItem::create<GLImageItem>(
      {}, ImageOptions{.left_bottom = Pair{0.5, 0.5}, .width_height = Pair{0.5, 0.5}});
  // Done before the counter starts, so that only calls made by paint are counted.
  item->initialize();
  {
    test::GLCallDelta calls(kit());
    item->paint(*cam);
    EXPECT_EQ(calls.total(), 0u);
  }
  cv::Mat img(kQH, kQW, CV_8UC3);
  // With random pixels, a shift of even one texel would change the frame.
  cv::randu(img, 0, 255);
  // The image arrives after initialize, so this also covers a texture filled later than the item's
  // GL setup.
  item->setData({.img = img});
  const cv::Mat first = render(*item, *cam);
  item->rotate(40, 1, 1, 0).translate(3, -2, 1).scale(0.5, 2, 1);
  auto moved = GLGraphicsItem::create<Camera>({}, CameraOptions{.eye = {4, 4, 4}, .fov = 80});
  const cv::Mat second = render(*item, *moved);
  // The largest difference over all pixels and channels must be exactly 0: neither the item's
  // transform nor the camera's position and field of view may reach the picture.
  EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0.0);
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
