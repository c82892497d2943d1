// The line plot: its blocks and the rules of setData/addData, a marker that
// receives the points, and lines drawn and read back.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tests/support/gl_test.h"
#include "tests/support/ortho_gl_test.h"
#include "tests/support/support.h"
#include "tests/vistane/items/mesh_test_util.h"

namespace tavixsdk::vistane::items {
namespace {

using Line = GLLinePlotItem;

using test::asFloat;

// It is both a scene item and a PointMarker, so a line can hang it in the scene and also pass it
// points. The log records how many numbers arrive, not how many points: two points give "set 6".
class RecordingMarker : public GLGraphicsItem, public PointMarker {
 public:
  explicit RecordingMarker(Passkey key) : GLGraphicsItem(key) {}
  void setData(const std::optional<TypedArray>& pos) override {
    calls.push_back(pos ? "set " + std::to_string(pos->size()) : "set none");
  }
  void addData(const std::optional<TypedArray>& pos) override {
    calls.push_back(pos ? "add " + std::to_string(pos->size()) : "add none");
  }
  std::vector<std::string> calls;
};

// It implements PointMarker alone, with no GLGraphicsItem base, so a line has nothing to hang
// under itself and must refuse it.
class NotAnItem : public PointMarker {
 public:
  void setData(const std::optional<TypedArray>&) override {}
  void addData(const std::optional<TypedArray>&) override {}
};

TEST(GLLinePlotItem, DataRules) {
  auto line = GLGraphicsItem::create<Line>();
  EXPECT_EQ(line->points().rows, 0);
  ASSERT_EQ(line->colors().rows, 1);
  EXPECT_EQ(cv::norm(asFloat(line->colors()), cv::Mat((cv::Mat_<float>(1, 4) << 1, 1, 1, 1)), cv::NORM_INF), 0.0);
  EXPECT_EQ(line->glOptions(), GLOptions()[1].second) << "translucent";

  // Flat input regroups into rows; absent arguments keep a block.
  line->setData(TypedArray({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(line->points().rows, 2);
  EXPECT_EQ(line->colors().rows, 1);
  // 48 numbers make 12 rows of four. The two points stay, so the colour count need not match the
  // point count.
  std::vector<double> many(48, 0.5);
  line->setData(std::nullopt, TypedArray(cv::Mat(many, true)));
  EXPECT_EQ(line->colors().rows, 12);
  EXPECT_EQ(line->points().rows, 2);
  // Unscaled on set, scaled on add.
  line->setData(std::nullopt, TypedArray({255, 0, 0, 255}));
  EXPECT_EQ(asFloat(line->colors()).at<float>(0, 0), 255.0f);
  // The added colour is brought to 0..1 and given an alpha of 1, so 255, 0, 0 is stored as 1, 0,
  // 0, 1, next to a first row that still holds 255.
  line->addData(TypedArray({6, 7, 8}), TypedArray({255, 0, 0}));
  const cv::Mat colors = asFloat(line->colors());
  ASSERT_EQ(colors.rows, 2);
  EXPECT_EQ(cv::norm(colors.row(1), cv::Mat((cv::Mat_<float>(1, 4) << 1, 0, 0, 1)), cv::NORM_INF), 0.0);
  // Without a colour argument only the points grow: 2 + 1 + 1 makes four, while the colours stay
  // at two rows.
  line->addData(TypedArray({9, 10, 11}));
  EXPECT_EQ(line->points().rows, 4);
  EXPECT_EQ(line->colors().rows, 2);
  // A three-number colour is no row of four: points set before it stay.
  EXPECT_THROW_MSG(line->setData(TypedArray({1, 2, 3}), TypedArray({1, 0, 0})),
                   std::invalid_argument, "cannot reshape array of size 3 into shape (4)");
  EXPECT_EQ(line->points().rows, 1);
  EXPECT_THROW(line->setData(TypedArray({1, 2, 3, 4})), std::invalid_argument);
  // A matrix of zero rows is a given argument, unlike nullopt, so it empties the points instead of
  // keeping them.
  line->setData(TypedArray(cv::Mat(0, 3, CV_32F)));
  EXPECT_EQ(line->points().rows, 0);
}

TEST(GLLinePlotItem, AMarkerHangsUnderTheLineAndGetsThePoints) {
  auto marker = GLGraphicsItem::create<RecordingMarker>();
  auto line = GLGraphicsItem::create<Line>({}, LinePlotOptions{.pos = TypedArray({0, 0, 0, 1, 1, 1}),
                                                               .marker = marker});
  EXPECT_EQ(marker->parentItem(), line);
  // A call without arguments still reaches the marker, which logs it as "set none". The first
  // entry, "set 6", comes from the construction itself.
  line->setData();
  line->addData(TypedArray({2, 2, 2}), TypedArray({1, 0, 0}));
  EXPECT_EQ(marker->calls, (std::vector<std::string>{"set 6", "set none", "add 3"}));
  EXPECT_THROW_MSG(GLGraphicsItem::create<Line>({}, LinePlotOptions{.marker = std::make_shared<NotAnItem>()}),
                   std::invalid_argument, "the marker is not a scene item");
}

// Looking down -z from (0, 0, 5) at a 2 x 2 box: world x, y are device x, y.
class LineGL : public test::OrthoGLTest {
 protected:
  // Only the red channel is tested, so white pixels count as well.
  int redPixelsInRow(const cv::Mat& rgba, int row) {
    int n = 0;
    for (int x = 0; x < rgba.cols; ++x) n += rgba.at<cv::Vec4b>(row, x)[0] > 200 ? 1 : 0;
    return n;
  }
};

TEST_F(LineGL, DrawsAStripAndLeavesWidthButNotStipple) {
  // y = 0.1 lands in row 10 of 23 (centre at 10.35 from the top).
  auto line = GLGraphicsItem::create<Line>(
      {}, LinePlotOptions{.pos = TypedArray({-2, 0.1, 0, 2, 0.1, 0}), .lineWidth = 3,
                          .color = TypedArray({1, 0, 0, 1}), .glOptions = std::string("opaque")});
  RenderGroup group{line};
  group.render(*cam);
  EXPECT_NO_GL_ERROR();
  cv::Mat pixels = gl().readPixels();
  // The ends at x = -2 and 2 lie outside the box, so clipping leaves the line running from edge to
  // edge and the whole row is lit. The single colour row serves both points.
  EXPECT_EQ(redPixelsInRow(pixels, 10), kWidth);
  EXPECT_EQ(redPixelsInRow(pixels, 2), 0);
  float width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(width, 3.0f);

  // A stipple of eight on, eight off leaves gaps, and is switched off again.
  auto dashed = GLGraphicsItem::create<Line>(
      {}, LinePlotOptions{.pos = TypedArray({-2, -0.5, 0, 2, -0.5, 0}),
                          .color = TypedArray({1, 0, 0, 1}),
                          .lineStipple = 0x00FF,
                          .glOptions = std::string("opaque")});
  group.addItem(dashed);
  glClear(GL_COLOR_BUFFER_BIT);
  group.render(*cam);
  pixels = gl().readPixels();
  const int row = 17;  // y = -0.5: centre at 17.25
  // The pattern repeats every 16 pixels, so more than 8 lit pixels need a second dash, and fewer
  // than kWidth - 8 need more than one full gap's worth of dark ones.
  EXPECT_GT(redPixelsInRow(pixels, row), 8);
  EXPECT_LT(redPixelsInRow(pixels, row), kWidth - 8);
  EXPECT_FALSE(glIsEnabled(GL_LINE_STIPPLE));
  EXPECT_NO_GL_ERROR();
}

TEST_F(LineGL, EmptyLinesCostNoGLCallAndShortColourArraysAreNotOverread) {
  auto line = GLGraphicsItem::create<Line>();
  // paint is called directly here, without a RenderGroup, so the set-up is done by hand. It comes
  // before the counter starts, which keeps its GL calls out of the total.
  line->initialize();
  line->update_model_matrix();
  test::GLCallDelta calls(kit());
  line->paint(*cam);
  EXPECT_EQ(calls.total(), 0u);

  // Three points, two colours: only the segment between coloured points.
  line->setGLOptions("opaque");
  // The eight colour numbers are two blue rows, so only the first two points can be drawn: the
  // segment from x = -2 to 0, which fills the left half.
  line->setData(TypedArray({-2, 0.1, 0, 0, 0.1, 0, 2, 0.1, 0}),
                TypedArray({0, 0, 1, 1, 0, 0, 1, 1}));
  line->paint(*cam);
  const cv::Mat pixels = gl().readPixels();
  int blue_left = 0, lit_right = 0;
  for (int x = 0; x < kWidth; ++x) {
    const cv::Vec4b p = pixels.at<cv::Vec4b>(10, x);
    if (x < kWidth / 2 - 1 && p[2] > 200) ++blue_left;
    // Columns next to the middle are skipped because the segment ends there. Alpha is left out of
    // the test, so only visible colour counts as lit.
    if (x > kWidth / 2 + 1 && (p[0] | p[1] | p[2]) != 0) ++lit_right;
  }
  EXPECT_GT(blue_left, 10);
  EXPECT_EQ(lit_right, 0);
  EXPECT_NO_GL_ERROR();
}

TEST_F(LineGL, AWriterThreadAppendsWhileTheLineIsDrawn) {
  auto line = GLGraphicsItem::create<Line>({}, LinePlotOptions{.glOptions = std::string("opaque")});
  RenderGroup group{line};
  std::atomic<bool> done{false};
  // The writer only appends data; all drawing stays on the test's thread, where the GL context is
  // current.
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      // x runs from -1 at i = 0 to 0.995 at i = 399, so the points stay inside the box.
      const double x = -1 + i / 200.0;
      line->addData(TypedArray({x, 0.1, 0}));
    }
    done = true;
  });
  while (!done) group.render(*cam);
  writer.join();
  // The last frame of the loop may have begun before the final appends, so one more is drawn after
  // the join, when all 400 points are in place.
  group.render(*cam);
  EXPECT_EQ(line->points().rows, 400);
  const cv::Mat pixels = gl().readPixels();
  EXPECT_GT(redPixelsInRow(pixels, 10) + 0, 0) << "white counts as red here";
  EXPECT_NO_GL_ERROR();
}

}  // namespace
}  // namespace tavixsdk::vistane::items
