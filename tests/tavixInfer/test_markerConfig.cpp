/*
 * Checks the marker layout record by comparing its grid, its neighbour steps and its map form with
 * numbers worked out by hand. Grids come back as rows of homogeneous points (x, y, 1), turned by
 * theta degrees about the image centre, and the steps turn by the same angle. Whole-number layouts
 * are compared exactly, turned ones within a tolerance. The mapping tests go through fromDict and
 * toDict and also check whether a number stays an int or a float.
 */
#include "tavixsdk/tavixInfer/markerConfig.h"

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

// The element type is not converted here, so g must hold three doubles per cell; the Grid test
// asserts CV_64FC3 before its first read.
cv::Vec3d at(const cv::Mat& g, int i, int j) { return g.at<cv::Vec3d>(i, j); }

void expectNear(const cv::Vec3d& a, const cv::Vec3d& b, double tol = 1e-9) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << a << " vs " << b;
}

TEST(MarkerConfigRecord, Defaults) {
  const MarkerConfig m;
  EXPECT_EQ(m.x0, 27);
  EXPECT_EQ(m.y0, 59);
  EXPECT_EQ(m.dx, 43);
  EXPECT_TRUE(m.dx.is_int());
  EXPECT_EQ(m.dy, 36);
  EXPECT_EQ(m.theta, 0.0);
  EXPECT_FALSE(m.theta.is_int());
  EXPECT_EQ(m.ncol, 9);
  EXPECT_EQ(m.nrow, 18);
  EXPECT_EQ(m.width, 400);
  EXPECT_EQ(m.height, 700);
  EXPECT_EQ(m.lower_threshold, 16);
  EXPECT_EQ(m.min_area, 60);
  // Pitches may be fractional and angles integral; equality is by value.
  const MarkerConfig frac{.dx = 43.5, .theta = 5};
  EXPECT_FALSE(frac.dx.is_int());
  EXPECT_TRUE(frac.theta.is_int());
  EXPECT_EQ((MarkerConfig{.dx = 43.0}), MarkerConfig{});
  EXPECT_NE(frac, MarkerConfig{});
}

TEST(MarkerConfigRecord, Grid) {
  const MarkerConfig m;
  const cv::Mat g = m.get_grid();
  ASSERT_EQ(g.type(), CV_64FC3);
  ASSERT_EQ(g.size(), cv::Size(9, 18));
  for (int i = 0; i < 18; ++i)
    for (int j = 0; j < 9; ++j) ASSERT_EQ(at(g, i, j), cv::Vec3d(27 + 43 * j, 59 + 36 * i, 1));
  // Column 8 gives 27 + 8 * 43 = 371, row 17 gives 59 + 17 * 36 = 671.
  EXPECT_EQ(at(g, 17, 8), cv::Vec3d(371, 671, 1));

  // The padding goes on both sides: 9 + 2 * 1 = 11 columns and 18 + 2 * 2 = 22 rows. The first
  // point moves out to 27 - 43 = -16 and 59 - 2 * 36 = -13.
  const cv::Mat padded = m.get_grid(1, 2);
  ASSERT_EQ(padded.size(), cv::Size(11, 22));
  EXPECT_EQ(at(padded, 0, 0), cv::Vec3d(-16, -13, 1));
  EXPECT_EQ(at(padded, 21, 10), cv::Vec3d(414, 743, 1));

  // Turned by 90 degrees about (200, 350): the first marker goes to (491, 177).
  expectNear(at(MarkerConfig{.theta = 90.0}.get_grid(), 0, 0), {491, 177, 1});
  // The centre is (width div 2, height div 2): 401 still turns about x = 200.
  const cv::Mat odd = MarkerConfig{.theta = 30.0, .width = 401}.get_grid();
  const cv::Mat even = MarkerConfig{.theta = 30.0}.get_grid();
  EXPECT_EQ(cv::norm(odd, even, cv::NORM_INF), 0);
  // A fractional pitch stays fractional.
  EXPECT_EQ(at(MarkerConfig{.dx = 43.5}.get_grid(), 0, 2), cv::Vec3d(27 + 87, 59, 1));
  // Padding may be negative until a count drops below zero: 9 - 10 = -1 columns throws, while 18 -
  // 18 = 0 rows gives an empty grid.
  EXPECT_THROW(m.get_grid(-5, 0), std::invalid_argument);
  EXPECT_EQ(m.get_grid(0, -9).rows, 0);
}

TEST(MarkerConfigRecord, NeighbourSteps) {
  const cv::Mat d = MarkerConfig{}.get_direct();
  EXPECT_EQ(d.size(), cv::Size(2, 4));
  // The rows are the steps right, left, down and up, in that order.
  const cv::Mat expected = (cv::Mat_<double>(4, 2) << 43, 0, -43, 0, 0, 36, 0, -36);
  EXPECT_EQ(cv::norm(d, expected, cv::NORM_INF), 0);
  const cv::Mat turned = MarkerConfig{.theta = 90.0}.get_direct();
  // A quarter turn sends (x, y) to (-y, x), so (43, 0) becomes (0, 43) and (0, 36) becomes (-36,
  // 0).
  const cv::Mat expected90 = (cv::Mat_<double>(4, 2) << 0, 43, 0, -43, -36, 0, 36, 0);
  EXPECT_LE(cv::norm(turned, expected90, cv::NORM_INF), 1e-12);
}

TEST(MarkerConfigMapping, ChecksInFieldOrder) {
  using utils::Value;
  struct Case {
    Value fields;
    const char* message;
  };
  // The second case has two bad fields and lists width first; the error must still name y0, which
  // comes earlier in the record. Even the integral 27.0 is refused for an int field.
  const Case cases[] = {
      {Value::dict({{"x0", 27.0}}), "Expected x0 to be an int, got float"},
      {Value::dict({{"width", "400"}, {"y0", Value()}}), "Expected y0 to be an int, got NoneType"},
      {Value::dict({{"nrow", 1.5}}), "Expected nrow to be an int, got float"},
      {Value::dict({{"height", Value::list({})}}), "Expected height to be an int, got list"},
      {Value::dict({{"radius", 3}}),
       "MarkerConfig.__init__() got an unexpected keyword argument 'radius'"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MSG(MarkerConfig::fromDict(c.fields), std::invalid_argument, c.message);
  }
  // A bool counts as an int, so true is stored as 1.
  const MarkerConfig m = MarkerConfig::fromDict(
      Value::dict({{"x0", 20}, {"dx", 43.5}, {"theta", 5}, {"ncol", true}, {"min_area", 80}}));
  EXPECT_EQ(m.x0, 20);
  EXPECT_EQ(m.dx, 43.5);
  EXPECT_TRUE(m.theta.is_int());
  EXPECT_EQ(m.ncol, 1);
  EXPECT_EQ(m.y0, 59);  // not given: the default
  // The map form keeps the field order and int-versus-float.
  const Value d = m.toDict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.asDict()) keys.push_back(k.asStr());
  EXPECT_EQ(keys, (std::vector<std::string>{"x0", "y0", "dx", "dy", "theta", "ncol", "nrow",
                                            "width", "height", "lower_threshold", "min_area"}));
  EXPECT_TRUE(d.asDict().at("dx").isFloat());
  EXPECT_TRUE(d.asDict().at("dy").isInt());
  EXPECT_TRUE(d.asDict().at("theta").isInt());
  EXPECT_EQ(MarkerConfig::fromDict(d), m);
  EXPECT_TRUE(MarkerConfig{}.toDict().asDict().at("theta").isFloat());
}

TEST(MarkerConfigRotation, PlainAndHomogeneousPoints) {
  const cv::Mat plain = (cv::Mat_<double>(2, 2) << 27, 59, 100, 7);
  const cv::Mat homog = (cv::Mat_<double>(2, 3) << 27, 59, 1, 100, 7, 1);
  const cv::Mat a = rotate_around_point(plain, 200, 350, 33);
  const cv::Mat b = rotate_around_point(homog, 200, 350, 33);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(a.at<double>(r, c), b.at<double>(r, c), 1e-12);
  EXPECT_THROW_MSG(rotate_around_point(cv::Mat::zeros(2, 4, CV_64F), 0, 0, 1),
                   std::invalid_argument,
                   "Invalid shape of points, should be (..., 3) or (..., 2)");
  // At 90 degrees c = 0 and s = 1, which leaves 200 + 350 = 550 and 350 - 200 = 150.
  const cv::Matx33d m = rotate_matrix_around_point(200, 350, 90);
  EXPECT_NEAR(m(0, 2), 550, 1e-9);  // x - c x + s y
  EXPECT_NEAR(m(1, 2), 150, 1e-9);  // y - s x - c y
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
