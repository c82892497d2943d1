#include "tavixsdk/orvo/fem/detail/frontalCholesky.h"

#include <Eigen/OrderingMethods>

#include <algorithm>
#include <atomic>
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
                     static_cast<int>(f.held.size())};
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
  p.at = at;
  p.a_start.assign(B.outerIndexPtr(), B.outerIndexPtr() + n + 1);
  p.a_row.assign(B.innerIndexPtr(), B.innerIndexPtr() + B.nonZeros());
  p.a_value.assign(B.valuePtr(), B.valuePtr() + B.nonZeros());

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
  p.first.resize(ns + 1);
  p.subtree_first.resize(ns);
  p.rows_start.resize(ns + 1);
  p.value_start.resize(ns + 1);
  p.update_start.resize(ns + 1);
  std::vector<std::vector<int>> kids(ns);
  for (std::size_t s = 0; s < ns; ++s) {
    p.first[s] = supers[s].first;
    for (int j = supers[s].first; j <= supers[s].last; ++j)
      super_of[static_cast<std::size_t>(j)] = static_cast<int>(s);
  }
  p.first[ns] = n;
  std::size_t values = 0, updates = 0, stack = 0, stack_most = 0;
  std::vector<std::size_t> pushed;  // the stack's blocks
  for (std::size_t s = 0; s < ns; ++s) {
    p.rows_start[s] = static_cast<int>(p.rows.size());
    for (int j = supers[s].first; j <= supers[s].last; ++j) p.rows.push_back(j);
    const auto& tail = below[static_cast<std::size_t>(supers[s].last)];
    p.rows.insert(p.rows.end(), tail.begin(), tail.end());
    const int q = parent[static_cast<std::size_t>(supers[s].last)];
    if (q != -1)
      kids[static_cast<std::size_t>(super_of[static_cast<std::size_t>(q)])].push_back(
          static_cast<int>(s));
    p.subtree_first[s] =
        kids[s].empty() ? p.first[s] : p.subtree_first[static_cast<std::size_t>(kids[s].front())];
    const auto k = static_cast<std::size_t>(supers[s].last - supers[s].first + 1);
    const auto m = k + tail.size();
    p.front_doubles = std::max(p.front_doubles, m * m);
    p.value_start[s] = values;
    values += m * k;
    p.update_start[s] = updates;
    updates += tail.size() * tail.size();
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
  p.rows_start[ns] = static_cast<int>(p.rows.size());
  p.value_start[ns] = values;
  p.update_start[ns] = updates;
  p.child_start.resize(ns + 1);
  for (std::size_t s = 0; s < ns; ++s) {
    p.child_start[s] = static_cast<int>(p.child.size());
    p.child.insert(p.child.end(), kids[s].begin(), kids[s].end());
  }
  p.child_start[ns] = static_cast<int>(p.child.size());
  p.parent.assign(ns, -1);
  for (std::size_t s = 0; s < ns; ++s) {
    for (int c : kids[s]) p.parent[static_cast<std::size_t>(c)] = static_cast<int>(s);
  }
  p.super_of = std::move(super_of);
  p.stack_doubles = stack_most;
  p.value.assign(values + p.front_doubles, 0.0);
  p.update.assign(updates, 0.0);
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
  // A front's room past the last factor: each is made in place.
  if (!all_fresh) f.value.resize(p.value.size() + p.front_doubles);
  f.stack.resize(p.stack_doubles);
  f.position.assign(static_cast<std::size_t>(n), -1);
  f.held.clear();
  f.held_before.resize(static_cast<std::size_t>(n) + 1);
  f.held_before[0] = 0;
  for (int j = 0; j < n; ++j) {
    if (held[j]) f.held.push_back(j);
    f.held_before[static_cast<std::size_t>(j) + 1] = static_cast<int>(f.held.size());
  }
  int out = 0;
  std::size_t values = 0, widest = 1;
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
    f.out_of[us] = f.value.data() + values;
    f.factor_of[us] = f.out_of[us];
    values += static_cast<std::size_t>(mf) * static_cast<std::size_t>(k);
    const double dk = k, db = mf - k;
    flops += dk * dk * dk / 3 + dk * dk * db + dk * db * db + static_cast<double>(mf) * mf;
    for (int q = p.child_start[us]; q < p.child_start[us + 1]; ++q) {  // kept updates added in
      const auto c = static_cast<std::size_t>(p.child[static_cast<std::size_t>(q)]);
      if (!f.fresh[c]) {
        const double nb = f.m[c] - f.k[c];
        flops += nb * nb;
      }
    }
  }
  f.scratch.resize(widest);
  f.scratch_rows.resize(widest);
  return flops;
}

}  // namespace

double frontalPlan(const FrontalPattern& p, const char* held, FrontalFactor& f) {
  return layout(p, held, f, false);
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
