/*
 * Checks the neighbour table built from a triangle list and the averaging that runs over it.
 * make_neighbors gives one row per vertex; smooth replaces each data row by the mean of the rows
 * its table row names; MeshSmoother keeps a table and repeats that pass. Grids come from
 * surface_indices, so the expected neighbours can be worked out by hand. A vertex with too few
 * neighbours is listed as its own neighbour throughout, which is what holds grid borders still
 * during smoothing.
 */
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"

#include <algorithm>
#include <set>
#include <vector>

#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tests/support/support.h"

namespace tavixsdk::vistane::experimental {
namespace {

// A multiset ignores the order within a row but keeps repeats, so a self-filled row differs from
// one that names the vertex once.
std::multiset<int> rowSet(const cv::Mat& table, int i) {
  return std::multiset<int>(table.ptr<int>(i), table.ptr<int>(i) + table.cols);
}

std::multiset<int> copies(int v, int n) {
  std::multiset<int> s;
  for (int i = 0; i < n; ++i) s.insert(v);
  return s;
}

TEST(MakeNeighbors, GridTablesAsSets) {
  struct Case {
    const char* name;
    int nrow, ncol, n_neigh;
    // Rows with neighbours of their own; all others are self-filled.
    std::vector<std::pair<int, std::multiset<int>>> rows;
  };
  // A row with at least as many neighbours as the width keeps the smallest indices; one with fewer
  // drops them all and repeats its own vertex. In the 3 x 3 grid the centre has 1, 2, 3, 5, 6, 7:
  // width 4 keeps 1, 2, 3, 5, while width 8 leaves six too few and fills the row with 4.
  const std::vector<Case> cases = {
      {"2 x 2", 2, 2, 6, {}},
      {"3 x 3", 3, 3, 6, {{4, {1, 2, 3, 5, 6, 7}}}},
      // (r, c) has (r, c -+ 1), (r -+ 1, c), (r - 1, c + 1), (r + 1, c - 1).
      {"4 x 5 (odd)", 4, 5, 6,
       {{6, {5, 7, 1, 11, 2, 10}}, {7, {6, 8, 2, 12, 3, 11}}, {8, {7, 9, 3, 13, 4, 12}},
        {11, {10, 12, 6, 16, 7, 15}}, {12, {11, 13, 7, 17, 8, 16}}, {13, {12, 14, 8, 18, 9, 17}}}},
      // Widths other than six: a row cut to the smallest indices, and short
      // rows with as many copies of the vertex as the width.
      {"3 x 3, width 4", 3, 3, 4,
       {{4, {1, 2, 3, 5}}, {1, {0, 2, 3, 4}}, {3, {0, 1, 4, 6}}, {5, {2, 4, 7, 8}}, {7, {4, 5, 6, 8}}}},
      {"3 x 3, width 8", 3, 3, 8, {}},
      {"3 x 3, width 1", 3, 3, 1,
       {{0, {1}}, {1, {0}}, {2, {1}}, {3, {0}}, {4, {1}}, {5, {2}}, {6, {3}}, {7, {4}}, {8, {5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.nrow * c.ncol;
    const cv::Mat table = make_neighbors(n, surface_indices(c.nrow, c.ncol), c.n_neigh);
    ASSERT_EQ(table.type(), CV_32S);
    ASSERT_EQ(table.size(), cv::Size(c.n_neigh, n));
    for (int i = 0; i < n; ++i) {
      const auto it = std::find_if(c.rows.begin(), c.rows.end(), [&](const auto& r) { return r.first == i; });
      EXPECT_EQ(rowSet(table, i), it == c.rows.end() ? copies(i, c.n_neigh) : it->second) << "row " << i;
    }
  }
}

TEST(MakeNeighbors, TriangleListsOfAnyForm) {
  // A vertex in no triangle, a repeated triangle, a list of three-channel rows
  // and of wider rows (only three entries count), and no triangles at all.
  const cv::Mat grid = surface_indices(3, 3);
  // The grid uses vertices 0 to 8, so the tenth is in no triangle and its row must be self-filled.
  const cv::Mat base = make_neighbors(10, grid);
  EXPECT_EQ(rowSet(base, 9), copies(9, 6));
  cv::Mat twice;
  cv::vconcat(grid, grid, twice);
  // Doubling the list must not change the table: an edge seen again adds no second entry.
  EXPECT_EQ(cv::norm(make_neighbors(10, twice), base, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(make_neighbors(10, grid.reshape(3, grid.rows)), base, cv::NORM_INF), 0);
  cv::Mat wide;
  // The filler 77 is out of range for ten vertices, so reading the extra columns as indices could
  // not pass unnoticed.
  cv::hconcat(grid, cv::Mat(grid.rows, 2, CV_32S, cv::Scalar(77)), wide);
  EXPECT_EQ(cv::norm(make_neighbors(10, wide), base, cv::NORM_INF), 0);
  cv::Mat as_u16;
  grid.convertTo(as_u16, CV_16U);
  EXPECT_EQ(cv::norm(make_neighbors(10, as_u16), base, cv::NORM_INF), 0);
  const cv::Mat none = make_neighbors(4, cv::Mat());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rowSet(none, i), copies(i, 6));
  EXPECT_EQ(make_neighbors(0, cv::Mat()).rows, 0);
  // The dome's grid: 90 columns by 180 rows, its border self-filled.
  const cv::Mat dome = make_neighbors(90 * 180, surface_indices(180, 90));
  int self = 0;
  for (int i = 0; i < dome.rows; ++i) self += rowSet(dome, i) == copies(i, 6);
  // The border of a 180 x 90 grid has 2 * (180 + 90) - 4 = 536 vertices; each interior vertex has
  // six neighbours and fills its row.
  EXPECT_EQ(self, 536);
}

TEST(MakeNeighbors, RefusesBadIndicesAndWidths) {
  const cv::Mat grid = surface_indices(2, 3);
  for (int n_neigh : {0, -1}) {
    EXPECT_THROW(make_neighbors(6, grid, n_neigh), std::out_of_range) << n_neigh;
  }
  EXPECT_THROW(make_neighbors(5, grid), std::out_of_range);  // vertex 5 of 5
  cv::Mat negative = grid.clone();
  negative.at<int>(2, 1) = -1;
  EXPECT_THROW(make_neighbors(6, negative), std::out_of_range);
  // Two columns cannot hold a triangle, and float indices are refused even when their values are
  // whole numbers.
  EXPECT_THROW(make_neighbors(6, cv::Mat(2, 2, CV_32S, cv::Scalar(0))), std::invalid_argument);
  EXPECT_THROW(make_neighbors(6, cv::Mat(2, 3, CV_32F, cv::Scalar(0))), std::invalid_argument);
}

TEST(Smooth, MeansOverTableRows) {
  const cv::Mat table = make_neighbors(9, surface_indices(3, 3));
  cv::Mat data(9, 2, CV_32F);
  for (int i = 0; i < 9; ++i) {
    data.at<float>(i, 0) = 0.1f * static_cast<float>(i * i) + 0.3f;
    data.at<float>(i, 1) = -7.7f / static_cast<float>(i + 1);
  }
  const cv::Mat out = smooth(table, data);
  ASSERT_EQ(out.type(), CV_32F);
  ASSERT_EQ(out.size(), data.size());
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Vertex 4 is the only interior vertex of the 3 x 3 grid. Its own value is left out of the
      // mean.
      if (i == 4) {
        double mean = 0;
        for (int k : {1, 2, 3, 5, 6, 7}) mean += data.at<float>(k, j);
        EXPECT_NEAR(out.at<float>(i, j), mean / 6, 1e-6);
      } else {
        // The mean of six equal values must return that value exactly, so borders do not drift
        // over repeated passes.
        EXPECT_EQ(out.at<float>(i, j), data.at<float>(i, j)) << "self-filled rows keep their value";
      }
    }
  }
  // A name standing twice counts twice; integer data give float64.
  const cv::Mat weighted = (cv::Mat_<int>(2, 3) << 0, 0, 1, 1, 1, 1);
  const cv::Mat ints = (cv::Mat_<int>(2, 1) << 3, 6);
  const cv::Mat w = smooth(weighted, ints);
  ASSERT_EQ(w.type(), CV_64F);
  EXPECT_EQ(w.at<double>(0), 4.0);
  EXPECT_EQ(w.at<double>(1), 6.0);
  // Three-channel rows count as three columns; the input is not changed.
  cv::Mat pts(9, 1, CV_64FC3, cv::Scalar(1, 2, 3));
  pts.at<cv::Vec3d>(1) = {7, 8, 9};
  const cv::Mat before = pts.clone();
  const cv::Mat p = smooth(table, pts);
  ASSERT_EQ(p.size(), cv::Size(3, 9));
  // Vertex 1 is one of the centre's six neighbours and holds 7, the other five hold 1, so the mean
  // is 12 / 6 = 2.
  EXPECT_NEAR(p.at<double>(4, 0), (7 + 5.0) / 6, 1e-12);
  EXPECT_EQ(cv::norm(pts.reshape(1), before.reshape(1), cv::NORM_INF), 0);
}

TEST(Smooth, FlatGridKeepsXYAndAveragesHeights) {
  // 6 x 7 vertices over an uneven height map: interior x and y stay, heights
  // become the neighbours' mean.
  cv::Mat zmap(6, 7, CV_32F);
  cv::randu(zmap, -1, 1);
  const cv::Mat v = surface_vertexes(zmap, {-1.5, 2.5}, {3, 0.5}, 6, 7);
  const cv::Mat table = make_neighbors(42, surface_indices(6, 7));
  const cv::Mat s = smooth(table, v);
  for (int r = 1; r < 5; ++r) {
    for (int c = 1; c < 6; ++c) {
      const int k = r * 7 + c;
      EXPECT_NEAR(s.at<float>(k, 0), v.at<float>(k, 0), 1e-6);
      EXPECT_NEAR(s.at<float>(k, 1), v.at<float>(k, 1), 1e-6);
      // The offsets come in opposite pairs, so their x and y steps cancel on an evenly spaced grid
      // and only the height changes. Vertex 8 has 7, 9, 1, 15, 2 and 14.
      const int n[6] = {k - 1, k + 1, k - 7, k + 7, k - 6, k + 6};
      float mean = 0;
      for (int m : n) mean += v.at<float>(m, 2);
      EXPECT_NEAR(s.at<float>(k, 2), mean / 6, 1e-6);
    }
  }
}

TEST(Smooth, RefusesBadTablesAndData) {
  const cv::Mat table = (cv::Mat_<int>(2, 2) << 0, 1, 1, 2);
  // The table names vertex 2, but the data has only rows 0 and 1.
  EXPECT_THROW(smooth(table, cv::Mat(2, 3, CV_32F, cv::Scalar(0))), std::out_of_range);
  const cv::Mat negative = (cv::Mat_<int>(1, 2) << 0, -1);
  EXPECT_THROW(smooth(negative, cv::Mat(2, 3, CV_32F, cv::Scalar(0))), std::out_of_range);
  const int dims[3] = {3, 2, 2};
  // Three rows would satisfy the table, so it is the third dimension that is refused.
  EXPECT_THROW(smooth(table, cv::Mat(3, dims, CV_32F, cv::Scalar(0))), std::invalid_argument);
  EXPECT_THROW(smooth(cv::Mat(2, 2, CV_32F, cv::Scalar(0)), cv::Mat(3, 3, CV_32F)), std::invalid_argument);
}

TEST(MeshSmoother, PassesAndBorder) {
  const int nrow = 5, ncol = 6;
  const MeshSmoother smoother(nrow * ncol, surface_indices(nrow, ncol));
  EXPECT_EQ(smoother.num_vert, 30);
  EXPECT_EQ(smoother.num_neigh, 6);
  EXPECT_EQ(smoother.neighbors.size(), cv::Size(6, 30));
  cv::Mat data(30, 3, CV_32F);
  cv::randu(data, -2, 2);
  // Zero or negative pass counts return the data unchanged.
  for (int n : {0, -3}) {
    EXPECT_EQ(cv::norm(smoother.smooth(data, n), data, cv::NORM_INF), 0) << n;
  }
  const cv::Mat once = smoother.smooth(data);
  const cv::Mat twice = smoother.smooth(data, 2);
  // The second pass reads the first pass's output through the same table.
  EXPECT_EQ(cv::norm(twice, smooth(smoother.neighbors, once), cv::NORM_INF), 0);
  for (int k = 0; k < 30; ++k) {
    const int r = k / ncol, c = k % ncol;
    if (r == 0 || c == 0 || r == nrow - 1 || c == ncol - 1) {
      EXPECT_EQ(cv::norm(twice.row(k), data.row(k), cv::NORM_INF), 0) << "border vertex " << k;
    }
  }
  // An interior vertex whose neighbours all sit at one height takes it.
  cv::Mat flat(30, 1, CV_32F, cv::Scalar(0.25));
  // Raises vertex 14 alone. Its own height does not enter its mean, so the spike disappears from
  // it in one pass, while neighbour 13 rises to (5 * 0.25 + 9) / 6, about 1.71.
  flat.at<float>(2 * ncol + 2) = 9;
  EXPECT_EQ(smoother.smooth(flat).at<float>(2 * ncol + 2), 0.25f);
  // The data must have one row for each of the 30 vertices the table was built for.
  EXPECT_THROW(smoother.smooth(cv::Mat(29, 3, CV_32F)), std::invalid_argument);
  EXPECT_THROW(MeshSmoother(4, surface_indices(2, 2), 0), std::out_of_range);
}

}  // namespace
}  // namespace tavixsdk::vistane::experimental
