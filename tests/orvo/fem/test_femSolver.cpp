#include <Eigen/Dense>

#include <cmath>
#include <vector>

#include "tavixsdk/orvo/fem/fem.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::csrFromDense;
using test::denseForces;
using test::springChain;
using test::tieNodes;

constexpr int kNodes = 30;

FemSolver chainSolver(std::optional<CgLimits> limits = CgLimits{1e-10, 500}) {
  const Eigen::MatrixXd K = springChain(kNodes);
  return FemSolver(csrFromDense(Eigen::MatrixXd::Identity(3 * kNodes, 3 * kNodes)), csrFromDense(K, true),
                   limits);
}

Eigen::MatrixXd dense(const SimpleCSR& M) {
  SimpleCSR copy = M.copy();
  return Eigen::MatrixXd(copy.csr_matrix());
}

cv::Mat dispOf(const Eigen::VectorXd& v) {
  cv::Mat m(kNodes, 3, CV_64F);
  std::copy(v.data(), v.data() + v.size(), m.ptr<double>());
  return m;
}

TEST(FemSolver, ConstrainedMatrixClearsRunsOfRows) {
  FemSolver s = chainSolver();
  const Eigen::MatrixXd K = dense(s.Kf_init());
  struct Case {
    std::vector<int> idx;
    std::vector<int> rows;  // expected identity rows
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{2, 3, 4, 9}, {6, 7, 8, 9, 10, 11, 12, 13, 14, 27, 28, 29}},
      {{5}, {15, 16, 17}},
      {{0, 9}, {0, 1, 2, 27, 28, 29}},
  };
  for (const auto& c : cases) {
    s.setup_Kf(c.idx);
    Eigen::MatrixXd want = K;
    for (int r : c.rows) {
      want.row(r).setZero();
      want(r, r) = 1;
    }
    ASSERT_NE(s.Kf(), nullptr);
    EXPECT_EQ(dense(*s.Kf()), want) << c.idx.size() << " nodes";
    EXPECT_EQ(dense(s.Kf_init()), K) << "Kf_init is never edited";
  }
  EXPECT_EQ(s.node_num(), kNodes);
  EXPECT_EQ(s.alpha, 0.01);
  EXPECT_EQ(s.beta, 0.06);
}

TEST(FemSolver, ForcesHoldTheConstrainedNodesAndFreeNodesCarryNone) {
  FemSolver s = chainSolver();
  const Eigen::MatrixXd K = dense(s.Kf_init());
  // Nodes 3, 4 and 8 pushed, node 6 held at zero; the rest free.
  Eigen::VectorXd disp = Eigen::VectorXd::Zero(3 * kNodes);
  disp.segment<3>(9) << 0.1, -0.2, 0.3;
  disp.segment<3>(12) << 0.1, -0.1, 0.35;
  disp.segment<3>(24) << -0.05, 0.0, 0.2;
  // A start estimate for free nodes: not the answer, just somewhere near.
  disp.segment<3>(30) << 0.05, -0.05, 0.1;
  const std::vector<int> idx = {3, 4, 6, 8};
  const cv::Mat F = s.solve_force(idx, dispOf(disp), true);
  ASSERT_EQ(F.size(), cv::Size(3, kNodes));
  ASSERT_EQ(F.type(), CV_64F);

  // The reference: the reduced system solved directly.
  std::vector<int> fixed;
  for (int c : idx)
    for (int k = 0; k < 3; ++k) fixed.push_back(3 * c + k);
  std::vector<int> free;
  for (int d = 0; d < 3 * kNodes; ++d)
    if (std::find(fixed.begin(), fixed.end(), d) == fixed.end()) free.push_back(d);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(3 * kNodes);
  for (int d : fixed) x(d) = disp(d);
  x(6 * 3) = x(6 * 3 + 1) = x(6 * 3 + 2) = 0;
  Eigen::MatrixXd Kff(free.size(), free.size());
  Eigen::VectorXd rhs(free.size());
  for (std::size_t a = 0; a < free.size(); ++a) {
    rhs(a) = 0;
    for (int d : fixed) rhs(a) -= K(free[a], d) * x(d);
    for (std::size_t b = 0; b < free.size(); ++b) Kff(a, b) = K(free[a], free[b]);
  }
  const Eigen::VectorXd xf = Kff.ldlt().solve(rhs);
  for (std::size_t a = 0; a < free.size(); ++a) x(free[a]) = xf(a);
  const Eigen::VectorXd want = K * x;
  for (int n = 0; n < kNodes; ++n) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(F.at<double>(n, k), want(3 * n + k), 1e-8) << n << "," << k;
  }
  // Node 6 is held where it is: a non-zero force keeps it there.
  EXPECT_GT(cv::norm(F.row(6)), 1e-3);
  EXPECT_LT(cv::norm(F.row(20)), 1e-8);
}

TEST(FemSolver, NothingConstrainedGivesZeroForces) {
  FemSolver s = chainSolver();
  Eigen::VectorXd disp = Eigen::VectorXd::LinSpaced(3 * kNodes, -1, 1);
  const cv::Mat F = s.solve_force({}, dispOf(disp), true);
  EXPECT_EQ(cv::countNonZero(F), 0) << "a zero load solves to zero";
  EXPECT_EQ(dense(*s.Kf()), dense(s.Kf_init()));
}

TEST(FemSolver, AnyShapeOfTheRightSize) {
  FemSolver s = chainSolver();
  Eigen::VectorXd disp = Eigen::VectorXd::Zero(3 * kNodes);
  disp.segment<3>(15) << 0, 0, -0.5;
  const std::vector<int> idx = {5};
  const cv::Mat flat = s.solve_force(idx, dispOf(disp).reshape(1, 1), true);
  const int dims[] = {2, 3, 5, 3};
  const cv::Mat nd(4, dims, CV_64F, disp.data());
  EXPECT_EQ(cv::norm(s.solve_force(idx, nd, true), flat, cv::NORM_INF), 0.0);
  cv::Mat f32;
  dispOf(disp).convertTo(f32, CV_32F);
  EXPECT_LT(cv::norm(s.solve_force(idx, f32.reshape(3, 10), true), flat, cv::NORM_INF), 1e-12);
}

TEST(FemSolver, Refusals) {
  FemSolver s = chainSolver();
  const cv::Mat disp = cv::Mat::zeros(kNodes, 3, CV_64F);
  const std::vector<int> one = {1};
  EXPECT_THROW_MSG(s.solve_force(one, disp, false), std::logic_error,
                   "solve_force needs a constrained matrix: call it with update_Kf first");
  EXPECT_THROW_MSG(s.solve_force(one, cv::Mat::zeros(kNodes, 2, CV_64F), true), std::invalid_argument,
                   "cannot reshape array of size 60 into shape (30,3)");
  const std::vector<int> unordered = {4, 2};
  EXPECT_THROW_MSG(s.setup_Kf(unordered), std::invalid_argument, "constrain_idx must be strictly ascending");
  const std::vector<int> repeated = {2, 2};
  EXPECT_THROW(s.setup_Kf(repeated), std::invalid_argument);
  // The diagonal positions cover node_num rows, i.e. nodes below node_num / 3.
  const std::vector<int> deep = {10};
  EXPECT_THROW_MSG(s.setup_Kf(deep), std::out_of_range, "index 30 is out of bounds for axis 0 with size 30");
  const std::vector<int> negative = {-1};
  EXPECT_THROW(s.setup_Kf(negative), std::out_of_range);
  EXPECT_EQ(s.Kf(), nullptr) << "a failed update leaves no half-built matrix";
  // With an update done, a call without one reuses it.
  const std::vector<int> two = {2};
  s.setup_Kf(two);
  const SimpleCSR* before = s.Kf();
  EXPECT_NO_THROW(s.solve_force(two, disp, false));
  EXPECT_EQ(s.Kf(), before);
}

TEST(FemSolver, AStiffnessThatIsNotPositiveDefiniteIsAnError) {
  // A spring of negative stiffness to the ground at node 9: no forces are
  // returned from a factorisation that broke down.
  Eigen::MatrixXd K = springChain(kNodes);
  for (int k = 0; k < 3; ++k) K(27 + k, 27 + k) -= 50;
  FemSolver s(csrFromDense(Eigen::MatrixXd::Identity(3 * kNodes, 3 * kNodes)), csrFromDense(K));
  Eigen::VectorXd disp = Eigen::VectorXd::Zero(3 * kNodes);
  disp.segment<3>(3) << 0.2, 0.1, -0.4;
  const std::vector<int> idx = {1};
  EXPECT_THROW_MSG(s.solve_force(idx, dispOf(disp), true), std::runtime_error,
                   "The force solve failed: the stiffness matrix is not positive definite");
  EXPECT_FALSE(s.wait_prepared()) << "the operators' build ended without them";
}

TEST(FemSolver, SmallAndLargeHeldSetsSolveExactly) {
  // Held sets on both sides of half the holdable nodes (3c + 2 < nodes),
  // where the solve turns from the compliance to the condensed stiffness;
  // the sets are scattered, shrink and grow between solves on one solver, as
  // contact does.
  constexpr int kLong = 930;
  const Eigen::MatrixXd K = springChain(kLong);
  FemSolver s(csrFromDense(Eigen::MatrixXd::Identity(3 * kLong, 3 * kLong)), csrFromDense(K));
  const int holdable = kLong / 3;
  Eigen::VectorXd disp(3 * kLong);
  for (Eigen::Index d = 0; d < disp.size(); ++d) disp(d) = std::sin(0.37 * static_cast<double>(d)) * 0.4;
  struct Case {
    const char* name;
    int first, count, step;
  };
  for (const Case& c : {Case{"one node", 7, 1, 1}, Case{"a run", 10, 12, 1}, Case{"scattered", 1, 40, 3},
                        Case{"half the holdable nodes", 0, holdable / 2, 1},
                        Case{"one more", 0, holdable / 2 + 1, 1},
                        Case{"all but a scattered few", 0, holdable - 9, 1},
                        Case{"every other node", 0, holdable / 2, 2},
                        Case{"every holdable node", 0, holdable, 1}, Case{"the run again", 10, 12, 1}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> nodes;
    for (int k = 0; k < c.count; ++k) nodes.push_back(c.first + k * c.step);
    ASSERT_LT(nodes.back(), holdable);
    cv::Mat m(kLong, 3, CV_64F);
    std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
    const cv::Mat F = s.solve_force(nodes, m, true);
    const Eigen::VectorXd want = denseForces(K, nodes, disp);
    const Eigen::Map<const Eigen::VectorXd> got(F.ptr<double>(), 3 * kLong);
    EXPECT_LT((got - want).norm(), 1e-9 * want.norm());
  }
}

TEST(FemSolver, OneInputGivesOneAnswerWhateverTheBuildHadDone) {
  // The first solver asks at once, before its operators can be built; a
  // second solver of an equal matrix shares them; a third of
  // another matrix builds its own; one without a budget has none and
  // refactors. The first two agree to the bit, every one with the direct
  // solve.
  constexpr int kLong = 200;
  const Eigen::MatrixXd K = springChain(kLong);
  const auto make = [&](const Eigen::MatrixXd& k, std::size_t budget = FemSolver::kOperatorBudgetBytes) {
    return std::make_unique<FemSolver>(csrFromDense(Eigen::MatrixXd::Identity(3 * kLong, 3 * kLong)),
                                       csrFromDense(k), std::nullopt, budget);
  };
  Eigen::VectorXd disp(3 * kLong);
  for (Eigen::Index d = 0; d < disp.size(); ++d) disp(d) = std::cos(0.21 * static_cast<double>(d)) * 0.3;
  cv::Mat m(kLong, 3, CV_64F);
  std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
  const std::vector<int> nodes = {3, 4, 5, 17, 40, 41, 65};
  const Eigen::VectorXd want = denseForces(K, nodes, disp);
  const auto relTo = [&](const cv::Mat& F, const Eigen::VectorXd& w) {
    return (Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), 3 * kLong) - w).norm() / w.norm();
  };

  auto first = make(K);
  const cv::Mat F1 = first->solve_force(nodes, m, true);
  EXPECT_TRUE(first->wait_prepared(std::chrono::seconds(0))) << "the first small solve waited for the build";
  auto second = make(K);
  EXPECT_TRUE(second->wait_prepared(std::chrono::seconds(0))) << "an equal matrix shares the built operators";
  const cv::Mat F2 = second->solve_force(nodes, m, true);
  EXPECT_EQ(cv::norm(F1, F2, cv::NORM_INF), 0.0);
  EXPECT_LT(relTo(F1, want), 1e-12);

  Eigen::MatrixXd stiffer = K;
  stiffer.diagonal() *= 1.5;
  auto other = make(stiffer);
  EXPECT_LT(relTo(other->solve_force(nodes, m, true), denseForces(stiffer, nodes, disp)), 1e-12);

  auto none = make(K, 0);
  EXPECT_FALSE(none->wait_prepared(std::chrono::seconds(0)));
  const cv::Mat F3 = none->solve_force(nodes, m, true);
  EXPECT_LT(relTo(F3, want), 1e-12);
}

// A slab of 3 layers of rows x cols nodes, the top layer first (so the
// holdable nodes, 3c + 2 < nodes, are the top), each node tied to its 26
// neighbours by seeded random 3 x 3 blocks, as a finite-element mesh ties
// whole nodes (a node's three columns share one pattern), the bottom
// grounded. Some top nodes carry lone springs to far nodes: every 7th one
// from its first unknown alone (its columns of different lengths), every
// 11th from each of its three to three different nodes (equal lengths,
// different rows).
Eigen::MatrixXd slabStiffness(int rows, int cols) {
  const int top = rows * cols, nodes = 3 * top, n = 3 * nodes;
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
  cv::RNG rng(41);
  const auto tie = [&](int a, int b) { tieNodes(K, rng, a, b, 0.3, 0.5, 2.0); };
  const auto node = [&](int l, int r, int c) { return (l * rows + r) * cols + c; };
  for (int l = 0; l < 3; ++l)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        for (int dl = 0; dl <= 1; ++dl)
          for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
              const int l2 = l + dl, r2 = r + dr, c2 = c + dc;
              if (l2 >= 3 || r2 < 0 || r2 >= rows || c2 < 0 || c2 >= cols) continue;
              const int a = node(l, r, c), b = node(l2, r2, c2);
              if (b > a) tie(a, b);
            }
  for (int k = 2 * top; k < nodes; ++k) K.block<3, 3>(3 * k, 3 * k) += Eigen::Matrix3d::Identity() * 0.4;
  const auto spring = [&](int i, int j, double s) {
    K(i, i) += s;
    K(j, j) += s;
    K(i, j) -= s;
    K(j, i) -= s;
  };
  for (int c = 0; c < top; ++c) {
    if (c % 7 == 3) spring(3 * c, 3 * ((c * 5 + top + 17) % nodes), 0.7);
    if (c % 11 == 5)
      for (int k = 0; k < 3; ++k) spring(3 * c + k, 3 * ((c * 3 + 2 * top + 29 * k) % nodes) + k, 0.3 + 0.2 * k);
  }
  return K;
}

TEST(FemSolver, MidSizeSetsOfAMeshStiffnessSolveExactlyInTurn) {
  // Sets within the sparse factorisation's range (more than 150 held nodes,
  // more than 80 holdable ones left free), one after another on one solver
  // as contact moves: grown, shifted, shrunk, the same again, with holes,
  // scattered; each held set's nodes include some whose columns share a
  // pattern and some whose do not.
  constexpr int kRows = 24, kCols = 11, kTop = kRows * kCols, kNodes3 = 3 * kTop;
  const Eigen::MatrixXd K = slabStiffness(kRows, kCols);
  FemSolver s(csrFromDense(Eigen::MatrixXd::Identity(3 * kNodes3, 3 * kNodes3)), csrFromDense(K));
  ASSERT_TRUE(s.wait_prepared());
  Eigen::VectorXd disp(3 * kNodes3);
  for (Eigen::Index d = 0; d < disp.size(); ++d) disp(d) = std::sin(0.29 * static_cast<double>(d) + 0.1) * 0.3;
  cv::Mat m(kNodes3, 3, CV_64F);
  std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
  const auto rowsOf = [&](int first, int end, int skip_every = 0) {
    std::vector<int> nodes;
    for (int k = first * kCols; k < end * kCols; ++k)
      if (skip_every == 0 || k % skip_every != 2) nodes.push_back(k);
    return nodes;
  };
  std::vector<int> scattered;
  for (int k = 0; k < kTop; ++k)
    if ((k * 7) % 10 < 6) scattered.push_back(k);
  struct Case {
    const char* name;
    std::vector<int> nodes;
    int again_of = -1;  // the same set as that case: the same bits
  };
  const std::vector<Case> cases = {
      {"rows 3 to 16", rowsOf(3, 17)},          {"grown to row 18", rowsOf(3, 19)},
      {"shifted by two", rowsOf(5, 20)},        {"shrunk to rows 4 to 17", rowsOf(4, 18)},
      {"the same again", rowsOf(4, 18), 3},     {"rows 2 to 18 with holes", rowsOf(2, 19, 19)},
      {"scattered over the top", scattered},    {"rows 3 to 16 again", rowsOf(3, 17), 0},
  };
  std::vector<cv::Mat> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = 3 * static_cast<int>(c.nodes.size());
    ASSERT_GT(held, 450);
    ASSERT_GT(3 * kTop - held, 240);
    got.push_back(s.solve_force(c.nodes, m, true).clone());
    const cv::Mat& F = got.back();
    if (c.again_of >= 0) {
      EXPECT_EQ(cv::norm(F, got[static_cast<std::size_t>(c.again_of)], cv::NORM_INF), 0.0);
      continue;
    }
    const Eigen::VectorXd want = denseForces(K, c.nodes, disp);
    EXPECT_LT((Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), 3 * kNodes3) - want).norm(), 1e-9 * want.norm());
  }
}

TEST(FemSolver, ALargeSetAskedAtOnceGivesTheAnswerOfAPreparedSolver) {
  // Sets past the dense border (150 nodes) go through the sparse
  // factorisation, which a solver asked at once makes itself and a prepared
  // one finds made; each solver here has operators of its own. The border
  // itself both ways, against the direct solve.
  constexpr int kLong = 600;  // 200 holdable nodes
  const Eigen::MatrixXd K = springChain(kLong);
  const auto make = [&] {
    return std::make_unique<FemSolver>(csrFromDense(Eigen::MatrixXd::Identity(3 * kLong, 3 * kLong)),
                                       csrFromDense(K));
  };
  Eigen::VectorXd disp(3 * kLong);
  for (Eigen::Index d = 0; d < disp.size(); ++d) disp(d) = std::sin(0.13 * static_cast<double>(d) + 0.4) * 0.25;
  cv::Mat m(kLong, 3, CV_64F);
  std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
  struct Case {
    const char* name;
    int first, end, gap;  // the nodes first .. end - 1 but every gap-th
  };
  for (const Case& c : {Case{"150 nodes, a dense block", 20, 170, 0}, Case{"151, the sparse path", 20, 171, 0},
                        Case{"171 with gaps", 0, 200, 7}, Case{"every holdable node", 0, 200, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> nodes;
    for (int k = c.first; k < c.end; ++k)
      if (c.gap == 0 || k % c.gap != 3) nodes.push_back(k);
    cv::Mat at_once;
    {
      auto s = make();
      at_once = s->solve_force(nodes, m, true);
    }
    auto prepared = make();
    ASSERT_TRUE(prepared->wait_prepared());
    const cv::Mat F = prepared->solve_force(nodes, m, true);
    EXPECT_EQ(cv::norm(at_once, F, cv::NORM_INF), 0.0);
    const Eigen::VectorXd want = denseForces(K, nodes, disp);
    EXPECT_LT((Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), 3 * kLong) - want).norm(), 1e-12 * want.norm());
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
