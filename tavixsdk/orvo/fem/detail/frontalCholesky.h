#pragma once

// A sparse Cholesky factorisation of any principal submatrix of one
// symmetric positive definite matrix A (the stiffness with some unknowns
// held), by supernodes over an elimination order analysed once for A.
//
// Removing unknowns from A only ever removes fill: in A's order the factor
// of a principal submatrix has at most A's pattern. So the order, the
// elimination tree and the supernodes (columns of one pattern, merged
// further where few zeros are added) are worked out once, and so is A's own
// factor: a supernode with no held unknown in its subtree has A's factor
// (the held rows of it are simply not used) and leaves A's update to its
// parent, so only the supernodes on the paths from the held unknowns to the
// roots are made afresh, each without the held rows. For the dome that is
// 10 to 20 million operations, where a dense block of the same set costs up
// to twenty times as much.
//
// The numeric work (frontalFactor, frontalSolve) is also built for AVX2 and
// FMA and chosen at run time, as the dense one is (denseCholesky.h).

#include <Eigen/SparseCore>

#include <atomic>
#include <cstddef>
#include <vector>

namespace tavixsdk::orvo::fem::detail {

/// What is worked out once for A; positions are those of the factorised
/// order.
struct FrontalPattern {
  int n = 0;
  std::vector<int> at;  // at[i]: the position of A's unknown i
  // A's lower triangle in the factorised order, by columns.
  std::vector<int> a_start, a_row;
  std::vector<double> a_value;
  // Supernode s: columns first[s] .. first[s + 1] - 1, its subtree's from
  // subtree_first[s]; its front's rows (its columns, then the rows below,
  // ascending) rows[rows_start[s] .. rows_start[s + 1]); its children
  // child[child_start[s] .. child_start[s + 1]), ascending.
  std::vector<int> first, subtree_first, rows_start, rows, child_start, child;
  std::vector<int> parent;    // per supernode, -1 for a root
  std::vector<int> super_of;  // per position, its supernode
  // A's own factor (m x k per supernode, by columns, from value_start[s];
  // a front's room past the last)
  // and the update each supernode leaves for its parent (the lower triangle
  // of its rows below, from update_start[s]).
  std::vector<std::size_t> value_start, update_start;
  std::vector<double> value, update;
  // The most one factorisation needs: the largest front (m x m) and the
  // stack of pending updates.
  std::size_t front_doubles = 0, stack_doubles = 0;
  int supernodes() const { return static_cast<int>(first.size()) - 1; }
  /// The bytes kept.
  std::size_t bytes() const;
};

/// Analyses and factorises `A` (symmetric, compressed; only its lower
/// triangle is read). False in `ok` when it is not positive definite, or
/// when `give_up` turned true on the way (then nothing is returned).
FrontalPattern analyseFrontal(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& A, bool& ok,
                              const std::atomic<bool>* give_up = nullptr);

/// One factorisation of A with some unknowns held; grown, never shrunk.
struct FrontalFactor {
  // Per supernode: its rows, their count, its free columns (the first k
  // rows), its factor; whether it is made afresh for this set.
  std::vector<const int*> rows_of;
  std::vector<int> m, k;
  std::vector<const double*> factor_of;
  std::vector<double*> out_of;  // where a fresh one is written
  std::vector<char> fresh, wanted;  // wanted: solved for (frontalSolve)
  std::vector<int> rows, held;
  std::vector<double> value, stack, scratch;
  std::vector<int> scratch_rows;
  std::vector<int> position;     // per unknown: its row in the front being made, or -1
  std::vector<int> held_before;  // held unknowns before each position
};

/// Lays out the factorisation of A without the unknowns `held` marks (one
/// char per position of the factorised order) and returns its cost in
/// floating-point operations, assembly included.
double frontalPlan(const FrontalPattern& p, const char* held, FrontalFactor& f);

/// The numeric factorisation laid out by frontalPlan. False when the
/// matrix is not positive definite.
bool frontalFactor(const FrontalPattern& p, FrontalFactor& f);

/// Solves in place for x (n values by position); held positions come out
/// zero. With `needed` (a char per position), only the unknowns marked and
/// those they depend on (their supernodes' ancestors) are solved for, the
/// rest left as they are: x must then be zero but at marked positions (a
/// local load costs only the paths from it to the roots).
void frontalSolve(const FrontalPattern& p, FrontalFactor& f, double* x, const char* needed = nullptr);

}  // namespace tavixsdk::orvo::fem::detail
