/*
 * Builds the finite-element data of the gel meshes, tests it against known mechanics and packs it
 * into named arrays. buildDome and buildWedge place the nodes and work out the volume, topology()
 * derives elements and surface faces from the grid numbering, and assemble() sums element matrices
 * into K and M, then makes KF and MF by eliminating the last layer's couplings. The result travels
 * in one GelData, filled in that order before checkGelData throws at the first failed test.
 * toArrays exports KF and MF but leaves out K and M, which serve the checks. fingerDepth stands
 * apart and computes a depth map from a formula.
 */
#include "tavixsdk/orvo/fem/tools/femDataGen.h"

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "tavixsdk/orvo/fem/gelGeometry.h"

namespace tavixsdk::orvo::fem::datagen {

namespace g = geometry;

namespace {

using Vec3 = Eigen::Vector3d;
using Mat24 = Eigen::Matrix<double, 24, 24>;

[[noreturn]] void failCheck(const GelData& d, const std::string& what) {
  throw CheckError(d.name + ": " + what);
}

// Natural coordinates of the eight corners: 0-3 on the lower face
// (zeta = -1), counter-clockwise seen from the upper face; k + 4 above k.
constexpr std::array<std::array<double, 3>, 8> kCorner = {{{-1, -1, -1},
                                                           {1, -1, -1},
                                                           {1, 1, -1},
                                                           {-1, 1, -1},
                                                           {-1, -1, 1},
                                                           {1, -1, 1},
                                                           {1, 1, 1},
                                                           {-1, 1, 1}}};

// Shape functions and their natural derivatives at (xi, eta, zeta).
void shape(double xi, double eta, double zeta, Eigen::Matrix<double, 8, 1>& N,
           Eigen::Matrix<double, 3, 8>& dN) {
  for (int k = 0; k < 8; ++k) {
    const double a = 1 + kCorner[k][0] * xi, b = 1 + kCorner[k][1] * eta,
                 c = 1 + kCorner[k][2] * zeta;
    // Each function is 1 at its own corner and 0 at the other seven. At corner 0 the three factors
    // of N(0) are 2, giving 8 / 8 = 1, while N(1) has a = 1 + 1 * (-1) = 0. A derivative replaces
    // one factor by its constant slope.
    N(k) = a * b * c / 8;
    dN(0, k) = kCorner[k][0] * b * c / 8;
    dN(1, k) = a * kCorner[k][1] * c / 8;
    dN(2, k) = a * b * kCorner[k][2] / 8;
  }
}

Eigen::Matrix<double, 8, 3> cornersOf(const GelData& d, const std::array<std::int64_t, 8>& e) {
  Eigen::Matrix<double, 8, 3> X;
  for (int k = 0; k < 8; ++k) X.row(k) = d.node.row(e[k]);
  return X;
}

Eigen::Matrix<double, 6, 6> elasticity() {
  const double E = g::kYoungModulus, nu = g::kPoissonRatio;
  // The Lamé constants, here lambda = 0.18 / 0.145 = 1.241 and mu = 0.4 / 2.9 = 0.138 MPa.
  // Poisson's ratio has to stay below 0.5, where 1 - 2 nu reaches zero.
  const double lambda = E * nu / ((1 + nu) * (1 - 2 * nu)), mu = E / (2 * (1 + nu));
  Eigen::Matrix<double, 6, 6> D = Eigen::Matrix<double, 6, 6>::Zero();
  D.topLeftCorner<3, 3>().setConstant(lambda);
  for (int i = 0; i < 3; ++i) {
    D(i, i) += 2 * mu;
    // Plain mu, without the factor 2, because the shear rows of B hold engineering strains such as
    // gamma_xy = du/dy + dv/dx.
    D(i + 3, i + 3) = mu;
  }
  return D;
}

constexpr double kGauss = 0.57735026918962576451;  // 1 / sqrt(3); weights are 1

// Integrates B^T D B and rho N N^T over the element at 2 x 2 x 2 Gauss points. Degree of freedom 3
// k + c is component c of corner k, the order that assemble() unpacks.
void elementMatrices(const Eigen::Matrix<double, 8, 3>& X, Mat24& Ke, Mat24& Me, double& volume,
                     double& min_det) {
  static const Eigen::Matrix<double, 6, 6> D = elasticity();
  Ke.setZero();
  Me.setZero();
  volume = 0;
  min_det = std::numeric_limits<double>::infinity();
  for (double xi : {-kGauss, kGauss}) {
    for (double eta : {-kGauss, kGauss}) {
      for (double zeta : {-kGauss, kGauss}) {
        Eigen::Matrix<double, 8, 1> N;
        Eigen::Matrix<double, 3, 8> dN;
        shape(xi, eta, zeta, N, dN);
        const Eigen::Matrix3d J = dN * X;  // J(i, j) = d x_j / d xi_i
        // The determinant turns natural into real volume. For a 1 x 1 x 2 mm box it is 2 / 8 =
        // 0.25 at each point, and the eight points add up to 2 mm³.
        const double det = J.determinant();
        min_det = std::min(min_det, det);
        const Eigen::Matrix<double, 3, 8> dNx = J.inverse() * dN;
        Eigen::Matrix<double, 6, 24> B = Eigen::Matrix<double, 6, 24>::Zero();
        for (int k = 0; k < 8; ++k) {
          const double nx = dNx(0, k), ny = dNx(1, k), nz = dNx(2, k);
          B(0, 3 * k) = nx;
          B(1, 3 * k + 1) = ny;
          B(2, 3 * k + 2) = nz;
          B(3, 3 * k) = ny;  // gamma_xy
          B(3, 3 * k + 1) = nx;
          B(4, 3 * k + 1) = nz;  // gamma_yz
          B(4, 3 * k + 2) = ny;
          B(5, 3 * k) = nz;  // gamma_zx
          B(5, 3 * k + 2) = nx;
        }
        Ke.noalias() += B.transpose() * D * B * det;
        for (int a = 0; a < 8; ++a) {
          for (int b = 0; b < 8; ++b) {
            // Mass couples equal components only, so entries between different components stay
            // exactly 0, and assemble() can skip them.
            const double m = g::kDensity * N(a) * N(b) * det;
            for (int c = 0; c < 3; ++c) Me(3 * a + c, 3 * b + c) += m;
          }
        }
        volume += det;
      }
    }
  }
  // Exactly symmetric, whatever the rounding of the products did.
  Ke = (0.5 * (Ke + Ke.transpose())).eval();
  Me = (0.5 * (Me + Me.transpose())).eval();
}

// Layer-by-layer node numbering and elements of a rows x cols x layers grid;
// corners 0-3 on the lower layer in the order (n, n + cols, n + cols + 1,
// n + 1), which runs counter-clockwise seen from above for the row and
// column directions the builders use.
void topology(GelData& d) {
  const int per_layer = d.rows * d.cols;
  for (int l = 0; l + 1 < d.layers; ++l) {
    for (int r = 0; r + 1 < d.rows; ++r) {
      for (int c = 0; c + 1 < d.cols; ++c) {
        // n lies on the lower of the two layers, and subtracting per_layer climbs to the upper
        // one. With 35 x 20 nodes the first element has corners 700, 720, 721, 701 below and 0,
        // 20, 21, 1 above.
        const std::int64_t n = (l + 1) * per_layer + r * d.cols + c;
        const std::array<std::int64_t, 4> base = {n, n + d.cols, n + d.cols + 1, n + 1};
        std::array<std::int64_t, 8> e{};
        for (int k = 0; k < 4; ++k) {
          e[k] = base[k];
          e[k + 4] = base[k] - per_layer;
        }
        d.elements.push_back(e);
      }
    }
  }
  // Layer 0 comes first in the numbering, so the top nodes are 0 to per_layer - 1. The quads use
  // the corner order of the upper element faces, which makes their normals point outward.
  for (int k = 0; k < per_layer; ++k) d.top_nodes.push_back(k);
  for (int r = 0; r + 1 < d.rows; ++r) {
    for (int c = 0; c + 1 < d.cols; ++c) {
      const std::int64_t k = r * d.cols + c;
      d.top_quads.push_back({k, k + d.cols, k + d.cols + 1, k + 1});
    }
  }
}

// Arc length of the dome profile from the apex to s (Simpson's rule).
double profileArc(double s) {
  const auto speed = [](double t) {
    return std::hypot(g::dome::kProfileX * std::cos(t), g::dome::kProfileZ * std::sin(t));
  };
  constexpr int n = 2000;  // even
  const double h = s / n;
  double sum = speed(0) + speed(s);
  for (int i = 1; i < n; ++i) sum += speed(i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3;
}

// The profile parameter at arc length `arc` from the apex.
double profileParameter(double arc) {
  if (arc <= 0) return 0;
  double lo = 0, hi = std::numbers::pi / 2;
  // The last of 35 rows needs 34 * 1.03 = 35.02 mm of a profile about 37.6 mm long. Larger spacing
  // or more rows can end up here.
  if (arc > profileArc(hi)) throw std::logic_error("the dome rows run past the profile's end");
  // Bisection works because arc length grows steadily with s. Eighty halvings of pi / 2 go below
  // the resolution of a double, so the loop needs no tolerance.
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2;
    (profileArc(mid) < arc ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

// The shoelace area of the planar quadrilateral p0 p1 p2 p3 (x, z).
double quadArea(const std::array<Eigen::Vector2d, 4>& p) {
  double twice = 0;
  for (int i = 0; i < 4; ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % 4];
    twice += a.x() * b.y() - b.x() * a.y();
  }
  return std::abs(twice) / 2;
}

double maxAbs(const SpMat& A) {
  double m = 0;
  for (int i = 0; i < A.outerSize(); ++i)
    for (SpMat::InnerIterator it(A, i); it; ++it) m = std::max(m, std::abs(it.value()));
  return m;
}

// The largest row sum of absolute values, the scale of K times a unit field.
double rowScale(const SpMat& A) {
  double m = 0;
  for (int i = 0; i < A.outerSize(); ++i) {
    double s = 0;
    for (SpMat::InnerIterator it(A, i); it; ++it) s += std::abs(it.value());
    m = std::max(m, s);
  }
  return m;
}

// The tolerance is relative to the largest entry, so it does not depend on the units, which put
// mass entries many orders below stiffness entries.
void checkSymmetric(const GelData& d, const SpMat& A, const char* name) {
  const SpMat At = A.transpose();
  const double diff = maxAbs(SpMat(A - At));
  if (!(diff <= 1e-12 * maxAbs(A))) {
    failCheck(d, fmt::format("{} is not symmetric (largest |{}(i, j) - {}(j, i)| = {:g})", name,
                             name, name, diff));
  }
}

void checkCsr(const GelData& d, const SpMat& A, const char* name) {
  const Eigen::Index n = 3 * d.node.rows();
  if (A.rows() != n || A.cols() != n) failCheck(d, fmt::format("{} is not {} x {}", name, n, n));
  if (!A.isCompressed()) failCheck(d, fmt::format("{} is not compressed", name));
  if (A.nonZeros() >= std::numeric_limits<std::int32_t>::max()) {
    failCheck(d, fmt::format("{} has too many entries", name));
  }
  for (int i = 0; i < A.outerSize(); ++i) {
    int last = -1;
    bool diag = false;
    for (SpMat::InnerIterator it(A, i); it; ++it) {
      // Strictly ascending, so a repeated column fails as well; starting from -1 lets column 0
      // through.
      if (it.col() <= last) failCheck(d, fmt::format("{} row {}: columns do not ascend", name, i));
      last = it.col();
      if (!std::isfinite(it.value())) failCheck(d, fmt::format("{} row {}: not finite", name, i));
      if (it.col() == i) diag = true;
    }
    // Its value is for the factorisation below to judge.
    if (!diag) failCheck(d, fmt::format("{} row {}: no diagonal entry", name, i));
  }
}

Eigen::VectorXd field(const GelData& d, const auto& f) {
  Eigen::VectorXd u(3 * d.node.rows());
  for (Eigen::Index i = 0; i < d.node.rows(); ++i) u.segment<3>(3 * i) = f(Vec3(d.node.row(i)));
  return u;
}

void checkStructure(const GelData& d) {
  const std::int64_t n = d.node.rows();
  const int per_layer = d.rows * d.cols;
  if (n != static_cast<std::int64_t>(d.layers) * per_layer) failCheck(d, "node count");
  if (!d.node.allFinite()) failCheck(d, "node positions are not finite");
  for (std::size_t k = 0; k < d.top_nodes.size(); ++k) {
    if (d.top_nodes[k] != static_cast<std::int64_t>(k)) failCheck(d, "top nodes out of order");
  }
  if (d.top_nodes.size() != static_cast<std::size_t>(per_layer)) failCheck(d, "top node count");
  for (std::size_t e = 0; e < d.elements.size(); ++e) {
    const auto& el = d.elements[e];
    for (int k = 0; k < 8; ++k) {
      // Has to pass before cornersOf below reads node rows by these numbers.
      if (el[k] < 0 || el[k] >= n) failCheck(d, fmt::format("element {}: node out of range", e));
    }
    for (int k = 0; k < 4; ++k) {
      if (el[k + 4] != el[k] - per_layer) {
        failCheck(d, fmt::format("element {}: corner {} is not above corner {}", e, k + 4, k));
      }
    }
    // Positive Jacobians at the Gauss points and at the corners.
    const auto X = cornersOf(d, el);
    for (const auto& at : kCorner) {
      Eigen::Matrix<double, 8, 1> N;
      Eigen::Matrix<double, 3, 8> dN;
      // Scaling a corner by kGauss gives the nearest Gauss point and by 1 the corner itself, 16
      // points per element in all.
      for (double f : {kGauss, 1.0}) {
        shape(at[0] * f, at[1] * f, at[2] * f, N, dN);
        if (!((dN * X).determinant() > 0)) {
          failCheck(d, fmt::format("element {}: Jacobian not positive", e));
        }
      }
    }
  }
  for (std::size_t q = 0; q < d.top_quads.size(); ++q) {
    const auto& t = d.top_quads[q];
    for (auto k : t) {
      if (k < 0 || k >= per_layer) failCheck(d, fmt::format("top quad {}: not a top node", q));
    }
    // Outward: away from the node of the next layer below corner 0.
    const Vec3 a = d.node.row(t[0]), b = d.node.row(t[1]), c = d.node.row(t[2]);
    const Vec3 below = d.node.row(t[0] + per_layer);
    // The triangle normal (b - a) x (c - a) must agree in direction with the step from the lower
    // node up to a. On the wedge's first quad it points along +z, as does that step from z = -2 to
    // 0.
    if (!((b - a).cross(c - a).dot(a - below) > 0)) {
      failCheck(d, fmt::format("top quad {}: normal points into the gel", q));
    }
  }
  checkCsr(d, d.KF, "KF");
  checkCsr(d, d.MF, "MF");
}

void checkRigidModesAndPatch(const GelData& d) {
  const Vec3 centre = d.node.colwise().mean();
  // Uses K, not KF, because a gel with its last layer bonded does resist rigid motion. The largest
  // row sum times the largest displacement bounds any force component, which makes the limit below
  // a relative one.
  const double scale = rowScale(d.K);
  const std::array<Vec3, 3> axes = {Vec3::UnitX(), Vec3::UnitY(), Vec3::UnitZ()};
  for (int k = 0; k < 3; ++k) {
    const Eigen::VectorXd t = field(d, [&](const Vec3&) { return axes[k]; });
    // Small rotation: axis x (p - centre) is linear in position and has no strain, unlike a finite
    // turn.
    const Eigen::VectorXd r = field(d, [&](const Vec3& p) { return Vec3(axes[k].cross(p - centre)); });
    for (const auto& [u, what] : {std::pair{&t, "translation"}, std::pair{&r, "rotation"}}) {
      const double f = (d.K * *u).lpNorm<Eigen::Infinity>();
      if (!(f <= 1e-10 * scale * u->lpNorm<Eigen::Infinity>())) {
        failCheck(d, fmt::format("a rigid {} along axis {} meets a force of {:g}", what, k, f));
      }
    }
  }
  // Patch test: a general linear field (stretch, shear and turn) leaves no
  // force at nodes that no boundary face touches.
  Eigen::Matrix3d G;
  G << 0.021, -0.013, 0.034, 0.008, -0.017, 0.011, -0.026, 0.019, 0.029;
  const Vec3 c0(0.3, -0.2, 0.1);
  const Eigen::VectorXd u = field(d, [&](const Vec3& p) { return Vec3(G * p + c0); });
  const Eigen::VectorXd f = d.K * u;
  const double limit = 1e-10 * scale * u.lpNorm<Eigen::Infinity>();
  const int per_layer = d.rows * d.cols;
  // A linear field has the same strain in every element, so the element forces cancel at an
  // interior node. The loops leave out the outer layers, rows and columns; with 3 x 35 x 20 nodes,
  // 33 * 18 = 594 nodes of the middle layer are tested.
  for (int l = 1; l + 1 < d.layers; ++l) {
    for (int r = 1; r + 1 < d.rows; ++r) {
      for (int c = 1; c + 1 < d.cols; ++c) {
        const int node = l * per_layer + r * d.cols + c;
        const double res = f.segment<3>(3 * node).lpNorm<Eigen::Infinity>();
        if (!(res <= limit)) {
          failCheck(d, fmt::format("patch test: interior node {} carries a force of {:g}", node, res));
        }
      }
    }
  }
}

// The z reaction on the top layer when the top is pushed down by `delta`
// (top and bottom bonded: x and y held at 0); `sides_fixed` also holds x and
// y of every node, the oedometer's rigid walls.
double topReaction(const GelData& d, double delta, bool sides_fixed) {
  const Eigen::Index ndof = 3 * d.node.rows();
  const int per_layer = d.rows * d.cols;
  const int last = (d.layers - 1) * per_layer;
  Eigen::VectorXd u = Eigen::VectorXd::Zero(ndof);
  std::vector<int> free_dofs;
  std::vector<char> is_free(ndof, 0);
  // Splits the unknowns into prescribed and free. In a three-layer gel just the middle layer has
  // free ones: 700 z values with rigid walls, 2100 values without.
  for (Eigen::Index dof = 0; dof < ndof; ++dof) {
    const Eigen::Index node = dof / 3;
    const int comp = static_cast<int>(dof % 3);
    const bool top = node < per_layer, bottom = node >= last;
    if (top && comp == 2) u(dof) = -delta;
    if (top || bottom || (sides_fixed && comp != 2)) continue;
    is_free[dof] = 1;
    free_dofs.push_back(static_cast<int>(dof));
  }
  std::vector<int> position(ndof, -1);
  for (std::size_t i = 0; i < free_dofs.size(); ++i) position[free_dofs[i]] = static_cast<int>(i);
  std::vector<Eigen::Triplet<double>> t;
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(free_dofs.size()));
  for (int i : free_dofs) {
    for (SpMat::InnerIterator it(d.K, i); it; ++it) {
      if (is_free[it.col()]) {
        t.emplace_back(position[i], position[it.col()], it.value());
      } else {
        // A known displacement moves to the right-hand side, giving Kff * uf = -Kfc * uc.
        rhs(position[i]) -= it.value() * u(it.col());
      }
    }
  }
  Eigen::SparseMatrix<double> Kff(rhs.size(), rhs.size());
  Kff.setFromTriplets(t.begin(), t.end());
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(Kff);
  if (solver.info() != Eigen::Success) throw CheckError(d.name + ": oedometer system is singular");
  const Eigen::VectorXd uf = solver.solve(rhs);
  for (std::size_t i = 0; i < free_dofs.size(); ++i) u(free_dofs[i]) = uf(static_cast<Eigen::Index>(i));
  const Eigen::VectorXd f = d.K * u;
  double reaction = 0;
  for (int node = 0; node < per_layer; ++node) reaction += f(3 * node + 2);
  return -reaction;  // the force pushing back up, positive in compression
}

void checkOedometer(const GelData& d) {
  const double E = g::kYoungModulus, nu = g::kPoissonRatio;
  // The stiffness of a block that cannot widen: 0.22 / 0.145 = 1.517 MPa. The area is 17.3 * 29.14
  // = 504.1 mm² and the height 4 mm, so a 0.1 mm push should take about 19.12 N.
  const double constrained = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu));
  const double area = (g::wedge::kXMax - g::wedge::kXMin) * (g::wedge::kYFirst - g::wedge::kYLast);
  const double h = (d.layers - 1) * g::kLayerDepth, delta = 0.1;
  const double walls = topReaction(d, delta, true);
  const double want = constrained * area * delta / h;
  if (!(std::abs(walls - want) <= 1e-9 * want)) {
    failCheck(d, fmt::format("oedometer with fixed sides: reaction {:.12g}, expected {:.12g}", walls, want));
  }
  // With free sides the gel may bulge between its bonded faces, so the force lies between pure
  // uniaxial stress, about 5.04 N, and the walled case.
  const double open = topReaction(d, delta, false);
  const double lower = E * area * delta / h;
  if (!(open > lower && open < want)) {
    failCheck(d, fmt::format("oedometer with free sides: reaction {:.12g} not between {:.12g} and {:.12g}",
                             open, lower, want));
  }
}

void checkMass(const GelData& d) {
  double sum = 0;
  // Steps through x rows and keeps x columns. The shape functions sum to 1 everywhere, so these
  // entries add up to the total mass. M is used because MF has lost the couplings of the bonded
  // layer.
  for (int i = 0; i < d.M.outerSize(); i += 3) {
    for (SpMat::InnerIterator it(d.M, i); it; ++it) {
      if (it.col() % 3 == 0) sum += it.value();
    }
  }
  // The volume comes from the builder's geometry and not from the elements, so this ties the two
  // together. For the wedge it is 2016.5 mm³, or 2.218e-6 t.
  const double want = g::kDensity * d.volume;
  if (!(std::abs(sum - want) <= 1e-9 * want)) {
    failCheck(d, fmt::format("the x-x mass sums to {:.12g}, rho * V is {:.12g}", sum, want));
  }
}

// Drops the rows and columns of `fixed` degrees of freedom except their
// diagonal, which keeps its value: the system stays symmetric and positive
// definite, and those unknowns are zero wherever the load is.
SpMat eliminate(const SpMat& A, const std::vector<char>& fixed) {
  std::vector<Eigen::Triplet<double>> t;
  t.reserve(static_cast<std::size_t>(A.nonZeros()));
  for (int i = 0; i < A.outerSize(); ++i) {
    for (SpMat::InnerIterator it(A, i); it; ++it) {
      if ((!fixed[i] && !fixed[it.col()]) || it.col() == i) t.emplace_back(i, it.col(), it.value());
    }
  }
  SpMat out(A.rows(), A.cols());
  out.setFromTriplets(t.begin(), t.end());
  out.makeCompressed();
  return out;
}

utils::NDArray f8Array(const double* p, std::vector<std::int64_t> shape) {
  utils::NDArray a(utils::DType::Float64, std::move(shape));
  std::memcpy(a.data(), p, a.nbytes());
  return a;
}

template <typename T>
utils::NDArray intArray(utils::DType dtype, const std::vector<T>& v, std::vector<std::int64_t> shape) {
  utils::NDArray a(dtype, std::move(shape));
  // T has to match dtype in size, as the byte count comes from the array's shape. An empty vector
  // may return a null pointer, which memcpy must not get.
  if (!v.empty()) std::memcpy(a.data(), v.data(), a.nbytes());
  return a;
}

// Writes the four arrays in the order and types that SimpleCSR's constructor takes. Reading the
// raw pointers needs a compressed matrix, which checkCsr tests for.
void addCsr(utils::npy::NamedArrays& out, const std::string& prefix, const SpMat& A) {
  const auto nnz = static_cast<std::int64_t>(A.nonZeros());
  out.emplace_back(prefix + "_data", f8Array(A.valuePtr(), {nnz}));
  out.emplace_back(prefix + "_indices",
                   intArray(utils::DType::Int32, std::vector<int>(A.innerIndexPtr(), A.innerIndexPtr() + nnz),
                            {nnz}));
  out.emplace_back(prefix + "_indptr",
                   intArray(utils::DType::Int32,
                            std::vector<int>(A.outerIndexPtr(), A.outerIndexPtr() + A.rows() + 1),
                            {A.rows() + 1}));
  out.emplace_back(prefix + "_shape",
                   intArray(utils::DType::Int64, std::vector<std::int64_t>{A.rows(), A.cols()}, {2}));
}

}  // namespace

void assemble(GelData& d) {
  const Eigen::Index ndof = 3 * d.node.rows();
  std::vector<Eigen::Triplet<double>> tk, tm;
  tk.reserve(d.elements.size() * 576);
  tm.reserve(d.elements.size() * 576);
  for (const auto& e : d.elements) {
    Mat24 Ke, Me;
    double volume = 0, min_det = 0;
    elementMatrices(cornersOf(d, e), Ke, Me, volume, min_det);
    for (int a = 0; a < 24; ++a) {
      for (int b = 0; b < 24; ++b) {
        // Local number a is component a % 3 of corner a / 3: a = 7 is the y component of corner 2.
        const int i = static_cast<int>(3 * e[a / 3] + a % 3), j = static_cast<int>(3 * e[b / 3] + b % 3);
        tk.emplace_back(i, j, Ke(a, b));
        if (Me(a, b) != 0) tm.emplace_back(i, j, Me(a, b));
      }
    }
  }
  d.K = SpMat(ndof, ndof);
  // setFromTriplets adds up entries with equal indices, which is what joins neighbouring elements
  // at shared nodes.
  d.K.setFromTriplets(tk.begin(), tk.end());
  d.K.makeCompressed();
  d.M = SpMat(ndof, ndof);
  d.M.setFromTriplets(tm.begin(), tm.end());
  d.M.makeCompressed();
  std::vector<char> fixed(ndof, 0);
  // Everything from the start of the last layer is fixed: with 3 layers of 700 nodes, degrees of
  // freedom 4200 to 6299.
  const Eigen::Index first_bonded = 3 * static_cast<Eigen::Index>(d.layers - 1) * d.rows * d.cols;
  std::fill(fixed.begin() + first_bonded, fixed.end(), 1);
  d.KF = eliminate(d.K, fixed);
  d.MF = eliminate(d.M, fixed);
}

namespace {

GelData blankGel(const char* name) {
  GelData d;
  d.name = name;
  d.layers = g::kLayers;
  d.rows = g::kRows;
  d.cols = g::kCols;
  d.node.resize(d.layers * d.rows * d.cols, 3);
  return d;
}

}  // namespace

GelData buildDome() {
  GelData d = blankGel("m2-dome");
  // Centres the columns on y = 0: 20 columns 1.05 mm apart run from -9.975 to 9.975.
  const double y0 = -g::kColSpacing * (d.cols - 1) / 2;
  std::vector<std::array<Eigen::Vector2d, 3>> profile(d.rows);  // (x, z) per layer
  for (int r = 0; r < d.rows; ++r) {
    const double s = profileParameter(g::kRowSpacing * r);
    const Eigen::Vector2d p(g::dome::kProfileX * std::sin(s),
                            g::dome::kProfileZ0 + g::dome::kProfileZ * std::cos(s));
    // Outward normal of the profile: the tangent (x', z') turned clockwise.
    const Eigen::Vector2d normal =
        Eigen::Vector2d(g::dome::kProfileZ * std::sin(s), g::dome::kProfileX * std::cos(s)).normalized();
    // Lower layers are offset inward along the normal by 2 and 4 mm, so the thickness stays
    // constant along the curve.
    for (int l = 0; l < d.layers; ++l) profile[r][l] = p - l * g::kLayerDepth * normal;
  }
  for (int l = 0; l < d.layers; ++l) {
    for (int r = 0; r < d.rows; ++r) {
      for (int c = 0; c < d.cols; ++c) {
        const auto& p = profile[r][l];
        d.node.row((l * d.rows + r) * d.cols + c) << p.x(), y0 + g::kColSpacing * c, p.y();
      }
    }
  }
  // The swept volume: each profile cell is a planar quadrilateral, and the
  // sweep is straight.
  double area = 0;
  for (int l = 0; l + 1 < d.layers; ++l) {
    for (int r = 0; r + 1 < d.rows; ++r) {
      area += quadArea({profile[r][l], profile[r + 1][l], profile[r + 1][l + 1], profile[r][l + 1]});
    }
  }
  // Straight-edged cells match the mesh itself and not the smooth curve, which is why checkMass
  // can ask for 1e-9.
  d.volume = area * g::kColSpacing * (d.cols - 1);
  topology(d);
  assemble(d);
  return d;
}

GelData buildWedge() {
  GelData d = blankGel("m2-wedge");
  d.flat = true;
  namespace w = g::wedge;
  for (int l = 0; l < d.layers; ++l) {
    for (int r = 0; r < d.rows; ++r) {
      for (int c = 0; c < d.cols; ++c) {
        // The first and last columns and rows land on the given limits. Rows running toward -y
        // with columns toward +x give the winding that topology() relies on.
        d.node.row((l * d.rows + r) * d.cols + c)
            << w::kXMin + (w::kXMax - w::kXMin) * c / (d.cols - 1),
            w::kYFirst + (w::kYLast - w::kYFirst) * r / (d.rows - 1), -g::kLayerDepth * l;
      }
    }
  }
  d.volume = (w::kXMax - w::kXMin) * (w::kYFirst - w::kYLast) * g::kLayerDepth * (d.layers - 1);
  topology(d);
  assemble(d);
  return d;
}

void checkGelData(const GelData& d) {
  checkStructure(d);
  checkSymmetric(d, d.K, "K");
  checkSymmetric(d, d.KF, "KF");
  checkSymmetric(d, d.MF, "MF");
  checkRigidModesAndPatch(d);
  if (d.flat) checkOedometer(d);
  // The factorisation reads one triangle, so symmetry has to be established first. It succeeds
  // only for a positive definite matrix, which the bonded layer makes KF, whereas K alone allows
  // rigid motions at zero force.
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>> llt{Eigen::SparseMatrix<double>(d.KF)};
  if (llt.info() != Eigen::Success) failCheck(d, "SimplicialLLT of KF failed: KF is not positive definite");
  checkMass(d);
}

utils::npy::NamedArrays toArrays(const GelData& d) {
  utils::npy::NamedArrays out;
  const auto n = static_cast<std::int64_t>(d.node.rows());
  out.emplace_back("node", f8Array(d.node.data(), {n, 3}));
  std::vector<std::int64_t> flat;
  for (const auto& e : d.elements) flat.insert(flat.end(), e.begin(), e.end());
  out.emplace_back("elements", intArray(utils::DType::Int64, flat,
                                        {static_cast<std::int64_t>(d.elements.size()), 8}));
  out.emplace_back("top_nodes", intArray(utils::DType::Int64, d.top_nodes,
                                         {static_cast<std::int64_t>(d.top_nodes.size())}));
  std::vector<std::int64_t> quads;
  for (const auto& q : d.top_quads) quads.insert(quads.end(), q.begin(), q.end());
  const std::vector<std::int64_t> quad_shape = {static_cast<std::int64_t>(d.top_quads.size()), 4};
  // The top layer is numbered first, so the faces read the same in global
  // and in top-node numbering.
  out.emplace_back("top_indices", intArray(utils::DType::Int64, quads, quad_shape));
  out.emplace_back("top_vert_indices", intArray(utils::DType::Int64, quads, quad_shape));
  addCsr(out, "KF", d.KF);
  addCsr(out, "MF", d.MF);
  return out;
}

utils::NDArray fingerDepth() {
  namespace f = g::finger;
  utils::NDArray a(utils::DType::Float32, {f::kDepthRows, f::kDepthCols});
  float* p = a.ptr<float>();
  for (int r = 0; r < f::kDepthRows; ++r) {
    const double v = static_cast<double>(r) / (f::kDepthRows - 1);
    // Largest at v = 0.55 and falling to exp(-3.36) = 0.035 at the tip, row 0.
    const double along = std::exp(-std::pow((v - f::kBulgeCentre) / f::kBulgeWidth, 2));
    for (int c = 0; c < f::kDepthCols; ++c) {
      const double u = static_cast<double>(c) / (f::kDepthCols - 1);
      const double across = std::pow(std::sin(std::numbers::pi * u), 2);
      // The centre of the bulge reaches nearly 0.08 cm, or 0.8 mm, and the first and last columns
      // come out at zero up to rounding.
      p[r * f::kDepthCols + c] = static_cast<float>(f::kBulge * along * across);
    }
  }
  return a;
}

void corrupt(GelData& d, Corruption c) {
  // A degree of freedom of the middle layer, free in KF.
  const int dof = 3 * (d.rows * d.cols + (d.rows / 2) * d.cols + d.cols / 2);
  // With 35 x 20 nodes, dof is 3 * (700 + 17 * 20 + 10) = 3150, below the 4200 where the bonded
  // ones begin.
  if (c == Corruption::Asymmetric) {
    for (SpMat::InnerIterator it(d.KF, dof); it; ++it) {
      if (it.col() != dof) {
        // Changes one entry and not its mirror, enough for checkSymmetric to reject KF. The
        // constant term makes a difference even when the entry is 0.
        it.valueRef() += 1e-3 * std::abs(it.value()) + 1e-6;
        break;
      }
    }
  } else if (c == Corruption::Singular) {
    // Its row and column become zero, diagonal included: still symmetric and
    // well formed in layout, but singular.
    for (int i = 0; i < d.KF.outerSize(); ++i) {
      for (SpMat::InnerIterator it(d.KF, i); it; ++it) {
        // Zeroes values but keeps the entries stored, so checkCsr still finds a diagonal and the
        // failure comes from the factorisation in checkGelData.
        if (i == dof || it.col() == dof) it.valueRef() = 0;
      }
    }
  }
}

}  // namespace tavixsdk::orvo::fem::datagen
