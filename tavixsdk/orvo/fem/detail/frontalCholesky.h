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
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavixsdk::orvo::fem::detail {

/// What is worked out once for A; positions are those of the factorised
/// order. Views of arrays held by `storage` (an analysis's own), or by
/// whoever made the pattern from a mapped file, which then outlives it.
struct FrontalPattern {
  int n = 0;
  std::span<const int> at;  // at[i]: the position of A's unknown i
  // A's lower triangle in the factorised order, by columns.
  std::span<const int> a_start, a_row;
  std::span<const double> a_value;
  // Supernode s: columns first[s] .. first[s + 1] - 1, its subtree's from
  // subtree_first[s]; its front's rows (its columns, then the rows below,
  // ascending) rows[rows_start[s] .. rows_start[s + 1]); its children
  // child[child_start[s] .. child_start[s + 1]), ascending.
  std::span<const int> first, subtree_first, rows_start, rows, child_start, child;
  std::span<const int> parent;    // per supernode, -1 for a root
  std::span<const int> super_of;  // per position, its supernode
  // A's own factor (m x k per supernode, by columns, from value_start[s])
  // and the update each supernode leaves for its parent (the lower triangle
  // of its rows below, packed by columns, from update_start[s]).
  std::span<const std::size_t> value_start, update_start;
  std::span<const double> value, update;
  // The most one factorisation needs: the largest front (m x m) and the
  // stack of pending updates.
  std::size_t front_doubles = 0, stack_doubles = 0;
  std::shared_ptr<const void> storage;
  int supernodes() const { return first.empty() ? 0 : static_cast<int>(first.size()) - 1; }
  /// The bytes its arrays take, wherever they are.
  std::size_t bytes() const;
};

/// Why `p` cannot be the pattern and factor of `A` (empty when it can): the
/// checks a pattern read from a file must pass before any of it is used.
/// Every index in range, every start monotone and every length what the
/// structure implies (the numeric work then reads and writes only within
/// its arrays and its own storage); the order a bijection, the supernodes a
/// postordered tree whose fronts start with their own columns, every
/// child's rows below among its parent's, A's every entry (values
/// included) in its column's front.
std::string checkFrontal(const FrontalPattern& p, const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& A);

/// Analyses and factorises `A` (symmetric, compressed; only its lower
/// triangle is read). False in `ok` when it is not positive definite, or
/// when `give_up` turned true on the way (then nothing is returned).
FrontalPattern analyseFrontal(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& A, bool& ok,
                              const std::atomic<bool>* give_up = nullptr);

/// Brings the pages of [data, data + bytes) in, writable, without writing
/// to them: asked of the kernel for all at once, in about half the time of
/// a fault per page. False where it cannot be (a kernel before 5.14); the
/// pages then come in as they are first written.
bool bringIn(void* data, std::size_t bytes);

/// Room for doubles that grows without writing them, nor keeping what it
/// held.
class FrontalRoom {
 public:
  double* data() { return doubles_.get(); }
  const double* data() const { return doubles_.get(); }
  std::size_t size() const { return size_; }
  /// At least `n` doubles, by half again at a time but never past `most`.
  void atLeast(std::size_t n, std::size_t most);
  /// Brings every page in, writable, so that no later use faults (written
  /// through where bringIn cannot).
  void touch();

 private:
  std::unique_ptr<double[]> doubles_;
  std::size_t size_ = 0;
};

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
  FrontalRoom value, stack;
  std::vector<double> scratch;
  std::vector<int> scratch_rows, scratch_runs;
  std::vector<int> position;     // per unknown: its row in the front being made, or -1
  std::vector<int> held_before;  // held unknowns before each position
  std::vector<std::size_t> fresh_start;  // a fresh supernode's factor in `value`
};

/// Lays out the factorisation of A without the unknowns `held` marks (one
/// char per position of the factorised order) and returns its cost in
/// floating-point operations, assembly included.
double frontalPlan(const FrontalPattern& p, const char* held, FrontalFactor& f);

/// Grows `f`'s storage to what any set can need and brings it in, so that
/// no later plan, factorisation or solve allocates or first touches memory
/// (frontalPlan alone grows it to what its set needs). Before frontalPlan:
/// a plan's pointers into it would move.
void frontalReserve(const FrontalPattern& p, FrontalFactor& f);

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
