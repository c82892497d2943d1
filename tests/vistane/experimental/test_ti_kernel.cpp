/*
 * Checks the parallel kernels against the shared mesh cases and against the host kernels, and pins
 * where the two differ: the parallel normals have no length floor and take a narrower set of input
 * types. Interpolation is compared over a full-size field within a float32 tolerance. The last two
 * tests cover console behaviour, capturing standard output to show that the suppressor restores it
 * after an exception and that loading the kernels prints nothing.
 */
#include "tavixsdk/vistane/experimental/ti_kernel.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/experimental/np_kernel.h"
#include "tests/support/support.h"
#include "tests/vistane/experimental/kernel_cases.h"

namespace tavixsdk::vistane::experimental {
namespace {

using test::idx;
using test::rows;

TEST(TiComputeNormals, KnownMeshes) {
  for (const auto& c : test::triangleCases()) {
    const cv::Mat n = ti_kernel::ti_compute_normals(c.vertices, c.indices);
    EXPECT_EQ(n.type(), CV_32F);
    EXPECT_LE(cv::norm(n, c.expected, cv::NORM_INF), 1e-6) << c.name;
  }
  for (const auto& c : test::quadCases()) {
    const cv::Mat n = ti_kernel::ti_compute_normals_quad(c.vertices, c.indices);
    EXPECT_LE(cv::norm(n, c.expected, cv::NORM_INF), 1e-6) << c.name;
  }
}

TEST(TiComputeNormals, TheParallelFormsOwnRules) {
  // No 1e-5 floor: a tiny face is still normalised; a vertex whose faces
  // cancel, or that no face names, stays zero instead of becoming NaN.
  const cv::Mat tiny = rows(4, {0, 0, 0, 0.001f, 0, 0, 0, 0.001f, 0, 3, 3, 3});
  const cv::Mat n = ti_kernel::ti_compute_normals(tiny, idx(1, {0, 1, 2}));
  // The sum is (0, 0, 1e-6), which the host form returns unscaled; here it is stretched to length
  // 1.
  EXPECT_NEAR(n.at<float>(0, 2), 1.0f, 1e-6);
  EXPECT_EQ(cv::countNonZero(n.row(3)), 0);
  const cv::Mat zigzag = rows(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  const cv::Mat q = ti_kernel::ti_compute_normals_quad(zigzag, idx(1, {0, 1, 2, 3}));
  EXPECT_LE(cv::norm(q, rows(4, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1}), cv::NORM_INF), 0);
  // Columns past the corners are not read.
  const auto c = test::triangleCases()[2];
  cv::Mat wide;
  // Both extra columns hold -5, which is no valid row number, so using them as corners would show.
  cv::hconcat(c.indices, cv::Mat(c.indices.rows, 2, CV_32S, cv::Scalar(-5)), wide);
  EXPECT_LE(cv::norm(ti_kernel::ti_compute_normals(c.vertices, wide), c.expected, cv::NORM_INF),
            1e-6);
}

TEST(TiComputeNormals, ManySharedFacesAgreeWithTheHostForm) {
  cv::RNG rng(3);
  cv::Mat v(300, 3, CV_32F);
  rng.fill(v, cv::RNG::UNIFORM, -1, 1);
  cv::Mat faces(5000, 3, CV_32S);
  rng.fill(faces, cv::RNG::UNIFORM, 0, 300);
  // 5000 faces have 15000 corners over 300 vertices, about 50 contributions per vertex. The
  // tolerance leaves room for sums that are added in another order and round differently.
  EXPECT_LE(cv::norm(ti_kernel::ti_compute_normals(v, faces), np_kernel::compute_normals(v, faces),
                     cv::NORM_INF),
            1e-4);
}

TEST(TiComputeNormals, RefusesWhatTheKernelCannotTake) {
  const cv::Mat v = rows(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  cv::Mat wide_v;
  v.convertTo(wide_v, CV_64F);
  // The host form accepts 64-bit vertices and 16-bit indices; this one refuses both rather than
  // converting them.
  EXPECT_THROW(ti_kernel::ti_compute_normals(wide_v, idx(1, {0, 1, 2})), std::invalid_argument);
  cv::Mat short_idx;
  idx(1, {0, 1, 2}).convertTo(short_idx, CV_16S);
  EXPECT_THROW(ti_kernel::ti_compute_normals(v, short_idx), std::invalid_argument);
  EXPECT_THROW_MSG(ti_kernel::ti_compute_normals(v, idx(1, {0, 1, 7})), std::out_of_range,
                   "index 7 is out of bounds for axis 0 with size 3");
  // The underscored form writes into an array supplied by the caller, which needs one row per
  // vertex; two rows for three vertices are refused.
  cv::Mat normals = cv::Mat::zeros(2, 3, CV_32F);
  EXPECT_THROW(ti_kernel::_ti_compute_normals(v, idx(1, {0, 1, 2}), normals),
               std::invalid_argument);
}

TEST(TiInterp, MatchesTheHostFormInFloat32) {
  // A distorted 7 x 12 grid over a 400 x 700 field with margins, like the
  // rectification's.
  const auto xs = linspace_f32(-10, 409, 7);
  const auto ys = linspace_f32(-55.0 / 3, 699 + 55.0 / 3, 12);
  cv::Mat grid(12, 7, CV_32FC2);
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 7; ++c)
      grid.at<cv::Vec2f>(r, c) = {120.0f + 40 * r + 3 * c, 20.0f + 60 * c + 2.5f * r};
  // The spacing divides by the gaps, one fewer than the nodes: 419 / 6 is about 69.83, and 735.67
  // / 11 about 66.88. It has to match the node positions above.
  const double dx = (409.0 + 10) / 6, dy = (699 + 110.0 / 3) / 11;
  cv::Mat host(700, 400, CV_32FC2), parallel(700, 400, CV_32FC2, cv::Scalar(9, 9));
  np_kernel::interp(host, grid, xs, ys, dx, dy);
  ti_kernel::ti_interp(parallel, grid, xs, ys, static_cast<float>(dx), static_cast<float>(dy));
  EXPECT_LE(cv::norm(host, parallel, cv::NORM_INF), 1e-3);
  // A grid larger than the lattice is accepted; only its corner is read.
  cv::Mat larger(14, 9, CV_32FC2, cv::Scalar(-1e6, -1e6));
  // The rectangle is given as x, y, width, height, so it selects 12 rows by 7 columns. Its size
  // and type match the grid, so the copy writes into the larger array instead of allocating a new
  // one.
  grid.copyTo(larger(cv::Rect(0, 0, 7, 12)));
  cv::Mat from_larger(700, 400, CV_32FC2);
  ti_kernel::ti_interp(from_larger, larger, xs, ys, static_cast<float>(dx), static_cast<float>(dy));
  EXPECT_EQ(cv::norm(from_larger, parallel, cv::NORM_INF), 0);
  // Eleven grid rows cannot serve twelve y nodes; a larger grid is accepted, a smaller one is not.
  EXPECT_THROW(ti_kernel::ti_interp(parallel, grid.rowRange(0, 11), xs, ys, 1, 1),
               std::invalid_argument);
}

TEST(SuppressStdout, SilencesTheKitsLinesAndRestoresOnErrors) {
  ::tavixsdk::test::StdoutCapture capture;
  utils::printLine("before");
  try {
    // The suppressor lives inside the try block, so unwinding destroys it before the handler runs.
    // Output then returns to the enclosing capture, which is how "after" gets recorded.
    ti_kernel::suppress_stdout quiet;
    utils::printLine("swallowed");
    std::cout << "also swallowed" << std::endl;
    throw std::logic_error("passes through");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "passes through");
  }
  utils::printLine("after");
  EXPECT_EQ(capture.text(), "before\nafter\n");
}

TEST(TiKernelLoad, SetsTheBannerSwitchAndPrintsNothing) {
  ::tavixsdk::test::StdoutCapture capture;
  // The capture is already active, so anything printed while loading would appear in its text.
  ti_kernel::load();
  const char* value = std::getenv("ENABLE_TAICHI_HEADER_PRINT");
  // getenv returns null for an unset variable, so its presence is asserted before the text is
  // compared.
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "0");
  EXPECT_EQ(capture.text(), "");
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
