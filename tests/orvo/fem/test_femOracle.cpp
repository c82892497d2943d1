#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/fem/gelGeometry.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

using test::array;
using test::get;
using utils::DType;
namespace npy = utils::npy;

void addCsr(npy::NamedArrays& out, const std::string& prefix, const SimpleCSR& A) {
  const auto nnz = static_cast<std::int64_t>(A.data().size());
  out.emplace_back(prefix + "_data", array(DType::Float64, {nnz}, A.data()));
  out.emplace_back(prefix + "_indices", array(DType::Int32, {nnz}, A.indices()));
  out.emplace_back(prefix + "_indptr",
                   array(DType::Int32, {static_cast<std::int64_t>(A.indptr().size())}, A.indptr()));
  out.emplace_back(prefix + "_shape", array<std::int64_t>(DType::Int64, {2}, {A.shape()[0], A.shape()[1]}));
}

std::vector<double> values(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// A relative difference as the report shows it ("5.2e-15").
std::string sci(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", v);
  return text;
}

double relDiff(const utils::NDArray& a, const cv::Mat& F) {
  const double* p = a.ptr<double>();
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double f = F.ptr<double>()[i];
    num += (f - p[i]) * (f - p[i]);
    den += p[i] * p[i];
  }
  return std::sqrt(num / den);
}

TEST(FemOracle, ConstrainedSolveMatchesSciPy) {
  TAVIX_REQUIRE_SCIPY();
  const auto file = npy::NpzFile::open(test::domePath());
  const auto model = OrvoFemModel::make(test::domePath(), test::trackerGrid(), {400, 700});
  // One solver for every case, as a model keeps it: later sets reuse what
  // earlier ones left (overlapping patches), small and large sets take
  // different ways to the answer.
  FemSolver solver(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300));
  struct Patch {
    const char* name;
    int row, col, rows, cols, step;  // every step-th node of the block
  };
  for (const Patch& p : {Patch{"5x5", 15, 8, 5, 5, 1}, Patch{"10x10", 12, 5, 10, 10, 1},
                         Patch{"edge_3x7", 0, 13, 3, 7, 1}, Patch{"scattered", 2, 1, 30, 17, 7},
                         Patch{"16x12", 9, 4, 16, 12, 1}, Patch{"10x10_again", 12, 5, 10, 10, 1},
                         Patch{"whole_top", 0, 0, 35, 20, 1}, Patch{"alternate_nodes", 0, 0, 35, 20, 2}}) {
    SCOPED_TRACE(p.name);
    // The top layer pressed along its normals, with some sideways drag;
    // every top node holds the estimate, as get_mesh_force passes it.
    cv::Mat node_disp = cv::Mat::zeros(2100, 3, CV_64F);
    std::vector<int> idx;
    for (int k = 0; k < 700; ++k) {
      const int r = k / 20, c = k % 20;
      const bool in = r >= p.row && r < p.row + p.rows && c >= p.col && c < p.col + p.cols && k % p.step == 0;
      const cv::Vec3d n = model->top_normal_axis().at<cv::Vec3f>(r, c);
      const double depth = in ? -0.6 + 0.02 * (r - p.row) + 0.013 * c : -0.05;
      const cv::Vec3d d = depth * n + cv::Vec3d(0.03, -0.02 + 0.001 * r, 0.0);
      for (int i = 0; i < 3; ++i) node_disp.at<double>(k, i) = d[i];
      if (in) idx.push_back(k);
    }
    const cv::Mat F = solver.solve_force(idx, node_disp, true);
    const Eigen::Map<const Eigen::VectorXd> x0(node_disp.ptr<double>(), 6300);
    Eigen::VectorXd P = Eigen::VectorXd::Zero(6300);
    for (int c : idx) P.segment<3>(3 * c) = x0.segment<3>(3 * c);

    npy::NamedArrays in;
    addCsr(in, "K", solver.Kf_init());
    addCsr(in, "Kf", *solver.Kf());
    in.emplace_back("P", array(DType::Float64, {6300}, values(P)));
    const npy::NamedArrays out = test::runOracle("solve_force", in);
    ASSERT_FALSE(out.empty());
    EXPECT_LT(relDiff(get(out, "F_spsolve"), F), 1e-9);
    ::testing::Test::RecordProperty(std::string("F_vs_spsolve_") + p.name,
                                    sci(relDiff(get(out, "F_spsolve"), F)));
  }
}

TEST(FemOracle, FreshAwkwardAndAlternatingHeldSetsMatchSciPy) {
  TAVIX_REQUIRE_SCIPY();
  // Held sets as contact makes them, solved on solvers that never held
  // them, SciPy constraining the stiffness itself for each: single nodes
  // (inside, in a corner, on an edge), edge rows and columns, patches up to
  // the largest solved through a dense block of the compliance (150 nodes)
  // and one past it (the sparse factorisation), the largest the sparse one
  // takes and one more (through the condensed stiffness), the mid sizes in shapes
  // contact leaves (rings, holes, an L, a diagonal band, two far patches,
  // halves of the top), a scattered set, most of the top, the whole top;
  // then sets in turn on one solver, as frames come: two overlapping mid
  // ones and a small one. Displacements are seeded noise, not a smooth
  // press. The solvers map the shipped operators, and each asks before its
  // sparse factorisation can have been made in the background.
  const auto file = npy::NpzFile::open(test::domePath());
  const auto solver = [&] {
    return std::make_unique<FemSolver>(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300),
                                       std::nullopt, FemSolver::kOperatorBudgetBytes,
                                       detail::operatorsPathFor(test::domePath()));
  };
  const auto block = [](int r0, int c0, int rows, int cols) {
    std::vector<int> idx;
    for (int r = r0; r < r0 + rows; ++r)
      for (int c = c0; c < c0 + cols; ++c) idx.push_back(20 * r + c);
    return idx;
  };
  std::vector<int> scattered;
  cv::RNG pick(11);
  for (int k = 0; k < 700; ++k)
    if (pick.uniform(0.0, 1.0) < 0.12) scattered.push_back(k);
  struct Case {
    const char* name;
    std::vector<int> idx;
  };
  const std::vector<Case> cases = {
      {"one node inside", {357}},
      {"corner node 0", {0}},
      {"last node", {699}},
      {"edge column node", {20 * 17 + 19}},
      {"first row", block(0, 0, 1, 20)},
      {"left column", block(0, 0, 35, 1)},
      {"bottom right 3x4", block(32, 16, 3, 4)},
      {"10x10", block(12, 5, 10, 10)},
      {"12x12", block(20, 8, 12, 12)},
      {"scattered", scattered},
      {"largest through a dense block", block(0, 0, 1, 150)},
      {"one past it", block(0, 0, 1, 151)},
      {"151 as an L in the far corner", [&] {
         auto idx = block(24, 9, 11, 11);  // 121
         for (int k : block(18, 14, 6, 5)) idx.push_back(k);  // 30 more above its right end
         std::sort(idx.begin(), idx.end());
         return idx;
       }()},
      {"a ring 16 wide around a 10x10 hole", [&] {
         std::vector<int> idx;
         for (int k : block(9, 2, 16, 16))
           if (!(k / 20 >= 12 && k / 20 < 22 && k % 20 >= 5 && k % 20 < 15)) idx.push_back(k);
         return idx;
       }()},
      {"a 15x14 patch with a 2x2 hole", [&] {
         std::vector<int> idx;
         for (int k : block(6, 3, 15, 14))
           if (!(k / 20 >= 12 && k / 20 < 14 && k % 20 >= 9 && k % 20 < 11)) idx.push_back(k);
         return idx;
       }()},
      {"a diagonal band", [&] {
         std::vector<int> idx;
         for (int k = 0; k < 700; ++k)
           if (std::abs(k / 20 - (k % 20) * 35 / 20) <= 4) idx.push_back(k);
         return idx;
       }()},
      {"two far 10x10 patches", [&] {
         auto idx = block(0, 0, 10, 10);
         for (int k : block(25, 10, 10, 10)) idx.push_back(k);
         return idx;
       }()},
      {"every third node", [&] {
         std::vector<int> idx;
         for (int k = 0; k < 700; k += 3) idx.push_back(k);
         return idx;
       }()},
      {"the left half of the top", [&] {
         std::vector<int> idx;
         for (int k = 0; k < 700; ++k)
           if (k % 20 < 10) idx.push_back(k);
         return idx;
       }()},
      {"17x17", block(9, 1, 17, 17)},
      {"the first 350 nodes", block(0, 0, 1, 350)},
      {"the first 351", block(0, 0, 1, 351)},
      {"28 rows", block(7, 0, 28, 20)},
      {"the last 619, the sparse path's largest", block(0, 81, 1, 619)},
      {"the last 620, through the condensed stiffness", block(0, 80, 1, 620)},
      {"20x20", block(10, 0, 20, 20)},
      {"all but a 4x3 hole", [&] {
         std::vector<int> idx;
         for (int k = 0; k < 700; ++k)
           if (!(k / 20 >= 15 && k / 20 < 19 && k % 20 >= 6 && k % 20 < 9)) idx.push_back(k);
         return idx;
       }()},
      {"all but one node", [&] {
         auto idx = block(0, 0, 1, 700);
         idx.erase(idx.begin() + 431);
         return idx;
       }()},
      {"whole top", block(0, 0, 35, 20)},
  };
  cv::Mat node_disp(2100, 3, CV_64F);
  cv::RNG noise(5);
  noise.fill(node_disp, cv::RNG::UNIFORM, -0.3, 0.3);

  struct Run {
    std::string name;
    std::vector<int> idx;
    cv::Mat F;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    auto s = solver();  // fresh sets on a fresh solver
    runs.push_back({c.name, c.idx, s->solve_force(c.idx, node_disp, true)});
  }
  auto shared = solver();
  ASSERT_TRUE(shared->wait_prepared());
  const std::vector<int> a = block(2, 2, 10, 10), b = block(22, 9, 10, 10);
  for (int round = 0; round < 2; ++round) {
    for (const auto* idx : {&a, &b}) {
      runs.push_back({std::string(idx == &a ? "alternating A " : "alternating B ") + std::to_string(round), *idx,
                      shared->solve_force(*idx, node_disp, true)});
    }
  }
  // Alternating sets give their forces again to the bit.
  EXPECT_EQ(cv::norm(runs[runs.size() - 4].F, runs[runs.size() - 2].F, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(runs[runs.size() - 3].F, runs[runs.size() - 1].F, cv::NORM_INF), 0.0);
  // A mid-sized contact moving by a row per frame, a small one between.
  const std::vector<int> c = block(5, 3, 15, 14), d = block(6, 3, 15, 14), e = block(30, 0, 2, 3);
  for (int round = 0; round < 2; ++round) {
    for (const auto* idx : {&c, &d, &e}) {
      const std::string name = idx == &c ? "moving C " : idx == &d ? "moving D " : "small E ";
      runs.push_back({name + std::to_string(round), *idx, shared->solve_force(*idx, node_disp, true)});
    }
  }
  for (std::size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(cv::norm(runs[runs.size() - 3 - k].F, runs[runs.size() - k].F, cv::NORM_INF), 0.0);
  }

  npy::NamedArrays in;
  addCsr(in, "K", shared->Kf_init());
  const Eigen::Map<const Eigen::VectorXd> x0(node_disp.ptr<double>(), 6300);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::int64_t> held;
    Eigen::VectorXd P = Eigen::VectorXd::Zero(6300);
    for (int c : runs[i].idx)
      for (int k = 0; k < 3; ++k) {
        held.push_back(3 * c + k);
        P(3 * c + k) = x0(3 * c + k);
      }
    in.emplace_back("held_" + std::to_string(i),
                    array(DType::Int64, {static_cast<std::int64_t>(held.size())}, held));
    in.emplace_back("P_" + std::to_string(i), array(DType::Float64, {6300}, values(P)));
  }
  const npy::NamedArrays out = test::runOracle("solve_force_sets", in);
  ASSERT_EQ(out.size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const double rel = relDiff(get(out, "F_" + std::to_string(i)), runs[i].F);
    EXPECT_LT(rel, 1e-9) << runs[i].name;
    ::testing::Test::RecordProperty("F_vs_spsolve_" + runs[i].name, sci(rel));
  }
}

TEST(FemOracle, ShippedFilesAsNumpyAndSciPySeeThem) {
  TAVIX_REQUIRE_SCIPY();
  for (const auto& path : {test::domePath(), test::wedgePath()}) {
    SCOPED_TRACE(path.filename().string());
    const npy::NamedArrays out = test::runOracle("check_file", test::readArrays(path));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(get(out, "kf_asym").ptr<double>()[0], 0.0);
    EXPECT_EQ(get(out, "mf_asym").ptr<double>()[0], 0.0);
    EXPECT_GT(get(out, "kf_diag_min").ptr<double>()[0], 0.0);
    EXPECT_TRUE(get(out, "sorted").ptr<std::uint8_t>()[0]);
    EXPECT_GT(get(out, "kf_eig_min").ptr<double>()[0], 0.0) << "KF is positive definite";
  }
}

TEST(FemOracle, WedgeOedometerBySciPy) {
  TAVIX_REQUIRE_SCIPY();
  namespace g = geometry;
  npy::NamedArrays in = test::readArrays(test::wedgePath());
  in.emplace_back("per_layer", array<std::int64_t>(DType::Int64, {}, {700}));
  in.emplace_back("delta", array<double>(DType::Float64, {}, {0.1}));
  const npy::NamedArrays out = test::runOracle("oedometer", in);
  ASSERT_FALSE(out.empty());
  const double E = g::kYoungModulus, nu = g::kPoissonRatio;
  const double area = (g::wedge::kXMax - g::wedge::kXMin) * (g::wedge::kYFirst - g::wedge::kYLast);
  const double want = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu)) * area * 0.1 / 4.0;
  EXPECT_NEAR(get(out, "reaction").ptr<double>()[0], want, 1e-9 * want);
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
