#include "tavixsdk/vistane/functions/arrays.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

cv::Mat values() { return (cv::Mat_<double>(2, 3) << -5, 0, 2, 4, 7, 12); }

std::vector<double> flat(const cv::Mat& m) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  d = d.reshape(1, 1).clone();
  return std::vector<double>(d.begin<double>(), d.end<double>());
}

TEST(ClipArray, BoundsMayBeAbsent) {
  using V = std::vector<double>;
  EXPECT_EQ(flat(clip_array(values(), 0.0, 5.0)), (V{0, 0, 2, 4, 5, 5}));
  EXPECT_EQ(flat(clip_array(values(), std::nullopt, 5.0)), (V{-5, 0, 2, 4, 5, 5}));
  EXPECT_EQ(flat(clip_array(values(), 0.0, std::nullopt)), (V{0, 0, 2, 4, 7, 12}));
  EXPECT_EQ(flat(clip_array(values(), std::nullopt, std::nullopt)), flat(values()));
  // With the bounds crossed the upper one wins in one-step clipping, the
  // lower one when clipping in two steps.
  EXPECT_EQ(flat(clip_array(values(), 5.0, 1.0)), (V(6, 1.0)));
  EXPECT_EQ(flat(detail::clipArray(values(), 5.0, 1.0, std::nullopt, true)), (V(6, 5.0)));
  EXPECT_FALSE(_win32_clip_workaround_needed);
}

TEST(ClipArray, OutIsTheResultAndMayBeTheInput) {
  cv::Mat arr = values();
  const cv::Mat original = arr.clone();
  cv::Mat out(2, 3, CV_64F);
  const cv::Mat result = clip_array(arr, 0.0, 5.0, out);
  EXPECT_EQ(result.data, out.data);
  EXPECT_EQ(flat(arr), flat(original));

  const cv::Mat in_place = clip_array(arr, 0.0, 5.0, arr);
  EXPECT_EQ(in_place.data, arr.data);
  EXPECT_EQ(flat(arr), (std::vector<double>{0, 0, 2, 4, 5, 5}));

  EXPECT_THROW(clip_array(arr, 0.0, 1.0, cv::Mat(3, 2, CV_64F)), std::invalid_argument);
}

TEST(ClipArray, ElementTypes) {
  const cv::Mat bytes(2, 2, CV_8U, cv::Scalar(200));
  EXPECT_EQ(clip_array(bytes, 0.0, 100.0).type(), CV_8U);
  EXPECT_EQ(clip_array(bytes, 0.0, 2.5).type(), CV_64F);
  EXPECT_EQ(clip_array(bytes, -1.0, 100.0).type(), CV_64F);
  EXPECT_EQ(clip_array(cv::Mat(2, 2, CV_32F, cv::Scalar(1)), 0.0, 0.5).type(), CV_32F);
  // Two-step clipping chooses the type from the upper bound only.
  EXPECT_EQ(detail::clipArray(bytes, -1.0, 100.0, std::nullopt, true).type(), CV_8U);
  EXPECT_EQ(detail::clipArray(bytes, 0.5, 100.0, std::nullopt, true).type(), CV_8U);
  // Several channels clip value by value.
  const cv::Mat rgb(1, 1, CV_64FC3, cv::Scalar(-1, 0.5, 9));
  EXPECT_EQ(flat(clip_array(rgb, 0.0, 1.0)), (std::vector<double>{0, 0.5, 1}));
}

TEST(DrawArrayOnImage, TableOfCells) {
  int baseline = 0;
  const int h = cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
  const cv::Mat numbers = (cv::Mat_<int>(2, 3) << 1, 22, 333, 4, 5, 6);
  const cv::Mat image = draw_array_on_image(numbers);
  ASSERT_EQ(image.type(), CV_8UC1);
  ASSERT_EQ(image.rows, 2 * (h + 10));
  ASSERT_EQ(image.cols, 150);

  // Borders along the top and left edges and between cells; the last right
  // and bottom borders fall outside the image.
  EXPECT_EQ(image.at<uchar>(0, 25), 0);
  EXPECT_EQ(image.at<uchar>(3, 0), 0);
  EXPECT_EQ(image.at<uchar>(3, 50), 0);
  EXPECT_EQ(image.at<uchar>(h + 10, 25), 0);
  EXPECT_EQ(image.at<uchar>(image.rows - 1, 149), 255);
  // Each cell shows text: some black inside, clear of its borders.
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      const cv::Rect inside(j * 50 + 2, i * (h + 10) + 2, 46, h + 6);
      EXPECT_LT(cv::countNonZero(image(inside)), inside.area()) << i << "," << j;
    }
  }
}

TEST(DrawArrayOnImage, TextsEmptyAndErrors) {
  const cv::Mat one_row =
      draw_array_on_image(std::vector<std::vector<std::string>>{{"a", "bb"}}, 40);
  int baseline = 0;
  const int h = cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
  EXPECT_EQ(one_row.size(), cv::Size(80, h + 10));

  EXPECT_EQ(draw_array_on_image(cv::Mat(0, 3, CV_64F)).size(), cv::Size(150, 0));
  EXPECT_THROW_MSG(draw_array_on_image(cv::Mat(2, 2, CV_64FC2)), std::invalid_argument,
                   "array must be two-dimensional");
  EXPECT_THROW_MSG(draw_array_on_image(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}),
                   std::invalid_argument, "array must be two-dimensional");
}

}  // namespace
}  // namespace tavixsdk::vistane
