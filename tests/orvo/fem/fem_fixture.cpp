/*
 * Supplies the test inputs and the plain reference answers that other code can be measured
 * against. Archives become ordered lists of named arrays, which are edited as copies, so a changed
 * list never alters the file it came from. Small stiffness matrices are put together densely,
 * turned into CSR form, and solved by dense factorisation. For larger comparisons, runOracle hands
 * an archive to a Python process and reads back its answer; it uses the same interpreter that
 * haveScipy probes, so the probe belongs first.
 */
#include "tests/orvo/fem/fem_fixture.h"

#include <chrono>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo::fem::test {

namespace fs = std::filesystem;

fs::path domePath() { return PROJ_DIR() / "tavixInterface" / "guiConfig" / "m2-dome.npz"; }
fs::path wedgePath() { return PROJ_DIR() / "tavixInterface" / "guiConfig" / "m2-wedge.npz"; }
fs::path fingerDepthPath() { return PROJ_DIR() / "orvo" / "assets" / "init_gel_depth.npy"; }

cv::Mat trackerGrid() { return tavixInfer::FlowTracker(cv::Size(400, 700)).grid_init(); }

utils::npy::NamedArrays readArrays(const fs::path& path) {
  const auto z = utils::npy::NpzFile::open(path);
  utils::npy::NamedArrays out;
  for (const auto& k : z.files()) out.emplace_back(k, z[k]);
  return out;
}

// The list is taken by value, so the caller's list keeps its entries. Only the first match is
// replaced, at its old position, which preserves the archive order.
utils::npy::NamedArrays with(utils::npy::NamedArrays arrays, const std::string& key, utils::NDArray value) {
  for (auto& [k, v] : arrays) {
    if (k == key) {
      v = std::move(value);
      return arrays;
    }
  }
  arrays.emplace_back(key, std::move(value));
  return arrays;
}

utils::npy::NamedArrays without(utils::npy::NamedArrays arrays, const std::string& key) {
  std::erase_if(arrays, [&](const auto& p) { return p.first == key; });
  return arrays;
}

// The result refers into `arrays`, so the list must outlive it. An absent key throws with the key
// as the message.
const utils::NDArray& get(const utils::npy::NamedArrays& arrays, const std::string& key) {
  for (const auto& [k, v] : arrays) {
    if (k == key) return v;
  }
  throw std::out_of_range(key);
}

SimpleCSR csrFromDense(const Eigen::MatrixXd& A, bool reverse) {
  std::vector<double> data;
  // Row i owns entries indptr[i] up to indptr[i + 1], hence the leading 0. For [[2, 0], [1, 0]]
  // the result is data {2, 1, 0}, indices {0, 0, 1} and indptr {0, 1, 3}; the last 0 is the stored
  // diagonal.
  std::vector<SimpleCSR::Index> indices, indptr{0};
  for (int i = 0; i < A.rows(); ++i) {
    std::vector<int> cols;
    for (int j = 0; j < A.cols(); ++j) {
      if (A(i, j) != 0 || i == j) cols.push_back(j);
    }
    // Turning the column list round before values are read keeps each value beside its own column.
    if (reverse) std::reverse(cols.begin(), cols.end());
    for (int j : cols) {
      data.push_back(A(i, j));
      indices.push_back(j);
    }
    indptr.push_back(static_cast<SimpleCSR::Index>(data.size()));
  }
  return SimpleCSR(data, indices, indptr, {A.rows(), A.cols()});
}

void tieNodes(Eigen::MatrixXd& K, cv::RNG& rng, int a, int b, double spread, double lo, double hi) {
  Eigen::Matrix3d G;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) G(i, j) = rng.uniform(-spread, spread);
  const double d = rng.uniform(lo, hi);
  // G G^T alone may be singular; a positive d lifts every eigenvalue by d.
  const Eigen::Matrix3d W = G * G.transpose() + Eigen::Matrix3d::Identity() * d;
  // Equal displacements of both nodes cancel, as W u - W u = 0. The nodes must differ: with a == b
  // the four updates add up to nothing.
  K.block<3, 3>(3 * a, 3 * a) += W;
  K.block<3, 3>(3 * b, 3 * b) += W;
  K.block<3, 3>(3 * a, 3 * b) -= W;
  K.block<3, 3>(3 * b, 3 * a) -= W;
}

Eigen::MatrixXd springChain(int nodes) {
  const int n = 3 * nodes;
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
  // Every node is also tied to the ground (0.2), which keeps the matrix
  // positive definite whatever the small x-y coupling does.
  for (int i = 0; i < nodes; ++i) {
    for (int c = 0; c < 3; ++c) {
      // Stiffness differs by axis and node, for example 1.0 + 0.5 + 0.02 = 1.52 for node 7 in z.
      const double k = 1.0 + 0.25 * c + 0.01 * (i % 5);
      K(3 * i + c, 3 * i + c) += 0.2;
      if (i + 1 < nodes) {
        const int a = 3 * i + c, b = 3 * (i + 1) + c;
        K(a, a) += k;
        K(b, b) += k;
        K(a, b) -= k;
        K(b, a) -= k;
      }
    }
    K(3 * i, 3 * i + 1) += 0.1;
    K(3 * i + 1, 3 * i) += 0.1;
  }
  return K;
}

Eigen::VectorXd denseForces(const Eigen::MatrixXd& K, const std::vector<int>& nodes, const Eigen::VectorXd& disp) {
  const auto n = K.rows();
  std::vector<char> held(static_cast<std::size_t>(n), 0);
  for (int c : nodes)
    for (int k = 0; k < 3; ++k) held[static_cast<std::size_t>(3 * c + k)] = 1;
  std::vector<Eigen::Index> free;
  Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
  for (Eigen::Index d = 0; d < n; ++d) {
    if (held[static_cast<std::size_t>(d)]) x(d) = disp(d);
    else free.push_back(d);
  }
  // Free entries of x are still zero here, so K * x is the force caused by the held displacements
  // alone; its negative loads the free block.
  const Eigen::VectorXd load = -(K * x);
  Eigen::MatrixXd Kff(free.size(), free.size());
  Eigen::VectorXd rhs(free.size());
  for (std::size_t a = 0; a < free.size(); ++a) {
    rhs(a) = load(free[a]);
    for (std::size_t b = 0; b < free.size(); ++b) Kff(a, b) = K(free[a], free[b]);
  }
  // The Cholesky factorisation needs the free block to be symmetric positive definite.
  const Eigen::VectorXd xf = Kff.llt().solve(rhs);
  for (std::size_t a = 0; a < free.size(); ++a) x(free[a]) = xf(a);
  // Multiplying by the whole K yields reactions at held entries and rounding residue at free ones.
  // In miniature, K = [[2, -1], [-1, 2]] with the first entry held at 1 gives x = (1, 0.5) and
  // forces (1.5, 0).
  return K * x;
}

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

bool haveScipy() {
  // The probe runs once per process, and later calls reuse its answer.
  static const bool ok = [] {
    if (!fs::exists(kPython)) return false;
    tavixsdk::test::Subprocess python(kPython, {"-c", "import numpy, scipy.sparse.linalg"});
    const auto exit = python.wait();
    return exit && exit->signal == 0 && exit->code == 0;
  }();
  return ok;
}

utils::npy::NamedArrays runOracle(const std::string& command, const utils::npy::NamedArrays& in) {
  tavixsdk::test::TempDir dir;
  const fs::path in_path = dir.path() / "in.npz", out_path = dir.path() / "out.npz";
  utils::npy::savez(in_path, in);
  // Fixed interpreter and script; the data travels in files.
  tavixsdk::test::Subprocess oracle(
      kPython, {TAVIX_FEM_ORACLE_SCRIPT, command, in_path.string(), out_path.string()});
  const auto exit = oracle.wait(std::chrono::minutes(10));
  // ADD_FAILURE does not stop the test, so the caller continues with an empty list, on which get
  // throws.
  if (!exit || exit->signal != 0 || exit->code != 0 || !fs::exists(out_path)) {
    ADD_FAILURE() << "fem_oracle.py " << command << " failed:\n" << oracle.out() << oracle.err();
    return {};
  }
  return readArrays(out_path);
}

}  // namespace tavixsdk::orvo::fem::test
