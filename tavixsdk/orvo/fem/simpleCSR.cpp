/*
 * Holds a square sparse matrix in three CSR arrays, lets a caller zero rows and set diagonal
 * entries to 1, and solves linear systems with it by conjugate gradients. The public constructor
 * checks the arrays once, and later methods index them without repeating that check. Products and
 * solves read the arrays through an Eigen view that csr_matrix() builds on first use and keeps.
 * That view holds raw pointers and an entry count, so code that moves, resizes or replaces the
 * arrays has to drop it. Copies share the recorded diagonal positions, which fit while the stored
 * pattern stays unchanged.
 */
#include "tavixsdk/orvo/fem/simpleCSR.h"

#include <Eigen/IterativeLinearSolvers>

#include <limits>
#include <stdexcept>
#include <string>

#include "tavixsdk/settings.h"

namespace tavixsdk::orvo::fem {

namespace {

using Index = SimpleCSR::Index;

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("CSR matrix: " + what); }

// Each test relies on earlier ones: the size of indptr is settled before front() and back() are
// read, and the row starts are known to rise from 0 before the end is compared. For a 2 x 2 matrix
// with three entries, indptr 0, 2, 3 passes, while 0, 3, 2 fails at row 1. Columns within a row
// may come in any order.
void checkArrays(const std::vector<double>& data, const std::vector<Index>& indices,
                 const std::vector<Index>& indptr, const std::array<std::int64_t, 2>& shape) {
  const std::int64_t rows = shape[0], cols = shape[1];
  if (rows < 0 || cols < 0) bad("negative shape");
  if (rows != cols) bad("the matrix must be square, not " + std::to_string(rows) + " x " + std::to_string(cols));
  // Strictly below the largest Index, so that rows + 1, the length of indptr, still fits the type.
  if (rows >= std::numeric_limits<Index>::max()) bad("too many rows");
  if (data.size() != indices.size()) {
    bad(std::to_string(data.size()) + " values but " + std::to_string(indices.size()) + " column indices");
  }
  if (data.size() >= static_cast<std::size_t>(std::numeric_limits<Index>::max())) {
    bad("2^31 or more stored entries");
  }
  if (indptr.size() != static_cast<std::size_t>(rows) + 1) {
    bad("indptr holds " + std::to_string(indptr.size()) + " entries, not rows + 1 = " +
        std::to_string(rows + 1));
  }
  if (indptr.front() != 0) bad("indptr must start at 0");
  for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
    if (indptr[r + 1] < indptr[r]) bad("indptr decreases at row " + std::to_string(r));
  }
  if (static_cast<std::size_t>(indptr.back()) != data.size()) {
    bad("indptr ends at " + std::to_string(indptr.back()) + ", not at the " +
        std::to_string(data.size()) + " stored entries");
  }
  for (std::size_t p = 0; p < indices.size(); ++p) {
    if (indices[p] < 0 || indices[p] >= cols) {
      bad("column " + std::to_string(indices[p]) + " at position " + std::to_string(p) +
          " is outside 0.." + std::to_string(cols - 1));
    }
  }
}

}  // namespace

CgLimits cgLimitsFor(std::string_view machine) {
  if (machine == "aarch64") return {0.01, 50};
  return {0.002, 90};
}

SimpleCSR::SimpleCSR(std::vector<double> data, std::vector<Index> indices, std::vector<Index> indptr,
                     std::array<std::int64_t, 2> shape, DiagOffsets top_diag_offset_in_data)
    : data_(std::move(data)), indices_(std::move(indices)), indptr_(std::move(indptr)), shape_(shape) {
  checkArrays(data_, indices_, indptr_, shape_);
  if (top_diag_offset_in_data) {
    // A third of the rows: a gel mesh of 3 layers with 700 nodes each has 6300 rows, and the first
    // 2100 are the degrees of freedom of the top layer.
    const Index n = rows() / 3;
    if (top_diag_offset_in_data->size() != static_cast<std::size_t>(n)) {
      bad("the diagonal positions must cover rows / 3 rows");
    }
    for (Index i = 0; i < n; ++i) {
      const Index p = (*top_diag_offset_in_data)[i];
      if (p < indptr_[i] || p >= indptr_[i + 1] || indices_[p] != i) {
        bad("diagonal position of row " + std::to_string(i) + " does not name its diagonal entry");
      }
    }
    top_diag_offset_in_data_ = std::move(top_diag_offset_in_data);
    return;
  }
  // Rows in increasing order: an insertion into row i moves only the entries
  // of later rows, whose positions are recorded afterwards.
  auto offsets = std::make_shared<std::vector<Index>>(static_cast<std::size_t>(rows() / 3));
  // Writing back the value just read leaves a stored diagonal as it is and yields its position; a
  // missing one reads as 0 and is inserted.
  for (Index i = 0; i < rows() / 3; ++i) {
    (*offsets)[i] = static_cast<Index>(_set(i, i, (*this)(i, i)));
  }
  top_diag_offset_in_data_ = std::move(offsets);
  csr_matrix_.reset();
}

SimpleCSR::SimpleCSR(NoCheck, std::vector<double> data, std::vector<Index> indices,
                     std::vector<Index> indptr, std::array<std::int64_t, 2> shape, DiagOffsets offsets)
    : data_(std::move(data)),
      indices_(std::move(indices)),
      indptr_(std::move(indptr)),
      shape_(shape),
      top_diag_offset_in_data_(std::move(offsets)) {}

// The cached view points into the moved buffers, which std::vector keeps;
// it is dropped anyway so that no view can outlive a move-assigned-over
// array.
SimpleCSR::SimpleCSR(SimpleCSR&& other) noexcept
    : data_(std::move(other.data_)),
      indices_(std::move(other.indices_)),
      indptr_(std::move(other.indptr_)),
      shape_(other.shape_),
      top_diag_offset_in_data_(std::move(other.top_diag_offset_in_data_)) {
  other.csr_matrix_.reset();
}

SimpleCSR& SimpleCSR::operator=(SimpleCSR&& other) noexcept {
  if (this != &other) {
    // Both views go before the buffers change hands: this one points into storage that the
    // assignments below release.
    csr_matrix_.reset();
    other.csr_matrix_.reset();
    data_ = std::move(other.data_);
    indices_ = std::move(other.indices_);
    indptr_ = std::move(other.indptr_);
    shape_ = other.shape_;
    top_diag_offset_in_data_ = std::move(other.top_diag_offset_in_data_);
  }
  return *this;
}

const SimpleCSR::PlatformMatrix& SimpleCSR::csr_matrix() {
  if (!csr_matrix_) {
    // The view fixes the entry count and the addresses at this moment. A value overwritten in
    // place shows through it, but an insertion needs a new view.
    csr_matrix_.emplace(rows(), rows(), static_cast<Index>(data_.size()), indptr_.data(),
                        indices_.data(), data_.data());
  }
  return *csr_matrix_;
}

void SimpleCSR::set_row_zero(Index start_row, Index end_row) {
  csr_matrix_.reset();
  if (start_row < 0 || end_row < 0 || start_row > rows() || end_row > rows()) {
    throw std::out_of_range("row range " + std::to_string(start_row) + ".." + std::to_string(end_row) +
                            " is outside 0.." + std::to_string(rows()));
  }
  if (start_row >= end_row) return;
  // Rows lie back to back in data_, so one fill covers the range: with indptr 0, 2, 5, 7, rows 1
  // to 2 (end_row 3) are positions 2 to 6.
  std::fill(data_.begin() + indptr_[start_row], data_.begin() + indptr_[end_row], 0.0);
}

// Goes straight to the recorded positions without a search. For a row that is also cleared, call
// this after set_row_zero, which zeroes the diagonal along with the rest of the row.
void SimpleCSR::set_diag_one(std::span<const Index> idx) {
  csr_matrix_.reset();
  const auto& offsets = *top_diag_offset_in_data_;
  const auto n = static_cast<Index>(offsets.size());
  for (Index r : idx) {
    if (r < 0 || r >= n) {
      throw std::out_of_range("index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                              std::to_string(n));
    }
  }
  for (Index r : idx) data_[offsets[r]] = 1.0;
}

void SimpleCSR::checkIndex(Index row, Index col) const {
  if (row < 0 || row >= rows() || col < 0 || col >= shape_[1]) {
    throw std::out_of_range("index (" + std::to_string(row) + ", " + std::to_string(col) +
                            ") is outside the " + std::to_string(rows()) + " x " +
                            std::to_string(shape_[1]) + " matrix");
  }
}

double SimpleCSR::operator()(Index row, Index col) const {
  checkIndex(row, col);
  // A linear scan, because the columns of a row need not be sorted: the constructor appends a
  // missing diagonal at the row's end.
  for (Index p = indptr_[row]; p < indptr_[row + 1]; ++p) {
    if (indices_[p] == col) return data_[p];
  }
  return 0.0;
}

std::size_t SimpleCSR::_set(Index row, Index col, double value) {
  checkIndex(row, col);
  const Index start = indptr_[row], end = indptr_[row + 1];
  for (Index p = start; p < end; ++p) {
    if (indices_[p] == col) {
      data_[p] = value;
      return static_cast<std::size_t>(p);
    }
  }
  // Tested after the search, since overwriting needs no room, and before the insertions, so a full
  // matrix stays unchanged.
  if (data_.size() + 1 >= static_cast<std::size_t>(std::numeric_limits<Index>::max())) {
    throw std::length_error("CSR matrix: 2^31 or more stored entries");
  }
  csr_matrix_.reset();
  indices_.insert(indices_.begin() + end, col);
  data_.insert(data_.begin() + end, value);
  // Row starts after this row move up by one, its own start stays: an insertion into row 0 with
  // indptr 0, 2, 3 lands at position 2 and gives 0, 3, 4.
  for (std::size_t r = static_cast<std::size_t>(row) + 1; r < indptr_.size(); ++r) ++indptr_[r];
  return static_cast<std::size_t>(end);
}

SimpleCSR SimpleCSR::copy() const {
  return SimpleCSR(NoCheck{}, data_, indices_, indptr_, shape_, top_diag_offset_in_data_);
}

void SimpleCSR::copy_from(const SimpleCSR& src) {
  if (this == &src) return;
  csr_matrix_.reset();
  data_ = src.data_;
  indices_ = src.indices_;
  indptr_ = src.indptr_;
  shape_ = src.shape_;
  top_diag_offset_in_data_ = src.top_diag_offset_in_data_;
}

Eigen::VectorXd SimpleCSR::operator*(const Eigen::VectorXd& other) {
  if (other.size() != shape_[1]) {
    throw std::invalid_argument("dimension mismatch: a " + std::to_string(rows()) + " x " +
                                std::to_string(shape_[1]) + " matrix times a vector of " +
                                std::to_string(other.size()));
  }
  return csr_matrix() * other;
}

std::pair<Eigen::VectorXd, int> SimpleCSR::solve(SimpleCSR& A, const Eigen::VectorXd& P,
                                                 const Eigen::VectorXd& x0) {
  static const CgLimits limits = cgLimitsFor(MACHINE());
  return solve(A, P, x0, limits);
}

std::pair<Eigen::VectorXd, int> SimpleCSR::solve(SimpleCSR& A, const Eigen::VectorXd& P,
                                                 const Eigen::VectorXd& x0, const CgLimits& limits) {
  if (P.size() != A.rows() || x0.size() != A.rows()) {
    throw std::invalid_argument("dimension mismatch: a system of " + std::to_string(A.rows()) +
                                " unknowns with a right-hand side of " + std::to_string(P.size()) +
                                " and a start vector of " + std::to_string(x0.size()));
  }
  // Both triangles: the constrained matrix is not symmetric, and Eigen's
  // default reads the lower one only, which would solve another system.
  // Given the map, the solver refers to the arrays through a Ref: no copy.
  Eigen::ConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor, Index>, Eigen::Lower | Eigen::Upper,
                           Eigen::IdentityPreconditioner>
      cg;
  cg.setTolerance(limits.tolerance);
  cg.setMaxIterations(limits.max_iterations);
  // The solver keeps a reference to this view, so A must not be edited until the solve below is
  // done.
  cg.compute(A.csr_matrix());
  Eigen::VectorXd x = cg.solveWithGuess(P, x0);
  // Code 0 is kept for success: max() turns a failure with no iteration run into 1, and a solve
  // that uses up 90 iterations without converging returns 90.
  const int code = cg.info() == Eigen::Success ? 0 : std::max(1, static_cast<int>(cg.iterations()));
  return {std::move(x), code};
}

}  // namespace tavixsdk::orvo::fem
