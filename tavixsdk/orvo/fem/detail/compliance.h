#pragma once

// The compliance of a stiffness matrix's leading degrees of freedom: its
// inverse restricted to them, T = (K^-1)[0:d, 0:d], dense, symmetric
// positive definite. With it the forces of any held subset C of those
// degrees of freedom (every other one free of load) are T_CC^-1 u_C: one
// small dense factorisation, whatever was held before.
//
// T is built once per process for each distinct stiffness, on a background
// thread started when the first solver asks for it, and shared by every
// solver of an equal matrix (every sensor of one model). Until it is ready
// the solver answers through its sparse factorisations.

#include <Eigen/SparseCore>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tavixsdk::orvo::fem::detail {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

class Compliance {
 public:
  /// The bytes T of `dofs` degrees of freedom keeps (its lower triangle).
  static std::size_t bytesFor(int dofs);

  /// The compliance of `K` (symmetric, only its lower triangle is read) on
  /// its first `dofs` degrees of freedom: an existing one for an equal
  /// matrix, or a new one whose build starts now. The matrix is held, not
  /// copied.
  static std::shared_ptr<const Compliance> of(std::shared_ptr<const SparseMatrix> K, int dofs);

  /// Stops an unfinished build (the last owner let go).
  ~Compliance();
  Compliance(const Compliance&) = delete;
  Compliance& operator=(const Compliance&) = delete;

  int dofs() const { return dofs_; }
  /// T's lower triangle by columns once built; null before, and for good when
  /// the build failed (a stiffness that is not positive definite).
  const double* packed() const;
  /// Waits at most `limit` for the build's end; true when T is ready.
  bool waitFor(std::chrono::duration<double> limit) const;
  /// The offset of column j's diagonal in packed(): entry (i, j), i >= j,
  /// lies at columnStart(j) + i - j.
  std::size_t columnStart(int j) const {
    const auto c = static_cast<std::size_t>(j);
    return c * static_cast<std::size_t>(dofs_) - c * (c - 1) / 2;
  }

 private:
  struct Build;
  Compliance(std::shared_ptr<const SparseMatrix> K, int dofs);
  const int dofs_;
  std::shared_ptr<Build> build_;  // co-owned by the build thread
};

}  // namespace tavixsdk::orvo::fem::detail
