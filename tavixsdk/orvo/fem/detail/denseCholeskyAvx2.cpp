// Built with -mavx2 -mfma and called only on processors that have them
// (denseCholesky.cpp asks). Eigen's templates are instantiated here under a
// namespace of their own, so no function compiled for AVX2 can stand in
// for the plain one another file of the library instantiates: the two
// never share a symbol. Include nothing else here.
#define Eigen tavix_fem_eigen_avx2
#include <Eigen/Cholesky>

#include <cstddef>

namespace tavixsdk::orvo::fem::detail {

bool choleskySolveAvx2(double* A, std::ptrdiff_t m, double* u) {
  Eigen::Map<Eigen::MatrixXd> a(A, m, m);
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(a);
  if (llt.info() != Eigen::Success) return false;
  Eigen::Map<Eigen::VectorXd> x(u, m);
  llt.solveInPlace(x);
  return true;
}

}  // namespace tavixsdk::orvo::fem::detail
