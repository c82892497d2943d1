// Built with -mavx2 -mfma and called only on processors that have them
// (denseCholesky.cpp asks). Eigen's templates are instantiated here under a
// namespace of their own, so no function compiled for AVX2 can stand in
// for the plain one another file of the library instantiates: the two
// never share a symbol. Include nothing else here.
#define Eigen tavix_fem_eigen_avx2
#include "tavixsdk/orvo/fem/detail/denseCholeskyImpl.h"

namespace tavixsdk::orvo::fem::detail {

bool choleskySolveAvx2(double* A, std::ptrdiff_t m, double* u) { return choleskySolveHere(A, m, u); }

}  // namespace tavixsdk::orvo::fem::detail
