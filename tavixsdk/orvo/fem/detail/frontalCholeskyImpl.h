#pragma once

// The numeric body of frontalFactor and frontalSolve, included by
// frontalCholesky.cpp and by frontalCholeskyAvx2.cpp alone: each builds it
// with its own flags against its own Eigen (the AVX2 file renames Eigen's
// namespace before including it), and the anonymous namespace keeps the two
// copies apart. It sees the factorisation through plain pointers only, so
// that no library template is instantiated here for AVX2 under a name the
// plain build shares (nor any of the standard library's: no std::min here).

#include <Eigen/Cholesky>

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__AVX__) && defined(__FMA__)
#include <immintrin.h>
#define TAVIX_FRONT_LANES 4
#else
#define TAVIX_FRONT_LANES 2
#endif

namespace tavixsdk::orvo::fem::detail {

/// The pattern and one factorisation's layout and storage, as pointers
/// (frontalCholesky.h tells what each holds).
struct FrontalView {
  int supernodes;
  const int *a_start, *a_row;
  const double* a_value;
  const int *child_start, *child;
  // Per supernode: its rows, their count, its free columns (the first k
  // rows), its factor (m x k by columns) and where a fresh one is written;
  // whether it is made afresh.
  const int* const* rows;
  const int *m, *k;
  const double* const* factor;
  double* const* factor_out;
  const char* fresh;
  const char* wanted;  // solved for; null for all
  // The update each supernode leaves for its parent when nothing below it
  // is held (over all of its front's rows past its columns, its lower
  // triangle packed: packedStart): read from `update`, or written to
  // `keep_to` (the one factorisation with nothing held).
  const std::size_t* update_start;
  double* keep_to;
  const double* update;
  double *stack, *scratch;
  int *scratch_rows, *position;
  const int* held;  // positions
  int held_count;
  int* scratch_runs;  // twice the widest front's rows
};

namespace {

using FrontMatrix = Eigen::Map<Eigen::MatrixXd>;

inline std::size_t sq(int a) { return static_cast<std::size_t>(a) * static_cast<std::size_t>(a); }
// A kept update is the lower triangle of its rows below packed by columns:
// entry (a, b), a >= b, of nb rows at packedStart(nb, b) + a.
inline std::size_t packedStart(int nb, int b) {
  const auto n = static_cast<std::size_t>(nb), c = static_cast<std::size_t>(b);
  return c * n - c * (c + 1) / 2;
}

// ---- the elimination of one front ------------------------------------------
//
// The fronts a set makes again are small (tens of rows, a few to a few
// dozen columns to eliminate), where Eigen's blocked LLT, triangular solve
// and rank update spend more on packing and dispatch than on arithmetic. So
// a front is eliminated here directly: its columns to eliminate in panels of
// up to kPanel, each factorised left-looking (its columns against the
// panel's earlier ones) and then taken off the later columns to eliminate,
// all of them at once off the update left for the parent, in register
// tiles. Larger fronts (kSmallFront rows and more) keep Eigen's blocking,
// which wins there.

constexpr int kLanes = TAVIX_FRONT_LANES;
typedef double Lanes __attribute__((vector_size(TAVIX_FRONT_LANES * sizeof(double))));
constexpr int kPanel = 24;
constexpr int kSmallFront = 512;

[[gnu::always_inline]] inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Lanes splat(double x) { return Lanes{} + x; }
// a * b + c, fused where the processor can.
[[gnu::always_inline]] inline Lanes mulAdd(Lanes a, Lanes b, Lanes c) {
#if TAVIX_FRONT_LANES == 4
  return reinterpret_cast<Lanes>(_mm256_fmadd_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b),
                                                 reinterpret_cast<__m256d>(c)));
#else
  return a * b + c;
#endif
}

// y[0..len) += x[0..len).
[[gnu::always_inline]] inline void addTo(double* y, const double* x, int len) {
  int r = 0;
  for (; r + 2 * kLanes <= len; r += 2 * kLanes) {
    store(y + r, load(y + r) + load(x + r));
    store(y + r + kLanes, load(y + r + kLanes) + load(x + r + kLanes));
  }
  for (; r + kLanes <= len; r += kLanes) store(y + r, load(y + r) + load(x + r));
  for (; r < len; ++r) y[r] += x[r];
}

// O = C - A A^T on the lower triangle of C's first `cols` columns (C n x n,
// cols <= n; A n x p), both by columns with leading dimension ld, O by
// columns with leading dimension ldo (O may be C itself, ldo then ld);
// nothing above O's diagonal nor right of those columns is written. Tiles of
// kTile vectors of rows by 4 columns, their sums kept in registers over all
// of p: with three vectors (twelve sums) the loads of A per multiply-add
// are fewest that still leave the registers the tile's operands need.
constexpr int kTile = 3;
// One tile of lowerUpdate: V vectors of rows from row i by the 4 columns
// from j.
template <int V>
[[gnu::always_inline]] inline void updateTile(double* O, int ldo, const double* C, const double* A, int ld, int i,
                                              int j, int p) {
  Lanes acc[V][4] = {};
  const double* a = A + i;
  const double* b = A + j;
  for (int q = 0; q < p; ++q, a += ld, b += ld) {
    Lanes x[V];
#pragma GCC unroll 4
    for (int h = 0; h < V; ++h) x[h] = load(a + h * kLanes);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const Lanes y = splat(b[c]);
#pragma GCC unroll 4
      for (int h = 0; h < V; ++h) acc[h][c] = mulAdd(x[h], y, acc[h][c]);
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const double* from = C + static_cast<std::size_t>(j + c) * static_cast<std::size_t>(ld) + i;
    double* to = O + static_cast<std::size_t>(j + c) * static_cast<std::size_t>(ldo) + i;
    if (i < j + 4) {  // it holds part of the diagonal: only what is below it
      alignas(32) double sum[V * kLanes];
      for (int h = 0; h < V; ++h) store(sum + h * kLanes, acc[h][c]);
      for (int r = j + c - i > 0 ? j + c - i : 0; r < V * kLanes; ++r) to[r] = from[r] - sum[r];
    } else {
#pragma GCC unroll 4
      for (int h = 0; h < V; ++h) store(to + h * kLanes, load(from + h * kLanes) - acc[h][c]);
    }
  }
}

void lowerUpdate(double* O, int ldo, const double* C, const double* A, int ld, int n, int cols, int p) {
  constexpr int R = kTile * kLanes;
  const auto at = [ld](int r, int c) { return static_cast<std::size_t>(c) * static_cast<std::size_t>(ld) + r; };
  const auto out = [ldo](int r, int c) { return static_cast<std::size_t>(c) * static_cast<std::size_t>(ldo) + r; };
  int j = 0;
  for (; j + 4 <= cols; j += 4) {
    int i = j;
    for (; i + R <= n; i += R) updateTile<kTile>(O, ldo, C, A, ld, i, j, p);
    for (; i + kLanes <= n; i += kLanes) updateTile<1>(O, ldo, C, A, ld, i, j, p);
    // The rows left, fewer than a vector's: each across the tile's four
    // columns at once (their entries of A are consecutive).
    for (int r = i; r < n; ++r) {
      Lanes acc[4 / kLanes] = {};
      const double* b = A + j;
      for (int q = 0; q < p; ++q, b += ld) {
        const Lanes x = splat(A[at(r, q)]);
        for (int h = 0; h < 4 / kLanes; ++h) acc[h] = mulAdd(x, load(b + h * kLanes), acc[h]);
      }
      alignas(32) double sum[4];
      for (int h = 0; h < 4 / kLanes; ++h) store(sum + h * kLanes, acc[h]);
      for (int c = 0; c < 4 && j + c <= r; ++c) O[out(r, j + c)] = C[at(r, j + c)] - sum[c];
    }
  }
  for (int c = j; c < cols; ++c) {
    for (int r = c; r < n; ++r) {
      double acc = 0;
      for (int q = 0; q < p; ++q) acc += A[at(r, q)] * A[at(c, q)];
      O[out(r, c)] = C[at(r, c)] - acc;
    }
  }
}

// y[0..len) -= l0 x0 + l1 x1 + l2 x2 + l3 x3 (the last `count` of them
// only when fewer than four).
[[gnu::always_inline]] inline void subtractColumns(double* y, const double* const* x, const double* l,
                                                   int count, int len) {
  int r = 0;
  if (count == 4) {
    const Lanes l0 = splat(l[0]), l1 = splat(l[1]), l2 = splat(l[2]), l3 = splat(l[3]);
    for (; r + kLanes <= len; r += kLanes) {
      Lanes v = load(y + r);
      v -= mulAdd(load(x[3] + r), l3, mulAdd(load(x[2] + r), l2, mulAdd(load(x[1] + r), l1, load(x[0] + r) * l0)));
      store(y + r, v);
    }
    for (; r < len; ++r) y[r] -= l[0] * x[0][r] + l[1] * x[1][r] + l[2] * x[2][r] + l[3] * x[3][r];
    return;
  }
  const Lanes l0 = splat(l[0]);
  for (; r + kLanes <= len; r += kLanes) store(y + r, load(y + r) - load(x[0] + r) * l0);
  for (; r < len; ++r) y[r] -= l[0] * x[0][r];
}

// Columns j0 .. j0 + w - 1 of the front F (m x m by columns, every earlier
// column's update already in), rows from each one's diagonal down. False
// when a pivot is not positive.
bool factorPanel(double* F, int m, int j0, int w) {
  const auto col = [F, m](int c) { return F + static_cast<std::size_t>(c) * static_cast<std::size_t>(m); };
  for (int c = j0; c < j0 + w; ++c) {
    double* y = col(c) + c;
    const int len = m - c;
    for (int q = j0; q < c; q += 4) {
      const int count = c - q < 4 ? c - q : 4;
      const double* x[4];
      double l[4];
      for (int t = 0; t < count; ++t) {
        x[t] = col(q + t) + c;
        l[t] = col(q + t)[c];
      }
      if (count == 4) {
        subtractColumns(y, x, l, 4, len);
      } else {
        for (int t = 0; t < count; ++t) subtractColumns(y, x + t, l + t, 1, len);
      }
    }
    if (!(y[0] > 0)) return false;
    const double d = std::sqrt(y[0]);
    y[0] = d;
    const double inverse = 1 / d;  // one division, not one per row
    const Lanes by = splat(inverse);
    int r = 1;
    for (; r + kLanes <= len; r += kLanes) store(y + r, load(y + r) * by);
    for (; r < len; ++r) y[r] *= inverse;
  }
  return true;
}

// The partial Cholesky factorisation of the front F (m x m by columns, its
// lower triangle): its first k columns become the factor's, and the update
// left for the parent (the lower triangle of its last m - k rows and
// columns, after the k columns are taken off) is written to U (by columns,
// leading dimension m - k). False when it is not positive definite. The k
// columns go by panels, each updating only the factor's columns after it;
// the update for the parent takes all k at once, read from F and written
// to U in the same pass, so that block is read and written once, not once
// per panel, nor once more to copy it out.
bool eliminateSmallFront(double* F, int m, int k, double* U) {
  const auto col = [F, m](int c) { return F + static_cast<std::size_t>(c) * static_cast<std::size_t>(m); };
  for (int j0 = 0; j0 < k; j0 += kPanel) {
    const int w = k - j0 < kPanel ? k - j0 : kPanel, t = j0 + w;
    if (!factorPanel(F, m, j0, w)) return false;
    if (t < k) lowerUpdate(col(t) + t, m, col(t) + t, col(j0) + t, m, m - t, k - t, w);
  }
  if (k < m) lowerUpdate(U, m - k, col(k) + k, F + k, m, m - k, m - k, k);
  return true;
}

// Multifrontal: each supernode made afresh gathers its columns of A and its
// children's updates (those made afresh on the top of the stack, a postorder
// finishing them right before it, the others kept), eliminates its free
// columns and leaves the update of the rows below on the stack.
bool frontalFactorHere(const FrontalView& v) {
  std::size_t top = 0;  // doubles on the stack
  for (int s = 0; s < v.supernodes; ++s) {
    if (!v.fresh[s]) continue;
    const int* rows = v.rows[s];
    const int m = v.m[s], k = v.k[s], below = m - k;
    // Made where its factor goes (its first k columns are that factor; the
    // storage has a front's room past the last one), so only the update
    // leaves it, written to the stack by its last pass.
    double* F = v.factor_out[s];
    for (int c = 0; c < m; ++c) {  // only the lower triangle is ever read
      std::memset(F + static_cast<std::size_t>(c) * static_cast<std::size_t>(m) + c, 0,
                  sizeof(double) * static_cast<std::size_t>(m - c));
    }
    for (int r = 0; r < m; ++r) v.position[rows[r]] = r;
    for (int c = 0; c < k; ++c) {  // A's entries of the free columns
      const int j = rows[c];
      double* column = F + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
      for (int q = v.a_start[j]; q < v.a_start[j + 1]; ++q) {
        const int r = v.position[v.a_row[q]];
        if (r >= 0) column[r] += v.a_value[q];
      }
    }
    // The children's updates, each the lower triangle of its rows below by
    // columns, the last child's first (the stack's order). A kept one still
    // has the rows held since: they are not in this front.
    for (int q = v.child_start[s + 1] - 1; q >= v.child_start[s]; --q) {
      const int c = v.child[q];
      const int nb = v.m[c] - v.k[c];
      const int* child_rows = v.rows[c] + v.k[c];
      const double* block;
      if (v.fresh[c]) {
        top -= sq(nb);
        block = v.stack + top;
      } else {
        block = v.update + v.update_start[c];
      }
      int* to = v.scratch_rows;  // each row's place in this front
      for (int b = 0; b < nb; ++b) to[b] = v.position[child_rows[b]];
      // The rows that land on consecutive rows here, as [first, end) runs
      // (a kept update's rows held since split them): each column of the
      // update is then added run by run, a vector at a time, rather than
      // scattered entry by entry. The runs are long: an update's rows are
      // most of its parent's, in the same order.
      int* run = v.scratch_runs;
      int runs = 0;
      for (int a = 0; a < nb;) {
        if (to[a] < 0) {
          ++a;
          continue;
        }
        int e = a + 1;
        while (e < nb && to[e] == to[e - 1] + 1) ++e;
        run[2 * runs] = a;
        run[2 * runs + 1] = e;
        ++runs;
        a = e;
      }
      int first_run = 0;  // the first run that ends past b
      for (int b = 0; b < nb; ++b) {
        while (first_run < runs && run[2 * first_run + 1] <= b) ++first_run;
        if (to[b] < 0) continue;
        double* column = F + static_cast<std::size_t>(to[b]) * static_cast<std::size_t>(m);
        // Entry (a, b) of either layout at from[a].
        const double* from = v.fresh[c] ? block + static_cast<std::size_t>(b) * static_cast<std::size_t>(nb)
                                        : block + packedStart(nb, b);
        for (int r = first_run; r < runs; ++r) {
          const int a0 = run[2 * r] > b ? run[2 * r] : b;
          addTo(column + to[a0], from + a0, run[2 * r + 1] - a0);
        }
      }
    }
    for (int r = 0; r < m; ++r) v.position[rows[r]] = -1;
    FrontMatrix front(F, m, m);
    double* block = v.stack + top;
    if (m < kSmallFront) {
      if (!eliminateSmallFront(F, m, k, block)) return false;
    } else if (k == 1 && below == 0) {
      if (!(F[0] > 0)) return false;
      F[0] = std::sqrt(F[0]);
    } else if (k > 0) {
      auto F11 = front.topLeftCorner(k, k);
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(F11);
      if (llt.info() != Eigen::Success) return false;
      if (below > 0) {
        auto F21 = front.bottomLeftCorner(below, k);
        F11.triangularView<Eigen::Lower>().adjoint().solveInPlace<Eigen::OnTheRight>(F21);
        front.bottomRightCorner(below, below).selfadjointView<Eigen::Lower>().rankUpdate(F21, -1.0);
      }
    }
    if (m >= kSmallFront) {  // Eigen's blocking left the update in the front
      for (int b = 0; b < below; ++b) {
        std::memcpy(block + static_cast<std::size_t>(b) * static_cast<std::size_t>(below) + b,
                    F + static_cast<std::size_t>(k + b) * static_cast<std::size_t>(m) + k + b,
                    sizeof(double) * static_cast<std::size_t>(below - b));
      }
    }
    if (v.keep_to) {
      for (int b = 0; b < below; ++b) {
        std::memcpy(v.keep_to + v.update_start[s] + packedStart(below, b) + b,
                    block + static_cast<std::size_t>(b) * static_cast<std::size_t>(below) + b,
                    sizeof(double) * static_cast<std::size_t>(below - b));
      }
    }
    top += sq(below);
  }
  return true;
}

// L y = b by supernodes in order, then L^T x = y back; the held rows a kept
// supernode still has are set to zero in between, so they add nothing.
// One supernode's part in a solve: its rows, free columns, rows below and
// factor; false when it takes no more (nothing free, not wanted, or a lone
// unknown, divided by its pivot here, in either pass).
struct SolveBlock {
  const int* rows;
  int k, below;
  const double* L;
};
inline bool solveBlockOf(const FrontalView& v, int s, double* x, SolveBlock& b) {
  if ((v.wanted && !v.wanted[s]) || v.k[s] == 0) return false;
  b = {v.rows[s], v.k[s], v.m[s] - v.k[s], v.factor[s]};
  if (v.m[s] > 1) return true;
  x[b.rows[0]] /= b.L[0];
  return false;
}

// y[0..len) -= a x[0..len).
[[gnu::always_inline]] inline void subtractScaled(double* y, const double* x, double a, int len) {
  const Lanes by = splat(a);
  int r = 0;
  for (; r + kLanes <= len; r += kLanes) store(y + r, load(y + r) - load(x + r) * by);
  for (; r < len; ++r) y[r] -= a * x[r];
}

// x[0..len) . y[0..len).
[[gnu::always_inline]] inline double dot(const double* x, const double* y, int len) {
  Lanes acc0{}, acc1{};
  int r = 0;
  for (; r + 2 * kLanes <= len; r += 2 * kLanes) {
    acc0 = mulAdd(load(x + r), load(y + r), acc0);
    acc1 = mulAdd(load(x + r + kLanes), load(y + r + kLanes), acc1);
  }
  alignas(32) double lanes[kLanes];
  store(lanes, acc0 + acc1);
  double sum = 0;
  for (int l = 0; l < kLanes; ++l) sum += lanes[l];
  for (; r < len; ++r) sum += x[r] * y[r];
  return sum;
}

// Each supernode's rows gathered into one short vector, its factor's
// columns (m x k, contiguous) swept once per pass: forward, every column
// divided by its pivot and then taken off the rows below it (its own
// columns' and the update's at once); back, every column's rows below
// taken off by one dot product, then divided.
void frontalSolveHere(const FrontalView& v, double* x) {
  double* w = v.scratch;
  SolveBlock b;
  for (int s = 0; s < v.supernodes; ++s) {
    if (!solveBlockOf(v, s, x, b)) continue;
    const int m = b.k + b.below;
    bool zero = true;  // the load is local: most of y = L^-1 b stays zero
    for (int c = 0; c < b.k; ++c) zero = zero && x[b.rows[c]] == 0;
    if (zero) continue;
    for (int r = 0; r < m; ++r) w[r] = x[b.rows[r]];
    for (int c = 0; c < b.k; ++c) {
      const double* column = b.L + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
      w[c] /= column[c];
      subtractScaled(w + c + 1, column + c + 1, w[c], m - c - 1);
    }
    for (int r = 0; r < m; ++r) x[b.rows[r]] = w[r];
  }
  for (int h = 0; h < v.held_count; ++h) x[v.held[h]] = 0;
  for (int s = v.supernodes - 1; s >= 0; --s) {
    if (!solveBlockOf(v, s, x, b)) continue;
    const int m = b.k + b.below;
    for (int r = 0; r < m; ++r) w[r] = x[b.rows[r]];
    for (int c = b.k - 1; c >= 0; --c) {
      const double* column = b.L + static_cast<std::size_t>(c) * static_cast<std::size_t>(m);
      w[c] = (w[c] - dot(column + c + 1, w + c + 1, m - c - 1)) / column[c];
    }
    for (int c = 0; c < b.k; ++c) x[b.rows[c]] = w[c];
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem::detail
