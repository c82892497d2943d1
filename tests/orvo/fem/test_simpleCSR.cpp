/*
 * Checks a square CSR matrix by building it from small dense Eigen matrices, editing it in place
 * and comparing the result with the same edit made on the dense copy. fromDense and chain supply
 * the input, and dense converts back for comparison. Two pieces of state matter throughout: the
 * recorded positions of the first third of the diagonal, which copies share, and a cached platform
 * matrix, which an edit must drop before the next product or solve. The later tests cover the
 * iterative solver's limits, malformed input arrays and moves.
 */
#include "tavixsdk/orvo/fem/simpleCSR.h"

#include <Eigen/Dense>

#include <vector>

#include "tavixsdk/settings.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo::fem {
namespace {

using Index = SimpleCSR::Index;

// A dense matrix in CSR form, every non-zero stored in row order; rows named
// in `skip_diag` leave their diagonal out, and `reverse` stores each row's
// columns backwards, as a file may.
SimpleCSR fromDense(const Eigen::MatrixXd& A, std::vector<int> skip_diag = {}, bool reverse = false) {
  std::vector<double> data;
  std::vector<Index> indices, indptr{0};
  for (int i = 0; i < A.rows(); ++i) {
    std::vector<int> cols;
    for (int j = 0; j < A.cols(); ++j) {
      const bool skipped = j == i && std::find(skip_diag.begin(), skip_diag.end(), i) != skip_diag.end();
      // A diagonal entry is stored even when its value is 0, unless its row is in skip_diag. Other
      // zeros are left out, so only the named rows lack a stored diagonal.
      if ((A(i, j) != 0 || i == j) && !skipped) cols.push_back(j);
    }
    if (reverse) std::reverse(cols.begin(), cols.end());
    for (int j : cols) {
      data.push_back(A(i, j));
      indices.push_back(j);
    }
    // The running total after each row gives rows + 1 entries, with row i occupying positions
    // indptr[i] up to but not including indptr[i + 1].
    indptr.push_back(static_cast<Index>(data.size()));
  }
  return SimpleCSR(data, indices, indptr, {A.rows(), A.cols()});
}

// The stiffness of a chain of springs: tridiagonal, symmetric positive
// definite, with a spread of eigenvalues that makes CG work for its answer.
Eigen::MatrixXd chain(int n, double k = 1.0) {
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    // With k = 1 the diagonal runs from 2.00 to 2.06. It is never below the sum of the
    // neighbouring magnitudes, and the end rows have only one neighbour, which keeps the matrix
    // positive definite.
    A(i, i) = 2 * k + 0.01 * (i % 7);
    if (i + 1 < n) A(i, i + 1) = A(i + 1, i) = -k;
  }
  return A;
}

// Takes a non-const reference because asking for the platform matrix may build and cache it, so a
// call also clears the pending state.
Eigen::MatrixXd dense(SimpleCSR& M) { return Eigen::MatrixXd(M.csr_matrix()); }

TEST(SimpleCSR, MissingDiagonalIsInsertedAtTheRowEnd) {
  Eigen::MatrixXd A = chain(9);
  // The extra entry in column 7 lies right of the diagonal, so an insertion at the row's end can
  // be told apart from one in column order.
  A(1, 7) = 0.5;
  SimpleCSR M = fromDense(A, {1});
  // Row 1 stored columns 0, 2, 7; the diagonal comes after them, as 0.
  const std::vector<Index> want_indptr = {0, 2, 6, 9, 12, 15, 18, 21, 24, 26};
  // Row 1 holds three given entries plus the inserted one, so its end moves from 5 to 6 and each
  // later row start shifts by one.
  EXPECT_EQ(M.indptr(), want_indptr);
  EXPECT_EQ(std::vector<Index>(M.indices().begin() + 2, M.indices().begin() + 6),
            (std::vector<Index>{0, 2, 7, 1}));
  EXPECT_EQ(M.data()[5], 0.0);
  const auto& diag = *M.top_diag_offset_in_data();
  ASSERT_EQ(diag.size(), 3u);  // 9 / 3 rows carry a recorded position
  for (Index i = 0; i < 3; ++i) {
    EXPECT_EQ(M.indices()[diag[i]], i) << i;
    EXPECT_EQ(M.data()[diag[i]], i == 1 ? 0.0 : A(i, i)) << i;
  }
  // Row 1 ends at indptr[2] = 6, so its inserted diagonal sits at 6 - 1 = 5.
  EXPECT_EQ(diag[1], 5);
}

TEST(SimpleCSR, ElementReadAndWrite) {
  SimpleCSR M = fromDense(chain(10), {}, true);
  const auto nnz = M.data().size();
  EXPECT_EQ(M(0, 5), 0.0);
  EXPECT_EQ(M(4, 3), -1.0);
  EXPECT_EQ(M.data().size(), nnz) << "a read stores nothing";
  // An overwrite keeps the position; a new entry goes to the end of its row.
  const std::size_t p = M._set(4, 3, 2.5);
  EXPECT_EQ(M.indices()[p], 3);
  EXPECT_EQ(M(4, 3), 2.5);
  const std::size_t q = M._set(4, 9, 7.0);
  // The insertion has already raised indptr[5], the end of row 4, so the new entry is the one just
  // before it.
  EXPECT_EQ(q, static_cast<std::size_t>(M.indptr()[5] - 1));
  EXPECT_EQ(M(4, 9), 7.0);
  EXPECT_EQ(M.data().size(), nnz + 1);
  // Negative indices are refused instead of counting from the end, for reads and writes alike.
  for (auto [r, c] : {std::pair{-1, 0}, {10, 0}, {0, 10}, {3, -2}}) {
    EXPECT_THROW(M(r, c), std::out_of_range);
    EXPECT_THROW(M._set(r, c, 1), std::out_of_range);
  }
}

TEST(SimpleCSR, RowZeroAndDiagonalOne) {
  const Eigen::MatrixXd A = chain(12);
  SimpleCSR M = fromDense(A, {}, true);
  const auto nnz = M.data().size();
  // The range is half open, so 4 to 4 names no row and the matrix must stay equal to A.
  M.set_row_zero(4, 4);
  EXPECT_TRUE(dense(M).isApprox(A));
  M.set_row_zero(2, 4);
  std::vector<Index> rows = {2, 3};
  // Twelve rows give 12 / 3 = 4 recorded diagonal positions, so rows 2 and 3 are still within
  // reach of set_diag_one.
  M.set_diag_one(rows);
  Eigen::MatrixXd want = A;
  want.row(2).setZero();
  want.row(3).setZero();
  want(2, 2) = want(3, 3) = 1;
  EXPECT_EQ(dense(M), want) << "rows 2 and 3 are identity rows";
  EXPECT_EQ(M.data().size(), nnz) << "zeroed entries stay stored";
  M.set_row_zero(0, 12);
  for (double v : M.data()) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(M.data().size(), nnz);
}

TEST(SimpleCSR, OnlyTheFirstThirdOfRowsHaveDiagonalPositions) {
  SimpleCSR M = fromDense(chain(10));
  EXPECT_EQ(M.top_diag_offset_in_data()->size(), 3u);
  const std::vector<double> before = M.data();
  (void)M.csr_matrix();
  EXPECT_FALSE(M.csr_matrix_pending());
  std::vector<Index> rows = {0, 3};
  // Row 0 is valid and comes first in the list. Its diagonal of 2 must still be unchanged
  // afterwards, which shows that the whole list is checked before the first write.
  EXPECT_THROW_MSG(M.set_diag_one(rows), std::out_of_range,
                   "index 3 is out of bounds for axis 0 with size 3");
  EXPECT_EQ(M.data(), before) << "nothing written";
  EXPECT_TRUE(M.csr_matrix_pending()) << "but the cache is dropped first";
  // The end of the range may equal the row count, 10 here, but not exceed it.
  EXPECT_THROW(M.set_row_zero(0, 11), std::out_of_range);
  EXPECT_THROW(M.set_row_zero(-1, 2), std::out_of_range);
}

TEST(SimpleCSR, CopiesShareOnlyTheDiagonalPositions) {
  const Eigen::MatrixXd A = chain(15);
  SimpleCSR src = fromDense(A);
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(15, -1, 2);
  const Eigen::VectorXd before = src * x;  // builds and caches src's platform matrix
  SimpleCSR copy = src.copy();
  EXPECT_TRUE(copy.csr_matrix_pending());
  // This compares the shared pointers themselves, not the positions they hold.
  EXPECT_EQ(copy.top_diag_offset_in_data(), src.top_diag_offset_in_data());
  copy.set_row_zero(0, 15);
  EXPECT_EQ(copy * x, Eigen::VectorXd::Zero(15));
  EXPECT_FALSE(src.csr_matrix_pending());
  EXPECT_EQ(src * x, before) << "the source and its cache are untouched";
  EXPECT_EQ(dense(src), A);
}

TEST(SimpleCSR, ProductsAndSolvesSeeEveryEdit) {
  const Eigen::MatrixXd A = chain(12);
  SimpleCSR M = fromDense(A);
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(12, 1, 3);
  EXPECT_TRUE((M * x).isApprox(A * x));
  M.set_row_zero(0, 3);
  std::vector<Index> rows = {0, 1, 2};
  M.set_diag_one(rows);
  Eigen::MatrixXd B = A;
  B.topRows(3).setZero();
  B.topLeftCorner(3, 3).setIdentity();
  EXPECT_TRUE((M * x).isApprox(B * x)) << "the cache built before the edit is not used";
  // Since b is made from x, x is the exact solution, and the three identity rows make b start with
  // x's own first three values.
  const Eigen::VectorXd b = B * x;
  // The start holds the prescribed values, so CG stays where B is SPD.
  Eigen::VectorXd x0 = Eigen::VectorXd::Zero(12);
  // The residual is then 0 in the three identity rows and stays 0 there. Otherwise the entries of
  // rows 3 and below that still refer to columns 0 to 2 would make the system unsymmetric for CG.
  x0.head(3) = x.head(3);
  auto [sol, code] = SimpleCSR::solve(M, b, x0, {1e-12, 200});
  EXPECT_EQ(code, 0);
  EXPECT_LT((sol - x).norm(), 1e-9);
  EXPECT_THROW(M * Eigen::VectorXd::Zero(11), std::invalid_argument);
  EXPECT_THROW(SimpleCSR::solve(M, Eigen::VectorXd::Zero(11), Eigen::VectorXd::Zero(12)),
               std::invalid_argument);
  EXPECT_THROW(SimpleCSR::solve(M, Eigen::VectorXd::Zero(12), Eigen::VectorXd::Zero(13)),
               std::invalid_argument);
}

TEST(SimpleCSR, MachineLimits) {
  struct Case {
    const char* machine;
    double tolerance;
    int iterations;
  };
  // The machine name is matched exactly, case included: AArch64 gets the general limits, not those
  // of aarch64.
  for (const Case& c : {Case{"aarch64", 0.01, 50}, Case{"x86_64", 0.002, 90}, Case{"armv7l", 0.002, 90},
                        Case{"AArch64", 0.002, 90}}) {
    const CgLimits l = cgLimitsFor(c.machine);
    EXPECT_EQ(l.tolerance, c.tolerance) << c.machine;
    EXPECT_EQ(l.max_iterations, c.iterations) << c.machine;
  }
  // A long chain pulled at one end needs about as many iterations as it has
  // links: the solve stops at its limit, returns the iterate and says so,
  // and raises nothing.
  const int n = 400;
  // CG carries information one link further per iteration, so 50 or 90 steps cannot reach the far
  // end of 400 links.
  Eigen::MatrixXd L = Eigen::MatrixXd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    L(i, i) = 2;
    if (i + 1 < n) L(i, i + 1) = L(i + 1, i) = -1;
  }
  SimpleCSR M = fromDense(L);
  const Eigen::VectorXd b = Eigen::VectorXd::Unit(n, 0);
  for (const char* machine : {"aarch64", "x86_64"}) {
    const CgLimits l = cgLimitsFor(machine);
    auto [x, code] = SimpleCSR::solve(M, b, Eigen::VectorXd::Zero(n), l);
    // A code of 0 means converged; a solve that runs out returns the number of iterations it was
    // allowed.
    EXPECT_EQ(code, l.max_iterations) << machine;
    EXPECT_GT((b - M * x).norm() / b.norm(), l.tolerance) << machine;
    EXPECT_TRUE(x.allFinite());
  }
  auto [x, code] = SimpleCSR::solve(M, b, Eigen::VectorXd::Zero(n));
  EXPECT_EQ(code, cgLimitsFor(MACHINE()).max_iterations) << "the default limits are this machine's";
}

TEST(SimpleCSR, GivenDiagonalPositionsAreKeptShared) {
  const Eigen::MatrixXd A = chain(6);
  // Row 0 stores columns 0 and 1 at positions 0 and 1, and row 1 stores columns 0, 1, 2 at
  // positions 2 to 4. The diagonals of the first 6 / 3 = 2 rows are therefore at 0 and 3, while
  // position 2 names entry (1, 0).
  auto offsets = std::make_shared<const std::vector<Index>>(std::vector<Index>{0, 3});
  std::vector<double> data;
  std::vector<Index> indices, indptr{0};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      if (A(i, j) != 0) {
        data.push_back(A(i, j));
        indices.push_back(j);
      }
    }
    indptr.push_back(static_cast<Index>(data.size()));
  }
  SimpleCSR M(data, indices, indptr, {6, 6}, offsets);
  EXPECT_EQ(M.top_diag_offset_in_data(), offsets);
  EXPECT_EQ(M.copy().top_diag_offset_in_data(), offsets);
  // Positions that do not name a diagonal entry would let set_diag_one
  // write anywhere: refused.
  auto wrong = std::make_shared<const std::vector<Index>>(std::vector<Index>{0, 2});
  EXPECT_THROW(SimpleCSR(data, indices, indptr, {6, 6}, wrong), std::invalid_argument);
}

TEST(SimpleCSR, MalformedArraysAreRefusedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<double> data;
    std::vector<Index> indices, indptr;
    std::array<std::int64_t, 2> shape;
    const char* message;
  };
  const std::vector<double> d3 = {1, 2, 3};
  const std::vector<Case> cases = {
      {"not_square", d3, {0, 1, 2}, {0, 1, 2, 3}, {3, 4}, "CSR matrix: the matrix must be square, not 3 x 4"},
      {"short_indptr", d3, {0, 1, 2}, {0, 1, 3}, {3, 3}, "CSR matrix: indptr holds 3 entries, not rows + 1 = 4"},
      {"indptr_not_at_0", d3, {0, 1, 2}, {1, 1, 2, 3}, {3, 3}, "CSR matrix: indptr must start at 0"},
      {"unordered_indptr", d3, {0, 1, 2}, {0, 2, 1, 3}, {3, 3}, "CSR matrix: indptr decreases at row 1"},
      {"indptr_end", d3, {0, 1, 2}, {0, 1, 2, 2}, {3, 3}, "CSR matrix: indptr ends at 2, not at the 3 stored entries"},
      {"indptr_beyond", d3, {0, 1, 2}, {0, 1, 2, 9}, {3, 3}, "CSR matrix: indptr ends at 9, not at the 3 stored entries"},
      {"column_out_of_range", d3, {0, 3, 2}, {0, 1, 2, 3}, {3, 3},
       "CSR matrix: column 3 at position 1 is outside 0..2"},
      {"negative_column", d3, {0, -1, 2}, {0, 1, 2, 3}, {3, 3},
       "CSR matrix: column -1 at position 1 is outside 0..2"},
      {"lengths_differ", d3, {0, 1}, {0, 1, 2, 2}, {3, 3}, "CSR matrix: 3 values but 2 column indices"},
      {"huge_shape", d3, {0, 1, 2}, {0, 1, 2, 3}, {1LL << 40, 1LL << 40}, "CSR matrix: too many rows"},
      {"negative_shape", {}, {}, {0}, {-1, -1}, "CSR matrix: negative shape"},
  };
  // The full message is compared because several cases break more than one rule, so the text also
  // fixes which check reports first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(SimpleCSR(c.data, c.indices, c.indptr, c.shape), std::invalid_argument, c.message);
  }
  // The empty matrix is well formed.
  EXPECT_NO_THROW(SimpleCSR({}, {}, {0}, {0, 0}));
}

// Copying has to be asked for through copy(), so that no duplicate of the arrays is made by
// accident.
static_assert(!std::is_copy_constructible_v<SimpleCSR>);
static_assert(std::is_nothrow_move_constructible_v<SimpleCSR>);

TEST(SimpleCSR, MovedMatrixKeepsWorking) {
  const Eigen::MatrixXd A = chain(9);
  SimpleCSR a = fromDense(A);
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(9, 0, 1);
  (void)(a * x);
  // The product just before has built the cache, so the move has to carry over a matrix with a
  // live cache, not just the three arrays.
  SimpleCSR b = std::move(a);
  EXPECT_TRUE((b * x).isApprox(A * x));
  // The target starts as a stiffer chain, so any values left over from before the assignment would
  // spoil the product.
  SimpleCSR c = fromDense(chain(9, 2.0));
  c = std::move(b);
  EXPECT_TRUE((c * x).isApprox(A * x));
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
