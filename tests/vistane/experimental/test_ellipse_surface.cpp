#include "tavixsdk/vistane/experimental/ellipse_surface.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::vistane::experimental {
namespace {

std::vector<cv::Vec3i> triangles(const cv::Mat& m) {
  std::vector<cv::Vec3i> out;
  for (int i = 0; i < m.rows; ++i) out.push_back(m.at<cv::Vec3i>(i));
  return out;
}

TEST(SurfaceIndices, SmallGrids) {
  struct Case {
    int nrow, ncol;
    std::vector<cv::Vec3i> expected;
  };
  const std::vector<Case> cases = {
      {2, 2, {{0, 2, 1}, {2, 3, 1}}},
      {3, 2, {{0, 2, 1}, {2, 3, 1}, {2, 4, 3}, {4, 5, 3}}},
      {2, 3, {{0, 3, 1}, {1, 4, 2}, {3, 4, 1}, {4, 5, 2}}},
  };
  for (const auto& c : cases) {
    const cv::Mat t = surface_indices(c.nrow, c.ncol);
    EXPECT_EQ(t.type(), CV_32S);
    EXPECT_EQ(triangles(t), c.expected) << c.nrow << " x " << c.ncol;
  }
  EXPECT_EQ(surface_indices(175, 100).rows, 174 * 99 * 2);
  for (auto [r, c] : {std::pair{1, 5}, {5, 1}, {0, 0}, {2, -3}}) {
    EXPECT_THROW_MSG(surface_indices(r, c), std::invalid_argument, "cols or rows must be greater than 1");
  }
}

TEST(SurfaceVertexes, RangesAndHeights) {
  cv::Mat zmap = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  cv::Mat v = surface_vertexes(zmap, {0, 1}, {0, 1}, 2, 3);
  ASSERT_EQ(v.size(), cv::Size(3, 6));
  EXPECT_EQ(v.at<cv::Vec3f>(4), cv::Vec3f(0.5f, 1, 5));
  EXPECT_EQ(v.at<cv::Vec3f>(2), cv::Vec3f(1, 0, 3));
  // A falling range runs from its start to its end.
  v = surface_vertexes(zmap, {1, -1}, {0, 1}, 2, 3);
  EXPECT_EQ(v.at<float>(0, 0), 1.0f);
  EXPECT_EQ(v.at<float>(2, 0), -1.0f);
  // A constant map of another size and type: every height is the constant.
  v = surface_vertexes(cv::Mat(7, 4, CV_64F, cv::Scalar(0.375)), {0, 3}, {2, 5}, 11, 13);
  ASSERT_EQ(v.rows, 11 * 13);
  for (int i = 0; i < v.rows; ++i) ASSERT_EQ(v.at<float>(i, 2), 0.375f) << i;
  EXPECT_THROW(surface_vertexes(cv::Mat(), {0, 1}, {0, 1}, 2, 2), std::invalid_argument);
  EXPECT_THROW(surface_vertexes(cv::Mat(2, 2, CV_32FC2), {0, 1}, {0, 1}, 2, 2),
               std::invalid_argument);
}

TEST(EllipseParamFunc, ClosedForms) {
  const double pi = std::numbers::pi;
  struct Case {
    double phi, theta, t, a, b;
    cv::Vec3d expected;
  };
  const std::vector<Case> cases = {
      {0.3, 0.0, 0.2, 1.8, 1.1, {0, 2.0, 0}},                     // the tip: (0, a + t, 0)
      {0.0, pi / 2, 0.1, 1.8, 1.1, {-1.2, 0, 0}},                 // phi 0 on -x
      {pi / 2, pi / 2, -0.1, 1.8, 1.1, {0, 0, 1.0}},              // phi pi/2 on +z
      {0.7, 1.1, 0.25, 2.0, 2.0, {-2.25 * std::sin(1.1) * std::cos(0.7), 2.25 * std::cos(1.1),
                                  2.25 * std::sin(1.1) * std::sin(0.7)}},  // a sphere of radius R + t
  };
  for (int depth : {CV_32F, CV_64F}) {
    for (const auto& c : cases) {
      cv::Mat p = (cv::Mat_<double>(1, 3) << c.phi, c.theta, c.t);
      p.convertTo(p, depth);
      const cv::Mat out = ellipse_param_func(p, c.a, c.b);
      ASSERT_EQ(out.type(), CV_32F);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<float>(0, k), c.expected[k], 1e-6) << k;
    }
  }
  // Every point lies at distance t from its t = 0 point, along the normal.
  const double a = 1.8, b = 1.1;
  cv::Mat p0 = (cv::Mat_<double>(1, 3) << 0.9, 0.8, 0.0), p1 = (cv::Mat_<double>(1, 3) << 0.9, 0.8, 0.3);
  cv::Mat d = ellipse_param_func(p1, a, b) - ellipse_param_func(p0, a, b);
  EXPECT_NEAR(cv::norm(d), 0.3, 1e-6);
  EXPECT_THROW(ellipse_param_func(cv::Mat(4, 2, CV_32F), a, b), std::invalid_argument);
}

TEST(EllipseRestSurface, FingerPadNormalsPointOut) {
  // The finger model's settings with a bulging, odd-sized rest map.
  cv::Mat zmap(37, 23, CV_32F);
  for (int r = 0; r < zmap.rows; ++r)
    for (int c = 0; c < zmap.cols; ++c) zmap.at<float>(r, c) = 0.05f * std::sin(0.1f * r) * std::sin(0.13f * c);
  const double pi = std::numbers::pi;
  const EllipseRestSurface s = ellipseRestSurface({1.1, 1.8}, {0, pi}, {0, pi / 2}, {100, 175}, zmap);
  ASSERT_EQ(s.vertices.rows, 17500);
  ASSERT_EQ(s.normals.rows, 17500);
  ASSERT_EQ(s.indices.rows, 2 * 99 * 174);
  // Row 0 is the tip, where the grid row collapses into one point and the
  // first triangles of its cells have no area; next to it the faces are so
  // small that the summed normals stay below 1e-5 and keep their length.
  int unit = 0;
  for (int i = 100; i < s.vertices.rows; ++i) {
    const cv::Vec3f v = s.vertices.at<cv::Vec3f>(i), n = s.normals.at<cv::Vec3f>(i);
    // The gradient of x²/b² + y²/a² + z²/b² points out of the ellipsoid.
    const cv::Vec3f out(v[0] / 1.21f, v[1] / 3.24f, v[2] / 1.21f);
    const double len = cv::norm(n);
    if (len >= 1e-5) {
      EXPECT_NEAR(len, 1.0, 1e-5) << i;
      ++unit;
    }
    ASSERT_GT(n.dot(out), 0.0f) << i << " " << v << n;
  }
  EXPECT_GT(unit, 17000);
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
