// The unordered marker search: blob boxes, their bounds and centres, on
// masks drawn for each edge case, and through the split and all-in-one nodes.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;

std::vector<cv::Point> centresOf(const cv::Mat& rows) {
  std::vector<cv::Point> out;
  for (int i = 0; i < rows.rows; ++i) out.emplace_back(rows.at<int>(i, 0), rows.at<int>(i, 1));
  return out;
}

TEST(MarkerBlobs, BoxBoundsAndCentres) {
  // One filled box per case on a float mask of odd width, found at the mask's
  // own size (no resize) with the case's minimum area.
  struct Case {
    const char* what;
    cv::Rect box;
    double min_area;
    bool kept;
  };
  const Case cases[] = {
      {"10 x 8 = 80 is not above 80", {30, 40, 10, 8}, 80, false},
      {"9 x 9 = 81 is above 80", {30, 40, 9, 9}, 80, true},
      {"6 x 10 = 60 is not above 60", {30, 40, 6, 10}, 60, false},
      {"7 x 9 = 63 is above 60", {30, 40, 7, 9}, 60, true},
      {"20 x 5: ratio exactly 4", {30, 40, 20, 5}, 60, false},
      {"5 x 20: ratio exactly 0.25", {30, 40, 5, 20}, 60, false},
      {"19 x 5: ratio 3.8, area 95", {30, 40, 19, 5}, 60, true},
      {"10, 20, 5 x 7: centre (12, 23)", {10, 20, 5, 7}, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat mask(97, 61, CV_32FC1, cv::Scalar(0.0f));
    mask(c.box).setTo(1.0f);
    const cv::Mat rows = detectMarker(mask, c.min_area, mask.size());
    EXPECT_EQ(rows.type(), CV_32SC1);
    EXPECT_EQ(rows.cols, 2);
    if (!c.kept) {
      EXPECT_EQ(rows.rows, 0);  // blobs found, none kept: no row at all
      continue;
    }
    ASSERT_EQ(rows.rows, 1);
    EXPECT_EQ(centresOf(rows)[0],
              cv::Point(c.box.x + c.box.width / 2, c.box.y + c.box.height / 2));
  }
}

TEST(MarkerBlobs, ThresholdNoBlobAndRingWithDot) {
  // Exactly 0.3 is background: no blob, so the single row (0, 0).
  cv::Mat flat(50, 37, CV_32FC1, cv::Scalar(0.3f));
  EXPECT_EQ(centresOf(detectMarker(flat, 60, {37, 50})), (std::vector<cv::Point>{{0, 0}}));
  const MarkerRegions none = _extractMarkerRegions(flat);
  EXPECT_TRUE(none.contours.empty());
  EXPECT_TRUE(none.bboxes.empty());

  // A ring passing the tests with a dot inside its hole: one centre, the
  // ring's; the dot is no outer contour.
  cv::Mat ring(120, 131, CV_32FC1, cv::Scalar(0.0f));
  cv::circle(ring, {60, 55}, 30, cv::Scalar(0.9f), 4);
  cv::circle(ring, {60, 55}, 4, cv::Scalar(0.9f), cv::FILLED);
  const MarkerRegions r = _extractMarkerRegions(ring, 60);
  ASSERT_EQ(r.centers.size(), 1u);
  EXPECT_EQ(r.contours.size(), 1u);
  EXPECT_NEAR(r.centers[0].x, 60, 1);
  EXPECT_NEAR(r.centers[0].y, 55, 1);
  ASSERT_EQ(r.bboxes.rows, 1);
  EXPECT_EQ(r.areas[0], r.bboxes.at<int>(0, 2) * r.bboxes.at<int>(0, 3));

  // Rejected specks still count as contours; the kept lists stay empty.
  cv::Mat specks(40, 43, CV_8UC1, cv::Scalar(0));
  specks(cv::Rect(3, 3, 2, 2)).setTo(1);
  specks(cv::Rect(20, 20, 3, 3)).setTo(1);
  const MarkerRegions s = _extractMarkerRegions(specks);
  EXPECT_EQ(s.contours.size(), 2u);  // 8-bit 1 > 0.3: marker
  EXPECT_TRUE(s.centers.empty());
  EXPECT_EQ(s.bboxes.rows, 0);
}

TEST(MarkerBlobs, CentresLandInTheGridFrameWhateverTheMaskSize) {
  // A 240 x 144 mask of dots resized to the (400, 700) layout frame.
  cv::Mat mask(240, 144, CV_32FC1, cv::Scalar(0.0f));
  for (int y = 6; y < 240; y += 12) {
    for (int x = 5; x < 144; x += 11) cv::circle(mask, {x, y}, 3, cv::Scalar(1.0f), cv::FILLED);
  }
  const cv::Mat rows = detectMarker(mask, 80, {400, 700});
  ASSERT_GT(rows.rows, 100);
  for (const cv::Point& p : centresOf(rows)) {
    EXPECT_GE(p.x, 0);
    EXPECT_LT(p.x, 400);
    EXPECT_GE(p.y, 0);
    EXPECT_LT(p.y, 700);
  }
  EXPECT_THROW(detectMarker(cv::Mat(10, 10, CV_32FC2), 60, {20, 20}), std::invalid_argument);
}

TEST(MarkerBlobs, NodesReadTheMaskAndTheCalibratedMinimum) {
  // Split: every pixel is marker against its own marker-free image (the fake
  // adds 0.05), so the mask is one blob covering the frame.
  auto split = std::make_shared<test::FakeSensor>();
  split->camera->push(test::dotFrame(481, 643));
  auto runner = DAGManager::create(split);
  GraphCache cache;
  const auto values = runner->selectSensorInfoList(
      std::vector<OT>{OT::MarkerUnorder, OT::MarkerUnorderNonFix}, &cache);
  EXPECT_EQ(centresOf(values[0].toMat()), (std::vector<cv::Point>{{200, 350}}));
  EXPECT_EQ(centresOf(values[1].toMat()), (std::vector<cv::Point>{{200, 350}}));
  // A calibrated minimum above the frame's area rejects it; read per request.
  split->config.marker_config.min_area = utils::Number(400 * 700);
  EXPECT_EQ(runner->selectSensorInfo({OT::MarkerUnorderNonFix}).toMat().rows, 0);

  // All-in-one: the network's mask (0.25 everywhere) is no marker; the
  // table has no MarkerUnorderNonFix row.
  auto aio = std::make_shared<test::FakeSensor>(DAGType::AllInOne, cv::Size(96, 160));
  aio->camera->push(test::dotFrame(481, 643));
  auto aio_runner = DAGManager::create(aio);
  EXPECT_EQ(centresOf(aio_runner->selectSensorInfo({OT::MarkerUnorder}).toMat()),
            (std::vector<cv::Point>{{0, 0}}));
  try {
    aio_runner->selectSensorInfo({OT::MarkerUnorderNonFix});
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "OutputType.MarkerUnorderNonFix");
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
