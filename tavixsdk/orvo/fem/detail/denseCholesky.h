#pragma once

// The dense factorisation behind a small held set's forces (a symmetric
// positive definite block of the compliance, up to about 900 rows), with
// Eigen's kernels built for AVX2 and FMA where the processor has them: the
// kit itself is built for the base x86-64 set, and they halve the time.

#include <cstddef>

namespace tavixsdk::orvo::fem::detail {

/// Solves A x = u in place (x in u) through the Cholesky factorisation of
/// A's lower triangle, m x m by columns; the factor overwrites that
/// triangle. False when A is not positive definite.
bool choleskySolve(double* A, std::ptrdiff_t m, double* u);

}  // namespace tavixsdk::orvo::fem::detail
