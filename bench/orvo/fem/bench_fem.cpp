// The force model's constrained solve on the dome with square contact
// patches.
//
//   BM_FirstSolveAfterOpen/file:<1|0>  a solver made from the data file
//                           and at once asked for a 10 x 10 set, as a
//                           control loop started with the sensor would, with
//                           the operators file beside the data (1) or
//                           without (0): "open_ms" (the solver made, the file
//                           mapped and checked), "first_ms" (the first solve,
//                           which waits for a build; "first_cpu_ms" its
//                           thread's CPU time, "first_faults" its page
//                           faults), "build_ms" (until
//                           wait_prepared), "second_ms" (another fresh set
//                           right after); then "first_mid_ms" and
//                           "second_mid_ms" ("first_mid_faults"), the same
//                           with 15 x 20 sets on
//                           another new solver (the sparse path: its
//                           factorisation mapped from the file, or made
//                           without one). Run it alone or
//                           first: later solvers of the process share the
//                           operators.
//   BM_PacedMidSetsAfterOpen/file:1  15 fresh mid-size sets asked every
//                           33 ms from a new solver's open on (a 30 Hz loop,
//                           idle between frames): "first_ms", "median_ms",
//                           "max_ms", "faults" (the solves' page faults in
//                           all); then Eigen's kept SimplicialLDLT of the
//                           same sets (as in BM_FreshContact: the solve
//                           alone) paced alike, "eigen_median_ms" and
//                           "eigen_max_ms", beside its back-to-back figure
//                           there.
//   BM_FreshContact/rows:<r>/cols:<c>  every call a contact patch at a place
//                           never held before (until every place was used),
//                           paired (bench/paired.h) with Eigen's own
//                           kept SimplicialLDLT of the same size of set
//                           (AMD ordering, factorised beforehand: the solve
//                           alone, then F = K x), the floor of any
//                           factorisation. "kit_p50_ms", "kit_p99_ms",
//                           "kit_max_ms" over the calls, first included.
//   BM_FreshContactRefactored  the same without kept operators (a budget of
//                           0): the constrained matrix refactored per set.
//   BM_SolveForceVsEigenDirect  the same set again and again against the
//                           constrained matrix refactored over a pattern
//                           analysed once (Eigen's best without a kept
//                           operator).
//
// Then Eigen's ConjugateGradient and SciPy's cg on the very same system
// (same matrix, load, start, tolerance and limit: the iterative solve the
// kit made before), and the per-frame calls the processing graph makes. The
// process is pinned to one core before anything runs (TAVIX_BENCH_ALL_CORES=1
// leaves it free); "pinned" is 1 only when every thread stayed there.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/utils/warnings.h"

namespace {

namespace fem = tavixsdk::orvo::fem;
namespace npy = tavixsdk::utils::npy;
using tavixsdk::utils::DType;
using tavixsdk::utils::NDArray;

const bool pinned = tavixsdk::bench::pinToOneCore();

std::filesystem::path domePath() { return tavixsdk::PROJ_DIR() / "tavixInterface/guiConfig/m2-dome.npz"; }

// As the dome model makes it: the operators mapped from the file beside the
// data (`with_file`), or built when there is none.
// With a budget of 0 it keeps none and refactors per set.
std::unique_ptr<fem::FemSolver> domeSolver(bool with_file = true,
                                           std::size_t budget = fem::FemSolver::kOperatorBudgetBytes) {
  const auto file = npy::NpzFile::open(domePath());
  return std::make_unique<fem::FemSolver>(
      fem::detail::readCsr(file, "MF", 6300), fem::detail::readCsr(file, "KF", 6300), std::nullopt, budget,
      with_file ? fem::detail::operatorsPathFor(domePath()) : std::filesystem::path());
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// This thread's CPU time: beside a wall time, whether it ran all along.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// This thread's page faults so far: a solve that first touches memory pays
// for each (a few microseconds apiece in a virtual machine).
double threadFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

// A rows x cols patch of top nodes at (r0, c0) pressed 0.5 mm along z, with
// a little drag; every other top node holds a small estimate.
struct Contact {
  std::vector<int> idx;
  cv::Mat node_disp;
};
Contact patchAt(int r0, int c0, int rows, int cols) {
  Contact c;
  c.node_disp = cv::Mat::zeros(2100, 3, CV_64F);
  for (int k = 0; k < 700; ++k) {
    const int r = k / 20, col = k % 20;
    const bool in = r >= r0 && r < r0 + rows && col >= c0 && col < c0 + cols;
    double* d = c.node_disp.ptr<double>(k);
    d[0] = in ? 0.01 * (r - r0) : 0.001;
    d[1] = in ? -0.01 * (col - c0) : 0.0;
    d[2] = in ? -0.5 : -0.02;
    if (in) c.idx.push_back(k);
  }
  return c;
}

// One constrained system: a patch x patch block of top nodes in the middle
// of the dome pressed 0.5 mm along their normals; every top node holds that
// estimate (as get_mesh_force passes it), the lower layers start at zero.
struct System {
  std::unique_ptr<fem::FemSolver> solver;
  std::vector<int> idx;
  cv::Mat node_disp;
  Eigen::VectorXd P, x0;
  Eigen::SparseMatrix<double, Eigen::RowMajor, int> Kf;  // the constrained matrix, Eigen's own copy
};

const System& systemFor(int patch) {
  static std::map<int, std::unique_ptr<System>> cache;
  auto& slot = cache[patch];
  if (slot) return *slot;
  slot = std::make_unique<System>();
  System& s = *slot;
  const auto file = npy::NpzFile::open(domePath());
  s.solver = std::make_unique<fem::FemSolver>(fem::detail::readCsr(file, "MF", 6300),
                                              fem::detail::readCsr(file, "KF", 6300));
  const auto model = fem::OrvoFemModel::make(domePath(), tavixsdk::tavixInfer::FlowTracker({400, 700}).grid_init(),
                                             {400, 700});
  s.node_disp = cv::Mat::zeros(2100, 3, CV_64F);
  const int r0 = 17 - patch / 2, c0 = 10 - patch / 2;
  for (int k = 0; k < 700; ++k) {
    const int r = k / 20, c = k % 20;
    const bool in = r >= r0 && r < r0 + patch && c >= c0 && c < c0 + patch;
    const cv::Vec3d d = (in ? -0.5 : -0.02) * cv::Vec3d(model->top_normal_axis().at<cv::Vec3f>(r, c));
    for (int i = 0; i < 3; ++i) s.node_disp.at<double>(k, i) = d[i];
    if (in) s.idx.push_back(k);
  }
  s.solver->setup_Kf(s.idx);
  s.x0 = Eigen::Map<const Eigen::VectorXd>(s.node_disp.ptr<double>(), 6300);
  s.P = Eigen::VectorXd::Zero(6300);
  for (int c : s.idx) s.P.segment<3>(3 * c) = s.x0.segment<3>(3 * c);
  fem::SimpleCSR copy = s.solver->Kf()->copy();
  s.Kf = copy.csr_matrix();
  return s;
}

void BM_SolveForce(benchmark::State& state) {
  const System& s = systemFor(static_cast<int>(state.range(0)));
  fem::FemSolver& solver = *s.solver;
  cv::Mat F;
  for (auto _ : state) {
    F = solver.solve_force(s.idx, s.node_disp, true);
    benchmark::DoNotOptimize(F.data);
  }
  if (F.rows != 2100 || !cv::checkRange(F)) state.SkipWithError("bad forces");
}
BENCHMARK(BM_SolveForce)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eigen's kept LDL^T of one constrained system (held rows and columns
// replaced by identity ones, the load moved to the right-hand side),
// factorised beforehand; solve() is the timed part.
struct KeptLdlt {
  using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
  KeptLdlt(const Matrix& K, const Contact& c) : K(K) {
    std::vector<char> held(6300, 0);
    xc = Eigen::VectorXd::Zero(6300);
    const Eigen::Map<const Eigen::VectorXd> x0(c.node_disp.ptr<double>(), 6300);
    for (int n : c.idx)
      for (int k = 0; k < 3; ++k) {
        held[static_cast<std::size_t>(3 * n + k)] = 1;
        xc(3 * n + k) = x0(3 * n + k);
      }
    Matrix A = K;
    for (int col = 0; col < 6300; ++col)
      for (Matrix::InnerIterator it(A, col); it; ++it)
        if (held[static_cast<std::size_t>(it.row())] || held[static_cast<std::size_t>(col)])
          it.valueRef() = it.row() == col ? 1.0 : 0.0;
    rhs = -(K * xc);
    for (int i = 0; i < 6300; ++i)
      if (held[static_cast<std::size_t>(i)]) rhs(i) = xc(i);
    ldlt.compute(A);
  }
  void solve() {
    F = K * ldlt.solve(rhs);
    benchmark::DoNotOptimize(F.data());
  }
  const Matrix& K;
  Eigen::VectorXd xc, rhs, F;
  Eigen::SimplicialLDLT<Matrix, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;
};

void BM_FirstSolveAfterOpen(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto solver = domeSolver(state.range(0) == 1);
    const double open_ms = msSince(t0);
    const Contact c = patchAt(12, 5, 10, 10);
    const double faults = threadFaults();
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = threadCpuMs();
    cv::Mat F = solver->solve_force(c.idx, c.node_disp, true);
    state.counters["first_ms"] = msSince(t1);
    state.counters["first_cpu_ms"] = threadCpuMs() - cpu1;
    state.counters["first_faults"] = threadFaults() - faults;
    state.counters["build_ms"] = solver->wait_prepared() ? msSince(t0) - open_ms : -1;
    const Contact again = patchAt(20, 9, 10, 10);  // a second fresh set: the same work warm
    const auto t2 = std::chrono::steady_clock::now();
    F = solver->solve_force(again.idx, again.node_disp, true);
    state.counters["second_ms"] = msSince(t2);
    state.counters["open_ms"] = open_ms;
    // Another solver made afresh (the first let go, so nothing is shared)
    // and at once asked for a 15 x 20 set, the sparse path's: through the
    // file's factorisation, or without a file one it makes itself unless
    // the background was quicker.
    solver.reset();
    auto mid_solver = domeSolver(state.range(0) == 1);
    const Contact mid = patchAt(10, 0, 15, 20);
    const double mid_faults = threadFaults();
    const auto t3 = std::chrono::steady_clock::now();
    F = mid_solver->solve_force(mid.idx, mid.node_disp, true);
    state.counters["first_mid_ms"] = msSince(t3);
    state.counters["first_mid_faults"] = threadFaults() - mid_faults;
    const Contact mid_again = patchAt(18, 0, 15, 20);
    const auto t4 = std::chrono::steady_clock::now();
    F = mid_solver->solve_force(mid_again.idx, mid_again.node_disp, true);
    state.counters["second_mid_ms"] = msSince(t4);
    benchmark::DoNotOptimize(F.data);
  }
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}
BENCHMARK(BM_FirstSolveAfterOpen)->ArgName("file")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A control loop at 30 Hz from the open on: a new solver, fresh mid-size
// sets (15 to 25 rows of 20) every 33 ms for half a second, the core left
// idle between frames as a paced loop leaves it. Its own benchmark: the
// idle core's wake-up would otherwise fall on the next open's first solve.
void BM_PacedMidSetsAfterOpen(benchmark::State& state) {
  constexpr int kFrames = 15;
  const auto contactOf = [](int frame) { return patchAt(frame % 10, 0, 15 + frame % 11, 20); };
  // The floor's systems, factorised before anything is timed.
  fem::SimpleCSR k_csr = fem::detail::readCsr(npy::NpzFile::open(domePath()), "KF", 6300);
  const KeptLdlt::Matrix K = k_csr.csr_matrix();
  std::vector<std::unique_ptr<KeptLdlt>> bare;
  for (int frame = 0; frame < kFrames; ++frame) bare.push_back(std::make_unique<KeptLdlt>(K, contactOf(frame)));
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto _ : state) {
    auto paced = domeSolver(state.range(0) == 1);
    double faults = 0;
    std::vector<double> kit_ms, eigen_ms;
    cv::Mat F;
    for (int frame = 0; frame < kFrames; ++frame) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
      const Contact c = contactOf(frame);
      const double faults0 = threadFaults();
      const auto t0 = std::chrono::steady_clock::now();
      F = paced->solve_force(c.idx, c.node_disp, true);
      kit_ms.push_back(msSince(t0));
      faults += threadFaults() - faults0;
      std::this_thread::sleep_until(due);
    }
    // The floor paced alike, after the kit's frames (theirs stay as they
    // were): what the idle core between frames costs any solve.
    for (int frame = 0; frame < kFrames; ++frame) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
      const auto t0 = std::chrono::steady_clock::now();
      bare[static_cast<std::size_t>(frame)]->solve();
      eigen_ms.push_back(msSince(t0));
      std::this_thread::sleep_until(due);
    }
    state.counters["first_ms"] = kit_ms.front();
    state.counters["median_ms"] = median(kit_ms);
    state.counters["max_ms"] = *std::max_element(kit_ms.begin(), kit_ms.end());
    state.counters["faults"] = faults;
    state.counters["eigen_median_ms"] = median(eigen_ms);
    state.counters["eigen_max_ms"] = *std::max_element(eigen_ms.begin(), eigen_ms.end());
    benchmark::DoNotOptimize(F.data);
  }
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}
BENCHMARK(BM_PacedMidSetsAfterOpen)->ArgName("file")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void freshContact(benchmark::State& state, std::size_t budget) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  auto solver = domeSolver(true, budget);
  solver->wait_prepared();
  fem::SimpleCSR k_copy = solver->Kf_init().copy();
  const KeptLdlt::Matrix K = k_copy.csr_matrix();
  // Every place a rows x cols patch fits, in a shuffled order, each used
  // once before any comes back; the bare side's sets are the first few.
  std::vector<std::pair<int, int>> places;
  for (int r = 0; r + rows <= 35; ++r)
    for (int c = 0; c + cols <= 20; ++c) places.emplace_back(r, c);
  std::shuffle(places.begin(), places.end(), std::mt19937(static_cast<unsigned>(rows * 100 + cols)));
  std::vector<Contact> sets;
  for (const auto& [r, c] : places) sets.push_back(patchAt(r, c, rows, cols));
  std::vector<std::unique_ptr<KeptLdlt>> bare;
  for (std::size_t i = 0; i < std::min<std::size_t>(4, sets.size()); ++i)
    bare.push_back(std::make_unique<KeptLdlt>(K, sets[i]));
  std::vector<double> kit_ms;
  std::size_t next = 0, next_bare = 0;
  cv::Mat F;
  tavixsdk::bench::alternate(
      state, "kit",
      [&] {
        const Contact& c = sets[next++ % sets.size()];
        const auto t0 = std::chrono::steady_clock::now();
        F = solver->solve_force(c.idx, c.node_disp, true);
        kit_ms.push_back(msSince(t0));
        benchmark::DoNotOptimize(F.data);
      },
      "eigen", [&] { bare[next_bare++ % bare.size()]->solve(); });
  std::sort(kit_ms.begin(), kit_ms.end());
  const auto at = [&](double q) {
    return kit_ms[std::min(kit_ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(kit_ms.size())))];
  };
  state.counters["kit_p50_ms"] = at(0.5);
  state.counters["kit_p99_ms"] = at(0.99);
  state.counters["kit_max_ms"] = kit_ms.back();
  state.counters["sets"] = static_cast<double>(std::min(sets.size(), kit_ms.size()));
  // The same set both ways.
  F = solver->solve_force(sets[0].idx, sets[0].node_disp, true);
  bare[0]->solve();
  const Eigen::Map<const Eigen::VectorXd> got(F.ptr<double>(), 6300);
  const double rel = (got - bare[0]->F).norm() / bare[0]->F.norm();
  state.counters["rel_diff"] = rel;
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
  if (!(rel < 1e-9)) state.SkipWithError("the kit's forces differ from the direct solve");
}
void BM_FreshContact(benchmark::State& state) { freshContact(state, fem::FemSolver::kOperatorBudgetBytes); }
// The same without kept operators: the constrained matrix refactored per set,
// what sets of more than 300 nodes cost before the condensed stiffness.
void BM_FreshContactRefactored(benchmark::State& state) { freshContact(state, 0); }
BENCHMARK(BM_FreshContact)
    ->ArgNames({"rows", "cols"})
    ->Args({1, 1})->Args({5, 5})->Args({10, 10})->Args({12, 12})->Args({14, 14})->Args({17, 17})
    ->Args({15, 20})->Args({18, 20})->Args({20, 20})->Args({25, 20})->Args({30, 20})->Args({35, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FreshContactRefactored)
    ->ArgNames({"rows", "cols"})
    ->Args({10, 10})->Args({15, 20})->Args({18, 20})->Args({20, 20})->Args({25, 20})->Args({30, 20})->Args({35, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The kit's solve of one set again and again against the exact solve by
// hand, the constrained matrix refactored over a pattern analysed once;
// "first_ms" is the kit's first solve of the set on a fresh solver.
void BM_SolveForceVsEigenDirect(benchmark::State& state) {
  const System& s = systemFor(static_cast<int>(state.range(0)));
  using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
  fem::SimpleCSR k_copy = s.solver->Kf_init().copy();
  const Matrix K = k_copy.csr_matrix();
  std::vector<char> held(6300, 0);
  Eigen::VectorXd xc = Eigen::VectorXd::Zero(6300);
  for (int c : s.idx)
    for (int k = 0; k < 3; ++k) {
      held[static_cast<std::size_t>(3 * c + k)] = 1;
      xc(3 * c + k) = s.x0(3 * c + k);
    }
  Matrix A = K;
  Eigen::SimplicialLLT<Matrix, Eigen::Lower, Eigen::AMDOrdering<int>> llt;
  llt.analyzePattern(A);
  Eigen::VectorXd by_hand;
  const auto bare = [&] {
    std::copy(K.valuePtr(), K.valuePtr() + K.nonZeros(), A.valuePtr());
    for (int col = 0; col < 6300; ++col)
      for (Matrix::InnerIterator it(A, col); it; ++it)
        if (held[static_cast<std::size_t>(it.row())] || held[static_cast<std::size_t>(col)])
          it.valueRef() = it.row() == col ? 1.0 : 0.0;
    Eigen::VectorXd rhs = -(K * xc);
    for (int i = 0; i < 6300; ++i)
      if (held[static_cast<std::size_t>(i)]) rhs(i) = xc(i);
    llt.factorize(A);
    by_hand = K * llt.solve(rhs);
    benchmark::DoNotOptimize(by_hand.data());
  };
  const auto file = npy::NpzFile::open(domePath());
  fem::FemSolver fresh(fem::detail::readCsr(file, "MF", 6300), fem::detail::readCsr(file, "KF", 6300));
  const auto t0 = std::chrono::steady_clock::now();
  cv::Mat F = fresh.solve_force(s.idx, s.node_disp, true);
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const auto kit = [&] {
    F = fresh.solve_force(s.idx, s.node_disp, true);
    benchmark::DoNotOptimize(F.data);
  };
  tavixsdk::bench::alternate(state, "kit", kit, "eigen", bare);
  const Eigen::Map<const Eigen::VectorXd> got(F.ptr<double>(), 6300);
  const double rel = (got - by_hand).norm() / by_hand.norm();
  state.counters["rel_diff"] = rel;
  if (!(rel < 1e-6)) state.SkipWithError("the kit's forces differ from the direct solve");
}
BENCHMARK(BM_SolveForceVsEigenDirect)->Arg(5)->Arg(10)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EigenCG(benchmark::State& state) {
  const System& s = systemFor(static_cast<int>(state.range(0)));
  const fem::CgLimits& limits = s.solver->limits();
  Eigen::VectorXd x;
  int iterations = 0;
  for (auto _ : state) {
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor, int>, Eigen::Lower | Eigen::Upper,
                             Eigen::IdentityPreconditioner>
        cg;
    cg.setTolerance(limits.tolerance);
    cg.setMaxIterations(limits.max_iterations);
    cg.compute(s.Kf);
    x = cg.solveWithGuess(s.P, s.x0);
    iterations = static_cast<int>(cg.iterations());
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["iterations"] = iterations;
}
BENCHMARK(BM_EigenCG)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// SciPy times itself in one interpreter (no start-up in the numbers); the
// times it reports become this benchmark's iteration times.
void BM_ScipyCG(benchmark::State& state) {
  const System& s = systemFor(static_cast<int>(state.range(0)));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tavix_bench_fem_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto sys = dir / "system.npz";
  const auto vec = [](const Eigen::VectorXd& v) {
    NDArray a(DType::Float64, {v.size()});
    std::copy(v.data(), v.data() + v.size(), a.ptr<double>());
    return a;
  };
  fem::SimpleCSR Kf = s.solver->Kf()->copy();
  const auto nnz = static_cast<std::int64_t>(Kf.data().size());
  NDArray data(DType::Float64, {nnz}), indices(DType::Int32, {nnz}), indptr(DType::Int32, {6301}),
      shape(DType::Int64, {2}), tol(DType::Float64, {}), maxiter(DType::Int64, {});
  std::copy(Kf.data().begin(), Kf.data().end(), data.ptr<double>());
  std::copy(Kf.indices().begin(), Kf.indices().end(), indices.ptr<std::int32_t>());
  std::copy(Kf.indptr().begin(), Kf.indptr().end(), indptr.ptr<std::int32_t>());
  shape.ptr<std::int64_t>()[0] = shape.ptr<std::int64_t>()[1] = 6300;
  tol.ptr<double>()[0] = s.solver->limits().tolerance;
  maxiter.ptr<std::int64_t>()[0] = s.solver->limits().max_iterations;
  npy::savez(sys, {{"data", data}, {"indices", indices}, {"indptr", indptr}, {"shape", shape},
                   {"P", vec(s.P)}, {"x0", vec(s.x0)}, {"tol", tol}, {"maxiter", maxiter}});
  const std::string cmd = std::string("/usr/bin/python3 ") + TAVIX_SCIPY_CG_SCRIPT + " " + sys.string() + " " +
                          std::to_string(state.max_iterations);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::vector<double> times;
  char line[128];
  while (pipe && std::fgets(line, sizeof line, pipe.get())) times.push_back(std::stod(line));
  pipe.reset();
  std::filesystem::remove_all(dir);
  if (times.size() != static_cast<std::size_t>(state.max_iterations)) {
    state.SkipWithError("scipy timing failed (is /usr/bin/python3 with scipy installed?)");
    for (auto _ : state) state.SetIterationTime(0);
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
}
BENCHMARK(BM_ScipyCG)->Arg(5)->Arg(10)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the processing graph's per-frame calls ------------------------------------

struct Frame {
  std::unique_ptr<fem::FemModel> model;
  cv::Mat grid;   // Marker2DFlip: 26 x 14 float32 positions
  cv::Mat depth;  // the negated, mirrored Depth at the inference size
  std::vector<double> scale{1.0, 1.0, 1.0};
};

Frame& frame() {
  static Frame f = [] {
    Frame f;
    const cv::Mat init = tavixsdk::tavixInfer::FlowTracker({400, 700}).grid_init();
    f.model = fem::FemModel::create("Orvo", init, {400, 700});
    init.convertTo(f.grid, CV_32FC2);
    cv::RNG rng(7);
    f.grid.forEach<cv::Vec2f>([&](cv::Vec2f& p, const int*) {
      p += cv::Vec2f(static_cast<float>(rng.uniform(-3.0, 3.0)), static_cast<float>(rng.uniform(-3.0, 3.0)));
    });
    f.depth = cv::Mat::zeros(240, 144, CV_32F);
    for (int r = 0; r < 240; ++r)
      for (int c = 0; c < 144; ++c) {
        const double d2 = (r - 120.0) * (r - 120.0) + (c - 70.0) * (c - 70.0);
        f.depth.at<float>(r, c) = static_cast<float>(-0.8 * std::exp(-d2 / 400));
      }
    f.model->get_mesh_flow(f.grid, cv::Mat::zeros(240, 144, CV_32F));  // the reference
    return f;
  }();
  return f;
}

void BM_GetMarkerFlow(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) benchmark::DoNotOptimize(f.model->get_marker_flow(f.grid, f.depth).data);
}
BENCHMARK(BM_GetMarkerFlow)->Unit(benchmark::kMicrosecond);

void BM_GetMeshFlow(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) benchmark::DoNotOptimize(f.model->get_mesh_flow(f.grid, f.depth).first.data);
}
BENCHMARK(BM_GetMeshFlow)->Unit(benchmark::kMicrosecond);

void BM_GetApproxForce(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) benchmark::DoNotOptimize(f.model->get_approx_force(f.grid, f.depth, f.scale).first.data);
}
BENCHMARK(BM_GetApproxForce)->Unit(benchmark::kMicrosecond);

void BM_GetForceResultant(benchmark::State& state) {
  Frame& f = frame();
  const cv::Mat force = f.model->get_approx_force(f.grid, f.depth, f.scale).first;
  for (auto _ : state) benchmark::DoNotOptimize(f.model->get_force_resultant(force));
}
BENCHMARK(BM_GetForceResultant)->Unit(benchmark::kMicrosecond);

void BM_GetMeshForce(benchmark::State& state) {
  Frame& f = frame();
  const auto previous = tavixsdk::utils::setWarningHandler([](auto, const auto&, const auto&) {});
  const cv::Mat flow = f.model->get_mesh_flow(f.grid, f.depth).first;
  for (auto _ : state) benchmark::DoNotOptimize(f.model->get_mesh_force(flow).data);
  tavixsdk::utils::setWarningHandler(previous);
}
BENCHMARK(BM_GetMeshForce)->Unit(benchmark::kMillisecond);

}  // namespace
