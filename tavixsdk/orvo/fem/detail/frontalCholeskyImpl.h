#pragma once

// The numeric body of frontalFactor and frontalSolve, included by
// frontalCholesky.cpp and by frontalCholeskyAvx2.cpp alone: each builds it
// with its own flags against its own Eigen (the AVX2 file renames Eigen's
// namespace before including it), and the anonymous namespace keeps the two
// copies apart. It sees the factorisation through plain pointers only, so
// that no library template is instantiated here for AVX2 under a name the
// plain build shares.

#include <Eigen/Cholesky>

#include <cmath>
#include <cstddef>
#include <cstring>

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
  // is held (over all of its front's rows past its columns): read from
  // `update`, or written to `keep_to` (the one factorisation with nothing
  // held).
  const std::size_t* update_start;
  double* keep_to;
  const double* update;
  double *stack, *scratch;
  int *scratch_rows, *position;
  const int* held;  // positions
  int held_count;
};

namespace {

using FrontMatrix = Eigen::Map<Eigen::MatrixXd>;

inline std::size_t sq(int a) { return static_cast<std::size_t>(a) * static_cast<std::size_t>(a); }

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
    // storage has a front's room past the last one), so only the update is
    // copied out.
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
      for (int b = 0; b < nb; ++b) {
        if (to[b] < 0) continue;
        double* column = F + static_cast<std::size_t>(to[b]) * static_cast<std::size_t>(m);
        const double* from = block + static_cast<std::size_t>(b) * static_cast<std::size_t>(nb);
        if (v.fresh[c]) {  // every row present
          for (int a = b; a < nb; ++a) column[to[a]] += from[a];
        } else {
          for (int a = b; a < nb; ++a) {
            if (to[a] >= 0) column[to[a]] += from[a];
          }
        }
      }
    }
    for (int r = 0; r < m; ++r) v.position[rows[r]] = -1;
    FrontMatrix front(F, m, m);
    if (k == 1 && below == 0) {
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
    double* block = v.stack + top;
    for (int b = 0; b < below; ++b) {
      std::memcpy(block + static_cast<std::size_t>(b) * static_cast<std::size_t>(below) + b,
                  F + static_cast<std::size_t>(k + b) * static_cast<std::size_t>(m) + k + b,
                  sizeof(double) * static_cast<std::size_t>(below - b));
    }
    if (v.keep_to) std::memcpy(v.keep_to + v.update_start[s], block, sizeof(double) * sq(below));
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

void frontalSolveHere(const FrontalView& v, double* x) {
  double* y = v.scratch;
  SolveBlock b;
  for (int s = 0; s < v.supernodes; ++s) {
    if (!solveBlockOf(v, s, x, b)) continue;
    const Eigen::Map<const Eigen::MatrixXd> Ls(b.L, b.k + b.below, b.k);
    Eigen::Map<Eigen::VectorXd> ys(y, b.k);
    bool zero = true;  // the load is local: most of y = L^-1 b stays zero
    for (int c = 0; c < b.k; ++c) {
      ys[c] = x[b.rows[c]];
      zero = zero && ys[c] == 0;
    }
    if (zero) continue;
    Ls.topRows(b.k).triangularView<Eigen::Lower>().solveInPlace(ys);
    for (int c = 0; c < b.k; ++c) x[b.rows[c]] = ys[c];
    if (b.below > 0) {
      Eigen::Map<Eigen::VectorXd> z(y + b.k, b.below);
      z.noalias() = Ls.bottomRows(b.below) * ys;
      for (int r = 0; r < b.below; ++r) x[b.rows[b.k + r]] -= z[r];
    }
  }
  for (int h = 0; h < v.held_count; ++h) x[v.held[h]] = 0;
  for (int s = v.supernodes - 1; s >= 0; --s) {
    if (!solveBlockOf(v, s, x, b)) continue;
    const Eigen::Map<const Eigen::MatrixXd> Ls(b.L, b.k + b.below, b.k);
    Eigen::Map<Eigen::VectorXd> ys(y, b.k);
    for (int c = 0; c < b.k; ++c) ys[c] = x[b.rows[c]];
    if (b.below > 0) {
      Eigen::Map<Eigen::VectorXd> z(y + b.k, b.below);
      for (int r = 0; r < b.below; ++r) z[r] = x[b.rows[b.k + r]];
      ys.noalias() -= Ls.bottomRows(b.below).transpose() * z;
    }
    Ls.topRows(b.k).triangularView<Eigen::Lower>().adjoint().solveInPlace(ys);
    for (int c = 0; c < b.k; ++c) x[b.rows[c]] = ys[c];
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem::detail
