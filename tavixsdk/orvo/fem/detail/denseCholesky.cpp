#include "tavixsdk/orvo/fem/detail/denseCholesky.h"

#include "tavixsdk/orvo/fem/detail/denseCholeskyImpl.h"

namespace tavixsdk::orvo::fem::detail {

#ifdef TAVIX_FEM_DENSE_AVX2
// denseCholeskyAvx2.cpp: the same with Eigen built for AVX2 and FMA.
bool choleskySolveAvx2(double* A, std::ptrdiff_t m, double* u);
#endif

bool choleskySolve(double* A, std::ptrdiff_t m, double* u) {
#ifdef TAVIX_FEM_DENSE_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return choleskySolveAvx2(A, m, u);
#endif
  return choleskySolveHere(A, m, u);
}

}  // namespace tavixsdk::orvo::fem::detail
