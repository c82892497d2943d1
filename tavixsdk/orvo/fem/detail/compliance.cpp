#include "tavixsdk/orvo/fem/detail/compliance.h"

#include <Eigen/SparseCholesky>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tavixsdk/utils/thread.h"

namespace tavixsdk::orvo::fem::detail {

namespace {

enum class Phase { Running, Ready, Failed, Stopped };

constexpr int kBlock = 32;

// One factorised system K = P^T L D L^T P: L unit lower by columns.
struct Factor {
  int n;
  const int* start;
  const int* row;
  const double* value;
  const double* D;
};

// Solves K X = E in place for kBlock right-hand sides laid side by side in
// each row of X (n x kBlock, rows in the factorised order), every entry of L
// updating a whole row of them. `first`: the first row of E not zero.
[[gnu::always_inline]] inline void solveBlockBody(const Factor& f, double* X, int first) {
  const auto rowOf = [X](int r) { return X + static_cast<std::size_t>(r) * kBlock; };
  // The row read is copied first: rows written and read then cannot alias,
  // and the inner loops vectorise as they stand.
  alignas(64) double y[kBlock];
  for (int j = first; j < f.n; ++j) {  // L y = e; rows above `first` stay zero
    const double* xj = rowOf(j);
    bool zero = true;
    for (int k = 0; k < kBlock; ++k) {
      y[k] = xj[k];
      zero = zero && y[k] == 0;
    }
    if (zero) continue;
    for (int q = f.start[j]; q < f.start[j + 1]; ++q) {
      double* xr = rowOf(f.row[q]);
      const double l = f.value[q];
      for (int k = 0; k < kBlock; ++k) xr[k] -= l * y[k];
    }
  }
  for (int j = 0; j < f.n; ++j) {  // y /= D
    double* xj = rowOf(j);
    const double d = f.D[j];
    for (int k = 0; k < kBlock; ++k) xj[k] /= d;
  }
  for (int j = f.n - 1; j >= 0; --j) {  // L^T x = y
    for (int k = 0; k < kBlock; ++k) y[k] = 0;
    for (int q = f.start[j]; q < f.start[j + 1]; ++q) {
      const double* xr = rowOf(f.row[q]);
      const double l = f.value[q];
      for (int k = 0; k < kBlock; ++k) y[k] += l * xr[k];
    }
    double* xj = rowOf(j);
    for (int k = 0; k < kBlock; ++k) xj[k] -= y[k];
  }
}

// The same loops for processors with AVX2 and FMA (a third less time here),
// chosen at run time: the kit is built for the base x86-64 set.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx2,fma")]] void solveBlockAvx2(const Factor& f, double* X, int first) {
  solveBlockBody(f, X, first);
}
#define TAVIX_FEM_AVX2 1
#endif
void solveBlockPlain(const Factor& f, double* X, int first) { solveBlockBody(f, X, first); }

void solveBlock(const Factor& f, double* X, int first) {
#ifdef TAVIX_FEM_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return solveBlockAvx2(f, X, first);
#endif
  solveBlockPlain(f, X, first);
}

bool sameMatrix(const SparseMatrix& a, const SparseMatrix& b) {
  if (&a == &b) return true;
  if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros() || !a.isCompressed() ||
      !b.isCompressed()) {
    return false;
  }
  const auto nnz = static_cast<std::size_t>(a.nonZeros());
  const auto outer = static_cast<std::size_t>(a.outerSize()) + 1;
  return std::equal(a.outerIndexPtr(), a.outerIndexPtr() + outer, b.outerIndexPtr()) &&
         std::equal(a.innerIndexPtr(), a.innerIndexPtr() + nnz, b.innerIndexPtr()) &&
         std::equal(a.valuePtr(), a.valuePtr() + nnz, b.valuePtr());
}

}  // namespace

struct Compliance::Build {
  Build(std::shared_ptr<const SparseMatrix> k, int d) : K(std::move(k)), dofs(d) {}

  const std::shared_ptr<const SparseMatrix> K;
  const int dofs;
  std::atomic<bool> stop{false};
  std::vector<double> packed;  // written by the build thread alone until `phase` leaves Running
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  std::atomic<Phase> phase{Phase::Running};

  void finish(Phase p) {
    {
      std::scoped_lock lock(mutex);
      phase.store(p, std::memory_order_release);
    }
    ended.notify_all();
  }

  // Columns of K^-1 for the leading degrees of freedom, kBlock at a time,
  // through one LDL^T factorisation: one pass over L per block instead of
  // one per column.
  void run() {
    using Ldlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
    const Ldlt ldlt(*K);
    // K is positive definite exactly when every pivot is positive; LDL^T
    // itself goes through an indefinite matrix.
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0).all()) return finish(Phase::Failed);
    const SparseMatrix& L = ldlt.matrixL().nestedExpression();
    const Eigen::VectorXd D = ldlt.vectorD();  // a copy: vectorD() returns one
    const Factor f{static_cast<int>(K->rows()), L.outerIndexPtr(), L.innerIndexPtr(), L.valuePtr(), D.data()};
    // Degree of freedom i sits at row at[i] of the factorised system.
    std::vector<int> at(static_cast<std::size_t>(f.n));
    for (int i = 0; i < f.n; ++i) at[static_cast<std::size_t>(i)] = ldlt.permutationP().indices()(i);
    std::vector<double> X(static_cast<std::size_t>(f.n) * kBlock);
    const auto rowOf = [&](int r) { return X.data() + static_cast<std::size_t>(r) * kBlock; };
    std::vector<double> out(static_cast<std::size_t>(dofs) * (static_cast<std::size_t>(dofs) + 1) / 2);
    std::size_t column = 0;  // where column j's diagonal goes
    for (int c0 = 0; c0 < dofs; c0 += kBlock) {
      if (stop.load(std::memory_order_relaxed)) return finish(Phase::Stopped);
      const int width = std::min(kBlock, dofs - c0);
      std::fill(X.begin(), X.end(), 0.0);
      int first = f.n;
      for (int k = 0; k < width; ++k) {
        const int r = at[static_cast<std::size_t>(c0 + k)];
        rowOf(r)[k] = 1;
        first = std::min(first, r);
      }
      solveBlock(f, X.data(), first);
      for (int k = 0; k < width; ++k) {
        const int j = c0 + k;
        for (int i = j; i < dofs; ++i) out[column + static_cast<std::size_t>(i - j)] = rowOf(at[static_cast<std::size_t>(i)])[k];
        column += static_cast<std::size_t>(dofs - j);
      }
    }
    packed = std::move(out);
    finish(Phase::Ready);
  }
};

std::size_t Compliance::bytesFor(int dofs) {
  const auto d = static_cast<std::size_t>(std::max(dofs, 0));
  return d * (d + 1) / 2 * sizeof(double);
}

Compliance::Compliance(std::shared_ptr<const SparseMatrix> K, int dofs)
    : dofs_(dofs), build_(std::make_shared<Build>(std::move(K), dofs)) {}

Compliance::~Compliance() { build_->stop.store(true, std::memory_order_relaxed); }

std::shared_ptr<const Compliance> Compliance::of(std::shared_ptr<const SparseMatrix> K, int dofs) {
  // Every solver of one model's stiffness shares one build; entries go with
  // their last solver.
  static std::mutex mutex;
  static std::vector<std::weak_ptr<const Compliance>> live;  // guarded by mutex
  std::scoped_lock lock(mutex);
  std::erase_if(live, [](const auto& w) { return w.expired(); });
  for (const auto& w : live) {
    if (auto c = w.lock(); c && c->dofs_ == dofs && sameMatrix(*c->build_->K, *K)) return c;
  }
  std::shared_ptr<const Compliance> c(new Compliance(std::move(K), dofs));
  live.push_back(c);
  utils::ThreadHandle::spawn("fem-compliance", [build = c->build_] {
    try {
      build->run();
    } catch (...) {
      build->finish(Phase::Failed);  // the solvers go on without it
      throw;                         // and the kit's thread reports why
    }
  });
  return c;
}

const double* Compliance::packed() const {
  return build_->phase.load(std::memory_order_acquire) == Phase::Ready ? build_->packed.data() : nullptr;
}

bool Compliance::waitFor(std::chrono::duration<double> limit) const {
  std::unique_lock lock(build_->mutex);
  build_->ended.wait_for(lock, limit, [&] { return build_->phase.load() != Phase::Running; });
  return build_->phase.load() == Phase::Ready;
}

}  // namespace tavixsdk::orvo::fem::detail
