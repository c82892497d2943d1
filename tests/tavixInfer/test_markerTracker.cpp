/*
 * Tests the flow tracker's marker grid and the functions that draw it. The tracker keeps an
 * initial lattice and a current one; update sets the current lattice to the initial one plus the
 * scaled flow, so moves do not add up over calls. Arrays handed out share memory with the tracker,
 * which is why several tests compare data pointers as well as values. The drawing tests repeat the
 * expected OpenCV calls on a copy of the picture and demand equal pixels, so colour, thickness,
 * line type and drawing order all count.
 */
#include "tavixsdk/tavixInfer/markerTracker.h"

#include <opencv2/imgproc.hpp>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

// The flow is a fraction of max_flow, not a pixel distance: 0.5 with a max_flow of 60 moves a
// marker by 30 pixels.
cv::Mat uniformFlow(cv::Size size, float fx, float fy) {
  return cv::Mat(size, CV_32FC2, cv::Scalar(fx, fy));
}

// A fixed seed gives the same picture on each run, and noise, unlike a flat colour, shows where a
// drawing call changed or resized something. The upper bound 256 is exclusive.
cv::Mat noiseImage(cv::Size size, int type, int seed) {
  cv::Mat img(size, type);
  cv::RNG(seed).fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// Size and type come first because cv::norm throws on arrays that differ in either.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FlowTrackerGrid, InitialLattice) {
  const FlowTracker t(cv::Size(400, 700));
  EXPECT_EQ(FlowTracker::grid_shape, (std::pair<int, int>{26, 14}));
  const cv::Mat g = t.grid_init();
  ASSERT_EQ(g.type(), CV_32SC2);
  // cv::Size is width first, so the 26 rows by 14 columns of grid_shape read (14, 26) here.
  ASSERT_EQ(g.size(), cv::Size(14, 26));
  // The values fit a margin of two steps on each side, cut to whole pixels: 13 gaps plus 4 make 17
  // steps over 399 pixels, so the first x is 399 * 2 / 17 = 46.9, stored as 46.
  const std::vector<int> xs{46, 70, 93, 117, 140, 164, 187, 211, 234, 258, 281, 305, 328, 352};
  const std::vector<int> ys{48,  72,  96,  120, 144, 168, 192, 216, 241, 265, 289, 313, 337,
                            361, 385, 409, 433, 457, 482, 506, 530, 554, 578, 602, 626, 650};
  for (int r = 0; r < 26; ++r)
    for (int c = 0; c < 14; ++c) ASSERT_EQ(g.at<cv::Vec2i>(r, c), cv::Vec2i(xs[c], ys[r]));
  // The sensor type is accepted and changes nothing.
  const FlowTracker typed(std::string("Orvo"), cv::Size(400, 700));
  EXPECT_TRUE(same(typed.grid_init(), g));
  EXPECT_TRUE(same(t.grid_curr(), g));
  EXPECT_NE(t.grid_curr().data, g.data);  // a copy, not the same array

  // Without a margin the lattice reaches the corner pixels, 399 and 699 being the last valid
  // indices.
  const FlowTracker whole(cv::Size(400, 700), 0);
  EXPECT_EQ(whole.grid_init().at<cv::Vec2i>(0, 0), cv::Vec2i(0, 0));
  EXPECT_EQ(whole.grid_init().at<cv::Vec2i>(25, 13), cv::Vec2i(399, 699));
  // A margin of one step makes 13 + 2 = 15 steps across and 25 + 2 = 27 down, so the first marker
  // is at (26, 25).
  const FlowTracker one(cv::Size(400, 700), 1);
  EXPECT_EQ(one.grid_init().at<cv::Vec2i>(0, 0), cv::Vec2i(399 / 15, 699 / 27));
  EXPECT_THROW(FlowTracker(cv::Size(400, 700), -1), std::invalid_argument);
}

TEST(FlowTrackerUpdate, KnownFlowFields) {
  struct Case {
    const char* what;
    cv::Mat flow;
    double max_flow;
    cv::Vec2i move;
  };
  // The expected move is flow times max_flow, cut toward zero: -0.055 * 60 = -3.3 gives -3, and
  // 0.999 * 10 = 9.99 gives 9. Fields of another size are brought to the lattice first, and values
  // that are not finite count as no move.
  const Case cases[] = {
      {"zero", uniformFlow({14, 26}, 0, 0), 60, {0, 0}},
      {"uniform", uniformFlow({14, 26}, 0.5f, -0.25f), 60, {30, -15}},
      {"truncated, not rounded", uniformFlow({14, 26}, 0.01f, -0.01f), 60, {0, 0}},
      // Values clear of whole numbers: resizing may change the last bits.
      {"larger field", uniformFlow({36, 60}, 0.125f, 0.255f), 100, {12, 25}},
      {"one cell", uniformFlow({1, 1}, -0.055f, 0.055f), 60, {-3, 3}},
      {"doubles", cv::Mat(26, 14, CV_64FC2, cv::Scalar(0.999, -0.999)), 10, {9, -9}},
      {"not finite",
       uniformFlow({14, 26}, std::numeric_limits<float>::quiet_NaN(),
                   std::numeric_limits<float>::infinity()),
       60,
       {0, 0}},
  };
  for (const auto& c : cases) {
    FlowTracker t(cv::Size(400, 700));
    // Holding this array through the update keeps its memory from being freed and reused, so the
    // pointer comparison below means something.
    const cv::Mat before = t.grid_curr();
    const cv::Mat out = t.update(c.flow, c.max_flow);
    EXPECT_EQ(out.data, t.grid_curr().data) << c.what;   // the stored array itself
    EXPECT_NE(out.data, before.data) << c.what;          // always a new array
    EXPECT_TRUE(same(before, t.grid_init())) << c.what;  // an array handed out keeps its values
    cv::Mat moved = t.grid_init() + cv::Scalar(c.move[0], c.move[1]);
    EXPECT_TRUE(same(out, moved)) << c.what << "\n" << out.row(0);
  }
}

TEST(FlowTrackerUpdate, DependsOnlyOnTheInitialGridAndTheField) {
  FlowTracker t(cv::Size(400, 700));
  // A field that varies: column c moves by c pixels; resizing a 26 x 14 field
  // changes nothing.
  cv::Mat flow(26, 14, CV_32FC2);
  for (int r = 0; r < 26; ++r)
    for (int c = 0; c < 14; ++c) flow.at<cv::Vec2f>(r, c) = {c / 10.0f, -r / 20.0f};
  // The same field is applied twice; if update started from the current grid, the second result
  // would show double the move.
  t.update(flow, 10);
  const cv::Mat once = t.update(flow, 10);
  for (int r = 0; r < 26; ++r)
    for (int c = 0; c < 14; ++c) {
      const cv::Vec2i init = t.grid_init().at<cv::Vec2i>(r, c);
      const cv::Vec2f scaled = flow.at<cv::Vec2f>(r, c) * 10.0f;
      ASSERT_EQ(once.at<cv::Vec2i>(r, c), cv::Vec2i(init[0] + static_cast<int>(scaled[0]),
                                                    init[1] + static_cast<int>(scaled[1])));
    }
  // The reset grid must be a copy of the initial one, or the write below would change the lattice
  // that later updates start from.
  t.reset();
  EXPECT_TRUE(same(t.grid_curr(), t.grid_init()));
  t.grid_curr().at<cv::Vec2i>(0, 0) = {-1, -1};  // even a careless write stays in the copy
  EXPECT_EQ(t.grid_init().at<cv::Vec2i>(0, 0), cv::Vec2i(46, 48));
}

TEST(FlowTrackerUpdate, BadFieldsLeaveTheGrid) {
  FlowTracker t(cv::Size(400, 700));
  t.update(uniformFlow({14, 26}, 0.5f, 0.5f));
  const cv::Mat kept = t.grid_curr();
  // The field is rejected before the stored grid is replaced, so a caller that catches the error
  // still has the last good positions.
  EXPECT_THROW_MSG(t.update(cv::Mat(26, 14, CV_32FC3)), std::invalid_argument,
                   "operands could not be broadcast together with shapes (26,14,2) (26,14,3) ");
  EXPECT_THROW(t.update(cv::Mat(0, 0, CV_32FC2)), cv::Exception);
  EXPECT_EQ(t.grid_curr().data, kept.data);
}

TEST(FlowTrackerUpdate, RemoteGridReplacesTheCurrentOne) {
  FlowTracker t(cv::Size(400, 700));
  // Float positions are cut toward zero, not floored: -3.7 becomes -3.
  cv::Mat remote(26, 14, CV_32FC2, cv::Scalar(12.9, -3.7));
  t.set_grid_curr(remote);
  EXPECT_EQ(t.grid_curr().at<cv::Vec2i>(5, 5), cv::Vec2i(12, -3));
  EXPECT_THROW(t.set_grid_curr(cv::Mat(20, 14, CV_32FC2)), std::invalid_argument);
}

// --- drawing -------------------------------------------------------------------

TEST(FlowTrackerDrawing, DrawMarkerPreparesTheImage) {
  const FlowTracker t(cv::Size(400, 700));
  // Both the size and the channel count are wrong for the tracker, so this covers the resize and
  // the change to three channels.
  const cv::Mat gray = noiseImage({640, 480}, CV_8UC1, 1);
  const cv::Mat a = t.draw_marker(gray, t.grid_init());
  EXPECT_EQ(a.size(), cv::Size(400, 700));
  EXPECT_EQ(a.type(), CV_8UC3);

  const cv::Mat bgr = noiseImage({400, 700}, CV_8UC3, 2);
  const cv::Mat untouched = bgr.clone();
  const cv::Mat pts = (cv::Mat_<float>(1, 2) << 10.9f, 20.2f);
  const cv::Mat b = t.draw_marker(bgr, pts);
  EXPECT_TRUE(same(bgr, untouched));
  cv::Mat expected = bgr.clone();
  cv::circle(expected, {10, 20}, 2, cv::Scalar(3, 253, 253), 2, cv::LINE_AA);
  EXPECT_TRUE(same(b, expected));
  EXPECT_THROW(t.draw_marker(bgr, cv::Mat(1, 3, CV_32F)), std::invalid_argument);
}

TEST(FlowTrackerDrawing, DrawMoveMarksEveryMarker) {
  FlowTracker t(cv::Size(400, 700));
  const cv::Mat img = noiseImage({400, 700}, CV_8UC3, 3);
  const cv::Scalar yellow(3, 253, 253);
  // Right after construction: one circle per marker (the arrows have no
  // length and only add a dot inside each circle).
  cv::Mat circles = img.clone();
  for (int r = 0; r < 26; ++r)
    for (int c = 0; c < 14; ++c)
      cv::circle(circles, cv::Point(t.grid_init().at<cv::Vec2i>(r, c)), 2, yellow, 2, cv::LINE_AA);
  EXPECT_TRUE(same(t.draw_move(img, 1.0, false), circles));

  // The label "3,7" starts 30 pixels below its marker; compare the part of
  // it that no other mark reaches.
  const cv::Point p37(t.grid_init().at<cv::Vec2i>(3, 7));
  // Neighbouring labels overlap in places, so the rectangle is narrow: it ends 21 pixels right of
  // the marker, before label "3,8" begins at 234 - 211 = 23.
  const cv::Rect label(p37.x + 8, p37.y + 19, 14, 13);
  const cv::Mat with_text = t.draw_move(img, 1.0, false, true);
  EXPECT_FALSE(same(with_text(label), circles(label)));
  cv::Mat one_label = circles.clone();
  cv::putText(one_label, "3,7", {p37.x, p37.y + 30}, cv::FONT_HERSHEY_SIMPLEX, 0.5, yellow, 1);
  EXPECT_TRUE(same(with_text(label), one_label(label)));

  // After a move, the arrow runs from the initial to the current position.
  t.update(uniformFlow({14, 26}, 0.0f, 0.25f));  // 15 pixels down
  const cv::Mat moved = t.draw_move(img, 1.0);
  const cv::Point start(t.grid_init().at<cv::Vec2i>(10, 5));
  // Eight pixels down is clear of the circle at the start, which reaches about 3 pixels, and of
  // the arrow's end at 15, so the shaft alone can colour it.
  EXPECT_EQ(moved.at<cv::Vec3b>(start + cv::Point(0, 8)), cv::Vec3b(3, 253, 253));
  EXPECT_NE(t.draw_move(img, 1.0, false).at<cv::Vec3b>(start + cv::Point(0, 8)),
            cv::Vec3b(3, 253, 253));
}

TEST(FlowTrackerDrawing, DrawMoveOpacity) {
  const FlowTracker t(cv::Size(400, 700));
  const cv::Mat img = noiseImage({400, 700}, CV_8UC3, 4);
  const cv::Mat opaque = t.draw_move(img, 1.0);
  // Opacity above 1 acts as 1, and 0 gives back the picture unmarked.
  EXPECT_TRUE(same(t.draw_move(img, 3.0), opaque));
  EXPECT_TRUE(same(t.draw_move(img, 0.0), img));
  cv::Mat blended;
  cv::addWeighted(opaque, 0.8, img, 0.2, 0, blended);
  // Leaving the opacity out must equal 0.8.
  EXPECT_TRUE(same(t.draw_move(img), blended));
  // A marked pixel is 0.8 mark + 0.2 original, rounded.
  const cv::Point centre(t.grid_init().at<cv::Vec2i>(0, 0));
  // Two pixels right of the centre lies on the circle's line. With an original green of 100 the
  // result is 202.4 + 20 = 222.4, stored as 222.
  const cv::Point ring = centre + cv::Point(2, 0);
  const cv::Vec3b o = img.at<cv::Vec3b>(ring);
  EXPECT_EQ(t.draw_move(img).at<cv::Vec3b>(ring)[1],
            cv::saturate_cast<uchar>(0.8 * 253 + 0.2 * o[1]));
}

TEST(DrawingFunctions, DrawGrid) {
  cv::Mat img = cv::Mat::zeros(480, 640, CV_8UC1);
  const cv::Mat ret = draw_grid(img, 0);
  EXPECT_EQ(ret.data, img.data);
  EXPECT_EQ(cv::countNonZero(img), 0);

  struct Case {
    cv::Size size;
    int n;
    std::vector<int> xs, ys;
  };
  // n lines cut the picture into n + 1 parts, and positions are cut to whole pixels: 640 * 2 / 7 =
  // 182.9 gives 182.
  const Case cases[] = {
      {{640, 480}, 6, {91, 182, 274, 365, 457, 548}, {68, 137, 205, 274, 342, 411}},
      {{400, 700}, 3, {100, 200, 300}, {175, 350, 525}},
  };
  for (const auto& c : cases) {
    cv::Mat m = cv::Mat::zeros(c.size, CV_8UC1);
    EXPECT_EQ(draw_grid(m, c.n).data, m.data);
    EXPECT_EQ(m.channels(), 1);
    cv::Mat cols, rows;
    // Taking the minimum down each column drops the crossing horizontal lines, which fill just a
    // few of its pixels.
    cv::reduce(m, cols, 0, cv::REDUCE_MIN);  // 255 only where a whole column is a line
    cv::reduce(m, rows, 1, cv::REDUCE_MIN);
    std::vector<int> xs, ys;
    for (int x = 0; x < c.size.width; ++x)
      if (cols.at<uchar>(0, x) == 255) xs.push_back(x);
    for (int y = 0; y < c.size.height; ++y)
      if (rows.at<uchar>(y, 0) == 255) ys.push_back(y);
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(ys, c.ys);
  }
  EXPECT_THROW(draw_grid(img, -1), std::invalid_argument);
}

TEST(DrawingFunctions, DrawMarkerAndArrow) {
  const cv::Mat gray = noiseImage({64, 48}, CV_8UC1, 5);
  const cv::Mat keep = gray.clone();
  const cv::Mat pts = (cv::Mat_<float>(2, 2) << 10.9f, 20.2f, 40, 30);
  const cv::Mat drawn = draw_marker(gray, pts);
  EXPECT_TRUE(same(gray, keep));
  cv::Mat expected;
  cv::cvtColor(gray, expected, cv::COLOR_GRAY2BGR);
  const cv::Mat plain = expected.clone();
  // The free function draws circles of thickness 1, where the tracker's own draw_marker uses 2.
  cv::circle(expected, {10, 20}, 2, cv::Scalar(3, 253, 253), 1, cv::LINE_AA);
  cv::circle(expected, {40, 30}, 2, cv::Scalar(3, 253, 253), 1, cv::LINE_AA);
  EXPECT_TRUE(same(drawn, expected));
  EXPECT_TRUE(same(draw_marker(gray, cv::Mat()), plain));
  // Points that are not finite are errors here, with a different type for NaN and infinity,
  // whereas update treats such flow as zero.
  EXPECT_THROW(
      draw_marker(gray, (cv::Mat_<float>(1, 2) << std::numeric_limits<float>::quiet_NaN(), 1)),
      std::invalid_argument);
  EXPECT_THROW(
      draw_marker(gray, (cv::Mat_<float>(1, 2) << std::numeric_limits<float>::infinity(), 1)),
      std::overflow_error);

  // Arrows pair points by position; extra end points are not drawn.
  const cv::Mat starts = (cv::Mat_<int>(2, 2) << 5, 5, 30, 40);
  const cv::Mat ends = (cv::Mat_<double>(3, 2) << 20.7, 5, 30, 10, 60, 60);
  cv::Mat arrows = plain.clone();
  cv::arrowedLine(arrows, {5, 5}, {20, 5}, cv::Scalar(0, 0, 255), 2, cv::LINE_AA, 0, 0.2);
  cv::arrowedLine(arrows, {30, 40}, {30, 10}, cv::Scalar(0, 0, 255), 2, cv::LINE_AA, 0, 0.2);
  EXPECT_TRUE(same(draw_arrow(gray, starts, ends, cv::Scalar(0, 0, 255), false), arrows));
  cv::Mat with_tails = plain.clone();
  // Each start circle is drawn before its arrow, so the arrow lies on top where they overlap; the
  // order shows in the pixels.
  for (const auto& [s, e] : {std::pair{cv::Point(5, 5), cv::Point(20, 5)},
                             std::pair{cv::Point(30, 40), cv::Point(30, 10)}}) {
    cv::circle(with_tails, s, 2, cv::Scalar(0, 220, 220), 2);
    cv::arrowedLine(with_tails, s, e, cv::Scalar(0, 0, 255), 2, cv::LINE_AA, 0, 0.2);
  }
  EXPECT_TRUE(same(draw_arrow(gray, starts, ends), with_tails));
  EXPECT_TRUE(same(draw_arrow(gray, cv::Mat(), ends), plain));
  // With three starts and two ends, the third start has no partner and the call throws; surplus
  // ends are ignored.
  EXPECT_THROW_MSG(draw_arrow(gray, ends, starts), std::out_of_range,
                   "index 2 is out of bounds for axis 0 with size 2");
}

TEST(DrawingFunctions, MarkerLayoutPreview) {
  cv::Mat img = cv::Mat::zeros(700, 400, CV_8UC3);
  EXPECT_EQ(draw_marker_track_config(img, 18, 9, 27, 59, 43, 36, 15).data, img.data);
  const cv::Vec3b red(3, 3, 253), yellow(3, 253, 253);
  EXPECT_EQ(img.at<cv::Vec3b>(59, 27), red);
  EXPECT_EQ(img.at<cv::Vec3b>(671, 371), red);
  EXPECT_EQ(img.at<cv::Vec3b>(59, 27 + 7), yellow);  // window radius 15 div 2
  EXPECT_EQ(img.at<cv::Vec3b>(59, 27 + 8), cv::Vec3b(0, 0, 0));
  // One dot per centre: count the red blobs' centres along the first row.
  int dots = 0;
  for (int x = 0; x < 400; ++x)
    dots += img.at<cv::Vec3b>(59, x) == red && img.at<cv::Vec3b>(59, x - 1) != red;
  EXPECT_EQ(dots, 9);

  cv::Mat gray = cv::Mat::zeros(100, 200, CV_8UC1);
  // The pitch of 42.5 is multiplied before cutting: 20 + 42.5 = 62.5 gives 62, and 20 + 85 = 105
  // is exact.
  draw_marker_track_config(gray, 1, 3, 20, 50, 42.5, 10, 16);
  EXPECT_EQ(gray.channels(), 1);
  for (const int x : {20, 62, 105}) EXPECT_EQ(gray.at<uchar>(50, x), 3) << x;
  EXPECT_EQ(gray.at<uchar>(50, 20 + 8), 3);  // radius 16 div 2 = 8, value of the colour's first
  // Column 72 lies between the second ring's edge at 62 + 8 = 70 and the third's at 105 - 8 = 97.
  EXPECT_EQ(gray.at<uchar>(50, 63 + 9), 0);

  cv::Mat blank = cv::Mat::zeros(20, 20, CV_8UC3);
  draw_marker_track_config(blank, 0, 5, 5, 5, 5, 5, 5);
  draw_marker_track_config(blank, 5, 0, 5, 5, 5, 5, 5);
  // countNonZero takes one channel, hence the reshape.
  EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
  EXPECT_THROW(draw_marker_track_config(blank, -1, 5, 5, 5, 5, 5, 5), std::invalid_argument);
  EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
