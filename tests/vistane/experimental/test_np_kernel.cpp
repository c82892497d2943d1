/*
 * Checks the host kernels for vertex normals, for filling a remap field from a coarse grid, and
 * for inverting a pair of maps. Small hand-computed cases come first, then input forms, edge cases
 * and rejected arguments. The interpolation tests build a lattice of node positions, give its
 * nodes known points and compare the filled field with the bilinear formula or with the pixel
 * coordinates themselves. The inversion tests prefill the outputs with -1, because the kernel
 * writes just the cells that a forward pixel reaches and leaves the rest as the caller set them.
 */
#include "tavixsdk/vistane/experimental/np_kernel.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/support.h"
#include "tests/vistane/experimental/kernel_cases.h"

namespace tavixsdk::vistane::experimental {
namespace {

using test::idx;
using test::rows;

// Size and type are asserted first because cv::norm throws on arrays that do not match. A failed
// assertion leaves this helper but not the calling test. The tolerance bounds the largest absolute
// difference and is inclusive, so 0 demands equal values.
void expectNear(const cv::Mat& actual, const cv::Mat& expected, double tol,
                const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  ASSERT_EQ(actual.type(), CV_32F) << what;
  EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), tol) << what << "\n" << actual;
}

TEST(NpComputeNormals, KnownMeshes) {
  for (const auto& c : test::triangleCases()) {
    expectNear(np_kernel::compute_normals(c.vertices, c.indices), c.expected, 1e-6, c.name);
    // 64-bit vertices give the same normals, still as 32-bit floats.
    cv::Mat wide;
    c.vertices.convertTo(wide, CV_64F);
    expectNear(np_kernel::compute_normals(wide, c.indices), c.expected, 1e-6, c.name + " f64");
  }
  for (const auto& c : test::quadCases()) {
    expectNear(np_kernel::compute_normals_quad(c.vertices, c.indices), c.expected, 1e-6, c.name);
  }
}

TEST(NpComputeNormals, ShortSumsStayUnscaled) {
  // A tiny face's sum (0, 0, 1e-6) is below 1e-5 and comes back as it is; a
  // vertex no face names gets zeros, not a division error.
  const cv::Mat v = rows(4, {0, 0, 0, 0.001f, 0, 0, 0, 0.001f, 0, 5, 5, 5});
  // The edges (0.001, 0, 0) and (0, 0.001, 0) have the cross product (0, 0, 1e-6), and the three
  // corners receive it from this one face.
  const cv::Mat n = np_kernel::compute_normals(v, idx(1, {0, 1, 2}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(n.at<float>(i, 0), 0.0f);
    // The tolerance is a thousandth of the value, so neither a zero nor a normal scaled to length
    // 1 would pass.
    EXPECT_NEAR(n.at<float>(i, 2), 1e-6, 1e-9);
  }
  EXPECT_EQ(cv::countNonZero(n.row(3)), 0);
  EXPECT_EQ(cv::countNonZero(np_kernel::compute_normals(v, cv::Mat())), 0);  // no faces
}

TEST(NpComputeNormals, ZigzagQuadCancelsOnSharedCorners) {
  const cv::Mat v = rows(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  const cv::Mat n = np_kernel::compute_normals_quad(v, idx(1, {0, 1, 2, 3}));
  // These are the sums of the triangles (0, 1, 2), facing +z, and (1, 2, 3), facing -z. Vertices 1
  // and 2 belong to both and cancel to zero, while 0 and 3 keep one direction each.
  expectNear(n, rows(4, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1}), 0, "zigzag");
}

TEST(NpComputeNormals, InputForms) {
  const auto c = test::triangleCases()[2];
  const cv::Mat reference = np_kernel::compute_normals(c.vertices, c.indices);
  // Any integer index type, and the three-channel column forms.
  for (const int depth : {CV_8U, CV_16S, CV_16U, CV_32S}) {
    cv::Mat other;
    c.indices.convertTo(other, depth);
    EXPECT_EQ(cv::norm(np_kernel::compute_normals(c.vertices, other), reference, cv::NORM_INF), 0);
  }
  // Reshaping N x 3 single-channel data to three channels gives N x 1 over the same memory, so the
  // kernel sees identical numbers in another layout.
  const cv::Mat packed_v = c.vertices.reshape(3, c.vertices.rows);
  const cv::Mat packed_i = c.indices.reshape(3, c.indices.rows);
  EXPECT_EQ(cv::norm(np_kernel::compute_normals(packed_v, packed_i), reference, cv::NORM_INF), 0);
  // Columns past the corners are not read.
  cv::Mat wide;
  cv::hconcat(c.indices, cv::Mat(c.indices.rows, 1, CV_32S, cv::Scalar(99)), wide);
  EXPECT_EQ(cv::norm(np_kernel::compute_normals(c.vertices, wide), reference, cv::NORM_INF), 0);
  // Inputs are not changed.
  EXPECT_EQ(c.vertices.at<float>(3, 2), 3.0f);
}

TEST(NpComputeNormals, Errors) {
  const cv::Mat v = rows(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  // With three vertices the valid indices are 0 to 2, so 3 is the first one refused.
  EXPECT_THROW_MSG(np_kernel::compute_normals(v, idx(1, {0, 1, 3})), std::out_of_range,
                   "index 3 is out of bounds for axis 0 with size 3");
  // A negative index is refused as well; it does not count from the end as it would in numpy.
  EXPECT_THROW_MSG(np_kernel::compute_normals(v, idx(1, {-1, 1, 2})), std::out_of_range,
                   "index -1 is out of bounds for axis 0 with size 3");
  // The quad form needs four corners per face, and the vertices below must have three columns of a
  // floating-point type.
  EXPECT_THROW(np_kernel::compute_normals_quad(v, idx(1, {0, 1, 2})), std::invalid_argument);
  EXPECT_THROW(np_kernel::compute_normals(cv::Mat::zeros(3, 2, CV_32F), idx(1, {0, 1, 2})),
               std::invalid_argument);
  EXPECT_THROW(np_kernel::compute_normals(cv::Mat::zeros(3, 3, CV_32S), idx(1, {0, 1, 2})),
               std::invalid_argument);
}

TEST(NpComputeNormals, SameBitsEveryRun) {
  // Many faces sharing vertices: a fixed accumulation order gives one answer.
  cv::RNG rng(7);
  cv::Mat v(200, 3, CV_32F);
  rng.fill(v, cv::RNG::UNIFORM, -1, 1);
  cv::Mat faces(2000, 3, CV_32S);
  // The upper bound is exclusive for integers, so the indices run from 0 to 199 and stay within
  // the 200 vertices.
  rng.fill(faces, cv::RNG::UNIFORM, 0, 200);
  const cv::Mat first = np_kernel::compute_normals(v, faces);
  for (int run = 0; run < 3; ++run) {
    const cv::Mat again = np_kernel::compute_normals(v, faces);
    // Float addition depends on its order, so a changed summation order can alter the last bits.
    // Comparing bytes catches that, where a tolerance would hide it.
    EXPECT_EQ(std::memcmp(first.data, again.data, first.total() * first.elemSize()), 0);
  }
}

// --- remap field -------------------------------------------------------------

struct Lattice {
  // Node positions in pixels: xs along the columns, ys along the rows. The spacings stay in double
  // although the positions are floats.
  std::vector<float> xs, ys;
  double dx, dy;
};

// Positions are computed from the index rather than by adding the step repeatedly, so rounding
// does not build up along the lattice.
Lattice lattice(double x0, double dx, int cols, double y0, double dy, int rows_n) {
  Lattice l{{}, {}, dx, dy};
  for (int c = 0; c < cols; ++c) l.xs.push_back(static_cast<float>(x0 + c * dx));
  for (int r = 0; r < rows_n; ++r) l.ys.push_back(static_cast<float>(y0 + r * dy));
  return l;
}

// Gives each node its own (x, y) position as its point. Bilinear interpolation reproduces such a
// grid exactly up to rounding, so a field made from it should hold every pixel's own column and
// row.
cv::Mat identityGrid(const Lattice& l) {
  cv::Mat g(static_cast<int>(l.ys.size()), static_cast<int>(l.xs.size()), CV_32FC2);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) g.at<cv::Vec2f>(r, c) = {l.xs[c], l.ys[r]};
  return g;
}

TEST(NpInterp, IdentityLatticeGivesIdentityFieldInsideAndOutside) {
  // The lattice covers only the middle of the image, so most pixels are
  // extrapolated from edge cells.
  const Lattice l = lattice(10.5, 12.25, 4, 7, 9.5, 3);
  cv::Mat field(40, 60, CV_32FC2, cv::Scalar(-7, -7));  // old contents do not matter
  np_kernel::interp(field, identityGrid(l), l.xs, l.ys, l.dx, l.dy);
  for (int i = 0; i < field.rows; ++i)
    for (int j = 0; j < field.cols; ++j) {
      const cv::Vec2f p = field.at<cv::Vec2f>(i, j);
      // Channel 0 is the column and channel 1 the row, so swapped channels fail away from the
      // diagonal.
      ASSERT_NEAR(p[0], j, 1e-4) << i << "," << j;
      ASSERT_NEAR(p[1], i, 1e-4) << i << "," << j;
    }
}

TEST(NpInterp, NodesOnPixelsTakeTheirPointsAndChannelsKeepOrder) {
  // Whole-numbered nodes; the grid's points are arbitrary (a, b) pairs.
  const Lattice l = lattice(0, 10, 3, 0, 5, 3);
  // The grid is in doubles here and in floats in the neighbouring tests; the kernel has to take
  // both, while the field stays float.
  cv::Mat grid(3, 3, CV_64FC2);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) grid.at<cv::Vec2d>(r, c) = {100.0 + r * 7 + c, -50.0 + c * c - r};
  // With nodes 10 columns and 5 rows apart, node (2, 2) falls on (row 10, column 20), the last
  // pixel of this field.
  cv::Mat field(11, 21, CV_32FC2);
  np_kernel::interp(field, grid, l.xs, l.ys, l.dx, l.dy);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const cv::Vec2d g = grid.at<cv::Vec2d>(r, c);
      const cv::Vec2f f = field.at<cv::Vec2f>(5 * r, 10 * c);  // the last node too
      EXPECT_FLOAT_EQ(f[0], static_cast<float>(g[0])) << r << "," << c;
      EXPECT_FLOAT_EQ(f[1], static_cast<float>(g[1])) << r << "," << c;
    }
}

TEST(NpInterp, TwoByTwoGridIsOneBilinearSurface) {
  // Corners (0,0)->A, (10,0)->B, (0,10)->C, (10,10)->D; the surface holds
  // beyond the corners as well, and a lattice starting right of column 0
  // extrapolates its first cell to the left.
  const Lattice l = lattice(4, 10, 2, 2, 10, 2);
  cv::Mat grid(2, 2, CV_32FC2);
  grid.at<cv::Vec2f>(0, 0) = {1, 2};
  grid.at<cv::Vec2f>(0, 1) = {5, 3};
  grid.at<cv::Vec2f>(1, 0) = {2, 9};
  grid.at<cv::Vec2f>(1, 1) = {11, 4};
  cv::Mat field(31, 33, CV_32FC2);
  np_kernel::interp(field, grid, l.xs, l.ys, l.dx, l.dy);
  for (int i = 0; i < field.rows; ++i)
    for (int j = 0; j < field.cols; ++j) {
      // The cell fractions are not clamped. Pixel (0, 0) has u = -0.4 and v = -0.2, giving the
      // weights 1.68, -0.48, -0.28 and 0.08, which still sum to 1; channel 0 is then 1.68 - 2.4 -
      // 0.56 + 0.88 = -0.4.
      const double u = (j - 4) / 10.0, v = (i - 2) / 10.0;
      for (int ch = 0; ch < 2; ++ch) {
        const double expected = grid.at<cv::Vec2f>(0, 0)[ch] * (1 - u) * (1 - v) +
                                grid.at<cv::Vec2f>(0, 1)[ch] * u * (1 - v) +
                                grid.at<cv::Vec2f>(1, 0)[ch] * (1 - u) * v +
                                grid.at<cv::Vec2f>(1, 1)[ch] * u * v;
        ASSERT_NEAR(field.at<cv::Vec2f>(i, j)[ch], expected, 1e-4) << i << "," << j;
      }
    }
}

TEST(NpInterp, RejectsBrokenLattices) {
  const Lattice l = lattice(0, 10, 3, 0, 10, 3);
  const cv::Mat grid = identityGrid(l);
  cv::Mat field(5, 5, CV_32FC2);
  const std::vector<float> one{0.0f};
  // One node makes no cell to interpolate in, so at least two are needed along an axis.
  EXPECT_THROW(np_kernel::interp(field, grid, one, l.ys, 10, 10), std::invalid_argument);
  EXPECT_THROW(np_kernel::interp(field, grid, l.xs, l.ys, 0, 10), std::invalid_argument);
  // NaN is false in every ordering comparison, so a test such as step <= 0 would let it through;
  // it has to be refused explicitly.
  EXPECT_THROW(
      np_kernel::interp(field, grid, l.xs, l.ys, 10, std::numeric_limits<double>::quiet_NaN()),
      std::invalid_argument);
  // The grid must have a column for each x node; here two columns meet three nodes.
  EXPECT_THROW(np_kernel::interp(field, grid.colRange(0, 2), l.xs, l.ys, 10, 10),
               std::invalid_argument);
  cv::Mat wrong(5, 5, CV_64FC2);
  EXPECT_THROW(np_kernel::interp(wrong, grid, l.xs, l.ys, 10, 10), std::invalid_argument);
}

// --- inversion -----------------------------------------------------------------

struct Maps {
  // A pair of equal-sized float maps: for the pixel at (row, column), x holds a column and y a row
  // in the other image.
  cv::Mat x, y;
};

Maps identityMaps(int h, int w) {
  Maps m{cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_32F)};
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      m.x.at<float>(i, j) = static_cast<float>(j);
      m.y.at<float>(i, j) = static_cast<float>(i);
    }
  return m;
}

// The written values are column and row numbers, which are never negative, so -1 marks a cell that
// nothing reached.
Maps filled(int h, int w) {
  return {cv::Mat(h, w, CV_32F, cv::Scalar(-1)), cv::Mat(h, w, CV_32F, cv::Scalar(-1))};
}

TEST(NpInverseMap, IdentityInvertsToIdentity) {
  const Maps fwd = identityMaps(9, 13);
  Maps inv = filled(9, 13);
  // A forward pixel at row i, column j that holds (x, y) writes j into the inverse x map and i
  // into the inverse y map, at row y, column x after truncation.
  np_kernel::inverse_map(fwd.x, fwd.y, inv.x, inv.y);
  EXPECT_EQ(cv::norm(inv.x, fwd.x, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(inv.y, fwd.y, cv::NORM_INF), 0);
}

TEST(NpInverseMap, TruncationBoundsAndCollisions) {
  // One forward row of five pixels scattered into a 2 x 4 inverse map.
  struct Case {
    const char* what;
    float x, y;
    bool lands;
    int cx, cy;
  };
  const Case cases[] = {
      {"(-1, 0) truncates to 0", -0.5f, 0.9f, true, 0, 0},
      {"-1 is skipped", -1.0f, 0.0f, false, 0, 0},
      {"iw - 0.5 lands in the last column", 3.5f, 1.0f, true, 3, 1},
      {"iw is skipped", 4.0f, 0.0f, false, 0, 0},
      {"ih is skipped", 1.0f, 2.0f, false, 0, 0},
      {"NaN is skipped", std::numeric_limits<float>::quiet_NaN(), 0.0f, false, 0, 0},
  };
  for (const auto& c : cases) {
    // The value 100 lies outside the 2 x 4 inverse map, so the first two pixels write nothing. A
    // hit can come from the pixel at row 0, column 2 alone, which is why 2 and 0 are expected
    // below.
    Maps fwd{cv::Mat(1, 3, CV_32F, cv::Scalar(100)), cv::Mat(1, 3, CV_32F, cv::Scalar(100))};
    fwd.x.at<float>(0, 2) = c.x;
    fwd.y.at<float>(0, 2) = c.y;
    Maps inv = filled(2, 4);
    np_kernel::inverse_map(fwd.x, fwd.y, inv.x, inv.y);
    EXPECT_EQ(cv::countNonZero(inv.x != -1), c.lands ? 1 : 0) << c.what;
    if (c.lands) {
      EXPECT_EQ(inv.x.at<float>(c.cy, c.cx), 2.0f) << c.what;
      EXPECT_EQ(inv.y.at<float>(c.cy, c.cx), 0.0f) << c.what;
    }
  }
  // Collisions: the last forward pixel in row-major order wins, in both maps.
  Maps fwd{cv::Mat(3, 3, CV_32F, cv::Scalar(1.2)), cv::Mat(3, 3, CV_32F, cv::Scalar(0.7))};
  // The other eight pixels hold (1.2, 0.7), which truncates to row 0, column 1. With (2, 2) out of
  // range, the last writer is row 2, column 1, so that cell ends with x = 1 and y = 2.
  fwd.x.at<float>(2, 2) = 50;  // the last pixel lies outside: the one before wins
  Maps inv = filled(2, 2);
  np_kernel::inverse_map(fwd.x, fwd.y, inv.x, inv.y);
  EXPECT_EQ(inv.x.at<float>(0, 1), 1.0f);
  EXPECT_EQ(inv.y.at<float>(0, 1), 2.0f);
  EXPECT_EQ(inv.x.at<float>(0, 0), -1.0f);  // unreached cells keep the fill
  EXPECT_EQ(inv.x.at<float>(1, 1), -1.0f);
  // The forward maps are left as they were.
  EXPECT_EQ(fwd.x.at<float>(0, 0), 1.2f);
}

TEST(NpInverseMap, SizesMayDifferAndOutsideFieldsChangeNothing) {
  const Maps fwd = identityMaps(6, 8);
  Maps small = filled(3, 5);
  np_kernel::inverse_map(fwd.x, fwd.y, small.x, small.y);
  // The last cell of the 3 x 5 map is filled, and forward pixels beyond it are dropped.
  EXPECT_EQ(small.x.at<float>(2, 4), 4.0f);
  EXPECT_EQ(small.y.at<float>(2, 4), 2.0f);
  Maps large = filled(10, 10);
  np_kernel::inverse_map(fwd.x, fwd.y, large.x, large.y);
  EXPECT_EQ(large.x.at<float>(5, 7), 7.0f);
  // The forward maps end at row 5, so row 6 of the larger output keeps its fill.
  EXPECT_EQ(large.x.at<float>(6, 7), -1.0f);

  // Shifting x by 100 passes the width of 8 while y stays in range; a pixel must be in range on
  // both axes to write to either map.
  Maps away{fwd.x + 100, fwd.y};
  Maps untouched = filled(6, 8);
  np_kernel::inverse_map(away.x, away.y, untouched.x, untouched.y);
  EXPECT_EQ(cv::countNonZero(untouched.x != -1), 0);
  EXPECT_EQ(cv::countNonZero(untouched.y != -1), 0);

  cv::Mat ix(6, 8, CV_32F), iy(6, 7, CV_32F);
  // The two output maps must agree in size; 8 and 7 columns are refused.
  EXPECT_THROW(np_kernel::inverse_map(fwd.x, fwd.y, ix, iy), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
