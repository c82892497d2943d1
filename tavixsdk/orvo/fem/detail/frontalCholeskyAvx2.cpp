// Built with -mavx2 -mfma and called only on processors that have them
// (frontalCholesky.cpp asks); Eigen renamed as in denseCholeskyAvx2.cpp, for
// the same reason. Include nothing else here.
#define Eigen tavix_fem_eigen_avx2
#include "tavixsdk/orvo/fem/detail/frontalCholeskyImpl.h"

namespace tavixsdk::orvo::fem::detail {

bool frontalFactorAvx2(const FrontalView& v) { return frontalFactorHere(v); }
void frontalSolveAvx2(const FrontalView& v, double* x) { frontalSolveHere(v, x); }

}  // namespace tavixsdk::orvo::fem::detail
