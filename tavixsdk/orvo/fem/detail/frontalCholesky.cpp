#include "tavixsdk/orvo/fem/detail/frontalCholesky.h"

#include <sys/mman.h>
#include <unistd.h>

#include <Eigen/OrderingMethods>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>

#include "tavixsdk/orvo/fem/detail/frontalCholeskyImpl.h"

namespace tavixsdk::orvo::fem::detail {

#ifdef TAVIX_FEM_DENSE_AVX2
// frontalCholeskyAvx2.cpp: the same with Eigen built for AVX2 and FMA.
bool frontalFactorAvx2(const FrontalView& v);
void frontalSolveAvx2(const FrontalView& v, double* x);
#endif

namespace {

using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;


// A's lower triangle with unknown i moved to at[i].
Matrix lowerIn(const Matrix& A, const std::vector<int>& at) {
  std::vector<Eigen::Triplet<double, int>> entries;
  entries.reserve(static_cast<std::size_t>(A.nonZeros()));
  for (int j = 0; j < A.outerSize(); ++j) {
    for (Matrix::InnerIterator it(A, j); it; ++it) {
      if (it.row() < j) continue;
      const int a = at[static_cast<std::size_t>(it.row())], b = at[static_cast<std::size_t>(j)];
      entries.emplace_back(std::max(a, b), std::min(a, b), it.value());
    }
  }
  Matrix B(A.rows(), A.cols());
  B.setFromTriplets(entries.begin(), entries.end());
  return B;
}

// The elimination tree of the matrix whose lower triangle is B.
std::vector<int> eliminationTree(const Matrix& B) {
  const Matrix U = B.transpose();  // column k: the rows i <= k of row k
  const auto n = static_cast<std::size_t>(B.rows());
  std::vector<int> parent(n, -1), ancestor(n, -1);
  for (int k = 0; k < static_cast<int>(n); ++k) {
    for (Matrix::InnerIterator it(U, k); it; ++it) {
      for (int i = static_cast<int>(it.row()); i != -1 && i < k;) {
        const int next = ancestor[static_cast<std::size_t>(i)];
        ancestor[static_cast<std::size_t>(i)] = k;
        if (next == -1) parent[static_cast<std::size_t>(i)] = k;
        i = next;
      }
    }
  }
  return parent;
}

// post[k]: the node that comes k-th in a postorder of the forest.
std::vector<int> postorder(const std::vector<int>& parent) {
  const int n = static_cast<int>(parent.size());
  std::vector<int> head(static_cast<std::size_t>(n), -1), next(static_cast<std::size_t>(n), -1),
      post, stack;
  for (int j = n - 1; j >= 0; --j) {  // children lists, ascending
    const int p = parent[static_cast<std::size_t>(j)];
    if (p == -1) continue;
    next[static_cast<std::size_t>(j)] = head[static_cast<std::size_t>(p)];
    head[static_cast<std::size_t>(p)] = j;
  }
  post.reserve(static_cast<std::size_t>(n));
  for (int root = 0; root < n; ++root) {
    if (parent[static_cast<std::size_t>(root)] != -1) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const int j = stack.back();
      const int c = head[static_cast<std::size_t>(j)];
      if (c == -1) {
        stack.pop_back();
        post.push_back(j);
      } else {
        head[static_cast<std::size_t>(j)] = next[static_cast<std::size_t>(c)];
        stack.push_back(c);
      }
    }
  }
  return post;
}

// Whether merging a supernode of `cols` columns into the dense trapezoid of
// `dense` entries, `zeros` of them zero, pays: small fronts cost their
// overhead more than their zeros (the thresholds of CHOLMOD's relaxed
// amalgamation).
bool worthMerging(long cols, double zeros, double dense) {
  const double z = dense > 0 ? zeros / dense : 0;
  return cols <= 4 || (cols <= 16 && z < 0.8) || (cols <= 48 && z < 0.1) || z < 0.05;
}

FrontalView viewOf(const FrontalPattern& p, FrontalFactor& f, bool keep_updates) {
  return FrontalView{p.supernodes(),
                     p.a_start.data(),
                     p.a_row.data(),
                     p.a_value.data(),
                     p.child_start.data(),
                     p.child.data(),
                     f.rows_of.data(),
                     f.m.data(),
                     f.k.data(),
                     f.factor_of.data(),
                     f.out_of.data(),
                     f.fresh.data(),
                     nullptr,
                     p.update_start.data(),
                     keep_updates ? const_cast<double*>(p.update.data()) : nullptr,
                     p.update.data(),
                     f.stack.data(),
                     f.scratch.data(),
                     f.scratch_rows.data(),
                     f.position.data(),
                     f.held.data(),
                     static_cast<int>(f.held.size()),
                     f.scratch_runs.data()};
}

double layout(const FrontalPattern& p, const char* held, FrontalFactor& f, bool all_fresh);

#ifdef TAVIX_FEM_DENSE_AVX2
bool avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

bool runFactor(const FrontalView& v) {
#ifdef TAVIX_FEM_DENSE_AVX2
  if (avx2()) return frontalFactorAvx2(v);
#endif
  return frontalFactorHere(v);
}

void runSolve(const FrontalView& v, double* x) {
#ifdef TAVIX_FEM_DENSE_AVX2
  if (avx2()) return frontalSolveAvx2(v, x);
#endif
  frontalSolveHere(v, x);
}

}  // namespace

std::size_t FrontalPattern::bytes() const {
  const std::size_t ints = at.size() + a_start.size() + a_row.size() + first.size() +
                           subtree_first.size() + rows_start.size() + rows.size() +
                           child_start.size() + child.size() + parent.size() + super_of.size();
  return ints * sizeof(int) + (value_start.size() + update_start.size()) * sizeof(std::size_t) +
         (a_value.size() + value.size() + update.size()) * sizeof(double);
}

FrontalPattern analyseFrontal(const Matrix& A, bool& ok, const std::atomic<bool>* give_up) {
  ok = false;
  const auto given_up = [give_up] { return give_up && give_up->load(std::memory_order_relaxed); };
  const int n = static_cast<int>(A.rows());
  const auto un = static_cast<std::size_t>(n);
  // The arrays, viewed by the pattern once complete.
  struct Owned {
    std::vector<int> at, a_start, a_row, first, subtree_first, rows_start, rows, child_start, child, parent,
        super_of;
    std::vector<std::size_t> value_start, update_start;
    std::vector<double> a_value, value, update;
  };
  auto owned = std::make_shared<Owned>();
  Owned& o = *owned;
  FrontalPattern p;
  p.n = n;
  // A fill-reducing order, then a postorder of its elimination tree (the
  // same fill), so every subtree's columns are consecutive.
  std::vector<int> at(un);
  {
    Matrix sym;
    sym = A.selfadjointView<Eigen::Lower>();
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pinv;
    Eigen::AMDOrdering<int>()(sym, pinv);
    const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> P = pinv.inverse();
    for (int i = 0; i < n; ++i) at[static_cast<std::size_t>(i)] = P.indices()(i);
  }
  {
    const std::vector<int> post = postorder(eliminationTree(lowerIn(A, at)));
    std::vector<int> rank(un);
    for (int k = 0; k < n; ++k)
      rank[static_cast<std::size_t>(post[static_cast<std::size_t>(k)])] = k;
    for (int& a : at) a = rank[static_cast<std::size_t>(a)];
  }
  if (given_up()) return {};
  const Matrix B = lowerIn(A, at);
  const std::vector<int> parent = eliminationTree(B);
  o.at = at;
  o.a_start.assign(B.outerIndexPtr(), B.outerIndexPtr() + n + 1);
  o.a_row.assign(B.innerIndexPtr(), B.innerIndexPtr() + B.nonZeros());
  o.a_value.assign(B.valuePtr(), B.valuePtr() + B.nonZeros());

  if (given_up()) return {};
  // The rows below the diagonal of each column of L: its own in A and its
  // children's but itself.
  std::vector<std::vector<int>> below(un);
  std::vector<int> child_count(un, 0), mark(un, -1);
  std::vector<std::vector<int>> children_of(un);
  for (int j = 0; j < n; ++j) {
    const int q = parent[static_cast<std::size_t>(j)];
    if (q != -1) {
      children_of[static_cast<std::size_t>(q)].push_back(j);
      ++child_count[static_cast<std::size_t>(q)];
    }
  }
  for (int j = 0; j < n; ++j) {
    std::vector<int>& rows = below[static_cast<std::size_t>(j)];
    mark[static_cast<std::size_t>(j)] = j;
    const auto add = [&](int i) {
      if (mark[static_cast<std::size_t>(i)] != j) {
        mark[static_cast<std::size_t>(i)] = j;
        rows.push_back(i);
      }
    };
    for (Matrix::InnerIterator it(B, j); it; ++it) add(static_cast<int>(it.row()));
    for (int c : children_of[static_cast<std::size_t>(j)]) {
      for (int i : below[static_cast<std::size_t>(c)]) add(i);
    }
    std::sort(rows.begin(), rows.end());
  }

  if (given_up()) return {};
  // Fundamental supernodes (a column whose only child is the one before it,
  // of the same pattern but that one), merged into their parents where it
  // pays; a merged supernode's columns stay a subtree with its last column
  // as root, so its rows are its columns and that column's rows below.
  struct Super {
    int first, last;
    double entries;  // the true ones of L in its columns
  };
  std::vector<Super> supers;
  const auto count = [&](int j) {
    return static_cast<long>(below[static_cast<std::size_t>(j)].size());
  };
  for (int j = 0; j < n;) {
    int last = j;
    double entries = static_cast<double>(count(j) + 1);
    while (last + 1 < n && parent[static_cast<std::size_t>(last)] == last + 1 &&
           child_count[static_cast<std::size_t>(last + 1)] == 1 &&
           count(last) == count(last + 1) + 1) {
      ++last;
      entries += static_cast<double>(count(last) + 1);
    }
    Super cur{j, last, entries};
    while (!supers.empty()) {
      const Super& t = supers.back();
      const int q = parent[static_cast<std::size_t>(t.last)];
      if (q < cur.first || q > cur.last) break;
      const long cols = cur.last - t.first + 1;
      const long m = cols + count(cur.last);
      const double dense = static_cast<double>(cols * m - cols * (cols - 1) / 2);
      const double entries_after = cur.entries + t.entries;
      if (!worthMerging(cols, dense - entries_after, dense)) break;
      cur.first = t.first;
      cur.entries = entries_after;
      supers.pop_back();
    }
    supers.push_back(cur);
    j = last + 1;
  }

  if (given_up()) return {};
  const auto ns = supers.size();
  std::vector<int> super_of(un);
  o.first.resize(ns + 1);
  o.subtree_first.resize(ns);
  o.rows_start.resize(ns + 1);
  o.value_start.resize(ns + 1);
  o.update_start.resize(ns + 1);
  std::vector<std::vector<int>> kids(ns);
  for (std::size_t s = 0; s < ns; ++s) {
    o.first[s] = supers[s].first;
    for (int j = supers[s].first; j <= supers[s].last; ++j)
      super_of[static_cast<std::size_t>(j)] = static_cast<int>(s);
  }
  o.first[ns] = n;
  std::size_t values = 0, updates = 0, stack = 0, stack_most = 0;
  std::vector<std::size_t> pushed;  // the stack's blocks
  for (std::size_t s = 0; s < ns; ++s) {
    o.rows_start[s] = static_cast<int>(o.rows.size());
    for (int j = supers[s].first; j <= supers[s].last; ++j) o.rows.push_back(j);
    const auto& tail = below[static_cast<std::size_t>(supers[s].last)];
    o.rows.insert(o.rows.end(), tail.begin(), tail.end());
    const int q = parent[static_cast<std::size_t>(supers[s].last)];
    if (q != -1)
      kids[static_cast<std::size_t>(super_of[static_cast<std::size_t>(q)])].push_back(
          static_cast<int>(s));
    o.subtree_first[s] =
        kids[s].empty() ? o.first[s] : o.subtree_first[static_cast<std::size_t>(kids[s].front())];
    const auto k = static_cast<std::size_t>(supers[s].last - supers[s].first + 1);
    const auto m = k + tail.size();
    p.front_doubles = std::max(p.front_doubles, m * m);
    o.value_start[s] = values;
    values += m * k;
    o.update_start[s] = updates;
    updates += tail.size() * (tail.size() + 1) / 2;
    // The stack as a factorisation with every supernode afresh leaves it:
    // this front's children taken off, its own update put on.
    for (std::size_t c = 0; c < kids[s].size(); ++c) {
      stack -= pushed.back();
      pushed.pop_back();
    }
    pushed.push_back(tail.size() * tail.size());
    stack += pushed.back();
    stack_most = std::max(stack_most, stack);
  }
  o.rows_start[ns] = static_cast<int>(o.rows.size());
  o.value_start[ns] = values;
  o.update_start[ns] = updates;
  o.child_start.resize(ns + 1);
  for (std::size_t s = 0; s < ns; ++s) {
    o.child_start[s] = static_cast<int>(o.child.size());
    o.child.insert(o.child.end(), kids[s].begin(), kids[s].end());
  }
  o.child_start[ns] = static_cast<int>(o.child.size());
  o.parent.assign(ns, -1);
  for (std::size_t s = 0; s < ns; ++s) {
    for (int c : kids[s]) o.parent[static_cast<std::size_t>(c)] = static_cast<int>(s);
  }
  o.super_of = std::move(super_of);
  p.stack_doubles = stack_most;
  o.value.assign(values + p.front_doubles, 0.0);
  o.update.assign(updates, 0.0);
  p.at = o.at;
  p.a_start = o.a_start;
  p.a_row = o.a_row;
  p.a_value = o.a_value;
  p.first = o.first;
  p.subtree_first = o.subtree_first;
  p.rows_start = o.rows_start;
  p.rows = o.rows;
  p.child_start = o.child_start;
  p.child = o.child;
  p.parent = o.parent;
  p.super_of = o.super_of;
  p.value_start = o.value_start;
  p.update_start = o.update_start;
  // A front's room past the last factor is the analysis's own: each is
  // made in place.
  p.value = std::span<const double>(o.value.data(), values);
  p.update = o.update;
  p.storage = std::move(owned);
  if (given_up()) return {};
  // A's own factor and updates, kept.
  FrontalFactor f;
  const std::vector<char> none(un, 0);
  layout(p, none.data(), f, true);
  ok = runFactor(viewOf(p, f, true));
  return p;
}

namespace {

// The layout of one factorisation: every supernode made afresh when
// `all_fresh` (A's own, into the pattern's storage), else those with a held
// unknown in their subtree.
double layout(const FrontalPattern& p, const char* held, FrontalFactor& f, bool all_fresh) {
  const int ns = p.supernodes(), n = p.n;
  const auto uns = static_cast<std::size_t>(ns);
  f.rows_of.resize(uns);
  f.m.resize(uns);
  f.k.resize(uns);
  f.factor_of.resize(uns);
  f.out_of.resize(uns);
  f.fresh.resize(uns);
  f.rows.resize(p.rows.size());
  f.fresh_start.resize(uns);
  if (all_fresh) f.stack.atLeast(p.stack_doubles, p.stack_doubles);
  f.position.assign(static_cast<std::size_t>(n), -1);
  f.held.clear();
  f.held_before.resize(static_cast<std::size_t>(n) + 1);
  f.held_before[0] = 0;
  for (int j = 0; j < n; ++j) {
    if (held[j]) f.held.push_back(j);
    f.held_before[static_cast<std::size_t>(j) + 1] = static_cast<int>(f.held.size());
  }
  int out = 0;
  std::size_t values = 0, widest = 1, room = 0, stack = 0, stack_most = 0;
  double flops = 0;
  for (int s = 0; s < ns; ++s) {
    const auto us = static_cast<std::size_t>(s);
    const int cols = p.first[us + 1] - p.first[us];
    const int* rows = p.rows.data() + p.rows_start[us];
    const int m = p.rows_start[us + 1] - p.rows_start[us];
    widest = std::max(widest, static_cast<std::size_t>(m));
    const bool fresh =
        all_fresh || f.held_before[static_cast<std::size_t>(p.first[us + 1])] >
                         f.held_before[static_cast<std::size_t>(p.subtree_first[us])];
    f.fresh[us] = fresh;
    if (!fresh || all_fresh) {
      f.rows_of[us] = rows;
      f.m[us] = m;
      f.k[us] = cols;
      f.factor_of[us] = p.value.data() + p.value_start[us];
      f.out_of[us] = all_fresh ? const_cast<double*>(f.factor_of[us]) : nullptr;
      if (all_fresh) flops += static_cast<double>(m) * m * m;
      continue;
    }
    const int start = out;
    int k = 0;
    for (int r = 0; r < m; ++r) {
      if (held[rows[r]]) continue;
      f.rows[static_cast<std::size_t>(out++)] = rows[r];
      if (r < cols) ++k;
    }
    const int mf = out - start;
    f.rows_of[us] = f.rows.data() + start;
    f.m[us] = mf;
    f.k[us] = k;
    f.fresh_start[us] = values;
    // Made in place: its whole front from there on.
    room = std::max(room, values + static_cast<std::size_t>(mf) * static_cast<std::size_t>(mf));
    values += static_cast<std::size_t>(mf) * static_cast<std::size_t>(k);
    const double dk = k, db = mf - k;
    flops += dk * dk * dk / 3 + dk * dk * db + dk * db * db + static_cast<double>(mf) * mf;
    for (int q = p.child_start[us]; q < p.child_start[us + 1]; ++q) {
      const auto c = static_cast<std::size_t>(p.child[static_cast<std::size_t>(q)]);
      const auto nb = static_cast<std::size_t>(f.m[c] - f.k[c]);
      if (f.fresh[c]) {
        stack -= nb * nb;  // taken off the stack
      } else {
        flops += static_cast<double>(nb * nb);  // a kept update added in
      }
    }
    stack += static_cast<std::size_t>(mf - k) * static_cast<std::size_t>(mf - k);
    stack_most = std::max(stack_most, stack);
  }
  if (!all_fresh) {
    // Only the room this set's fresh fronts take: a first set after open
    // touches no more memory than it uses.
    f.value.atLeast(room, p.value.size() + p.front_doubles);
    f.stack.atLeast(stack_most, p.stack_doubles);
    for (std::size_t s = 0; s < uns; ++s) {
      if (!f.fresh[s]) continue;
      f.out_of[s] = f.value.data() + f.fresh_start[s];
      f.factor_of[s] = f.out_of[s];
    }
  }
  f.scratch.resize(widest);
  f.scratch_rows.resize(widest);
  f.scratch_runs.resize(2 * widest);
  return flops;
}

}  // namespace

double frontalPlan(const FrontalPattern& p, const char* held, FrontalFactor& f) {
  return layout(p, held, f, false);
}

void frontalReserve(const FrontalPattern& p, FrontalFactor& f) {
  // Every supernode fresh with nothing held: the most any set takes.
  f.value.atLeast(p.value.size() + p.front_doubles, p.value.size() + p.front_doubles);
  f.stack.atLeast(p.stack_doubles, p.stack_doubles);
  f.value.touch();
  f.stack.touch();
  // Every per-supernode and per-position array at its full length, and
  // room for every unknown held.
  const std::vector<char> none(static_cast<std::size_t>(p.n), 0);
  layout(p, none.data(), f, false);
  f.held.reserve(static_cast<std::size_t>(p.n));
  f.wanted.assign(static_cast<std::size_t>(p.supernodes()), 0);
}

void FrontalRoom::atLeast(std::size_t n, std::size_t most) {
  if (n <= size_) return;
  const std::size_t grown = std::max(n, std::min(most, size_ + size_ / 2));
  doubles_.reset(new double[grown]);  // not value-initialised: nothing is written here
  size_ = grown;
}

void FrontalRoom::touch() {
  if (!bringIn(doubles_.get(), size_ * sizeof(double))) std::fill_n(doubles_.get(), size_, 0.0);
}

bool bringIn(void* data, std::size_t bytes) {
  if (bytes == 0) return true;
#ifdef MADV_POPULATE_WRITE
  // From the first page to the last; bringing a page in writes nothing to
  // it, so pages shared with other memory take no harm.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

bool frontalFactor(const FrontalPattern& p, FrontalFactor& f) {
  return runFactor(viewOf(p, f, false));
}

void frontalSolve(const FrontalPattern& p, FrontalFactor& f, double* x, const char* needed) {
  FrontalView v = viewOf(p, f, false);
  if (needed) {
    // The marked ones' supernodes and every ancestor of them: a postorder
    // has each parent after its children.
    const auto ns = static_cast<std::size_t>(p.supernodes());
    f.wanted.assign(ns, 0);
    for (int j = 0; j < p.n; ++j) {
      if (needed[j]) f.wanted[static_cast<std::size_t>(p.super_of[static_cast<std::size_t>(j)])] = 1;
    }
    for (std::size_t s = 0; s < ns; ++s) {
      if (f.wanted[s] && p.parent[s] >= 0) f.wanted[static_cast<std::size_t>(p.parent[s])] = 1;
    }
    v.wanted = f.wanted.data();
  }
  runSolve(v, x);
}

}  // namespace tavixsdk::orvo::fem::detail

namespace tavixsdk::orvo::fem::detail {

std::string checkFrontal(const FrontalPattern& p, const Matrix& A) {
  const int n = static_cast<int>(A.rows());
  const auto un = static_cast<std::size_t>(n);
  if (A.cols() != n || !A.isCompressed()) return "a stiffness that is not square and compressed";
  if (p.n != n) return "made for another number of unknowns";

  // The order: each position once.
  if (p.at.size() != un) return "an order of another length";
  {
    std::vector<char> seen(un, 0);
    for (const int a : p.at) {
      if (a < 0 || a >= n) return "an order with a position out of range";
      if (seen[static_cast<std::size_t>(a)]++) return "an order that names a position twice";
    }
  }

  // A's lower triangle in that order: columns of ascending rows on or below
  // the diagonal, exactly A's entries with their values.
  if (p.a_start.size() != un + 1 || p.a_start[0] != 0) return "column starts of another length";
  for (int j = 0; j < n; ++j) {
    if (p.a_start[static_cast<std::size_t>(j) + 1] < p.a_start[static_cast<std::size_t>(j)])
      return "a column start that goes back";
  }
  if (static_cast<std::size_t>(p.a_start[un]) != p.a_row.size() || p.a_row.size() != p.a_value.size())
    return "column starts past the stiffness's entries";
  {
    // The same entries, values included, as A's lower triangle: equal
    // counts and equal sums of a hash of each (row, column, value) by A's
    // own numbering. A sum does not depend on the order, so both sides are
    // read straight through, once (looking each entry up would cost the
    // open several milliseconds), and rows ascending leave no entry twice.
    std::vector<int> unknown(un);
    for (int i = 0; i < n; ++i) unknown[static_cast<std::size_t>(p.at[static_cast<std::size_t>(i)])] = i;
    const auto hash = [](int row, int col, double value) {
      std::uint64_t z = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32 |
                         static_cast<std::uint32_t>(col)) * 0x9e3779b97f4a7c15ULL +
                        std::bit_cast<std::uint64_t>(value);
      z ^= z >> 31;
      return z * 0xbf58476d1ce4e5b9ULL;
    };
    const int* const start = p.a_start.data();
    const int* const row = p.a_row.data();
    const double* const value = p.a_value.data();
    std::uint64_t of_a = 0, of_p = 0;
    for (int j = 0; j < n; ++j) {
      const int b = unknown[static_cast<std::size_t>(j)];
      int before = j - 1;
      for (int q = start[j]; q < start[j + 1]; ++q) {
        const int r = row[q];
        if (r < j || r >= n) return "a stiffness entry out of range";
        if (r <= before) return "a column's rows not ascending";
        before = r;
        const int a = unknown[static_cast<std::size_t>(r)];
        of_p += hash(std::max(a, b), std::min(a, b), value[q]);
      }
    }
    std::size_t lower = 0;
    const int* const k_start = A.outerIndexPtr();
    const int* const k_row = A.innerIndexPtr();
    const double* const k_value = A.valuePtr();
    for (int c = 0; c < n; ++c) {
      for (int q = k_start[c]; q < k_start[c + 1]; ++q) {
        if (k_row[q] < c) continue;
        ++lower;
        of_a += hash(k_row[q], c, k_value[q]);
      }
    }
    if (lower != p.a_row.size() || of_a != of_p) return "entries that are not the stiffness's";
  }

  // The supernodes: consecutive columns covering all, each front its own
  // columns and then ascending rows below them.
  if (p.first.size() < 2 || p.first[0] != 0 || p.first.back() != n) return "supernodes that do not cover the columns";
  const auto ns = p.first.size() - 1;
  if (p.subtree_first.size() != ns || p.rows_start.size() != ns + 1 || p.child_start.size() != ns + 1 ||
      p.parent.size() != ns || p.super_of.size() != un || p.value_start.size() != ns + 1 ||
      p.update_start.size() != ns + 1) {
    return "supernode arrays of another length";
  }
  if (p.rows_start[0] != 0 || p.child_start[0] != 0 || p.value_start[0] != 0 || p.update_start[0] != 0)
    return "supernode starts that do not begin at zero";
  std::size_t front_most = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    if (p.first[s + 1] <= p.first[s]) return "a supernode of no columns";
    if (p.first[s + 1] > n) return "supernodes that do not cover the columns";
    if (p.rows_start[s + 1] < p.rows_start[s] || p.child_start[s + 1] < p.child_start[s])
      return "a supernode start that goes back";
    const int k = p.first[s + 1] - p.first[s], m = p.rows_start[s + 1] - p.rows_start[s];
    if (static_cast<std::size_t>(p.rows_start[s + 1]) > p.rows.size()) return "a front past the rows";
    if (m < k) return "a supernode wider than its front";
    for (int j = p.first[s]; j < p.first[s + 1]; ++j) {
      if (p.super_of[static_cast<std::size_t>(j)] != static_cast<int>(s)) return "a column's supernode that is not its own";
    }
    const int* rows = p.rows.data() + p.rows_start[s];
    for (int r = 0; r < m; ++r) {
      if (r < k ? rows[r] != p.first[s] + r : rows[r] <= rows[r - 1] || rows[r] >= n)
        return "a front whose rows are not its columns and then ascending rows below";
    }
    const auto um = static_cast<std::size_t>(m), uk = static_cast<std::size_t>(k), below = um - uk;
    if (p.value_start[s + 1] < p.value_start[s] || p.value_start[s + 1] - p.value_start[s] != um * uk)
      return "a factor's size that is not its front's";
    if (p.update_start[s + 1] < p.update_start[s] || p.update_start[s + 1] - p.update_start[s] != below * (below + 1) / 2)
      return "an update's size that is not its front's";
    front_most = std::max(front_most, um * um);
  }
  if (static_cast<std::size_t>(p.rows_start[ns]) != p.rows.size() ||
      static_cast<std::size_t>(p.child_start[ns]) != p.child.size() || p.value_start[ns] != p.value.size() ||
      p.update_start[ns] != p.update.size()) {
    return "supernode arrays past their ends";
  }
  if (p.front_doubles != front_most) return "room for a front that is not the largest front's";

  // The tree: each supernode's parent the one of its first row below (none
  // for a root), its children listed once, ascending, and in postorder
  // (each subtree consecutive, ending right before its root), so the
  // updates on the stack are always the next one's children's.
  std::vector<int> lowest(ns);  // the first supernode of each subtree
  std::size_t children = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    const int k = p.first[s + 1] - p.first[s], m = p.rows_start[s + 1] - p.rows_start[s];
    const int want = m > k ? p.super_of[static_cast<std::size_t>(p.rows[static_cast<std::size_t>(p.rows_start[s] + k)])] : -1;
    if (p.parent[s] != want) return "a supernode's parent that is not the one of its rows below";
    if (want != -1) ++children;
    const int c0 = p.child_start[s], c1 = p.child_start[s + 1];
    int expect = static_cast<int>(s);
    for (int q = c1 - 1; q >= c0; --q) {  // from the last child back
      const int c = p.child[static_cast<std::size_t>(q)];
      if (c < 0 || c >= static_cast<int>(s) || p.parent[static_cast<std::size_t>(c)] != static_cast<int>(s))
        return "a child that is not one";
      if (c != expect - 1) return "supernodes not in postorder";
      expect = lowest[static_cast<std::size_t>(c)];
    }
    lowest[s] = expect;
    if (p.subtree_first[s] != p.first[static_cast<std::size_t>(expect)]) return "a subtree's first column that is not its own";
  }
  if (children != p.child.size()) return "a child listed twice or not at all";

  // Each front holds its columns' entries of A and its children's rows
  // below; and the stack's most, as a factorisation with every supernode
  // afresh leaves it.
  std::vector<int> mark(un, -1);
  std::vector<std::size_t> pushed;
  std::size_t stack = 0, stack_most = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    for (int r = p.rows_start[s]; r < p.rows_start[s + 1]; ++r) mark[static_cast<std::size_t>(p.rows[static_cast<std::size_t>(r)])] = static_cast<int>(s);
    for (int j = p.first[s]; j < p.first[s + 1]; ++j) {
      for (int q = p.a_start[static_cast<std::size_t>(j)]; q < p.a_start[static_cast<std::size_t>(j) + 1]; ++q) {
        if (mark[static_cast<std::size_t>(p.a_row[static_cast<std::size_t>(q)])] != static_cast<int>(s))
          return "a stiffness entry outside its column's front";
      }
    }
    for (int q = p.child_start[s]; q < p.child_start[s + 1]; ++q) {
      const auto c = static_cast<std::size_t>(p.child[static_cast<std::size_t>(q)]);
      const int k = p.first[c + 1] - p.first[c];
      for (int r = p.rows_start[c] + k; r < p.rows_start[c + 1]; ++r) {
        if (mark[static_cast<std::size_t>(p.rows[static_cast<std::size_t>(r)])] != static_cast<int>(s))
          return "a child's rows below not in its parent's front";
      }
      stack -= pushed.back();
      pushed.pop_back();
    }
    const auto below = static_cast<std::size_t>(p.rows_start[s + 1] - p.rows_start[s] - (p.first[s + 1] - p.first[s]));
    pushed.push_back(below * below);
    stack += pushed.back();
    stack_most = std::max(stack_most, stack);
  }
  if (p.stack_doubles != stack_most) return "room for the stack of updates that is not what it takes";
  return {};
}

}  // namespace tavixsdk::orvo::fem::detail
