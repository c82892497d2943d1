#pragma once

// The generator of the force models' data: the dome and wedge gel meshes,
// their stiffness and mass matrices with the bonded base eliminated, the
// finger's initial gel depth, and the self-checks the build runs on them
// before anything is written.

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/utils/npy.h"

namespace tavixsdk::orvo::fem::datagen {

using SpMat = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using Nodes = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

/// A self-check that does not hold; what() names the model and the check.
class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GelData {
  std::string name;                              ///< "m2-dome", "m2-wedge"
  int layers = 0, rows = 0, cols = 0;
  Nodes node;                                    ///< n x 3, mm
  std::vector<std::array<std::int64_t, 8>> elements;
  std::vector<std::int64_t> top_nodes;           ///< rows * cols
  std::vector<std::array<std::int64_t, 4>> top_quads;  ///< (k, k + cols, k + cols + 1, k + 1)
  SpMat K, M;                                    ///< the whole gel, nothing constrained
  SpMat KF, MF;                                  ///< the bonded base eliminated
  double volume = 0;     ///< mm³, from the swept profile, not from the elements
  bool flat = false;     ///< a flat block (the oedometer checks apply)
};

/// The dome gel: the profile of gelGeometry.h swept along y.
GelData buildDome();
/// The wedge gel: the flat block of gelGeometry.h.
GelData buildWedge();

/// Assembles K and M (trilinear 8-node elements, 2 x 2 x 2 Gauss points,
/// linear elastic, consistent mass) for `d.node` and `d.elements`, then KF
/// and MF by symmetric elimination of the last layer's degrees of freedom:
/// their rows and columns are dropped except the diagonal, which keeps its
/// value. Every diagonal is stored; columns ascend in every row.
void assemble(GelData& d);

/// Every self-check; throws CheckError at the first that fails:
/// structure and ranges (indices, corner order, positive Jacobians, outward
/// top normals, CSR layout); K and KF symmetric; rigid-body modes in the
/// null space of K; the patch test (a linear field leaves no force at
/// interior nodes); for a flat block the oedometer reactions; a Cholesky
/// factorisation of KF; the mass sum rho * V.
void checkGelData(const GelData& d);

/// The arrays of the model's data file under their keys: floats "<f8" (mm),
/// CSR indices "<i4", other integers "<i8".
utils::npy::NamedArrays toArrays(const GelData& d);

/// The finger's initial gel depth (175 x 100 "<f4", centimetres).
utils::NDArray fingerDepth();

/// Faults made on purpose, to show that the checks catch them.
enum class Corruption { None, Asymmetric, Singular };
void corrupt(GelData& d, Corruption c);

}  // namespace tavixsdk::orvo::fem::datagen
