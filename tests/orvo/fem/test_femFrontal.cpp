#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <algorithm>
#include <string>
#include <vector>

#include "tavixsdk/orvo/fem/detail/frontalCholesky.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem::detail {
namespace {

using Matrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// A gel-like stiffness: an odd 13 x 9 grid of nodes in two layers, three
// unknowns each, every node tied to its 26 neighbours with seeded random
// weights (a 3 x 3 block per tie, symmetric positive definite overall); then
// a layer of unknowns tied to nothing (identity rows, as a fixed layer
// leaves them), a second component of its own (a chain of 7 nodes), and one
// unknown tied to many far-apart ones (a dense row). Stored both triangles,
// as the data files do.
Matrix awkwardStiffness(Eigen::MatrixXd* dense_out) {
  constexpr int R = 13, C = 9, layers = 2, grid = R * C * layers, isolated = 30, chain = 7;
  const int n = 3 * grid + isolated + 3 * chain + 1;
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
  cv::RNG rng(17);
  const auto tie = [&](int a, int b) { test::tieNodes(K, rng, a, b, 0.2, 0.5, 2.0); };
  const auto node = [&](int l, int r, int c) { return (l * R + r) * C + c; };
  for (int l = 0; l < layers; ++l)
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c)
        for (int dl = 0; dl <= 1; ++dl)
          for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
              const int l2 = l + dl, r2 = r + dr, c2 = c + dc;
              if (l2 >= layers || r2 < 0 || r2 >= R || c2 < 0 || c2 >= C) continue;
              const int a = node(l, r, c), b = node(l2, r2, c2);
              if (b > a) tie(a, b);
            }
  for (int k = 0; k < grid; ++k)
    if (k >= R * C)
      K.block<3, 3>(3 * k, 3 * k) += Eigen::Matrix3d::Identity() * 0.3;  // the bottom grounded
  for (int k = 0; k < isolated; ++k) K(3 * grid + k, 3 * grid + k) = 1.0 + 0.1 * k;
  for (int k = 0; k < chain; ++k) {
    const int base = 3 * grid + isolated + 3 * k;
    K.block<3, 3>(base, base) += Eigen::Matrix3d::Identity() * (1.5 + 0.1 * k);
    if (k + 1 < chain) {
      K.block<3, 3>(base, base + 3) -= Eigen::Matrix3d::Identity() * 0.5;
      K.block<3, 3>(base + 3, base) -= Eigen::Matrix3d::Identity() * 0.5;
    }
  }
  const int hub = n - 1;
  K(hub, hub) = 4.0;
  for (int far : {0, 3 * 40 + 1, 3 * 100 + 2, 3 * (grid - 1), 3 * grid + isolated + 4}) {
    K(hub, far) = K(far, hub) = -0.3;
    K(far, far) += 0.3;
  }
  if (dense_out) *dense_out = K;
  return K.sparseView();
}

// x of A_FF x_F = b_F, F the unknowns not held, by a dense Cholesky
// factorisation of that block: the reference.
Eigen::VectorXd denseSolve(const Eigen::MatrixXd& A, const std::vector<char>& held,
                           const Eigen::VectorXd& b) {
  std::vector<int> free;
  for (int i = 0; i < A.rows(); ++i)
    if (!held[static_cast<std::size_t>(i)]) free.push_back(i);
  const auto nf = static_cast<Eigen::Index>(free.size());
  Eigen::MatrixXd Aff(nf, nf);
  Eigen::VectorXd bf(nf);
  for (Eigen::Index a = 0; a < nf; ++a) {
    bf(a) = b(free[static_cast<std::size_t>(a)]);
    for (Eigen::Index c = 0; c < nf; ++c)
      Aff(a, c) = A(free[static_cast<std::size_t>(a)], free[static_cast<std::size_t>(c)]);
  }
  const Eigen::VectorXd xf = Aff.llt().solve(bf);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(A.rows());
  for (Eigen::Index a = 0; a < nf; ++a) x(free[static_cast<std::size_t>(a)]) = xf(a);
  return x;
}

// x of the free block through the frontal factorisation `f` (by A's own
// numbering; held unknowns zero). With `needed` (by A's numbering) only
// those are asked for, and only they are compared.
Eigen::VectorXd frontalSolveOf(const FrontalPattern& p, FrontalFactor& f, const std::vector<char>& held,
                               const Eigen::VectorXd& b, double* flops = nullptr,
                               const std::vector<char>* needed = nullptr) {
  const auto n = static_cast<std::size_t>(p.n);
  std::vector<char> by_position(n, 0), needed_at(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    by_position[static_cast<std::size_t>(p.at[i])] = held[i];
    if (needed) needed_at[static_cast<std::size_t>(p.at[i])] = (*needed)[i];
  }
  const double cost = frontalPlan(p, by_position.data(), f);
  if (flops) *flops = cost;
  EXPECT_TRUE(frontalFactor(p, f));
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(p.at[i])] = held[i] ? 123.0 : b(static_cast<Eigen::Index>(i));
  }
  frontalSolve(p, f, x.data(), needed ? needed_at.data() : nullptr);
  Eigen::VectorXd out(p.n);
  for (std::size_t i = 0; i < n; ++i) out(static_cast<Eigen::Index>(i)) = x[static_cast<std::size_t>(p.at[i])];
  return out;
}

TEST(FemFrontal, AnyPrincipalSubmatrixSolvesAsItsDenseFactorisation) {
  Eigen::MatrixXd dense;
  const Matrix A = awkwardStiffness(&dense);
  const int n = static_cast<int>(A.rows());
  bool ok = false;
  const FrontalPattern p = analyseFrontal(A, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(p.n, n);
  // The order is a permutation, every supernode's rows ascend and start
  // with its own columns, and children come before their parents.
  std::vector<int> seen(static_cast<std::size_t>(n), 0);
  for (int a : p.at) ++seen[static_cast<std::size_t>(a)];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
  for (int s = 0; s < p.supernodes(); ++s) {
    const auto us = static_cast<std::size_t>(s);
    for (int r = p.rows_start[us]; r < p.rows_start[us + 1]; ++r) {
      const int want = p.first[us] + (r - p.rows_start[us]);
      if (want < p.first[us + 1]) {
        EXPECT_EQ(p.rows[static_cast<std::size_t>(r)], want);
      }
      if (r > p.rows_start[us]) {
        EXPECT_LT(p.rows[static_cast<std::size_t>(r) - 1], p.rows[static_cast<std::size_t>(r)]);
      }
    }
    for (int q = p.child_start[us]; q < p.child_start[us + 1]; ++q)
      EXPECT_LT(p.child[static_cast<std::size_t>(q)], s);
  }

  // The unknowns factorised last (the root's columns), by position.
  std::vector<int> root_unknowns;
  for (int i = 0; i < n; ++i)
    if (p.at[static_cast<std::size_t>(i)] >= p.first[static_cast<std::size_t>(p.supernodes()) - 1])
      root_unknowns.push_back(i);
  cv::RNG pick(3);
  struct Case {
    std::string name;
    std::vector<char> held;
  };
  std::vector<Case> cases;
  const auto add = [&](std::string name, auto&& is_held) {
    std::vector<char> held(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) held[static_cast<std::size_t>(i)] = is_held(i) ? 1 : 0;
    cases.push_back({std::move(name), std::move(held)});
  };
  add("nothing held", [](int) { return false; });
  add("one unknown", [](int i) { return i == 3 * 50 + 1; });
  add("one node of the top", [](int i) { return i / 3 == 60; });
  add("a 4 x 3 block of the top", [](int i) {
    return i < 3 * 117 && (i / 3) / 9 >= 5 && (i / 3) / 9 < 9 && (i / 3) % 9 >= 2 &&
           (i / 3) % 9 < 5;
  });
  add("the top but a 3 x 3 hole", [](int i) {
    return i < 3 * 117 &&
           !((i / 3) / 9 >= 4 && (i / 3) / 9 < 7 && (i / 3) % 9 >= 3 && (i / 3) % 9 < 6);
  });
  add("a checkerboard of the top",
      [](int i) { return i < 3 * 117 && ((i / 3) / 9 + (i / 3) % 9) % 2 == 0; });
  add("the root's columns alone",
      [&](int i) { return std::binary_search(root_unknowns.begin(), root_unknowns.end(), i); });
  add("every unknown of the second component and the dense row",
      [&](int i) { return i >= 3 * 234 + 30; });
  add("a random 40 %", [&](int) { return pick.uniform(0.0, 1.0) < 0.4; });
  add("all but one unknown", [&](int i) { return i != 3 * 200; });
  add("all but the isolated ones", [&](int i) { return i < 3 * 234 || i >= 3 * 234 + 30; });

  Eigen::VectorXd b(n);
  cv::RNG noise(9);
  for (int i = 0; i < n; ++i) b(i) = noise.uniform(-1.0, 1.0);
  FrontalFactor shared;  // one factorisation reused from set to set, as a solver keeps it
  std::vector<Eigen::VectorXd> first_pass;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(cases[c].name + (round ? " (again)" : ""));
      double flops = -1;
      const Eigen::VectorXd got = frontalSolveOf(p, shared, cases[c].held, b, &flops);
      EXPECT_GE(flops, 0);
      if (round == 1) {
        // The same set again after others: the same answer to the bit.
        EXPECT_EQ((got - first_pass[c]).cwiseAbs().maxCoeff(), 0.0);
        continue;
      }
      first_pass.push_back(got);
      const Eigen::VectorXd want = denseSolve(dense, cases[c].held, b);
      const double scale = want.norm() > 0 ? want.norm() : 1.0;
      EXPECT_LT((got - want).norm() / scale, 1e-12);
      for (int i = 0; i < n; ++i) {
        if (cases[c].held[static_cast<std::size_t>(i)]) {
          ASSERT_EQ(got(i), 0.0) << "held unknown " << i;
        }
      }
      FrontalFactor fresh;
      EXPECT_EQ((frontalSolveOf(p, fresh, cases[c].held, b) - got).cwiseAbs().maxCoeff(), 0.0)
          << "a fresh factorisation agrees to the bit";
      // A load on a few free unknowns, the solution asked for there and at
      // a few unloaded ones far away (as the forces read the neighbours of
      // the held set): only those paths are solved, and they are exact.
      std::vector<char> needed(static_cast<std::size_t>(n), 0);
      Eigen::VectorXd local = Eigen::VectorXd::Zero(n);
      for (int i : {3 * 30, 3 * 30 + 2, 3 * 31 + 1, 3 * 150, 3 * 234 + 3, n - 1, 3 * 234 + 30 + 7}) {
        if (cases[c].held[static_cast<std::size_t>(i)]) continue;
        needed[static_cast<std::size_t>(i)] = 1;
        local(i) = 0.5 + 0.01 * i;
      }
      for (int i : {3 * 100, 3 * 200 + 1, 5}) needed[static_cast<std::size_t>(i)] = 1;  // read, not loaded
      const Eigen::VectorXd part = frontalSolveOf(p, shared, cases[c].held, local, nullptr, &needed);
      const Eigen::VectorXd whole = denseSolve(dense, cases[c].held, local);
      for (int i = 0; i < n; ++i) {
        if (needed[static_cast<std::size_t>(i)] && !cases[c].held[static_cast<std::size_t>(i)]) {
          EXPECT_NEAR(part(i), whole(i), 1e-12 * (whole.norm() > 0 ? whole.norm() : 1.0)) << "unknown " << i;
        }
      }
    }
  }
}

// A symmetric matrix, diagonally dominant (so positive definite), with
// seeded random entries wherever `coupled(i, j)` says.
template <typename Coupled>
Eigen::MatrixXd dominant(int n, unsigned seed, Coupled coupled) {
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
  cv::RNG rng(seed);
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i)
      if (coupled(i, j)) A(i, j) = A(j, i) = rng.uniform(-0.5, 0.5);
  for (int i = 0; i < n; ++i) A(i, i) = A.row(i).cwiseAbs().sum() + rng.uniform(0.5, 1.5);
  return A;
}

TEST(FemFrontal, FrontsAroundTheEliminationKernelsBordersSolveAsTheirDenseFactorisation) {
  // Fronts are eliminated in panels of 24 columns and updated in tiles of
  // 12 (or 6) rows, then of one vector of 4 (or 2), by 4 columns, the update
  // for the parent by all columns at once (written straight to the stack);
  // from 512 rows on by Eigen, the update then copied out. Three dense
  // blocks of `a` unknowns each tied to a dense separator of `s` give fronts
  // of a columns over s rows below (and the separator's), for sizes on
  // either side of those borders, and past 512 rows with rows below, kept
  // and made afresh; dense matrices of 511 to 513 one front each. Every one
  // against the dense factorisation of its free block.
  struct Shape {
    int a, s;
  };
  std::vector<Shape> shapes;
  for (int a : {1, 2, 3, 5, 8, 9, 15, 16, 17, 23, 24, 25, 33, 49})
    for (int s : {0, 4, 5, 7, 8, 9, 11, 12, 13, 21, 25}) shapes.push_back({a, s});
  shapes.push_back({520, 7});  // fronts of 527 rows, 7 below
  for (int n : {511, 512, 513}) shapes.push_back({n, -1});  // dense
  for (const Shape& sh : shapes) {
    const bool dense = sh.s < 0;
    const int n = dense ? sh.a : 3 * sh.a + sh.s;
    SCOPED_TRACE(dense ? "dense " + std::to_string(n)
                       : "blocks of " + std::to_string(sh.a) + ", separator " + std::to_string(sh.s));
    const int inner = 3 * sh.a;
    const Eigen::MatrixXd K = dominant(n, static_cast<unsigned>(n * 31 + sh.a), [&](int i, int j) {
      return dense || i >= inner || j >= inner || i / sh.a == j / sh.a;
    });
    const Matrix A = K.sparseView();
    bool ok = false;
    const FrontalPattern p = analyseFrontal(A, ok);
    ASSERT_TRUE(ok);
    if (dense) {
      ASSERT_EQ(p.supernodes(), 1) << "one front";
    }
    cv::RNG pick(static_cast<std::uint64_t>(n));
    struct Held {
      const char* name;
      std::vector<char> held;
    };
    std::vector<Held> sets;
    const auto add = [&](const char* name, auto&& is_held) {
      std::vector<char> h(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) h[static_cast<std::size_t>(i)] = is_held(i) ? 1 : 0;
      sets.push_back({name, std::move(h)});
    };
    add("nothing held", [](int) { return false; });
    add("every third", [](int i) { return i % 3 == 1; });
    add("a random 30 %", [&](int) { return pick.uniform(0.0, 1.0) < 0.3; });
    add("the first block", [&](int i) { return i < sh.a; });
    add("one of each block", [&](int i) { return !dense && i < inner && i % sh.a == sh.a / 2; });
    add("the separator", [&](int i) { return !dense && i >= inner; });
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i) b(i) = std::sin(0.7 * i + 0.3);
    FrontalFactor f;
    for (const Held& h : sets) {
      SCOPED_TRACE(h.name);
      if (std::count(h.held.begin(), h.held.end(), 1) == n) continue;
      const Eigen::VectorXd got = frontalSolveOf(p, f, h.held, b);
      const Eigen::VectorXd want = denseSolve(K, h.held, b);
      EXPECT_LT((got - want).norm(), 1e-12 * want.norm());
    }
  }
}

TEST(FemFrontal, ChainsStarsAndASingleFrontSolveAsTheirDenseFactorisation) {
  // Trees of the shapes a set's fresh fronts take: a chain of nodes (a path
  // of fronts, each the only child of the next), a star (many leaves under
  // one hub, their updates all gathered by it) and one dense front (no
  // parent). Each set in one factorisation reused from set to set, against
  // the dense factorisation of its free block.
  struct Shape {
    std::string name;
    Eigen::MatrixXd K;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"a chain of 61 nodes", dominant(183, 5, [](int i, int j) { return i / 3 - j / 3 <= 1; })});
  // The hub's 9 unknowns tied to every leaf node; the leaves to nothing else.
  shapes.push_back(
      {"a star of 40 leaves", dominant(129, 6, [](int i, int j) { return i >= 120 || j >= 120 || i / 3 == j / 3; })});
  shapes.push_back({"one dense front", dominant(37, 7, [](int, int) { return true; })});
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    const int n = static_cast<int>(sh.K.rows());
    bool ok = false;
    const FrontalPattern p = analyseFrontal(sh.K.sparseView(), ok);
    ASSERT_TRUE(ok);
    cv::RNG pick(static_cast<std::uint64_t>(n) + 11);
    struct Held {
      std::string name;
      std::vector<char> held;
    };
    std::vector<Held> sets;
    const auto add = [&](std::string name, auto&& is_held) {
      std::vector<char> h(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) h[static_cast<std::size_t>(i)] = is_held(i) ? 1 : 0;
      sets.push_back({std::move(name), std::move(h)});
    };
    add("one unknown", [&](int i) { return i == n / 2; });
    add("a node's three", [&](int i) { return i / 3 == n / 7; });
    add("the first fifth", [&](int i) { return i < n / 5; });
    add("every other node", [](int i) { return (i / 3) % 2 == 0; });
    add("a random 20 %", [&](int) { return pick.uniform(0.0, 1.0) < 0.2; });
    add("a random 60 %", [&](int) { return pick.uniform(0.0, 1.0) < 0.6; });
    add("all but the last node", [&](int i) { return i < n - 3; });
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; ++i) b(i) = std::cos(0.37 * i) + (i % 5 == 0 ? 2.0 : 0.0);
    FrontalFactor f;
    for (const Held& h : sets) {
      SCOPED_TRACE(h.name);
      const Eigen::VectorXd got = frontalSolveOf(p, f, h.held, b);
      const Eigen::VectorXd want = denseSolve(sh.K, h.held, b);
      EXPECT_LT((got - want).norm(), 1e-12 * want.norm());
      for (int i = 0; i < n; ++i) {
        if (h.held[static_cast<std::size_t>(i)]) ASSERT_EQ(got(i), 0.0) << "held unknown " << i;
      }
    }
  }
}

TEST(FemFrontal, APivotThatFailsInAnyPanelIsToldApart) {
  // I - 2 u u^T with u even over n unknowns: each leading block of k
  // unknowns, in any order, has determinant 1 - 2k / n, so the elimination
  // fails at the pivot n / 2 + 1: in the first panel of 24 for 10 and 40
  // unknowns, in the second for 60, in the third for 140.
  for (int n : {10, 40, 60, 140}) {
    SCOPED_TRACE(n);
    const Eigen::VectorXd u = Eigen::VectorXd::Constant(n, 1.0 / std::sqrt(static_cast<double>(n)));
    const Eigen::MatrixXd K = Eigen::MatrixXd::Identity(n, n) - 2 * u * u.transpose();
    bool ok = true;
    analyseFrontal(K.sparseView(), ok);
    EXPECT_FALSE(ok);
    // The same shifted just enough is accepted.
    const Eigen::MatrixXd fine = Eigen::MatrixXd::Identity(n, n) - 0.99 * u * u.transpose();
    analyseFrontal(fine.sparseView(), ok);
    EXPECT_TRUE(ok);
  }
}

TEST(FemFrontal, AMatrixThatIsNotPositiveDefiniteIsToldApart) {
  // Its own factor is kept and reused for every set, so the analysis must
  // refuse it wherever the failing pivot lies.
  Eigen::MatrixXd dense;
  awkwardStiffness(&dense);
  struct Case {
    const char* name;
    int at;
    double shift;
  };
  for (const Case& c : {Case{"a negative pivot inside the grid", 3 * 58, -40.0},
                        Case{"a zero isolated unknown", 3 * 234 + 5, -1.5},
                        Case{"the dense row", static_cast<int>(dense.rows()) - 1, -10.0}}) {
    SCOPED_TRACE(c.name);
    Eigen::MatrixXd K = dense;
    K(c.at, c.at) += c.shift;
    const Matrix A = K.sparseView();
    bool ok = true;
    analyseFrontal(A, ok);
    EXPECT_FALSE(ok);
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem::detail
