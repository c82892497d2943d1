/*
 * Tests the curved gel from its 2D cross-section formula, through the rest surface, up to
 * deformation, depth conversion and the lookup table. The expected surfaces are rebuilt here from
 * the same kernels the gel is compared with (smooth, compute_normals, ellipseRestSurface), so many
 * checks ask for equal bytes rather than a tolerance. Sizes are given as (b, a) in ellipse_size,
 * while param_func_2d and ellipse_lookup_table take a before b. The lookup table is checked
 * against a numpy script that repeats the whole calculation.
 */
#include "tavixsdk/vistane/experimental/ellipse_gel.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::experimental {
namespace {

constexpr double pi = std::numbers::pi;

// A bulging rest map of an odd size, as a real gel's initial depth is.
cv::Mat bulge(int rows, int cols, double height) {
  // Half-sample offsets keep the samples off the zero edge, so even a corner is raised: bulge(9,
  // 7, 0.05) starts at about 0.0019. Only odd sizes have a sample at the full height.
  cv::Mat m(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m.at<double>(r, c) = height * std::sin(pi * (r + 0.5) / rows) * std::sin(pi * (c + 0.5) / cols);
  return m;
}

// Compares raw bytes, so +0 and -0 differ and equal NaN patterns match. Pass whole matrices: for a
// view, datastart and dataend span the parent's buffer.
bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() &&
         std::equal(a.datastart, a.dataend, b.datastart, b.dataend);
}

TEST(ParamFunc2d, ClosedForms) {
  struct Case {
    double t, theta, a, b;
    cv::Vec2d expected;
  };
  // Fields run t, theta, a, b, and the expected pair is (x, y). In the first row theta is 0, so x
  // vanishes and y is 1.8 + 0.3 = 2.1; in the second the offset goes to x, 1.1 - 0.2 = 0.9.
  const std::vector<Case> cases = {
      {0.3, 0.0, 1.8, 1.1, {0, 2.1}},                                       // (0, a + t)
      {-0.2, pi / 2, 1.8, 1.1, {0.9, 0}},                                   // (b + t, 0)
      {0.0, 1.2, 3.0, 2.0, {2 * std::sin(1.2), 3 * std::cos(1.2)}},         // the ellipse
      {0.5, 2.3, 1.5, 1.5, {2 * std::sin(2.3), 2 * std::cos(2.3)}},         // a circle of R + t
  };
  for (const auto& c : cases) {
    const cv::Vec2d d = param_func_2d(c.t, c.theta, c.a, c.b);
    EXPECT_NEAR(d[0], c.expected[0], 1e-12) << c.theta;
    EXPECT_NEAR(d[1], c.expected[1], 1e-12) << c.theta;
    // The matrix overload must keep the input's depth and shape. Its tolerance is wider than the
    // scalar one because the float32 pass cannot hold 1e-12.
    for (int depth : {CV_32F, CV_64F}) {
      cv::Mat t(1, 3, depth, cv::Scalar(c.t)), theta(1, 3, depth, cv::Scalar(c.theta));
      const auto [x, y] = param_func_2d(t, theta, c.a, c.b);
      ASSERT_EQ(x.type(), depth);
      ASSERT_EQ(y.size(), cv::Size(3, 1));
      cv::Mat x64, y64;
      x.convertTo(x64, CV_64F);
      y.convertTo(y64, CV_64F);
      EXPECT_NEAR(x64.at<double>(0, 2), c.expected[0], 1e-6);
      EXPECT_NEAR(y64.at<double>(0, 1), c.expected[1], 1e-6);
    }
  }
  EXPECT_THROW(param_func_2d(cv::Mat(1, 3, CV_32F), cv::Mat(1, 2, CV_32F), 1, 1), std::invalid_argument);
  EXPECT_THROW(param_func_2d(cv::Mat(1, 3, CV_32S), cv::Mat(1, 3, CV_32S), 1, 1), std::invalid_argument);
}

TEST(EllipseGel, GridSizesAndRanges) {
  struct Case {
    cv::Size grid;
    int vertices, triangles;
  };
  // Each grid cell gives two triangles, so 300 x 400 vertices give 2 * 299 * 399 = 238602. Sizes
  // are (columns, rows), which is why an N x 3 matrix reads as cv::Size(3, N).
  for (const auto& c : std::vector<Case>{{{300, 400}, 120000, 238602}, {{120, 160}, 19200, 37842}, {{17, 3}, 51, 64}}) {
    EllipseGel gel({.grid_size = c.grid});
    EXPECT_EQ(gel.init_vertices().size(), cv::Size(3, c.vertices));
    EXPECT_EQ(gel.init_normals().size(), cv::Size(3, c.vertices));
    EXPECT_EQ(gel.neighbors().size(), cv::Size(6, c.vertices));
    EXPECT_EQ(gel.indices().rows, c.triangles);
    EXPECT_EQ(gel.init_zmap().size(), cv::Size(c.grid.width, c.grid.height)) << "rows x cols of zeros";
    EXPECT_EQ(cv::countNonZero(gel.init_zmap()), 0);
  }
  const EllipseGel gel({.grid_size = {31, 23}});
  // The ranges follow from the default axes b = 2 and a = 3: r runs over (0, 2b), y over (-(a +
  // b), a + b) and t over (-b, b).
  EXPECT_EQ(gel.ranges().r_range, cv::Vec2d(0, 4));
  EXPECT_EQ(gel.ranges().y_range, cv::Vec2d(-5, 5));
  EXPECT_EQ(gel.ranges().t_range, cv::Vec2d(-2, 2));
  EXPECT_THROW_MSG(EllipseGel({.grid_size = {1, 5}}), std::invalid_argument, "cols or rows must be greater than 1");
}

TEST(EllipseGel, SemiAxesCheckedBeforeAnyChange) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EllipseGel gel({.grid_size = {21, 13}});
  // A deep copy, so that a rejected call writing into the existing buffer would show up in the
  // final comparison.
  const cv::Mat before = gel.init_vertices().clone();
  for (cv::Vec2d size : {cv::Vec2d(0, 1), cv::Vec2d(1, 0), cv::Vec2d(-1, 2), cv::Vec2d(nan, 1), cv::Vec2d(1, inf)}) {
    EXPECT_THROW(EllipseGel({.ellipse_size = size, .grid_size = {5, 5}}), std::invalid_argument) << size;
    // The phi range (0, 1) is valid by itself, yet it must not be stored when the axes beside it
    // are refused; phi_range therefore still reads (0, pi).
    EXPECT_THROW(gel.setGeometry(size, cv::Vec2d(0, 1)), std::invalid_argument) << size;
    EXPECT_EQ(gel.b(), 2.0);
    EXPECT_EQ(gel.phi_range(), cv::Vec2d(0, pi));
  }
  // A rest map it cannot take changes nothing either.
  EXPECT_THROW(gel.setGeometry(cv::Vec2d(1, 1), std::nullopt, std::nullopt, cv::Mat(4, 4, CV_32FC2)),
               std::invalid_argument);
  // The axes (1, 1) in the refused call were valid, so a still being 3 shows that the map is
  // checked before the axes are stored.
  EXPECT_EQ(gel.a(), 3.0);
  EXPECT_TRUE(sameBits(gel.init_vertices(), before));
}

TEST(EllipseGel, NormalSigns) {
  // Rest normals point out of the ellipsoid (along the gradient of
  // x²/b² + y²/a² + z²/b²) for rising ranges, and into it when exactly one
  // range falls, which turns the triangles over.
  struct Case {
    cv::Vec2d phi, theta;
    double sign;
  };
  // Two falling ranges turn the triangles over twice, which restores the outward side in the last
  // case. Theta stays away from 0, where a whole grid row collapses into the tip and the normals
  // lose their unit length.
  for (const auto& c : std::vector<Case>{{{0, pi}, {0.2, pi / 2}, 1},
                                         {{pi, 0}, {0.2, pi / 2}, -1},
                                         {{0, pi}, {pi / 2, 0.2}, -1},
                                         {{pi, 0.3}, {2.5, 0.4}, 1}}) {
    const EllipseGel gel({.ellipse_size = {1.1, 1.8}, .phi_range = c.phi, .theta_range = c.theta,
                          .grid_size = {19, 27}, .init_zmap = bulge(9, 7, 0.05)});
    for (int i = 0; i < gel.init_vertices().rows; ++i) {
      const cv::Vec3f v = gel.init_vertices().at<cv::Vec3f>(i), n = gel.init_normals().at<cv::Vec3f>(i);
      // The divisors are the squared axes, 1.1² = 1.21 and 1.8² = 3.24. The gradient is not
      // normalised because only the sign of the dot product counts.
      const cv::Vec3f grad(v[0] / 1.21f, v[1] / 3.24f, v[2] / 1.21f);
      ASSERT_GT(c.sign * n.dot(grad), 0) << c.phi << c.theta << " vertex " << i;
      ASSERT_NEAR(cv::norm(n), 1.0, 1e-5);
    }
  }
}

TEST(EllipseGel, RestSurfaceIsTheForceModels) {
  const cv::Mat zmap = bulge(37, 29, 0.04);
  // The phi range is left out here but spelled out as (0, pi) in the direct call below, so a
  // changed default breaks this test too.
  const EllipseGel gel({.ellipse_size = {1.1, 1.8}, .theta_range = {0, pi / 2}, .grid_size = {100, 175},
                        .init_zmap = zmap});
  const EllipseRestSurface rest = ellipseRestSurface({1.1, 1.8}, {0, pi}, {0, pi / 2}, {100, 175}, zmap);
  EXPECT_TRUE(sameBits(gel.init_vertices(), rest.vertices));
  EXPECT_TRUE(sameBits(gel.init_normals(), rest.normals));
  EXPECT_TRUE(sameBits(gel.indices(), rest.indices));
}

TEST(EllipseGel, Deform) {
  const int ncol = 23, nrow = 17;
  EllipseGel gel({.ellipse_size = {1.1, 1.8}, .theta_range = {0.1, pi / 2}, .grid_size = {ncol, nrow},
                  .init_zmap = bulge(40, 30, 0.03)});
  const cv::Mat& v0 = gel.init_vertices();
  const cv::Mat& n0 = gel.init_normals();
  // Without a map: the rest surface smoothed once.
  const GelSurface rest = gel.deform();
  // Normals are averaged like positions and not scaled back to unit length, so a smoothed normal
  // may be shorter than 1.
  EXPECT_TRUE(sameBits(rest.vertices, smooth(gel.neighbors(), v0)));
  EXPECT_TRUE(sameBits(rest.normals, smooth(gel.neighbors(), n0)));
  // A constant depth moves every vertex along its rest normal; the border,
  // which smoothing leaves alone, shows it exactly.
  const float d = -0.125f;
  // Resizing a constant map leaves it constant, so the 5 x 8 size does not disturb the expected
  // positions. Both ranges rise, the rest normals point outward, and a negative depth therefore
  // presses inward.
  const GelSurface pressed = gel.deform(cv::Mat(5, 8, CV_32F, cv::Scalar(d)));
  cv::Mat moved(nrow * ncol, 3, CV_32F);
  for (int k = 0; k < nrow * ncol; ++k)
    for (int j = 0; j < 3; ++j) moved.at<float>(k, j) = v0.at<float>(k, j) + n0.at<float>(k, j) * d;
  for (int k = 0; k < nrow * ncol; ++k) {
    const int r = k / ncol, c = k % ncol;
    if (r == 0 || c == 0 || r == nrow - 1 || c == ncol - 1) {
      ASSERT_EQ(pressed.vertices.at<cv::Vec3f>(k), moved.at<cv::Vec3f>(k)) << k;
    }
  }
  // Normals come from the moved vertices before smoothing and are then smoothed themselves.
  // Computing them from the already smoothed vertices would give other values.
  EXPECT_TRUE(sameBits(pressed.normals, smooth(gel.neighbors(), compute_normals(moved, gel.indices()))));
  // A map of the grid's size passes unchanged, of another size is resized.
  cv::Mat map(nrow, ncol, CV_32F);
  cv::randu(map, -0.2, 0);
  const GelSurface exact = gel.deform(map);
  cv::Mat exact_moved(nrow * ncol, 3, CV_32F);
  // Vertex k reads the map at row k / ncol and column k % ncol; with 23 columns, vertex 25 takes
  // map(1, 2).
  for (int k = 0; k < nrow * ncol; ++k)
    for (int j = 0; j < 3; ++j)
      exact_moved.at<float>(k, j) = v0.at<float>(k, j) + n0.at<float>(k, j) * map.at<float>(k / ncol, k % ncol);
  EXPECT_TRUE(sameBits(exact.vertices, smooth(gel.neighbors(), exact_moved)));
  // Widening float32 to float64 loses nothing, so the gel's float32 result must come out bit for
  // bit the same.
  cv::Mat map64;
  map.convertTo(map64, CV_64F);
  EXPECT_TRUE(sameBits(gel.deform(map64).vertices, exact.vertices));
  EXPECT_THROW(gel.deform(cv::Mat(nrow, ncol, CV_32FC3)), std::invalid_argument);
  // An empty matrix is an error, unlike leaving the argument out, which asks for the rest surface.
  EXPECT_THROW(gel.deform(cv::Mat()), std::invalid_argument);
}

TEST(EllipseGel, ConvertDepth) {
  // Rest map 0.5 on the left half and 3 (beyond b) on the right half.
  cv::Mat rest(6, 8, CV_32F, cv::Scalar(0.5));
  rest.colRange(4, 8).setTo(3);
  EllipseGel gel({.ellipse_size = {2.0, 3.0}, .grid_size = {8, 6}, .init_zmap = rest});
  struct Case {
    float depth;
    float left, right;
  };
  // With b = 2 the expected values follow min(2b * depth - b - rest, 0). Depth 0.5 gives 2 - 2 -
  // 0.5 = -0.5 on the left and 2 - 2 - 3 = -3 on the right; depth 1 would give 1.5 on the left and
  // is cut to 0. A rest height beyond b is used as it is.
  for (const auto& c : std::vector<Case>{{0, -2.5f, -5}, {1, 0, -1}, {0.5f, -0.5f, -3}, {0.75f, 0, -2}}) {
    const cv::Mat in(6, 8, CV_32F, cv::Scalar(c.depth));
    const cv::Mat out = gel.convert_depth(in);
    ASSERT_EQ(out.type(), CV_32F);
    EXPECT_EQ(out.at<float>(2, 1), c.left) << c.depth;
    EXPECT_EQ(out.at<float>(3, 6), c.right) << c.depth;
    EXPECT_EQ(in.at<float>(0, 0), c.depth) << "the caller's array stays";
  }
  // The resized rest map is kept for the same shape and rebuilt for another.
  const uchar* cached = gel.init_zmap_resized().data;
  gel.convert_depth(cv::Mat(6, 8, CV_32F, cv::Scalar(0.2)));
  EXPECT_EQ(gel.init_zmap_resized().data, cached);
  // The result keeps the input's float64 type, and the cached rest map takes the new shape of 3
  // rows by 5 columns.
  const cv::Mat odd = gel.convert_depth(cv::Mat(3, 5, CV_64F, cv::Scalar(0.2)));
  EXPECT_EQ(odd.type(), CV_64F);
  EXPECT_EQ(gel.init_zmap_resized().size(), cv::Size(5, 3));
  double most = 0;
  cv::minMaxLoc(odd, nullptr, &most);
  EXPECT_LE(most, 0);
  // A new rest map drops the cache: the next conversion reads the new map.
  gel.setGeometry(std::nullopt, std::nullopt, std::nullopt, cv::Mat(2, 2, CV_32F, cv::Scalar(-1)));
  EXPECT_TRUE(gel.init_zmap_resized().empty());
  // Omitted arguments keep their values, so b is still 2 and only the rest height is now -1: 4 *
  // 0.25 - 2 + 1 = 0.
  EXPECT_EQ(gel.convert_depth(cv::Mat(3, 5, CV_32F, cv::Scalar(0.25))).at<float>(1, 1), 0.0f);
  EXPECT_EQ(gel.convert_depth(cv::Mat(3, 5, CV_32F, cv::Scalar(0))).at<float>(1, 1), -1.0f);
  // New semi-axes change the scale at once.
  gel.setGeometry(cv::Vec2d(4, 3));
  // The rest map of -1 survives the change of axes: with b = 4, depth 0 gives -4 + 1 = -3.
  EXPECT_EQ(gel.convert_depth(cv::Mat(3, 5, CV_32F, cv::Scalar(0))).at<float>(0, 0), -3.0f);
  EXPECT_THROW(gel.convert_depth(cv::Mat(3, 5, CV_32FC2)), std::invalid_argument);
}

TEST(EllipseLookupTable, MatchesNumpy) {
  TAVIX_REQUIRE_NUMPY();
  test::NumpyScript py;
  const std::vector<cv::Vec2d> sizes = {{2.0, 3.0}, {1.1, 1.8}, {0.7, 0.7}};  // (b, a)
  cv::Mat ab(static_cast<int>(sizes.size()), 2, CV_64F);
  for (int i = 0; i < ab.rows; ++i) {
    // Swaps each pair into (a, b), the order that both the script and ellipse_lookup_table take.
    ab.at<double>(i, 0) = sizes[i][1];
    ab.at<double>(i, 1) = sizes[i][0];
  }
  py.put("ab", ab);
  // Samples t from -b to 2b and theta from 0 to pi, 1000 steps each, and averages (theta, t) over
  // the samples that land in each cell. For b = 2 and a = 3, x = 4 falls in row 199, while x = 6
  // lies past the table and is dropped by keep. Rounding near a cell border decides the cell, so
  // the float32 casts matter. np.add.at is needed because many samples share a cell, and cells
  // without samples stay 0 until the 5 x 5 Gaussian blur with mirrored borders.
  py.run(R"(
ab = np.load('ab.npy')
for i, (a, b) in enumerate(ab):
    a, b = float(a), float(b)
    t0, t1, r0, r1, y0, y1 = -b, b, 0.0, 2 * b, -a - b, a + b
    t = np.linspace(t0, 2 * t1, 1000, dtype=np.float32)
    th = np.linspace(0, np.pi, 1000, dtype=np.float32)
    T, TH = np.meshgrid(t, th, indexing='ij')
    T, TH = T.ravel(), TH.ravel()
    s = np.sin(TH.astype(np.float64)).astype(np.float32)
    c = np.cos(TH.astype(np.float64)).astype(np.float32)
    v = T / np.sqrt(np.float32(a * a) * (s * s) + np.float32(b * b) * (c * c))
    x = (np.float32(b) + np.float32(a) * v) * s
    y = (np.float32(a) + np.float32(b) * v) * c
    row = np.round((x - np.float32(r0)) / np.float32(r1 - r0) * np.float32(199)).astype(np.int32)
    col = np.round((y - np.float32(y0)) / np.float32(y1 - y0) * np.float32(399)).astype(np.int32)
    keep = (row >= 0) & (row <= 199) & (col >= 0) & (col <= 399)
    sums = np.zeros((200, 400, 2), np.float32)
    counts = np.zeros((200, 400), np.int32)
    np.add.at(sums, (row[keep], col[keep]), np.stack([TH[keep], T[keep]], -1))
    np.add.at(counts, (row[keep], col[keep]), 1)
    mean = (sums / np.maximum(counts, 1)[..., None]).astype(np.float32)
    k = np.exp(-((np.arange(5) - 2.0) ** 2) / (2 * 11.0 ** 2))
    k /= k.sum()
    p = np.pad(mean.astype(np.float64), ((2, 2), (2, 2), (0, 0)), mode='reflect')
    rows = sum(k[j] * p[j:j + 200] for j in range(5))
    out = sum(k[j] * rows[:, j:j + 400] for j in range(5))
    np.save('table%d.npy' % i, out.astype(np.float32).reshape(200, 800))
)");
  for (int i = 0; i < ab.rows; ++i) {
    const cv::Mat table = ellipse_lookup_table(ab.at<double>(i, 0), ab.at<double>(i, 1));
    ASSERT_EQ(table.type(), CV_32FC2);
    ASSERT_EQ(table.size(), cv::Size(400, 200));
    const cv::Mat expected = py.get("table" + std::to_string(i));
    // Reshaping to one channel gives 200 x 800 with theta and t side by side, the layout the
    // script saves.
    EXPECT_LE(cv::norm(table.reshape(1, 200), expected, cv::NORM_INF), 1e-5) << sizes[i];
  }
  EXPECT_THROW(ellipse_lookup_table(1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
