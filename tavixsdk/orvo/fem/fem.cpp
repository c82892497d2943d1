#include "tavixsdk/orvo/fem/fem.h"

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/fem/detail/denseCholesky.h"
#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/detail/frontalCholesky.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/decorator.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::orvo::fem {

namespace {

namespace fs = std::filesystem;

std::string tupleText(std::initializer_list<long long> dims) {
  std::string s = "(";
  bool first = true;
  for (long long d : dims) {
    s += (first ? "" : ",") + std::to_string(d);
    first = false;
  }
  return s + ")";
}

// `m` read as rows x cols with `channels` values each, as 32-bit floats: any
// shape holding exactly that many values, as numpy's reshape takes it.
cv::Mat asGrid(const cv::Mat& m, int rows, int cols, int channels) {
  const std::size_t values = m.total() * static_cast<std::size_t>(m.channels());
  const std::size_t want = static_cast<std::size_t>(rows) * cols * channels;
  if (m.empty() || values != want) {
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(m.empty() ? 0 : values) +
                                " into shape " + tupleText({rows, cols, channels}));
  }
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  flat = flat.reshape(1, 1);
  cv::Mat out;
  flat.convertTo(out, CV_32F);
  return out.reshape(channels, rows).clone();
}

// `m` read as rows x cols x 3 64-bit values.
cv::Mat asField64(const cv::Mat& m, int rows, int cols) {
  const std::size_t values = m.total() * static_cast<std::size_t>(m.channels());
  const std::size_t want = static_cast<std::size_t>(rows) * cols * 3;
  if (m.empty() || values != want) {
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(m.empty() ? 0 : values) +
                                " into shape " + tupleText({rows, cols, 3}));
  }
  cv::Mat flat = m.isContinuous() ? m : m.clone();
  cv::Mat out;
  flat.reshape(1, 1).convertTo(out, CV_64F);
  return out.reshape(3, rows);
}

// The depth as a one-channel 2-D map of a type remap takes.
cv::Mat depthMap(const cv::Mat& depth) {
  if (depth.dims != 2 || depth.channels() != 1 || depth.empty()) {
    throw std::invalid_argument("depth must be a non-empty two-dimensional single-channel map");
  }
  if (depth.depth() == CV_32F || depth.depth() == CV_64F) return depth;
  cv::Mat f;
  depth.convertTo(f, CV_32F);
  return f;
}

// The depth sampled (bilinear, zero outside) at `uv` scaled into the map's
// pixels: OpenCV's remap on a 32-bit float position map, as 64-bit values.
cv::Mat sampleDepth(const cv::Mat& depth, const cv::Mat& uv, int width_pix, int height_pix) {
  const cv::Mat d = depthMap(depth);
  // Python's true division, then float32 like the positions.
  const float su = static_cast<float>(static_cast<double>(d.cols) / width_pix);
  const float sv = static_cast<float>(static_cast<double>(d.rows) / height_pix);
  cv::Mat map(uv.size(), CV_32FC2);
  for (int i = 0; i < uv.rows; ++i) {
    for (int j = 0; j < uv.cols; ++j) {
      const cv::Vec2f p = uv.at<cv::Vec2f>(i, j);
      map.at<cv::Vec2f>(i, j) = {p[0] * su, p[1] * sv};
    }
  }
  cv::Mat sampled, out;
  cv::remap(d, sampled, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  sampled.convertTo(out, CV_64F);
  return out;
}

cv::Mat as64C3(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_64FC3);
  return out;
}

[[noreturn]] void notImplemented(const std::string& text) { throw std::logic_error(text); }

}  // namespace

// ---- FemSolver ---------------------------------------------------------------

// The held degrees of freedom C get the displacements u; every other one is
// free of load. With K's inverse restricted to C (T_CC, symmetric positive
// definite like K), the forces are T_CC^-1 u on C and zero elsewhere: a
// dense factorisation of 3|C| rows once T is known. When C holds more than
// half of the holdable degrees of freedom H, the condensed stiffness S on H
// leaves the smaller system of the free ones, F = H \ C: S_FF x_F =
// -S_FC u_C and f_C = S_CC u_C + S_CF x_F. T and S of all of H are kept
// (detail/heldOperators.h), so no set costs more for being new. Either
// block grows cubically, to 900 rows at half of H: past kDenseRows a set is
// solved through the kept sparse factorisation of K instead (K_OO x_O =
// -K_OC u_C over the rest O, only the fronts the held unknowns change made
// again), S only once few holdable ones are left free (kCondensedRows) or
// should that factorisation have failed.
// Without them a set is solved as the constrained matrix refactored over
// K's pattern (analysed once), or one of most holdable nodes as the free
// block of K alone, which is then small.
namespace {

// The most held degrees of freedom solved through a dense block of T: its
// Cholesky factorisation, m^3 / 3 operations, costs as much as the sparse
// path (about 1.5 ms on one core of the machine it was measured on, much
// the same for any set) at some 450 rows, and eight times that at 900.
constexpr std::size_t kDenseRows = detail::kKeptBlockRows;
// The most free holdable degrees of freedom left to a dense block of S: the
// pass over all of S it takes costs about 1.3 ms whatever the set, so it is
// the quicker way only while that block (r^3 / 3) stays small.
constexpr std::size_t kCondensedRows = 240;

// How long wait_prepared waits for the background's sparse factorisation
// (20 to 40 ms of a free core) before it makes one itself, and how long
// after T and S are ready a set that needs it goes through them instead: a
// core kept busy by others may leave the idle-priority build nothing, one
// with idle moments between frames lets it finish.
constexpr std::chrono::duration<double> kFrontalWait = std::chrono::milliseconds(200);
// The largest dense block of T or S that stands in for the sparse
// factorisation while it is not made: some 400 million operations, 10 to
// 20 ms of one core, below the 20 to 40 ms of making the factorisation on
// the calling thread. Every block of the dome (at most half of its 2100
// holdable degrees of freedom) is within it.
constexpr std::size_t kStandInRows = 1050;

}  // namespace

struct FemSolver::Direct {
  using Matrix = detail::SparseMatrix;
  using Cholesky = Eigen::SimplicialLLT<Matrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
  Direct(std::shared_ptr<const Matrix> k, std::shared_ptr<const std::vector<int>> node_pattern)
      : K(std::move(k)), node_pattern(std::move(node_pattern)) {}

  const std::shared_ptr<const Matrix> K;
  // Per node whose three columns K has: their length when the three share
  // one pattern, else -1 (nodePatterns).
  const std::shared_ptr<const std::vector<int>> node_pattern;
  // Null: none within the budget. Its work spaces are what a solve
  // through them works in: this solver keeps none of its own.
  std::shared_ptr<const detail::HeldOperators> operators;
  Matrix constrained;  // K's pattern, values set per solve
  std::optional<Cholesky> refactor;  // over that pattern, analysed once
};

namespace {

// A node's three columns of K mostly share one pattern (a finite-element
// stiffness ties whole nodes): per node c whose columns 3c .. 3c + 2 K has,
// their length when they do, else -1. Worked out once per matrix, not at
// every solve that holds the node.
std::vector<int> nodePatterns(const detail::SparseMatrix& K) {
  const int* const start = K.outerIndexPtr();
  const int* const row = K.innerIndexPtr();
  std::vector<int> len(static_cast<std::size_t>(K.cols() / 3), -1);
  for (std::size_t c = 0; c < len.size(); ++c) {
    const int i = 3 * static_cast<int>(c), q0 = start[i], n = start[i + 1] - q0;
    if (start[i + 2] - start[i + 1] == n && start[i + 3] - start[i + 2] == n &&
        std::equal(row + q0, row + q0 + n, row + q0 + n) && std::equal(row + q0, row + q0 + n, row + q0 + 2 * n)) {
      len[c] = n;
    }
  }
  return len;
}

[[noreturn]] void notPositiveDefinite() {
  throw std::runtime_error("The force solve failed: the stiffness matrix is not positive definite");
}

// y = P z for the symmetric matrix whose lower triangle of d columns is
// packed in P: one pass over it, each entry used for both of its places.
void packedSymv(const double* P, int d, const Eigen::VectorXd& z, Eigen::VectorXd& y) {
  y.setZero(d);
  for (int j = 0; j < d; ++j) {
    const Eigen::Index below = d - j - 1;
    const double* column = P + detail::packedColumn(d, j);
    const Eigen::Map<const Eigen::VectorXd> lower(column + 1, below);
    const double zj = z[j];
    if (zj != 0) y.tail(below) += zj * lower;
    y[j] += column[0] * zj + lower.dot(z.tail(below));
  }
}

// The forces of the held set `idx` (ascending nodes, every degree of
// freedom of each among the holdable ones) through the kept operators,
// written to F at the held degrees of freedom; F is zero elsewhere.
void solveHeld(const detail::HeldOperators& ops, detail::SolveWork& s, std::span<const int> idx, const double* x0,
               double* F) {
  const int d = ops.dofs();
  const auto m = static_cast<Eigen::Index>(3 * idx.size());
  const auto dof = [&](Eigen::Index b) { return 3 * idx[static_cast<std::size_t>(b / 3)] + static_cast<int>(b % 3); };
  if (2 * m <= d) {  // T_CC f_C = u_C
    const double* T = ops.compliance();
    s.block.resize(std::max(s.block.size(), static_cast<std::size_t>(m * m)));
    Eigen::Map<Eigen::MatrixXd> Tcc(s.block.data(), m, m);
    s.rhs.resize(static_cast<std::size_t>(m));
    for (Eigen::Index b = 0; b < m; ++b) {
      const int cb = dof(b);
      const double* column = T + detail::packedColumn(d, cb);  // from row cb down
      for (Eigen::Index a = b; a < m; ++a) Tcc(a, b) = column[dof(a) - cb];
      s.rhs[static_cast<std::size_t>(b)] = x0[cb];
    }
    if (!detail::choleskySolve(Tcc.data(), m, s.rhs.data())) notPositiveDefinite();
    for (Eigen::Index b = 0; b < m; ++b) F[dof(b)] = s.rhs[static_cast<std::size_t>(b)];
    return;
  }
  // S_FF x_F = -S_FC u_C, f_C = S_CC u_C + S_CF x_F.
  const double* S = ops.stiffness();
  s.held_dof.assign(static_cast<std::size_t>(d), 0);
  s.z.setZero(d);
  for (Eigen::Index b = 0; b < m; ++b) {
    s.held_dof[static_cast<std::size_t>(dof(b))] = 1;
    s.z[dof(b)] = x0[dof(b)];
  }
  s.free.clear();
  for (int i = 0; i < d; ++i) {
    if (!s.held_dof[static_cast<std::size_t>(i)]) s.free.push_back(i);
  }
  packedSymv(S, d, s.z, s.y);  // S_CC u_C on C, S_FC u_C on F
  const auto nf = static_cast<Eigen::Index>(s.free.size());
  if (nf > 0) {
    s.block.resize(std::max(s.block.size(), static_cast<std::size_t>(nf * nf)));
    Eigen::Map<Eigen::MatrixXd> Sff(s.block.data(), nf, nf);
    s.rhs.resize(static_cast<std::size_t>(nf));
    for (Eigen::Index b = 0; b < nf; ++b) {
      const int fb = s.free[static_cast<std::size_t>(b)];
      const double* column = S + detail::packedColumn(d, fb);
      for (Eigen::Index a = b; a < nf; ++a) Sff(a, b) = column[s.free[static_cast<std::size_t>(a)] - fb];
      s.rhs[static_cast<std::size_t>(b)] = -s.y[fb];
    }
    if (!detail::choleskySolve(Sff.data(), nf, s.rhs.data())) notPositiveDefinite();
    s.z.setZero(d);
    for (Eigen::Index b = 0; b < nf; ++b) s.z[s.free[static_cast<std::size_t>(b)]] = s.rhs[static_cast<std::size_t>(b)];
    // S_CF x_F touching only the columns of F and the rows of F in the
    // others (runs of consecutive degrees of freedom, as contact leaves
    // them), not the whole of S again.
    s.runs.clear();
    for (std::size_t b = 0; b < s.free.size();) {
      std::size_t e = b + 1;
      while (e < s.free.size() && s.free[e] == s.free[e - 1] + 1) ++e;
      s.runs.emplace_back(s.free[b], s.free[e - 1] + 1);
      b = e;
    }
    s.w.setZero(d);
    std::size_t later = 0;  // the first run past j
    for (int j = 0; j < d; ++j) {
      const double* column = S + detail::packedColumn(d, j) - j;  // column[i] = S(i, j), i >= j
      if (!s.held_dof[static_cast<std::size_t>(j)]) {
        const Eigen::Index below = d - j - 1;
        s.w.tail(below) += s.z[j] * Eigen::Map<const Eigen::VectorXd>(column + j + 1, below);
        continue;
      }
      while (later < s.runs.size() && s.runs[later].first <= j) ++later;
      double acc = 0;
      for (std::size_t r = later; r < s.runs.size(); ++r) {
        const auto [a, e] = s.runs[r];
        acc += Eigen::Map<const Eigen::VectorXd>(column + a, e - a).dot(s.z.segment(a, e - a));
      }
      s.w[j] += acc;
    }
    s.y += s.w;  // right on C, which alone is read
  }
  for (Eigen::Index b = 0; b < m; ++b) F[dof(b)] = s.y[dof(b)];
}

// The forces of the held set `idx` by the sparse factorisation of K without
// the held unknowns (frontalPlan laid out for them already): K_OO x_O =
// -K_OC u_C, then f_C = (K x)_C with x_C = u_C; F is zero elsewhere.
// Only the unknowns coupled to C are read back (and only they are loaded),
// so only they and what they depend on are solved for (`needed`).
void solveSparse(const detail::SparseMatrix& K, const std::vector<int>& node_pattern,
                 const detail::FrontalPattern& p, detail::SolveWork& w, std::span<const int> idx, const double* x0,
                 double* F) {
  detail::FrontalFactor& f = w.factor;
  Eigen::VectorXd& x = w.x;
  std::vector<char>& needed = w.needed;
  if (!detail::frontalFactor(p, f)) notPositiveDefinite();
  const auto n = static_cast<Eigen::Index>(K.rows());
  x.setZero(n);  // by position: the load, then the solution
  needed.assign(static_cast<std::size_t>(n), 0);
  // Plain pointers in locals: through the vectors, every store to `needed`
  // (chars, which may alias anything) would reload them all.
  const int* const start = K.outerIndexPtr();
  const int* const row = K.innerIndexPtr();
  const double* const value = K.valuePtr();
  const int* const at = p.at.data();
  const char* const held = w.held.data();
  double* const xp = x.data();
  char* const marked = needed.data();
  // Where a node's three columns share one pattern, each row they touch is
  // read and written once for all three, not three times. Held rows take
  // no load (their values are set below), so they are neither loaded nor
  // marked.
  struct NodeColumns {
    int q0 = 0, len = -1;  // len -1: the three do not share one pattern
    const double *v0 = nullptr, *v1 = nullptr, *v2 = nullptr;
  };
  const auto nodeColumns = [&](int i) {
    NodeColumns c;
    const int len = node_pattern[static_cast<std::size_t>(i / 3)];
    if (len < 0) return c;
    const int q0 = start[i];
    c.q0 = q0;
    c.len = len;
    c.v0 = value + q0;
    c.v1 = c.v0 + len;
    c.v2 = c.v1 + len;
    return c;
  };
  for (int c : idx) {
    const int i = 3 * c;
    if (const NodeColumns k = nodeColumns(i); k.len >= 0) {
      const double u0 = x0[i], u1 = x0[i + 1], u2 = x0[i + 2];
      for (int t = 0; t < k.len; ++t) {
        const int r = at[row[k.q0 + t]];
        if (held[r]) continue;
        xp[r] -= k.v0[t] * u0 + k.v1[t] * u1 + k.v2[t] * u2;
        marked[r] = 1;
      }
      continue;
    }
    for (int j = i; j < i + 3; ++j) {
      const double u = x0[j];
      for (int q = start[j]; q < start[j + 1]; ++q) {
        const int r = at[row[q]];
        if (held[r]) continue;
        xp[r] -= value[q] * u;
        marked[r] = 1;
      }
    }
  }
  detail::frontalSolve(p, f, xp, marked);
  for (int c : idx) {
    for (int i = 3 * c; i < 3 * c + 3; ++i) xp[at[i]] = x0[i];
  }
  for (int c : idx) {  // K symmetric: row i is column i
    const int i = 3 * c;
    if (const NodeColumns k = nodeColumns(i); k.len >= 0) {
      double f0 = 0, f1 = 0, f2 = 0;
      for (int t = 0; t < k.len; ++t) {
        const double xr = xp[at[row[k.q0 + t]]];
        f0 += k.v0[t] * xr;
        f1 += k.v1[t] * xr;
        f2 += k.v2[t] * xr;
      }
      F[i] = f0;
      F[i + 1] = f1;
      F[i + 2] = f2;
      continue;
    }
    for (int j = i; j < i + 3; ++j) {
      double acc = 0;
      for (int q = start[j]; q < start[j + 1]; ++q) acc += value[q] * xp[at[row[q]]];
      F[j] = acc;
    }
  }
}

}  // namespace

struct FemSolver::SharedMatrices {
  SimpleCSR M, K;
  // K by columns (K is symmetric, but its stored pattern need not be).
  std::shared_ptr<const Direct::Matrix> K_columns;
  std::shared_ptr<const std::vector<int>> node_pattern;  // of K_columns: nodePatterns
};

std::shared_ptr<const FemSolver::SharedMatrices> FemSolver::share(SimpleCSR Mf, SimpleCSR Kf) {
  if (Kf.rows() < 3) throw std::invalid_argument("the stiffness matrix has fewer than 3 rows");
  auto columns = std::make_shared<Direct::Matrix>(Kf.csr_matrix());
  columns->makeCompressed();  // the sparse path reads its arrays as they stand
  auto node_pattern = std::make_shared<const std::vector<int>>(nodePatterns(*columns));
  return std::make_shared<const SharedMatrices>(
      SharedMatrices{std::move(Mf), std::move(Kf), std::move(columns), std::move(node_pattern)});
}

FemSolver::FemSolver(SimpleCSR Mf, SimpleCSR Kf, std::optional<CgLimits> limits, std::size_t operator_budget,
                     const std::filesystem::path& operators_file)
    : FemSolver(share(std::move(Mf), std::move(Kf)), limits, operator_budget, operators_file) {}

FemSolver::FemSolver(std::shared_ptr<const SharedMatrices> matrices, std::optional<CgLimits> limits,
                     std::size_t operator_budget, const std::filesystem::path& operators_file)
    : matrices_(std::move(matrices)) {
  if (!matrices_) throw std::invalid_argument("a force solver needs its matrices");
  const SimpleCSR& K = matrices_->K;
  node_num_ = K.rows() / 3;
  static const CgLimits machine = cgLimitsFor(MACHINE());
  limits_ = limits.value_or(machine);
  // Solvers of one shared stiffness hand the kept operators the very same
  // matrix, which they then know at once, without comparing its values.
  direct_ = std::make_unique<Direct>(matrices_->K_columns, matrices_->node_pattern);
  // The nodes c with 3c + 2 < node_num: the only ones that may be held.
  const int holdable_dofs = detail::holdableDofs(K.rows());
  if (holdable_dofs > 0 && detail::HeldOperators::bytesFor(holdable_dofs) <= operator_budget) {
    direct_->operators = detail::HeldOperators::of(direct_->K, holdable_dofs, operators_file);
  }
}

bool FemSolver::wait_prepared(std::chrono::duration<double> limit) const {
  // The sparse factorisation is waited for a little (this thread asleep,
  // the idle-priority build gets the core) and made here when it is not
  // done by then, and a work space grown for it (first touched here rather
  // than by a solve): a caller that waits wants every later solve at full
  // speed, the build thread gone.
  Direct& d = *direct_;
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!d.operators || !d.operators->waitFor(limit)) return false;
  const std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
  d.operators->waitForFrontal(std::clamp(left, std::chrono::duration<double>(0), kFrontalWait));
  if (!d.operators->frontalNow()) return false;
  d.operators->work();
  return true;
}

FemSolver::~FemSolver() = default;

SimpleCSR& FemSolver::Kf_init() {
  if (!own_Kf_init_) own_Kf_init_ = matrices_->K.copy();
  return *own_Kf_init_;
}

const SimpleCSR& FemSolver::Kf_init() const { return own_Kf_init_ ? *own_Kf_init_ : matrices_->K; }

const SimpleCSR& FemSolver::Mf() const { return matrices_->M; }

void FemSolver::checkIndices(std::span<const int> constrain_idx) const {
  for (std::size_t i = 1; i < constrain_idx.size(); ++i) {
    if (constrain_idx[i] <= constrain_idx[i - 1]) {
      throw std::invalid_argument("constrain_idx must be strictly ascending");
    }
  }
  // Diagonal positions are recorded for the first node_num rows only.
  for (int c : constrain_idx) {
    if (c < 0 || c >= node_num_) {
      throw std::out_of_range("node " + std::to_string(c) + " is outside 0.." + std::to_string(node_num_ - 1));
    }
    if (3 * c + 2 >= node_num_) {
      throw std::out_of_range("index " + std::to_string(std::max(3 * c, node_num_)) +
                              " is out of bounds for axis 0 with size " + std::to_string(node_num_));
    }
  }
}

void FemSolver::setup_Kf(std::span<const int> constrain_idx) {
  // Everything is checked here, so building the matrix later cannot fail
  // half-way.
  checkIndices(constrain_idx);
  kf_idx_.assign(constrain_idx.begin(), constrain_idx.end());
  kf_updated_ = true;
  kf_stale_ = true;
}

const SimpleCSR* FemSolver::Kf() const {
  if (!kf_updated_) return nullptr;
  if (!kf_stale_) return &*Kf_;
  // Built when first read after an update: the solve never reads it, and a
  // copy of 2.6 MB per frame would cost a third of a small set's solve. The
  // previous matrix's storage is reused.
  const SimpleCSR& init = Kf_init();
  if (Kf_) {
    Kf_->copy_from(init);
  } else {
    Kf_ = init.copy();
  }
  SimpleCSR& K = *Kf_;
  const std::size_t n = kf_idx_.size();
  std::size_t start = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || kf_idx_[i] - kf_idx_[i - 1] > 1) {
      K.set_row_zero(3 * kf_idx_[start], 3 * kf_idx_[i - 1] + 3);
      start = i;
    }
  }
  std::vector<SimpleCSR::Index> rows;
  rows.reserve(3 * n);
  for (int c : kf_idx_) {
    for (int k = 0; k < 3; ++k) rows.push_back(3 * c + k);
  }
  K.set_diag_one(rows);
  kf_stale_ = false;
  return &K;
}

cv::Mat FemSolver::solve_force(std::span<const int> constrain_idx, const cv::Mat& node_disp,
                               bool update_Kf) {
  const std::size_t dofs = 3 * static_cast<std::size_t>(node_num_);
  const std::size_t values = node_disp.total() * static_cast<std::size_t>(node_disp.channels());
  if (node_disp.empty() || values != dofs) {
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(values) + " into shape " +
                                tupleText({node_num_, 3}));
  }
  // Read in place when it is already 64-bit and continuous: a copy would
  // cost every call 50 KB for the dome.
  cv::Mat disp64;
  if (node_disp.depth() == CV_64F && node_disp.isContinuous()) {
    disp64 = node_disp;
  } else {
    cv::Mat flat = node_disp.isContinuous() ? node_disp : node_disp.clone();
    flat.reshape(1, 1).convertTo(disp64, CV_64F);
  }
  const Eigen::Map<const Eigen::VectorXd> x0(disp64.ptr<double>(), static_cast<Eigen::Index>(dofs));
  if (update_Kf) setup_Kf(constrain_idx);
  if (!kf_updated_) {
    throw std::logic_error("solve_force needs a constrained matrix: call it with update_Kf first");
  }
  checkIndices(constrain_idx);

  const auto n = static_cast<Eigen::Index>(dofs);
  const int holdable = node_num_ / 3;  // nodes c with 3c + 2 < node_num
  Direct& d = *direct_;
  const Direct::Matrix& K = *d.K;
  const auto m = static_cast<Eigen::Index>(3 * constrain_idx.size());
  cv::Mat out = cv::Mat::zeros(node_num_, 3, CV_64F);
  if (m == 0) return out;  // nothing held: no load, no displacement
  Eigen::Map<Eigen::VectorXd> F(out.ptr<double>(), n);

  // Every set goes through the kept operators, waiting for their build if
  // it is not done yet: the forces of one input then never depend on how
  // far a background thread had come but in their last digits. Which of
  // them by the set's size: a dense block of T up to kDenseRows, one of S
  // when at most kCondensedRows holdable ones are left free, the sparse
  // factorisation between (or, should that have failed, the dense blocks of
  // T or S). A set of the sparse path asked for before that factorisation
  // is made goes through T or S too for the first kFrontalWait after they
  // are ready (their block costs less than making it here would, and the
  // build thread may finish meanwhile), then makes it.
  if (d.operators && static_cast<std::size_t>(m) > kDenseRows &&
      static_cast<std::size_t>(d.operators->dofs() - m) > kCondensedRows) {
    const std::size_t held_rows = static_cast<std::size_t>(m);
    const std::size_t block_rows = std::min(held_rows, static_cast<std::size_t>(d.operators->dofs()) - held_rows);
    const detail::FrontalPattern* p = block_rows <= kStandInRows
                                          ? d.operators->frontalUnlessEarly(kFrontalWait)
                                          : d.operators->frontalNow();
    if (p) {
      const detail::HeldOperators::Work work = d.operators->work();
      std::vector<char>& held = work->held;
      held.assign(dofs, 0);
      for (int c : constrain_idx) {
        for (int k = 0; k < 3; ++k) held[static_cast<std::size_t>(p->at[static_cast<std::size_t>(3 * c + k)])] = 1;
      }
      detail::frontalPlan(*p, held.data(), work->factor);
      solveSparse(K, *d.node_pattern, *p, *work, constrain_idx, x0.data(), F.data());
      return out;
    }
  }
  if (d.operators && !d.operators->compliance()) d.operators->waitFor(std::chrono::hours(1));
  if (d.operators && d.operators->compliance()) {
    const detail::HeldOperators::Work work = d.operators->work();
    solveHeld(*d.operators, *work, constrain_idx, x0.data(), F.data());
    if (work->block.capacity() > detail::kKeptBlockRows * detail::kKeptBlockRows) {
      // A stand-in's block (up to 8.8 MB for the dome) is not kept past it;
      // the room every later block fits in is, brought in here.
      std::vector<double>().swap(work->block);
      work->block.reserve(detail::kKeptBlockRows * detail::kKeptBlockRows);
      detail::bringIn(work->block.data(), work->block.capacity() * sizeof(double));
    }
    return out;
  }

  if (2 * constrain_idx.size() < static_cast<std::size_t>(holdable)) {
    // Held rows and columns replaced by identity ones, the load moved to the
    // right-hand side: K's pattern, so its analysis is done once.
    std::vector<char> held(dofs, 0);
    Eigen::VectorXd xc = Eigen::VectorXd::Zero(n);
    for (int c : constrain_idx) {
      for (int k = 0; k < 3; ++k) held[static_cast<std::size_t>(3 * c + k)] = 1;
      xc.segment<3>(3 * c) = x0.segment<3>(3 * c);
    }
    if (!d.refactor) {
      d.constrained = K;
      d.refactor.emplace();
      d.refactor->analyzePattern(d.constrained);
    }
    std::copy(K.valuePtr(), K.valuePtr() + K.nonZeros(), d.constrained.valuePtr());
    for (Eigen::Index col = 0; col < n; ++col) {
      for (Direct::Matrix::InnerIterator it(d.constrained, col); it; ++it) {
        if (held[static_cast<std::size_t>(it.row())] || held[static_cast<std::size_t>(col)]) {
          it.valueRef() = it.row() == col ? 1.0 : 0.0;
        }
      }
    }
    Eigen::VectorXd rhs = -(K * xc);
    for (Eigen::Index i = 0; i < n; ++i) {
      if (held[static_cast<std::size_t>(i)]) rhs[i] = xc[i];
    }
    d.refactor->factorize(d.constrained);
    if (d.refactor->info() != Eigen::Success) notPositiveDefinite();
    F = K * d.refactor->solve(rhs);
    return out;
  }

  // Most nodes held: the free block alone, much smaller, analysed afresh.
  std::vector<Eigen::Index> free_at(dofs, -1);
  Eigen::VectorXd xc = Eigen::VectorXd::Zero(n);
  for (int c : constrain_idx) {
    for (int k = 0; k < 3; ++k) free_at[static_cast<std::size_t>(3 * c + k)] = -2;
    xc.segment<3>(3 * c) = x0.segment<3>(3 * c);
  }
  std::vector<Eigen::Index> free;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (free_at[static_cast<std::size_t>(i)] == -1) {
      free_at[static_cast<std::size_t>(i)] = static_cast<Eigen::Index>(free.size());
      free.push_back(i);
    }
  }
  const auto nf = static_cast<Eigen::Index>(free.size());
  Direct::Matrix Kff(nf, nf);
  Kff.reserve(K.nonZeros());
  for (Eigen::Index j = 0; j < nf; ++j) {
    Kff.startVec(j);
    for (Direct::Matrix::InnerIterator it(K, free[static_cast<std::size_t>(j)]); it; ++it) {
      const Eigen::Index r = free_at[static_cast<std::size_t>(it.row())];
      if (r >= 0) Kff.insertBack(r, j) = it.value();
    }
  }
  Kff.finalize();
  const Eigen::VectorXd load = -(K * xc);
  Eigen::VectorXd rhs(nf);
  for (Eigen::Index j = 0; j < nf; ++j) rhs(j) = load(free[static_cast<std::size_t>(j)]);
  const Direct::Cholesky llt(Kff);
  if (llt.info() != Eigen::Success) notPositiveDefinite();
  const Eigen::VectorXd xf = llt.solve(rhs);
  Eigen::VectorXd x = xc;
  for (Eigen::Index j = 0; j < nf; ++j) x(free[static_cast<std::size_t>(j)]) = xf(j);
  F = K * x;
  return out;
}

// ---- FemModel: construction ---------------------------------------------------

FemModel::~FemModel() = default;

FemModel::FemModel(const fs::path& fem_path, MeshShape mesh_shape, MmPerPix mm_per_pix_uv)
    : mesh_shape_(mesh_shape), mm_per_pix_uv_(mm_per_pix_uv) {
  if (mesh_shape.layers < 1 || mesh_shape.rows < 1 || mesh_shape.cols < 1) {
    throw std::invalid_argument("mesh_shape must hold three positive integers");
  }
  FemFileArrays a = read_data(fem_path);
  node_xyz_ = a.node_xyz;
  c3d8_elements_ = a.c3d8_elements;
  const int R = mesh_shape_.rows, C = mesh_shape_.cols;
  top_xyz_.create(R, C, CV_64FC3);
  for (int k = 0; k < R * C; ++k) {
    const double* p = node_xyz_.ptr<double>(a.top_nodes[static_cast<std::size_t>(k)]);
    top_xyz_.at<cv::Vec3d>(k / C, k % C) = {p[0], p[1], p[2]};
  }
  top_local_faces_ = a.top_local_faces;
  top_global_faces_ = a.top_global_faces;
  top_normal_axis_ = vistane::experimental::compute_normals(top_xyz_.reshape(1, R * C), top_local_faces_)
                         .reshape(3, R);
}

void FemModel::finishConstruction(const cv::Mat& grid_init, cv::Size grid_coord_size) {
  top_u_axis_ = cv::Mat();
  top_v_axis_ = cv::Mat();
  init_top_node_coord_system();
  setUpMarkers(grid_init, grid_coord_size);
}

void FemModel::setUpMarkers(const cv::Mat& grid_init, cv::Size grid_coord_size) {
  // rows x cols with (u, v) pairs: two channels, or a trailing extent of 2.
  int rows = 0, cols = 0;
  if (grid_init.dims == 2 && grid_init.channels() == 2) {
    rows = grid_init.rows;
    cols = grid_init.cols;
  } else if (grid_init.dims == 3 && grid_init.channels() == 1 && grid_init.size[2] == 2) {
    rows = grid_init.size[0];
    cols = grid_init.size[1];
  } else {
    throw std::invalid_argument("grid_init must be rows x columns of (u, v) positions");
  }
  marker_nrow_ = rows;
  marker_ncol_ = cols;
  width_pix_ = grid_coord_size.width;
  height_pix_ = grid_coord_size.height;
  if (width_pix_ < 2 || height_pix_ < 2) {
    throw std::invalid_argument("grid_coord_size must be at least 2 x 2 pixels");
  }
  marker_uv_init_ = asGrid(grid_init, rows, cols, 2);
  mesh_uv_init_ = cv::Mat();
  init_interp();
  marker_normal_axis_ = marker_u_axis_ = marker_v_axis_ = cv::Mat();
  init_marker_coord_system();
  marker_xyz_init_ = interp_mesh_to_marker_->interp(top_xyz_);
}

std::unique_ptr<FemModel> FemModel::make(const fs::path& fem_path, const cv::Mat& grid_init,
                                         cv::Size grid_coord_size, MeshShape mesh_shape,
                                         MmPerPix mm_per_pix_uv) {
  return twoPhase<FemModel>(grid_init, grid_coord_size, fem_path, mesh_shape, mm_per_pix_uv);
}

void FemModel::init_top_node_coord_system() { notImplemented(""); }

void FemModel::init_interp() {
  const int R = mesh_shape_.rows, C = mesh_shape_.cols;
  const std::vector<float> mesh_u = vistane::experimental::linspace_f32(0, width_pix_ - 1, C);
  const std::vector<float> mesh_v = vistane::experimental::linspace_f32(0, height_pix_ - 1, R);
  mesh_uv_init_.create(R, C, CV_32FC2);
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) mesh_uv_init_.at<cv::Vec2f>(i, j) = {mesh_u[j], mesh_v[i]};
  }
  // The marker lattice is read from the first row and the first column
  // alone; any other grid would be interpolated as if it were this lattice.
  const cv::Mat& m = marker_uv_init_;
  std::vector<float> marker_u(static_cast<std::size_t>(marker_ncol_));
  std::vector<float> marker_v(static_cast<std::size_t>(marker_nrow_));
  for (int j = 0; j < marker_ncol_; ++j) marker_u[j] = m.at<cv::Vec2f>(0, j)[0];
  for (int i = 0; i < marker_nrow_; ++i) marker_v[i] = m.at<cv::Vec2f>(i, 0)[1];
  bool lattice = marker_nrow_ >= 2 && marker_ncol_ >= 2;
  for (std::size_t j = 1; lattice && j < marker_u.size(); ++j) lattice = marker_u[j - 1] < marker_u[j];
  for (std::size_t i = 1; lattice && i < marker_v.size(); ++i) lattice = marker_v[i - 1] < marker_v[i];
  for (int i = 0; lattice && i < marker_nrow_; ++i) {
    for (int j = 0; lattice && j < marker_ncol_; ++j) {
      const cv::Vec2f p = m.at<cv::Vec2f>(i, j);
      lattice = p[0] == marker_u[j] && p[1] == marker_v[i];
    }
  }
  if (!lattice) {
    throw std::invalid_argument(
        "grid_init must be an axis-aligned lattice of at least 2 x 2 markers, u ascending along "
        "each row and v ascending down each column");
  }
  interp_mesh_to_marker_.emplace(cv::Mat(mesh_u), cv::Mat(mesh_v), marker_uv_init_);
  interp_marker_to_mesh_.emplace(cv::Mat(marker_u), cv::Mat(marker_v), mesh_uv_init_);
}

void FemModel::init_marker_coord_system() {
  marker_normal_axis_ = interp_mesh_to_marker_->interp(top_normal_axis_);
  marker_u_axis_ = interp_mesh_to_marker_->interp(top_u_axis_);
  marker_v_axis_ = interp_mesh_to_marker_->interp(top_v_axis_);
}

namespace detail {

// One reading of a data file: the mesh arrays and the two matrices, checked.
struct FemFileContents {
  FemFileArrays arrays;
  std::shared_ptr<const FemSolver::SharedMatrices> matrices;
};

}  // namespace detail

namespace {

// The checked contents of a data file for a mesh of `mesh_shape`.
std::shared_ptr<const detail::FemFileContents> readFemFile(const utils::npy::NpzFile& file, MeshShape mesh_shape) {
  const utils::NDArray node = file["node"];
  const utils::NDArray elements = file["elements"];
  const utils::NDArray top_nodes = file["top_nodes"];
  const utils::NDArray top_indices = file["top_indices"];
  const utils::NDArray top_vert_indices = file["top_vert_indices"];

  const int R = mesh_shape.rows, C = mesh_shape.cols;
  const std::int64_t n = static_cast<std::int64_t>(mesh_shape.layers) * R * C;
  if (node.ndim() != 2 || node.shape()[1] != 3 || node.shape()[0] != n) {
    throw std::invalid_argument("node must be " + std::to_string(n) + " x 3 for mesh_shape (" +
                                std::to_string(mesh_shape.layers) + ", " + std::to_string(R) + ", " +
                                std::to_string(C) + "), not " + utils::shapeRepr(node.shape()));
  }
  FemFileArrays out;
  const std::vector<double> xyz = detail::floatValues(node, "node");
  out.node_xyz = cv::Mat(static_cast<int>(n), 3, CV_64F);
  std::copy(xyz.begin(), xyz.end(), out.node_xyz.ptr<double>());

  if (elements.ndim() != 2 || elements.shape()[1] != 8) {
    throw std::invalid_argument("elements must be e x 8, not " + utils::shapeRepr(elements.shape()));
  }
  const std::vector<std::int32_t> el = detail::indexValues(elements, n, "elements");
  out.c3d8_elements = cv::Mat(static_cast<int>(elements.shape()[0]), 8, CV_32S);
  std::copy(el.begin(), el.end(), out.c3d8_elements.ptr<std::int32_t>());

  if (top_nodes.size() != static_cast<std::size_t>(R) * C) {
    throw std::invalid_argument("cannot reshape array of size " + std::to_string(top_nodes.size()) +
                                " into shape " + tupleText({R, C, 3}));
  }
  out.top_nodes = detail::indexValues(top_nodes, n, "top_nodes");

  (void)detail::indexValues(top_indices, n, "top_indices");
  out.top_global_faces = top_indices;

  if (top_vert_indices.ndim() != 2) {
    throw std::invalid_argument("top_vert_indices must be q x 4, not " +
                                utils::shapeRepr(top_vert_indices.shape()));
  }
  const auto q = static_cast<int>(top_vert_indices.shape()[0]);
  const auto k = static_cast<int>(top_vert_indices.shape()[1]);
  if (k < 4) {
    throw std::out_of_range("index 3 is out of bounds for axis 1 with size " + std::to_string(k));
  }
  const std::vector<std::int32_t> quads = detail::indexValues(top_vert_indices, std::int64_t{R} * C,
                                                              "top_vert_indices");
  out.top_local_faces = cv::Mat(2 * q, 3, CV_32S);
  for (int i = 0; i < q; ++i) {
    const std::int32_t* f = quads.data() + static_cast<std::size_t>(i) * k;
    out.top_local_faces.at<cv::Vec3i>(2 * i) = {f[0], f[1], f[2]};
    out.top_local_faces.at<cv::Vec3i>(2 * i + 1) = {f[0], f[2], f[3]};
  }

  SimpleCSR K = detail::readCsr(file, "KF", 3 * n);
  SimpleCSR M = detail::readCsr(file, "MF", 3 * n);
  return std::make_shared<const detail::FemFileContents>(
      detail::FemFileContents{std::move(out), FemSolver::share(std::move(M), std::move(K))});
}


std::mutex& femFilesMutex() {
  static std::mutex m;
  return m;
}

// The readings that live models hold, by the file's bytes and the mesh they
// were checked for; an entry goes with its last model.
struct SharedFemFile {
  std::string bytes;
  MeshShape mesh_shape;
  std::weak_ptr<const detail::FemFileContents> contents;
};
std::vector<SharedFemFile>& femFiles() {
  static std::vector<SharedFemFile> files;  // guarded by femFilesMutex()
  return files;
}

// Every model of one data file (every sensor of one type) shares one reading
// of it: inflating and checking the dome's arrays is most of a model's open.
// Found by the file's whole content, so a file rewritten in place is read
// again however quickly it was. The lock is held while the file is read, so
// models made at once read it once. A file that fails to read keeps
// nothing, and fails again next time.
std::shared_ptr<const detail::FemFileContents> sharedFemFile(const fs::path& fem_path, MeshShape mesh_shape) {
  std::string bytes = utils::readFileBytes(fem_path, utils::kMaxArrayBytes);
  std::scoped_lock lock(femFilesMutex());
  auto& files = femFiles();
  std::erase_if(files, [](const SharedFemFile& f) { return f.contents.expired(); });
  for (const SharedFemFile& f : files) {
    if (f.mesh_shape == mesh_shape && f.bytes == bytes) {
      if (auto contents = f.contents.lock()) return contents;
    }
  }
  std::shared_ptr<const detail::FemFileContents> contents =
      readFemFile(utils::npy::NpzFile::fromBytes(bytes, fem_path), mesh_shape);
  files.push_back({std::move(bytes), mesh_shape, contents});
  return contents;
}

}  // namespace

std::size_t detail::sharedFemFileCount() {
  std::scoped_lock lock(femFilesMutex());
  return static_cast<std::size_t>(std::count_if(femFiles().begin(), femFiles().end(),
                                                [](const SharedFemFile& f) { return !f.contents.expired(); }));
}

FemFileArrays FemModel::read_data(const fs::path& fem_path) {
  file_contents_ = sharedFemFile(fem_path, mesh_shape_);
  const detail::FemFileContents& file = *file_contents_;
  // The model's own copies: nothing it does reaches another model's arrays.
  FemFileArrays out{file.arrays.node_xyz.clone(), file.arrays.c3d8_elements.clone(), file.arrays.top_nodes,
                    file.arrays.top_global_faces.clone(), file.arrays.top_local_faces.clone()};
  solver_ = std::make_unique<FemSolver>(file.matrices, std::nullopt, FemSolver::kOperatorBudgetBytes,
                                       detail::operatorsPathFor(fem_path));
  solver_force_func_ = [solver = solver_.get()](std::span<const int> idx, const cv::Mat& disp, bool update) {
    return solver->solve_force(idx, disp, update);
  };
  return out;
}

cv::Mat FemModel::c3d8_faces() const {
  if (c3d8_elements_.empty()) throw std::logic_error("this model has no elements");
  static constexpr int kFaces[12][3] = {{0, 3, 2}, {2, 1, 0}, {4, 5, 6}, {6, 7, 4}, {0, 1, 5}, {5, 4, 0},
                                        {2, 3, 7}, {7, 6, 2}, {1, 2, 6}, {6, 5, 1}, {0, 4, 7}, {7, 3, 0}};
  cv::Mat out(c3d8_elements_.rows, 12, CV_32SC3);
  for (int e = 0; e < c3d8_elements_.rows; ++e) {
    const std::int32_t* corner = c3d8_elements_.ptr<std::int32_t>(e);
    for (int j = 0; j < 12; ++j) {
      out.at<cv::Vec3i>(e, j) = {corner[kFaces[j][0]], corner[kFaces[j][1]], corner[kFaces[j][2]]};
    }
  }
  return out;
}

// ---- FemModel: per-frame operations ---------------------------------------------

cv::Mat FemModel::meshDispUvn(const cv::Mat& marker_grid, const cv::Mat& depth) {
  const cv::Mat grid = asGrid(marker_grid, marker_nrow_, marker_ncol_, 2);
  const cv::Mat mesh_grid_uv = interp_marker_to_mesh_->interp(grid);  // R x C, 2 x float32
  const cv::Mat disp_normal = sampleDepth(depth, mesh_grid_uv, width_pix_, height_pix_);
  const int R = mesh_shape_.rows, C = mesh_shape_.cols;
  cv::Mat out(R, C, CV_64FC3);
  std::vector<int> contact;
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      const cv::Vec2f now = mesh_grid_uv.at<cv::Vec2f>(i, j), rest = mesh_uv_init_.at<cv::Vec2f>(i, j);
      // The pixel difference in float32, then scaled in double.
      const float du = now[0] - rest[0], dv = now[1] - rest[1];
      const double n = disp_normal.at<double>(i, j);
      out.at<cv::Vec3d>(i, j) = {du * mm_per_pix_uv_[0], dv * mm_per_pix_uv_[1], n};
      if (n < 0) contact.push_back(i * C + j);
    }
  }
  contact_idx_ = std::move(contact);
  return out;
}

cv::Mat FemModel::_get_mesh_disp_uvn(const cv::Mat& marker_grid, const cv::Mat& depth) {
  std::scoped_lock lock(state_mutex_);
  return meshDispUvn(marker_grid, depth);
}

cv::Mat FemModel::referenceStep(const cv::Mat& marker_grid, const cv::Mat& depth) {
  if (!disp_init_) disp_init_ = meshDispUvn(marker_grid, depth);
  return meshDispUvn(marker_grid, depth) - *disp_init_;
}

std::pair<cv::Mat, cv::Mat> FemModel::get_mesh_flow(const cv::Mat& marker_grid, const cv::Mat& depth) {
  std::scoped_lock lock(state_mutex_);
  const cv::Mat uvn = referenceStep(marker_grid, depth);
  const cv::Mat U = as64C3(top_u_axis_), V = as64C3(top_v_axis_), N = as64C3(top_normal_axis_);
  cv::Mat xyz(uvn.size(), CV_64FC3), norm(uvn.size(), CV_64FC3);
  for (int i = 0; i < uvn.rows; ++i) {
    for (int j = 0; j < uvn.cols; ++j) {
      const cv::Vec3d d = uvn.at<cv::Vec3d>(i, j);
      const cv::Vec3d dn = d[2] * N.at<cv::Vec3d>(i, j);
      norm.at<cv::Vec3d>(i, j) = dn;
      xyz.at<cv::Vec3d>(i, j) = (d[0] * U.at<cv::Vec3d>(i, j) + d[1] * V.at<cv::Vec3d>(i, j)) + dn;
    }
  }
  return {xyz, norm};
}

std::pair<cv::Mat, cv::Mat> FemModel::get_approx_force(const cv::Mat& marker_grid, const cv::Mat& depth,
                                                       std::span<const double> scale) {
  std::scoped_lock lock(state_mutex_);
  const cv::Mat uvn = referenceStep(marker_grid, depth);
  if (scale.size() < 3) {
    throw std::invalid_argument("scale must hold three calibration factors, not " +
                                std::to_string(scale.size()));
  }
  const double s0 = scale[0], s1 = scale[1], s2 = scale[2];
  const cv::Mat U = as64C3(top_u_axis_), V = as64C3(top_v_axis_), N = as64C3(top_normal_axis_);
  cv::Mat force(uvn.size(), CV_64FC3), force_norm(uvn.size(), CV_64FC3);
  for (int i = 0; i < uvn.rows; ++i) {
    for (int j = 0; j < uvn.cols; ++j) {
      const cv::Vec3d d = uvn.at<cv::Vec3d>(i, j);
      const cv::Vec3d u = U.at<cv::Vec3d>(i, j), v = V.at<cv::Vec3d>(i, j), n = N.at<cv::Vec3d>(i, j);
      cv::Vec3d fn, f;
      for (int c = 0; c < 3; ++c) {
        // Left to right, as the weights are written: n N s2 2.3 / 10 and
        // (u U s0 + v V s1) / 10 + that.
        fn[c] = d[2] * n[c] * s2 * 2.3 / 10;
        f[c] = (d[0] * u[c] * s0 + d[1] * v[c] * s1) / 10 + fn[c];
      }
      force_norm.at<cv::Vec3d>(i, j) = fn;
      force.at<cv::Vec3d>(i, j) = f;
    }
  }
  return {force, force_norm};
}

cv::Mat FemModel::get_marker_flow(const cv::Mat& marker_grid, const cv::Mat& depth) const {
  const cv::Mat grid = asGrid(marker_grid, marker_nrow_, marker_ncol_, 2);
  const cv::Mat disp_n = sampleDepth(depth, grid, width_pix_, height_pix_);
  const cv::Mat U = as64C3(marker_u_axis_), V = as64C3(marker_v_axis_), N = as64C3(marker_normal_axis_);
  cv::Mat out(grid.size(), CV_64FC3);
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec2f now = grid.at<cv::Vec2f>(i, j), rest = marker_uv_init_.at<cv::Vec2f>(i, j);
      const double du = static_cast<float>(now[0] - rest[0]) * mm_per_pix_uv_[0];
      const double dv = static_cast<float>(now[1] - rest[1]) * mm_per_pix_uv_[1];
      out.at<cv::Vec3d>(i, j) =
          du * U.at<cv::Vec3d>(i, j) + dv * V.at<cv::Vec3d>(i, j) + disp_n.at<double>(i, j) * N.at<cv::Vec3d>(i, j);
    }
  }
  return out;
}

cv::Mat FemModel::get_mesh_force(const cv::Mat& mesh_disp, const std::source_location& caller) {
  utils::warnDeprecated("get_mesh_force", std::string("get_mesh_flow is deprecated"), caller);
  std::scoped_lock lock(state_mutex_);
  if (!solver_) throw std::logic_error("this model has no force solver");
  const int L = mesh_shape_.layers, R = mesh_shape_.rows, C = mesh_shape_.cols;
  const cv::Mat top = asField64(mesh_disp, R, C);
  cv::Mat node_disp = cv::Mat::zeros(L * R * C, 3, CV_64F);
  std::memcpy(node_disp.data, top.data, static_cast<std::size_t>(R) * C * 3 * sizeof(double));
  const cv::Mat F = solver_->solve_force(contact_idx_, node_disp, true);
  return F.rowRange(0, R * C).clone().reshape(3, R);
}

cv::Vec6d FemModel::get_force_resultant(const cv::Mat&) const {
  notImplemented("get_force_resultant is not implemented yet");
}

cv::Vec6d FemModel::resultantAbout(const cv::Mat& force, const cv::Vec3d& centre) const {
  const int R = mesh_shape_.rows, C = mesh_shape_.cols;
  const cv::Mat F = asField64(force, R, C);
  const cv::Mat P = as64C3(top_xyz_);
  cv::Vec3d f_sum(0, 0, 0), t_sum(0, 0, 0);
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      const cv::Vec3d f = F.at<cv::Vec3d>(i, j);
      f_sum += f;
      t_sum += (P.at<cv::Vec3d>(i, j) - centre).cross(f);
    }
  }
  t_sum *= 0.3;
  return {f_sum[0], f_sum[1], f_sum[2], t_sum[0], t_sum[1], t_sum[2]};
}

void FemModel::reset_disp_init() {
  std::scoped_lock lock(state_mutex_);
  disp_init_.reset();
}

std::optional<cv::Mat> FemModel::disp_init() const {
  std::scoped_lock lock(state_mutex_);
  if (!disp_init_) return std::nullopt;
  return disp_init_->clone();
}

std::vector<int> FemModel::contact_idx() const {
  std::scoped_lock lock(state_mutex_);
  return contact_idx_;
}

// ---- the factory ----------------------------------------------------------------

std::unique_ptr<FemModel> FemModel::create(const tavixInterface::SensorType& sensor_type,
                                           const cv::Mat& grid_init, cv::Size grid_coord_size) {
  return create(sensor_type.name(), grid_init, grid_coord_size);
}

std::unique_ptr<FemModel> FemModel::create(std::string_view name, const cv::Mat& grid_init,
                                           cv::Size grid_coord_size) {
  const fs::path& root = PROJ_DIR();
  if (name == "Orvo" || name == "OrvoB") {
    return OrvoFemModel::make(root / "tavixInterface" / "guiConfig" / "m2-dome.npz", grid_init,
                              grid_coord_size);
  }
  if (name == "Quillon") {
    return WedgeFemModel::make(root / "tavixInterface" / "guiConfig" / "m2-wedge.npz", grid_init,
                               grid_coord_size);
  }
  if (name.find("Finger") != std::string_view::npos) {
    return FingerFemModel::make(root / "orvo" / "assets" / "init_gel_depth.npy", grid_init, grid_coord_size);
  }
  throw std::invalid_argument("Not supported sensor type: " + std::string(name));
}

// ---- dome and wedge -----------------------------------------------------------

std::unique_ptr<OrvoFemModel> OrvoFemModel::make(const fs::path& fem_path, const cv::Mat& grid_init,
                                                 cv::Size grid_coord_size, MeshShape mesh_shape,
                                                 MmPerPix mm_per_pix_uv) {
  return twoPhase<OrvoFemModel>(grid_init, grid_coord_size, fem_path, mesh_shape, mm_per_pix_uv);
}

void OrvoFemModel::init_top_node_coord_system() {
  const cv::Mat& T = top_xyz_;
  if (T.rows < 2 || T.cols < 2) {
    throw std::out_of_range("the dome's top-node axes need at least 2 x 2 nodes");
  }
  top_u_axis_ = cv::Mat::zeros(T.size(), T.type());
  top_v_axis_ = cv::Mat::zeros(T.size(), T.type());
  for (int r = 0; r < T.rows; ++r) {
    const cv::Vec3d u = T.at<cv::Vec3d>(r, 1) - T.at<cv::Vec3d>(r, 0);
    for (int c = 0; c < T.cols; ++c) {
      top_u_axis_.at<cv::Vec3d>(r, c) = u;
      const int below = r + 1 < T.rows ? r : r - 1;
      top_v_axis_.at<cv::Vec3d>(r, c) = T.at<cv::Vec3d>(below + 1, c) - T.at<cv::Vec3d>(below, c);
    }
  }
}

cv::Vec6d OrvoFemModel::get_force_resultant(const cv::Mat& force) const {
  return resultantAbout(force, {10.9, 0, 28.65});
}

std::unique_ptr<WedgeFemModel> WedgeFemModel::make(const fs::path& fem_path, const cv::Mat& grid_init,
                                                   cv::Size grid_coord_size, MeshShape mesh_shape,
                                                   MmPerPix mm_per_pix_uv) {
  return twoPhase<WedgeFemModel>(grid_init, grid_coord_size, fem_path, mesh_shape, mm_per_pix_uv);
}

void WedgeFemModel::init_top_node_coord_system() {
  top_u_axis_ = cv::Mat(top_xyz_.size(), top_xyz_.type(), cv::Scalar(1, 0, 0));
  top_v_axis_ = cv::Mat(top_xyz_.size(), top_xyz_.type(), cv::Scalar(0, -1, 0));
}

cv::Vec6d WedgeFemModel::get_force_resultant(const cv::Mat& force) const {
  return resultantAbout(force, {0, 15, 0});
}

// ---- finger tip ----------------------------------------------------------------

std::unique_ptr<FingerFemModel> FingerFemModel::make(const fs::path& fem_path, const cv::Mat& grid_init,
                                                     cv::Size grid_coord_size, MeshShape mesh_shape,
                                                     MmPerPix mm_per_pix_uv) {
  if (mesh_shape.rows < 2 || mesh_shape.cols < 2) {
    throw std::invalid_argument("the finger's node grid needs at least 2 x 2 nodes");
  }
  std::unique_ptr<FingerFemModel> m(new FingerFemModel());
  m->mesh_shape_ = mesh_shape;
  m->mm_per_pix_uv_ = mm_per_pix_uv;
  m->fem_path_ = fem_path;
  m->get_mesh_data();
  m->setUpMarkers(grid_init, grid_coord_size);
  return m;
}

cv::Mat FingerFemModel::default_rectify_src_grid() {
  static const double table[5][4][2] = {{{400, 153}, {266, 125}, {134, 125}, {0, 153}},
                                        {{342, 272}, {249, 258}, {151, 258}, {58, 272}},
                                        {{307, 417}, {231, 403}, {169, 403}, {93, 417}},
                                        {{287, 567}, {225, 558}, {175, 558}, {113, 567}},
                                        {{287, 694}, {228, 699}, {172, 699}, {113, 694}}};
  cv::Mat grid(5, 4, CV_64FC2);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) grid.at<cv::Vec2d>(r, c) = {table[r][c][0] / 4, table[r][c][1] / 4};
  return grid;
}

namespace {

// Forward differences along `axis` (1: columns, 0: rows), the last one
// repeated, each divided by its length.
cv::Mat unitDifferences(const cv::Mat& p, int axis, const char* name) {
  cv::Mat out(p.size(), CV_32FC3);
  for (int r = 0; r < p.rows; ++r) {
    for (int c = 0; c < p.cols; ++c) {
      int r0 = r, c0 = c;
      if (axis == 1) c0 = c + 1 < p.cols ? c : c - 1;
      if (axis == 0) r0 = r + 1 < p.rows ? r : r - 1;
      const cv::Vec3f d = p.at<cv::Vec3f>(r0 + (axis == 0), c0 + (axis == 1)) - p.at<cv::Vec3f>(r0, c0);
      const float len = std::sqrt(d.dot(d));
      if (!(len > 0)) {
        throw std::invalid_argument(std::string("the finger surface has a zero-length ") + name +
                                    " axis at node (" + std::to_string(r) + ", " + std::to_string(c) + ")");
      }
      out.at<cv::Vec3f>(r, c) = d / len;
    }
  }
  return out;
}

}  // namespace

std::tuple<cv::Mat, cv::Mat, cv::Mat, cv::Mat> FingerFemModel::get_mesh_data(
    const std::optional<cv::Mat>& rectify_src_grid, const std::optional<cv::Size>& grid_size) {
  const utils::NDArray depth = utils::npy::load(fem_path_);
  if (depth.ndim() != 2 || depth.size() == 0) {
    throw std::invalid_argument("the initial gel depth must be a non-empty 2-D array, not of shape " +
                                utils::shapeRepr(depth.shape()));
  }
  const std::vector<double> values = detail::numericValues(depth, "the initial gel depth");
  cv::Mat zmap(static_cast<int>(depth.shape()[0]), static_cast<int>(depth.shape()[1]), CV_64F);
  std::copy(values.begin(), values.end(), zmap.ptr<double>());

  const cv::Size grid = grid_size.value_or(cv::Size(100, 175));
  const double pi = std::numbers::pi;
  const auto surface = vistane::experimental::ellipseRestSurface({1.1, 1.8}, {0, pi}, {0, pi / 2}, grid, zmap);
  const int R = mesh_shape_.rows, C = mesh_shape_.cols;
  const Rectify2 rectifier(grid, rectify_src_grid.value_or(default_rectify_src_grid()), cv::Size(C, R),
                           Rectify2Options{.pad = Pad(0.1, 0.1, 0.1, 0.1), .is_inverse = false});
  const auto tables = rectifier.tables();
  // The default table reaches past the surface grid's last column and row;
  // a zero border there would pull the edge nodes towards the origin, so
  // positions outside take the nearest edge value.
  const auto resample = [&](const cv::Mat& rows3) {
    cv::Mat out;
    cv::remap(rows3.reshape(3, grid.height), out, tables->mapx, tables->mapy, cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
    cv::flip(out, out, 1);
    return out;
  };
  const cv::Mat positions = resample(surface.vertices);
  const cv::Mat normals = resample(surface.normals);
  top_u_axis_ = unitDifferences(positions, 1, "u");
  top_v_axis_ = unitDifferences(positions, 0, "v");
  top_xyz_ = positions * 10;  // centimetres to millimetres
  top_normal_axis_ = normals;
  return {top_xyz_, top_normal_axis_, top_u_axis_, top_v_axis_};
}

cv::Vec6d FingerFemModel::get_force_resultant(const cv::Mat& force) const {
  return resultantAbout(force, {0, 10, 15});
}

}  // namespace tavixsdk::orvo::fem
