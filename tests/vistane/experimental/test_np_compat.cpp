/*
 * Checks the numpy-like helpers against fixed numbers and, for interpolation, against numpy
 * itself: the same arrays go to a Python script, and its saved result is compared value by value.
 * Floating-point results are compared exactly, without a tolerance, so even a reordered
 * multiplication or division can fail a test. The other tests pin truncation and floor division at
 * their edges, the point layouts the transform takes, and the conversion of arrays to two-channel
 * grids.
 */
#include "tavixsdk/vistane/experimental/np_compat.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::experimental {
namespace {

TEST(Linspace, NumpyValues) {
  // numpy: np.linspace(0, 699, 12) -> k * (699 / 11) + 0, last exactly 699.
  const auto ys = linspace(0.0, 699.0, 12);
  ASSERT_EQ(ys.size(), 12u);
  // The step is divided out first and then multiplied, since k * 699 / 11 may round differently.
  // Index 11 is left out because 11 * (699 / 11) need not round back to 699.
  for (int k = 0; k < 11; ++k) EXPECT_EQ(ys[k], k * (699.0 / 11.0)) << k;
  EXPECT_EQ(ys[11], 699.0);
  // A single sample is the start value, 5, and the end value does not appear.
  EXPECT_EQ(linspace(5.0, 9.0, 1), std::vector<double>{5.0});
  EXPECT_TRUE(linspace(5.0, 9.0, 0).empty());
  // Rounding to float32 happens after the double computation.
  const auto xs = linspace_f32(-10.0, 409.0, 7);
  // Seven samples span six gaps: 419 / 6 is about 69.833, so sample 1 is about 59.833.
  EXPECT_EQ(xs[1], static_cast<float>(1 * (419.0 / 6.0) + -10.0));
  EXPECT_EQ(xs.back(), 409.0f);
  EXPECT_THROW_MSG(linspace(0, 1, -1), std::invalid_argument,
                   "Number of samples, -1, must be non-negative.");
}

TEST(Interp, MatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> xp, fp;
  };
  // Repeated sample positions (a profile whose arc length stalls), a single
  // sample, a step of 1e-300 whose slope overflows, infinite values.
  const Case cases[] = {
      {{0.0, 1.0, 1.0, 1.0, 2.5, 4.0}, {3.0, -1.0, 7.0, 2.0, 0.5, 0.5}},
      {{-2.0}, {9.0}},
      {{0.0, 1e-300, 1.0}, {0.0, 1.0, 1.0}},
      {{0.0, 1.0, 2.0}, {inf, inf, 5.0}},
  };
  // The queries lie below, on, between and above the sample positions, so both ends, exact hits
  // and the repeated position 1.0 are reached. 1e-301 falls inside the 1e-300 step of the third
  // case.
  const std::vector<double> xs = {-5.0, 0.0, 1e-301, 0.5, 1.0, 1.0000001, 2.0, 2.5, 3.9, 4.0, 9.0,
                                  -inf, inf, nan, -2.0};
  // This Mat borrows the vector's memory without copying, so xs must outlive x and keep its size.
  cv::Mat x(static_cast<int>(xs.size()), 1, CV_64F, const_cast<double*>(xs.data()));
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(k);
    tavixsdk::test::NumpyScript py;
    py.put("x", x);
    py.put("xp", cv::Mat(c.xp, true));
    py.put("fp", cv::Mat(c.fp, true));
    py.run(R"(
import warnings
warnings.simplefilter('ignore')
y = np.interp(np.load('x.npy').ravel(), np.load('xp.npy').ravel(), np.load('fp.npy').ravel())
np.save('y.npy', y)
)");
    const cv::Mat expected = py.get("y");
    const std::vector<double> got = interp(xs, c.xp, c.fp);
    ASSERT_EQ(static_cast<int>(got.size()), expected.rows);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double e = expected.at<double>(static_cast<int>(i));
      // NaN compares unequal to itself, so an expected NaN needs its own check.
      if (std::isnan(e)) {
        EXPECT_TRUE(std::isnan(got[i])) << xs[i];
      } else {
        EXPECT_EQ(got[i], e) << xs[i];
      }
      // The single-value overload must yield NaN exactly where the vector form does.
      EXPECT_EQ(std::isnan(interp(xs[i], c.xp, c.fp)), std::isnan(got[i]));
    }
    ++k;
  }
  EXPECT_THROW_MSG(interp(0.0, std::vector<double>{}, std::vector<double>{}), std::invalid_argument,
                   "array of sample points is empty");
  EXPECT_THROW_MSG(interp(0.0, std::vector<double>{1, 2}, std::vector<double>{1}), std::invalid_argument,
                   "fp and xp are not of the same length.");
}

TEST(Truncation, SaturateAndChecked) {
  struct Case {
    double v;
    int expected;
  };
  // Truncation goes toward zero, so -2.9 gives -2 where a floor would give -3. Values beyond the
  // int range clamp to its nearer end.
  const Case cases[] = {{2.9, 2}, {-2.9, -2},        {-0.7, 0},
                        {0.0, 0}, {3e9, 2147483647}, {-3e9, -2147483648}};
  for (const auto& c : cases) EXPECT_EQ(truncSaturate<int>(c.v), c.expected) << c.v;
  EXPECT_EQ(truncSaturate<std::uint8_t>(255.9), 255);
  EXPECT_EQ(truncSaturate<std::uint8_t>(-1.0), 0);
  EXPECT_EQ(truncSaturate<int>(std::numeric_limits<double>::quiet_NaN()), 0);

  // The checked form truncates alike but throws where the saturating form substitutes a value: NaN
  // is an invalid argument, infinity and 1e12 are overflows.
  EXPECT_EQ(truncChecked<int>(-2.9), -2);
  EXPECT_THROW_MSG(truncChecked<int>(std::numeric_limits<double>::quiet_NaN()),
                   std::invalid_argument, "cannot convert float NaN to integer");
  EXPECT_THROW_MSG(truncChecked<int>(-std::numeric_limits<double>::infinity()), std::overflow_error,
                   "cannot convert float infinity to integer");
  EXPECT_THROW(truncChecked<int>(1e12), std::overflow_error);
  EXPECT_EQ(floorDiv(15, 2), 7);
  // -7.5 rounds down to -8, whereas plain C++ integer division would give -7.
  EXPECT_EQ(floorDiv(-15, 2), -8);
}

TEST(TransformPoints, LayoutsAndArity) {
  // In row-major order this maps (x, y, w) to (x + 10w, y + 20w, w), so the point (1, 2) with w =
  // 1 becomes (11, 22).
  const cv::Matx33d shift(1, 0, 10, 0, 1, 20, 0, 0, 1);
  // Two channels: one point per element; shape and layout are kept.
  cv::Mat grid(2, 3, CV_32SC2, cv::Scalar(1, 2));
  cv::Mat moved = transformPoints(grid, shift);
  EXPECT_EQ(moved.type(), CV_64FC2);
  EXPECT_EQ(moved.size(), grid.size());
  EXPECT_EQ(moved.at<cv::Vec2d>(1, 2), cv::Vec2d(11, 22));
  EXPECT_EQ(grid.at<cv::Vec2i>(1, 2), cv::Vec2i(1, 2));  // input untouched
  // One channel: the last dimension is the point; w weights the translation.
  cv::Mat rows = (cv::Mat_<double>(2, 3) << 1, 2, 1, 1, 2, 0);
  cv::Mat h = transformPoints(rows, shift);
  EXPECT_EQ(h.at<double>(0, 0), 11);
  EXPECT_EQ(h.at<double>(0, 2), 1);
  EXPECT_EQ(h.at<double>(1, 0), 1);  // w = 0: no translation
  for (const int cols : {1, 4}) {
    EXPECT_THROW_MSG(transformPoints(cv::Mat::zeros(3, cols, CV_64F), shift), std::invalid_argument,
                     "Invalid shape of points, should be (..., 3) or (..., 2)");
  }
}

TEST(PointGrid, AcceptedForms) {
  cv::Mat two(2, 3, CV_32FC2, cv::Scalar(1.5f, 2.5f));
  cv::Mat g = toPointGrid(two, CV_64F);
  EXPECT_EQ(g.type(), CV_64FC2);
  // The result has a buffer of its own, so writing to it leaves the input alone.
  EXPECT_NE(g.data, two.data);
  const int sizes[] = {2, 3, 2};
  // The last dimension of length 2 becomes the channels, leaving 2 rows by 3 columns; cv::Size
  // names the width first, hence (3, 2).
  cv::Mat three(3, sizes, CV_32S, cv::Scalar(4));
  g = toPointGrid(three, CV_32F);
  EXPECT_EQ(g.size(), cv::Size(3, 2));
  EXPECT_EQ(g.at<cv::Vec2f>(1, 2), cv::Vec2f(4, 4));
  EXPECT_THROW(toPointGrid(cv::Mat::zeros(2, 3, CV_32F), CV_32F), std::invalid_argument);
  EXPECT_EQ(shapeText(three), "(2, 3, 2)");
  // The two channels are written as a trailing dimension, so both layouts print the same shape.
  EXPECT_EQ(shapeText(two, ","), "(2,3,2)");
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
