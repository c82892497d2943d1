/*
 * Tests bilinear interpolation from a rectangular grid to arbitrary targets, with linear
 * extrapolation outside the grid. The constructor takes the x axis, the y axis and the target
 * positions, and works out four node indices and four weights per target; interp() then applies
 * them to data with y as rows and x as columns. One interpolator can therefore serve many data
 * arrays, as long as their first two dimensions match the grid. The expected values come from
 * linear fields, which this method reproduces up to float rounding.
 */
#include "tavixsdk/vistane/functions/grid_interpolator.h"

#include <stdexcept>
#include <vector>

#include "tests/support/support.h"

namespace tavixsdk::vistane {
namespace {

// Axes with uneven spacing, so that a wrong cell shows in the result.
const std::vector<float> kX{0, 1, 3, 6};
const std::vector<float> kY{10, 12, 13};

// Data linear in x and y (value = 2x + 3y + 1): bilinear interpolation and
// linear extrapolation reproduce it exactly anywhere.
cv::Mat linearData(int components) {
  std::vector<int> shape{static_cast<int>(kY.size()), static_cast<int>(kX.size()), components};
  cv::Mat data(3, shape.data(), CV_64F);
  for (int i = 0; i < shape[0]; ++i) {
    for (int j = 0; j < shape[1]; ++j) {
      for (int c = 0; c < components; ++c) {
        const int idx[3] = {i, j, c};
        // Component c is the field times c + 1, so mixed-up components give a wrong value.
        data.at<double>(idx) =
            (2.0 * kX[static_cast<std::size_t>(j)] + 3.0 * kY[static_cast<std::size_t>(i)] + 1.0) *
            (c + 1);
      }
    }
  }
  return data;
}

// The same field as component 0 of linearData(), evaluated at any point.
double linear(double x, double y) { return 2 * x + 3 * y + 1; }

TEST(GridInterpolator, ReproducesLinearFieldsInsideAndOutside) {
  const std::vector<cv::Point2f> targets{{0.5f, 10.5f}, {2.0f, 12.5f}, {6.0f, 13.0f},
                                         {-2.0f, 9.0f}, {8.0f, 15.0f}, {3.0f, 12.0f}};
  // The matrix only wraps the vector's memory, each Point2f giving one row of x and y. The vector
  // has to outlive it; the const_cast is there because this constructor takes a non-const pointer.
  cv::Mat pos(static_cast<int>(targets.size()), 2, CV_32F,
              const_cast<cv::Point2f*>(targets.data()));
  const GridInterpolator interp(kX, kY, pos);
  EXPECT_EQ(interp.n_row_src(), 3);
  EXPECT_EQ(interp.n_col_src(), 4);
  EXPECT_EQ(interp.dst_shape(), (std::vector<int>{6, 2}));

  const cv::Mat out = interp.interp(linearData(2));
  ASSERT_EQ(out.type(), CV_64F);
  ASSERT_EQ(out.dims, 2);
  ASSERT_EQ(out.rows, 6);
  ASSERT_EQ(out.cols, 2);
  for (int t = 0; t < 6; ++t) {
    const double expected =
        linear(targets[static_cast<std::size_t>(t)].x, targets[static_cast<std::size_t>(t)].y);
    // Weights are 32-bit floats, which is why the tolerance is wide. The outside target (-2, 9)
    // expects -4 + 27 + 1 = 24.
    EXPECT_NEAR(out.at<double>(t, 0), expected, 1e-4) << t;
    EXPECT_NEAR(out.at<double>(t, 1), 2 * expected, 1e-4) << t;
  }
}

TEST(GridInterpolator, CellsAndWeightsAtEdges) {
  struct Case {
    float x, y;
    std::vector<int> idx;
    std::vector<float> weights;
  };
  // Indices are row * 4 + column, ordered as the cell's corner, the next column, the next row,
  // then both. At (6, 12.5), x sits on the last node, so the cell stays at column 2 with fraction
  // 1. Row 1 gives first index 1 * 4 + 2 = 6, and the y fraction 0.5 splits the weight between
  // nodes 7 and 11. Left of the grid, x = -1 has fraction -1, giving weights 2 and -1, which still
  // sum to 1.
  const Case cases[] = {
      // Exactly on node (1, 2): one weight 1.
      {3, 12, {6, 7, 10, 11}, {1, 0, 0, 0}},
      // On the last column and last row: the last cell, weight on the next corners.
      {6, 12.5f, {6, 7, 10, 11}, {0, 0.5f, 0, 0.5f}},
      {0.5f, 13, {4, 5, 8, 9}, {0, 0, 0.5f, 0.5f}},
      // Left of the first column: cell 0, linear extrapolation.
      {-1, 10, {0, 1, 4, 5}, {2, -1, 0, 0}},
  };
  for (const auto& c : cases) {
    const cv::Mat pos = (cv::Mat_<float>(1, 2) << c.x, c.y);
    const GridInterpolator interp(kX, kY, pos);
    ASSERT_EQ(interp.dst_relate_idx().type(), CV_32S);
    ASSERT_EQ(interp.dst_weights().type(), CV_32F);
    const auto* idx = interp.dst_relate_idx().ptr<int>();
    const auto* w = interp.dst_weights().ptr<float>();
    EXPECT_EQ(std::vector<int>(idx, idx + 4), c.idx) << c.x << "," << c.y;
    for (int k = 0; k < 4; ++k)
      EXPECT_FLOAT_EQ(w[k], c.weights[static_cast<std::size_t>(k)]) << c.x << "," << c.y;
  }
}

TEST(GridInterpolator, KeepsTheTargetsLayout) {
  // H x W targets as a 2-channel image: results are H x W with m channels.
  cv::Mat image_pos(2, 3, CV_32FC2, cv::Scalar(1.0f, 11.0f));
  const GridInterpolator channels(kX, kY, image_pos);
  EXPECT_EQ(channels.dst_shape(), (std::vector<int>{2, 3, 2}));
  EXPECT_EQ(channels.dst_weights().type(), CV_32FC4);
  cv::Mat data(3, 4, CV_32FC3, cv::Scalar(1, 2, 3));
  // The field is constant per channel and the weights sum to 1, so channel 2 stays 3.
  const cv::Mat out = channels.interp(data);
  ASSERT_EQ(out.type(), CV_32FC3);
  EXPECT_EQ(out.size(), cv::Size(3, 2));
  EXPECT_FLOAT_EQ(out.at<cv::Vec3f>(1, 2)[2], 3.0f);

  // H x W x 2 one-channel targets: results H x W x m.
  const int shape[3] = {2, 3, 2};
  const cv::Mat cube_pos(3, shape, CV_64F, cv::Scalar(2.0));
  const GridInterpolator cube(kX, kY, cube_pos);
  EXPECT_EQ(cube.dst_relate_idx().dims, 3);
  const cv::Mat one = cube.interp(linearData(1));
  ASSERT_EQ(one.dims, 3);
  EXPECT_EQ(one.size[2], 1);  // the component axis stays
}

TEST(GridInterpolator, ResultTypeFollowsData) {
  const cv::Mat pos = (cv::Mat_<float>(1, 2) << 1, 11);
  const GridInterpolator interp(kX, kY, pos);
  // Small integers fit a float exactly, so 8-bit data gives CV_32F; 32-bit integers can exceed a
  // float's 24-bit precision and give CV_64F.
  EXPECT_EQ(interp.interp(cv::Mat(3, 4, CV_32FC1, cv::Scalar(1))).depth(), CV_32F);
  EXPECT_EQ(interp.interp(cv::Mat(3, 4, CV_64FC1, cv::Scalar(1))).depth(), CV_64F);
  EXPECT_EQ(interp.interp(cv::Mat(3, 4, CV_8UC1, cv::Scalar(1))).depth(), CV_32F);
  EXPECT_EQ(interp.interp(cv::Mat(3, 4, CV_32SC1, cv::Scalar(1))).depth(), CV_64F);
}

TEST(GridInterpolator, SingleCellGrid) {
  // The second target lies outside the grid. Its fractions are 2 and 2, so the weights are 1, -2,
  // -2 and 4, and 0 * 1 - 1 * 2 - 2 * 2 + 3 * 4 = 6.
  const cv::Mat pos = (cv::Mat_<float>(2, 2) << 0.25f, 0.5f, 2, 2);
  const GridInterpolator interp(std::vector<float>{0, 1}, std::vector<float>{0, 1}, pos);
  // Node (row i, column j) holds 2i + j: the field x + 2y.
  const cv::Mat data = (cv::Mat_<double>(2, 2) << 0, 1, 2, 3);
  const cv::Mat out = interp.interp(data);
  EXPECT_NEAR(out.at<double>(0, 0), 0.25 + 2 * 0.5, 1e-6);
  EXPECT_NEAR(out.at<double>(1, 0), 2 + 2 * 2, 1e-6);
}

TEST(GridInterpolator, Errors) {
  EXPECT_THROW_MSG(GridInterpolator(kX, kY, cv::Mat(4, 3, CV_32F, cv::Scalar(0))),
                   std::invalid_argument, "The last dimension of dst_pos must be 2");
  EXPECT_THROW_MSG(
      GridInterpolator(std::vector<float>{1}, kY, cv::Mat(1, 2, CV_32F, cv::Scalar(0))),
      std::invalid_argument, "src_grid_x must hold at least two strictly increasing values");
  // Two equal neighbours would make a cell of width zero, and the fraction inside it would divide
  // by zero.
  EXPECT_THROW_MSG(
      GridInterpolator(kX, std::vector<float>{1, 1, 2}, cv::Mat(1, 2, CV_32F, cv::Scalar(0))),
      std::invalid_argument, "src_grid_y must hold at least two strictly increasing values");

  std::vector<float> xs(20), ys(35);
  for (int i = 0; i < 20; ++i) xs[static_cast<std::size_t>(i)] = static_cast<float>(i);
  for (int i = 0; i < 35; ++i) ys[static_cast<std::size_t>(i)] = static_cast<float>(i);
  const GridInterpolator interp(xs, ys, cv::Mat(1, 2, CV_32F, cv::Scalar(1)));
  // Row count 30 against 35 y values is the mismatch; the message puts the y count first, like the
  // rows of the data.
  const int wrong[3] = {30, 20, 3};
  EXPECT_THROW_MSG(interp.interp(cv::Mat(3, wrong, CV_64F, cv::Scalar(0))), std::invalid_argument,
                   "The shape of src_data (30, 20, 3) must be equal to src_grid (35, 20)");
  // A 3-channel image must report the same shape as the 3-dimensional array above. Its pixels are
  // left unset, as the shape is rejected before they matter.
  EXPECT_THROW_MSG(interp.interp(cv::Mat(30, 20, CV_64FC3)), std::invalid_argument,
                   "The shape of src_data (30, 20, 3) must be equal to src_grid (35, 20)");
  // Still usable afterwards.
  EXPECT_EQ(interp.interp(cv::Mat(35, 20, CV_64F, cv::Scalar(4))).at<double>(0, 0), 4.0);
}

}  // namespace
}  // namespace tavixsdk::vistane
