#pragma once

// Shared pieces of the force-model tests: the shipped data files, the
// tracker's marker grid, data files edited on purpose, and the reference
// interpreter.

#include <opencv2/core.hpp>

#include <Eigen/Dense>

#include <filesystem>
#include <string>
#include <vector>

#include "tavixsdk/orvo/fem/simpleCSR.h"
#include "tavixsdk/utils/npy.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/support/support.h"

namespace tavixsdk::orvo::fem::test {

/// The generated data files in the build's data tree.
std::filesystem::path domePath();
std::filesystem::path wedgePath();
std::filesystem::path fingerDepthPath();

/// The camera frame the models are made for.
inline const cv::Size kFrame(400, 700);

/// The flow tracker's rest grid over a 400 x 700 frame: 26 x 14 (u, v),
/// 32-bit integers, two channels.
cv::Mat trackerGrid();

/// Every array of an archive, in archive order.
utils::npy::NamedArrays readArrays(const std::filesystem::path& path);
/// `arrays` with the array of `key` replaced (or appended).
utils::npy::NamedArrays with(utils::npy::NamedArrays arrays, const std::string& key, utils::NDArray value);
/// `arrays` without `key`.
utils::npy::NamedArrays without(utils::npy::NamedArrays arrays, const std::string& key);
/// The array of `key`.
const utils::NDArray& get(const utils::npy::NamedArrays& arrays, const std::string& key);

/// An array of `dtype` and `shape` from values.
template <typename T>
utils::NDArray array(utils::DType dtype, std::vector<std::int64_t> shape, const std::vector<T>& values) {
  utils::NDArray a(dtype, std::move(shape));
  for (std::size_t i = 0; i < values.size() && i < a.size(); ++i) a.ptr<T>()[i] = values[i];
  return a;
}

/// A dense matrix in CSR form: every non-zero and every diagonal stored, in
/// row order; `reverse` stores each row's columns backwards, as a file may.
SimpleCSR csrFromDense(const Eigen::MatrixXd& A, bool reverse = false);

/// The stiffness of `nodes` nodes on a chain of springs in 3D: each node
/// tied to the next and to the ground in x, y and z, and x slightly to y, so
/// the matrix is symmetric positive definite and not block diagonal.
Eigen::MatrixXd springChain(int nodes);

/// Ties nodes `a` and `b` of `K` by a random spring: W = G G^T + d I with
/// G's entries drawn from [-spread, spread] and d from [lo, hi], so W is
/// symmetric positive definite; K gains W on both nodes' diagonal blocks and
/// -W between them, as a bar between two nodes does. The draws are taken in
/// a fixed order (G row by row, then d), so a seeded `rng` gives one matrix.
void tieNodes(Eigen::MatrixXd& K, cv::RNG& rng, int a, int b, double spread, double lo, double hi);

/// The forces of holding `nodes` at their rows of `disp` (3 per node) with
/// every other degree of freedom free of load, solved the plain way: the
/// free block of K factored densely, the held displacements moved to the
/// right-hand side.
Eigen::VectorXd denseForces(const Eigen::MatrixXd& K, const std::vector<int>& nodes, const Eigen::VectorXd& disp);

/// Whether Debian's interpreter with numpy and SciPy is present.
bool haveScipy();
/// Runs fem_oracle.py `command` on the archive `in` and reads the archive it
/// writes; an empty result and a test failure when it fails.
utils::npy::NamedArrays runOracle(const std::string& command, const utils::npy::NamedArrays& in);

// The warnings given while it lives (the handler before it comes back after).
class WarningsSeen {
 public:
  WarningsSeen()
      : previous_(utils::setWarningHandler(
            [this](utils::WarningCategory, const std::string& text, const std::source_location&) {
              texts.push_back(text);
            })) {}
  ~WarningsSeen() { utils::setWarningHandler(previous_); }
  WarningsSeen(const WarningsSeen&) = delete;
  WarningsSeen& operator=(const WarningsSeen&) = delete;
  std::vector<std::string> texts;

 private:
  utils::WarningHandler previous_;
};

}  // namespace tavixsdk::orvo::fem::test

#define TAVIX_REQUIRE_SCIPY()                                                    \
  do {                                                                           \
    if (!::tavixsdk::orvo::fem::test::haveScipy()) {                             \
      GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available"; \
    }                                                                            \
  } while (false)
