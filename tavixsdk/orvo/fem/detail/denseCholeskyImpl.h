#pragma once

// The body of choleskySolve, included by denseCholesky.cpp and by
// denseCholeskyAvx2.cpp alone: each builds it with its own flags against
// its own Eigen (the AVX2 file renames Eigen's namespace before including
// it), and the anonymous namespace keeps the two copies apart.

#include <Eigen/Cholesky>

#include <cstddef>

namespace tavixsdk::orvo::fem::detail {
namespace {

bool choleskySolveHere(double* A, std::ptrdiff_t m, double* u) {
  Eigen::Map<Eigen::MatrixXd> a(A, m, m);
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(a);
  if (llt.info() != Eigen::Success) return false;
  Eigen::Map<Eigen::VectorXd> x(u, m);
  llt.solveInPlace(x);
  return true;
}

}  // namespace
}  // namespace tavixsdk::orvo::fem::detail
