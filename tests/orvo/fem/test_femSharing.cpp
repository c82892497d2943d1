// Every model of one data file shares one reading of it (every sensor of one
// type in a process): the sharing must never show. Models of one file give
// what a model alone gives, keep arrays of their own, and let go of the
// reading with the last of them; a file rewritten in place, or read for
// another mesh, is another reading.
#include <algorithm>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

namespace npy = utils::npy;
using detail::sharedFemFileCount;
using test::kFrame;
using test::trackerGrid;

class FemSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the dome has no kept operators beside it: its solvers build
    // them, and say so.
    previous_ = utils::setWarningHandler([](auto, const auto&, const auto&) {});
  }
  void TearDown() override { utils::setWarningHandler(previous_); }

  std::filesystem::path write(const std::string& name, const npy::NamedArrays& arrays) {
    const auto p = dir_.path() / name;
    npy::savez(p, arrays);
    return p;
  }

  tavixsdk::test::TempDir dir_;
  utils::WarningHandler previous_;
};

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A pressed patch near the dome's middle and a few displacements on it.
struct Press {
  std::vector<int> nodes;
  cv::Mat disp = cv::Mat::zeros(2100, 3, CV_64F);
  Press() {
    for (int i = 14; i < 19; ++i) {
      for (int j = 8; j < 12; ++j) nodes.push_back(i * 20 + j);
    }
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      disp.at<double>(nodes[k], 2) = -0.05 - 0.01 * static_cast<double>(k % 3);
      disp.at<double>(nodes[k], 0) = 0.003 * static_cast<double>(k % 5);
    }
  }
};

cv::Mat forcesOf(FemModel& m, const Press& p) { return m.solver_force_func()(p.nodes, p.disp, true).clone(); }

TEST_F(FemSharingTest, ModelsOfOneFileGiveWhatOneAloneGivesAndLetGoWithTheLast) {
  const auto file = write("dome.npz", test::readArrays(test::domePath()));
  const std::size_t before = sharedFemFileCount();
  const Press press;
  // The reference: a model alone, its reading gone with it.
  cv::Mat alone_forces, alone_nodes, alone_top;
  {
    const auto alone = OrvoFemModel::make(file, trackerGrid(), kFrame);
    EXPECT_EQ(sharedFemFileCount(), before + 1);
    alone_forces = forcesOf(*alone, press);
    alone_nodes = alone->node_xyz().clone();
    alone_top = alone->top_xyz().clone();
  }
  EXPECT_EQ(sharedFemFileCount(), before);

  std::vector<std::unique_ptr<OrvoFemModel>> models;
  for (int i = 0; i < 3; ++i) models.push_back(OrvoFemModel::make(file, trackerGrid(), kFrame));
  EXPECT_EQ(sharedFemFileCount(), before + 1);
  // Arrays of their own: one model's arrays changed in place leave the
  // others' as they were.
  EXPECT_NE(models[0]->node_xyz().data, models[1]->node_xyz().data);
  EXPECT_NE(models[0]->c3d8_elements().data, models[1]->c3d8_elements().data);
  cv::Mat first_nodes = models[0]->node_xyz();
  first_nodes.at<double>(5, 1) += 1.0;
  EXPECT_TRUE(sameBits(models[1]->node_xyz(), alone_nodes));
  first_nodes.at<double>(5, 1) -= 1.0;
  for (const auto& m : models) {
    EXPECT_TRUE(sameBits(m->top_xyz(), alone_top));
    EXPECT_TRUE(sameBits(forcesOf(*m, press), alone_forces));
  }
  // Released in another order than made; the reading stays while any lives.
  models.erase(models.begin() + 1);
  EXPECT_EQ(sharedFemFileCount(), before + 1);
  models.erase(models.begin());
  EXPECT_EQ(sharedFemFileCount(), before + 1);
  EXPECT_TRUE(sameBits(forcesOf(*models[0], press), alone_forces));
  models.clear();
  EXPECT_EQ(sharedFemFileCount(), before);
}

TEST_F(FemSharingTest, ModelsMadeOnThreadsAtOnceShareOneReading) {
  const auto file = write("dome.npz", test::readArrays(test::domePath()));
  const std::size_t before = sharedFemFileCount();
  const Press press;
  cv::Mat alone_forces;
  {
    const auto alone = OrvoFemModel::make(file, trackerGrid(), kFrame);
    alone_forces = forcesOf(*alone, press);
  }
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<OrvoFemModel>> models(kThreads);
  std::vector<cv::Mat> forces(kThreads);
  std::vector<std::string> failures(kThreads);
  // All at once: each waits for the others before it opens.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        models[t] = OrvoFemModel::make(file, trackerGrid(), kFrame);
        forces[t] = forcesOf(*models[t], press);
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(failures[t], "") << t;
  EXPECT_EQ(sharedFemFileCount(), before + 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(sameBits(forces[t], alone_forces)) << t;
  // Released from threads too, in any order.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { models[(t * 5) % kThreads].reset(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sharedFemFileCount(), before);
}

TEST_F(FemSharingTest, AFileRewrittenInPlaceIsReadAgain) {
  npy::NamedArrays arrays = test::readArrays(test::domePath());
  const auto file = write("dome.npz", arrays);
  const auto old_model = OrvoFemModel::make(file, trackerGrid(), kFrame);
  const double old_value = old_model->node_xyz().at<double>(1400, 2);
  // The same size, the same name, at once: only the content tells.
  utils::NDArray node = test::get(arrays, "node").clone();
  node.ptr<double>()[1400 * 3 + 2] += 0.25;
  npy::savez(file, test::with(arrays, "node", node));
  const auto new_model = OrvoFemModel::make(file, trackerGrid(), kFrame);
  EXPECT_EQ(new_model->node_xyz().at<double>(1400, 2), old_value + 0.25);
  EXPECT_EQ(old_model->node_xyz().at<double>(1400, 2), old_value);
}

TEST_F(FemSharingTest, TheSameBytesAreCheckedAgainForAnotherMesh) {
  const auto file = write("dome.npz", test::readArrays(test::domePath()));
  const std::size_t before = sharedFemFileCount();
  const auto dome = OrvoFemModel::make(file, trackerGrid(), kFrame);
  // The dome's reading is no answer for a mesh the file does not fit.
  EXPECT_THROW_MSG(OrvoFemModel::make(file, trackerGrid(), kFrame, MeshShape{3, 35, 10}), std::invalid_argument,
                   "node must be 1050 x 3 for mesh_shape (3, 35, 10), not (2100, 3)");
  EXPECT_EQ(sharedFemFileCount(), before + 1);
  EXPECT_EQ(dome->top_xyz().size(), cv::Size(20, 35));
}

TEST_F(FemSharingTest, ADamagedFileFailsEveryTimeAndKeepsNothing) {
  const npy::NamedArrays arrays = test::readArrays(test::domePath());
  const auto file = write("bad.npz", test::with(arrays, "node", utils::NDArray(utils::DType::Int64, {2100, 3})));
  const std::size_t before = sharedFemFileCount();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW_MSG(OrvoFemModel::make(file, trackerGrid(), kFrame), std::invalid_argument,
                     "node must hold floating-point values, not int64");
    EXPECT_EQ(sharedFemFileCount(), before);
  }
  // Mended in place, it opens.
  npy::savez(file, arrays);
  EXPECT_NO_THROW(OrvoFemModel::make(file, trackerGrid(), kFrame));
}

// Contact sets that take each of the solver's paths on the dome: a dense
// block of the compliance, the sparse factorisation, the condensed
// stiffness.
struct HeldSet {
  const char* name;
  std::vector<int> nodes;
};

std::vector<int> patch(int row0, int col0, int rows, int cols) {
  std::vector<int> out;
  for (int i = row0; i < row0 + rows; ++i) {
    for (int j = col0; j < col0 + cols; ++j) out.push_back(i * 20 + j);
  }
  return out;
}

std::vector<HeldSet> heldSets() {
  std::vector<int> most;
  for (int c = 0; c < 700; ++c) {
    if (c % 11 != 4) most.push_back(c);
  }
  return {{"one_node", {205}},
          {"patch_10x10", patch(5, 5, 10, 10)},
          {"patch_14x14_sparse", patch(3, 3, 14, 14)},
          {"all_but_every_eleventh", most}};
}

cv::Mat displacementsOf(const std::vector<int>& nodes) {
  cv::Mat disp = cv::Mat::zeros(2100, 3, CV_64F);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    disp.at<double>(nodes[k], 2) = -0.04 - 0.013 * static_cast<double>(k % 7);
    disp.at<double>(nodes[k], 0) = 0.002 * static_cast<double>(k % 5) - 0.004;
    disp.at<double>(nodes[k], 1) = 0.0015 * static_cast<double>(k % 3);
  }
  return disp;
}

// Solvers over one model's shared matrices (what every sensor of the model
// gets) copy nothing, give the forces of a solver holding copies of its own
// to the bit on every path, and an edit one makes to its Kf_init reaches no
// other solver.
TEST_F(FemSharingTest, SolversOfSharedMatricesCopyNothingAndGiveWhatOwnCopiesGive) {
  const auto file = npy::NpzFile::open(test::domePath());
  const auto operators = detail::operatorsPathFor(test::domePath());
  const auto shared = FemSolver::share(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300));
  FemSolver a(shared, std::nullopt, FemSolver::kOperatorBudgetBytes, operators);
  FemSolver b(shared, std::nullopt, FemSolver::kOperatorBudgetBytes, operators);
  FemSolver own(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300), std::nullopt,
                FemSolver::kOperatorBudgetBytes, operators);
  // Right after construction a mid-size set may go through a dense stand-in
  // while the sparse factorisation is made, which differs in the last
  // digits; the bit-for-bit comparison is of the sharing, so every solver
  // is prepared first.
  for (const FemSolver* s : {&a, &b, &own}) ASSERT_TRUE(s->wait_prepared());
  EXPECT_EQ(&a.Mf(), &b.Mf());
  EXPECT_EQ(&std::as_const(a).Kf_init(), &std::as_const(b).Kf_init());
  EXPECT_NE(&std::as_const(a).Kf_init(), &std::as_const(own).Kf_init());
  for (const auto& set : heldSets()) {
    SCOPED_TRACE(set.name);
    const cv::Mat disp = displacementsOf(set.nodes);
    const cv::Mat want = own.solve_force(set.nodes, disp, true).clone();
    EXPECT_TRUE(sameBits(a.solve_force(set.nodes, disp, true), want));
    b.setup_Kf(set.nodes);
    EXPECT_TRUE(sameBits(b.solve_force(set.nodes, disp, false), want));
    EXPECT_EQ(a.Kf()->data(), own.Kf()->data());
  }

  // An editable Kf_init is the solver's own copy: the shared matrix, the
  // other solvers and a solver made later do not see the edit; the solve
  // never reads it (it was read at construction), its constrained matrix
  // does.
  const std::vector<double> before = std::as_const(b).Kf_init().data();
  SimpleCSR& mine = a.Kf_init();
  EXPECT_NE(&mine, &std::as_const(b).Kf_init());
  EXPECT_EQ(mine.data(), before);
  mine.set_row_zero(0, 3);
  EXPECT_EQ(&a.Kf_init(), &mine);
  EXPECT_EQ(std::as_const(b).Kf_init().data(), before);
  FemSolver later(shared, std::nullopt, FemSolver::kOperatorBudgetBytes, operators);
  EXPECT_EQ(std::as_const(later).Kf_init().data(), before);
  const HeldSet set = heldSets()[1];
  const cv::Mat disp = displacementsOf(set.nodes);
  const cv::Mat want = own.solve_force(set.nodes, disp, true).clone();
  EXPECT_TRUE(sameBits(a.solve_force(set.nodes, disp, true), want));
  EXPECT_TRUE(sameBits(later.solve_force(set.nodes, disp, true), want));
  EXPECT_EQ(later.Kf()->data(), own.Kf()->data());
  EXPECT_NE(a.Kf()->data(), own.Kf()->data());
  EXPECT_EQ((*a.Kf())(1, 1), 0.0);
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
