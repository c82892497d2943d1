/*
 * Exercises exponential smoothing by Filter and the bounds handling of clip_scalar. The Filter
 * tests push values through update() and read the blend back with data(), which holds either a
 * double or a cv::Mat. number() and array() unpack it with std::get, which throws when the other
 * kind is held, so a wrong result kind fails the test too. Expected blends follow old * (1 -
 * alpha) + new * alpha.
 */
#include "tavixsdk/vistane/functions/filter.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

double number(const FilterValue& v) { return std::get<double>(v); }
cv::Mat array(const FilterValue& v) { return std::get<cv::Mat>(v); }

TEST(Filter, ScalarStream) {
  Filter empty;
  EXPECT_EQ(number(empty.data()), 0.0);
  EXPECT_DOUBLE_EQ(empty.alpha(), 0.2);

  // The first sample replaces the empty state: blending with the initial 0.0 would give 2.0 here,
  // not 10.0.
  Filter once;
  once.update(10.0);
  EXPECT_EQ(number(once.data()), 10.0);
  Filter blended;
  blended.update(0.1);
  // The first value is blended with itself: not exactly 0.1.
  EXPECT_EQ(number(blended.data()), 0.10000000000000002);

  // An explicit start value does take part in the first blend: 0.8 * 0 + 0.2 * 10 = 2, then 0.8 *
  // 2 + 2 = 3.6, then 0.8 * 3.6 + 2 = 4.88.
  Filter from_zero(0.0);
  const double expected[] = {2.0, 3.6, 4.88};
  for (double e : expected) {
    from_zero.update(10.0);
    EXPECT_NEAR(number(from_zero.data()), e, 1e-12);
  }
}

TEST(Filter, WeightOneFollowsWeightZeroHolds) {
  Filter follow(std::nullopt, 1.0);
  Filter hold(std::nullopt, 0.0);
  for (double v : {3.0, -7.5, 11.25}) {
    follow.update(v);
    hold.update(v);
    EXPECT_EQ(number(follow.data()), v);
  }
  EXPECT_EQ(number(hold.data()), 3.0);
}

TEST(Filter, ArraysBlendIntoNewArrays) {
  cv::Mat a = (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6);
  cv::Mat b = (cv::Mat_<double>(2, 3) << 6, 5, 4, 3, 2, 1);
  const cv::Mat a_before = a.clone();
  Filter filter;
  filter.update(a);
  filter.update(b);
  const cv::Mat kept = array(filter.data());
  ASSERT_EQ(kept.type(), CV_64F);
  ASSERT_EQ(kept.size(), cv::Size(3, 2));
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(kept.at<double>(i / 3, i % 3),
                0.8 * a.at<double>(i / 3, i % 3) + 0.2 * b.at<double>(i / 3, i % 3), 1e-12);
  }
  // cv::Mat copies share pixels, so the filter must neither write into the caller's array nor keep
  // using its buffer.
  EXPECT_EQ(cv::norm(a, a_before, cv::NORM_INF), 0.0);
  EXPECT_NE(kept.data, a.data);
}

TEST(Filter, ElementTypes) {
  Filter ints;
  ints.update(cv::Mat(2, 2, CV_8UC1, cv::Scalar(10)));
  EXPECT_EQ(array(ints.data()).type(), CV_64F);

  Filter floats;
  floats.update(cv::Mat(2, 2, CV_32FC1, cv::Scalar(1.5)));
  EXPECT_EQ(array(floats.data()).type(), CV_32F);
  floats.update(cv::Mat(2, 2, CV_64FC1, cv::Scalar(1.5)));
  EXPECT_EQ(array(floats.data()).type(), CV_64F);
}

TEST(Filter, ScalarBroadcastsOverArray) {
  Filter filter(5.0);
  filter.update(cv::Mat(2, 3, CV_64F, cv::Scalar(10)));
  const cv::Mat kept = array(filter.data());
  ASSERT_EQ(kept.size(), cv::Size(3, 2));
  EXPECT_DOUBLE_EQ(kept.at<double>(1, 2), 6.0);
  // The scalar start became a 2 x 3 array of 0.8 * 5 + 0.2 * 10 = 6; a later scalar again reaches
  // every element, 0.8 * 6 + 0.2 * 20 = 8.8.
  filter.update(20.0);
  EXPECT_DOUBLE_EQ(array(filter.data()).at<double>(0, 0), 8.8);
}

TEST(Filter, MismatchedShapeFailsAndKeepsValue) {
  Filter filter;
  filter.update(cv::Mat(2, 3, CV_64F, cv::Scalar(1)));
  EXPECT_THROW_MSG(filter.update(cv::Mat(4, 1, CV_64F, cv::Scalar(2))), std::invalid_argument,
                   "operands could not be broadcast together with shapes (2, 3) (4, 1)");
  EXPECT_EQ(array(filter.data()).size(), cv::Size(3, 2));
  EXPECT_DOUBLE_EQ(array(filter.data()).at<double>(0, 0), 1.0);
}

TEST(ClipScalar, LowerBoundFirst) {
  struct Case {
    double val, vmin, vmax, expected;
  };
  // The last two cases have crossed bounds and fix the order of the tests: 5 is below 10 and
  // returns 10 at once, while 20 passes the lower bound and is cut to 0.
  const Case cases[] = {{5, 0, 10, 5},   {-1, 0, 10, 0}, {11, 0, 10, 10}, {0, 0, 10, 0},
                        {10, 0, 10, 10}, {5, 10, 0, 10}, {20, 10, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(clip_scalar(c.val, c.vmin, c.vmax), c.expected);
  // NaN compares false with both bounds and so comes through unchanged.
  EXPECT_TRUE(std::isnan(clip_scalar(std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0)));
  EXPECT_EQ(clip_scalar(3, 0.5, 2.5), 2.5);
  EXPECT_EQ(clip_scalar(1, 0.5, 2.5), 1.0);
  static_assert(std::is_same_v<decltype(clip_scalar(1, 0, 2)), int>);
}

}  // namespace
}  // namespace tavixsdk::vistane
