#pragma once

// A square finite-element matrix in compressed-sparse-row form, with the
// edits the constrained solve needs and a conjugate-gradient solve.

#include <Eigen/SparseCore>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::orvo::fem {

/// The conjugate-gradient solve's stopping rule: the relative residual
/// |P - A x| / |P| to reach, and the most iterations to run.
struct CgLimits {
  double tolerance = 0.002;
  int max_iterations = 90;
};

/// The limits for a machine as MACHINE() names it: "aarch64" boards stop at
/// 0.01 within 50 iterations, every other machine at 0.002 within 90.
TAVIX_EXPORT CgLimits cgLimitsFor(std::string_view machine);

/// A square sparse matrix in CSR form: the values, their columns and the
/// row starts are the matrix's own storage. The platform matrix (an Eigen
/// view of these arrays) is built on demand and cached until an edit marks
/// it stale.
///
/// The arrays are checked at construction, so nothing ever indexes outside
/// them: rows == columns; indptr has rows + 1 entries, starts at 0, never
/// decreases and ends at the entry count; every column lies in 0 .. columns
/// - 1; fewer than 2^31 entries.
///
/// Not thread-safe: a caller sharing a matrix between threads serialises its
/// calls (the gel model does, under its own lock).
class TAVIX_EXPORT SimpleCSR {
 public:
  using Index = std::int32_t;
  /// The platform matrix: Eigen's row-major sparse matrix over this
  /// object's arrays (no copy).
  using PlatformMatrix = Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, Index>>;
  using DiagOffsets = std::shared_ptr<const std::vector<Index>>;

  /// Takes the three arrays; `shape` is (rows, columns). When
  /// `top_diag_offset_in_data` is null the position of the diagonal entry of
  /// each row i < rows / 3 is recorded, an explicit 0 being inserted at the
  /// end of a row that stores none; otherwise that very array is kept.
  /// \throws std::invalid_argument naming the first fault of the arrays.
  SimpleCSR(std::vector<double> data, std::vector<Index> indices, std::vector<Index> indptr,
            std::array<std::int64_t, 2> shape, DiagOffsets top_diag_offset_in_data = nullptr);

  SimpleCSR(SimpleCSR&& other) noexcept;
  SimpleCSR& operator=(SimpleCSR&& other) noexcept;
  /// Copies go through copy(), which says what they share.
  SimpleCSR(const SimpleCSR&) = delete;
  SimpleCSR& operator=(const SimpleCSR&) = delete;
  ~SimpleCSR() = default;

  const std::vector<double>& data() const { return data_; }
  const std::vector<Index>& indices() const { return indices_; }
  const std::vector<Index>& indptr() const { return indptr_; }
  const std::array<std::int64_t, 2>& shape() const { return shape_; }
  Index rows() const { return static_cast<Index>(shape_[0]); }
  /// Positions in data() of the diagonal entries of rows 0 .. rows / 3 - 1,
  /// shared with every copy.
  const DiagOffsets& top_diag_offset_in_data() const { return top_diag_offset_in_data_; }
  /// Whether the platform matrix must be (re)built before use.
  bool csr_matrix_pending() const { return !csr_matrix_; }

  /// The platform matrix, built first when stale.
  const PlatformMatrix& csr_matrix();

  /// Sets the stored values of rows start_row .. end_row - 1 to 0; the
  /// stored pattern stays. start_row >= end_row zeroes nothing.
  /// \throws std::out_of_range for rows outside 0 .. rows (the platform
  /// matrix is marked stale all the same, values unchanged).
  void set_row_zero(Index start_row, Index end_row);

  /// Sets the stored diagonal value of each row in `idx` to 1.
  /// \throws std::out_of_range for a row at or beyond rows / 3 (nothing is
  /// written, the platform matrix is marked stale).
  void set_diag_one(std::span<const Index> idx);
  void set_diag_one(Index row) { set_diag_one(std::span<const Index>(&row, 1)); }

  /// The stored value at (row, col), or 0 when the entry is not stored.
  /// \throws std::out_of_range for an index outside the matrix.
  double operator()(Index row, Index col) const;

  /// Overwrites the entry (row, col), or inserts it at the end of its row.
  /// Returns the entry's position in data(). An insertion moves every later
  /// entry back by one and marks the platform matrix stale; it does not
  /// update recorded diagonal positions, so only the constructor inserts.
  /// \throws std::out_of_range for an index outside the matrix.
  std::size_t _set(Index row, Index col, double value);

  /// A new matrix with copies of the three arrays, sharing the diagonal
  /// positions; it starts stale and this matrix's cache is untouched.
  SimpleCSR copy() const;
  /// Makes this matrix such a copy of `src` in place, reusing this matrix's
  /// storage (no allocation when the sizes match): the same result as
  /// `*this = src.copy()`, at the cost of the copied bytes alone.
  void copy_from(const SimpleCSR& src);

  /// The product with a vector of `columns` values.
  /// \throws std::invalid_argument for a vector of another length.
  Eigen::VectorXd operator*(const Eigen::VectorXd& other);

  /// Conjugate gradients on A x = P from x0, with the identity as
  /// preconditioner and A used whole (both triangles: a constrained matrix is
  /// not symmetric). Returns the last iterate and 0 when the tolerance was
  /// met, else the number of iterations run (positive). The limits are those
  /// of this machine, cgLimitsFor(MACHINE()), read once.
  /// \throws std::invalid_argument when P or x0 does not have rows values.
  static std::pair<Eigen::VectorXd, int> solve(SimpleCSR& A, const Eigen::VectorXd& P,
                                               const Eigen::VectorXd& x0);
  static std::pair<Eigen::VectorXd, int> solve(SimpleCSR& A, const Eigen::VectorXd& P,
                                               const Eigen::VectorXd& x0, const CgLimits& limits);

 private:
  struct NoCheck {};
  SimpleCSR(NoCheck, std::vector<double> data, std::vector<Index> indices, std::vector<Index> indptr,
            std::array<std::int64_t, 2> shape, DiagOffsets offsets);
  void checkIndex(Index row, Index col) const;

  std::vector<double> data_;
  std::vector<Index> indices_;
  std::vector<Index> indptr_;
  std::array<std::int64_t, 2> shape_;
  // Views data_, indices_ and indptr_; reset by every edit.
  std::optional<PlatformMatrix> csr_matrix_;
  DiagOffsets top_diag_offset_in_data_;
};

}  // namespace tavixsdk::orvo::fem
