/*
 * Builds the solver's two dense operators, T and S, for spring chains, checks them against dense
 * inverses, writes them to a file and checks what a solver makes of that file or of a spoilt copy.
 * Data goes from a dense stiffness to its sparse form, through buildOperators and writeOperators
 * to disk, and back through a FemSolver given the path. Forces are then compared with a direct
 * dense solve and, between one way of getting the operators and another, with each other. The last
 * test reads the shipped models instead and needs their operators files beside them.
 */
#include <zlib.h>

#include <Eigen/Dense>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

namespace fs = std::filesystem;
using test::csrFromDense;
using test::denseForces;
using test::springChain;

std::string bytesOf(const fs::path& p) { return utils::readFileBytes(p, std::size_t{1} << 30); }
void put(const fs::path& p, const std::string& bytes) { utils::writeFileAtomic(p, bytes); }

// An odd-sized chain (91 nodes: 90 holdable degrees of freedom), the
// stiffness as the solver holds it, and a solver of it reading `file`.
constexpr int kOperatorNodes = 91;
// The 91 nodes give 273 unknowns, of which d = 90 may be held: the three directions of nodes 0 to
// 29. The sets solved below therefore name no node above 29.
struct Chain {
  Eigen::MatrixXd K = springChain(kOperatorNodes);
  // Members are initialised in the order they are declared, so K has to stay above this one: the
  // lambda reads it.
  detail::SparseMatrix held = [this] {
    SimpleCSR csr = csrFromDense(K);
    return detail::SparseMatrix(csr.csr_matrix());
  }();
  int d = detail::holdableDofs(3 * kOperatorNodes);
  std::unique_ptr<FemSolver> solver(const fs::path& file, const Eigen::MatrixXd& k) const {
    return std::make_unique<FemSolver>(csrFromDense(Eigen::MatrixXd::Identity(3 * kOperatorNodes, 3 * kOperatorNodes)),
                                       csrFromDense(k), std::nullopt, FemSolver::kOperatorBudgetBytes, file);
  }
};

TEST(FemOperators, BuiltOperatorsAreTheComplianceAndTheCondensedStiffness) {
  // Against the dense inverse: T = (K^-1)_HH and S = T^-1.
  const Chain c;
  detail::BuiltOperators ops;
  // The flag is never set, so nothing here asks the build to stop and any outcome but Built is a
  // failure.
  const std::atomic<bool> never{false};
  ASSERT_EQ(detail::buildOperators(c.held, c.d, never, ops), detail::BuildOutcome::Built);
  // The holdable degrees of freedom are the first d, so the block of the inverse wanted is its
  // leading corner. The whole K is inverted first and then cut; inverting the corner of K would
  // give another matrix.
  const Eigen::MatrixXd T = c.K.inverse().topLeftCorner(c.d, c.d);
  const Eigen::MatrixXd S = T.inverse();
  double t_err = 0, s_err = 0;
  // Only the lower triangle is walked, as only that is stored: column j begins at its diagonal,
  // and entry (i, j) lies i - j places further on. For d = 90 that is 90 + 89 + ... + 1 = 4095
  // entries of each operator.
  for (int j = 0; j < c.d; ++j)
    for (int i = j; i < c.d; ++i) {
      t_err = std::max(t_err, std::abs(ops.T[detail::packedColumn(c.d, j) + i - j] - T(i, j)));
      s_err = std::max(s_err, std::abs(ops.S[detail::packedColumn(c.d, j) + i - j] - S(i, j)));
    }
  EXPECT_LT(t_err, 1e-12 * T.cwiseAbs().maxCoeff());
  // A hundred times looser than for T, since S comes from a further inversion, here as well as in
  // the reference, and each inversion magnifies rounding.
  EXPECT_LT(s_err, 1e-10 * S.cwiseAbs().maxCoeff());
}

TEST(FemOperators, AMappedFileGivesTheBuiltForcesAndABadOneIsRefusedAndRebuilt) {
  const Chain c;
  tavixsdk::test::TempDir dir;
  // The spaces and the letters outside ASCII are deliberate: the name has to survive both the
  // writing and the mapping.
  const fs::path good = dir.path() / "chain gel ünï.operators";
  detail::BuiltOperators ops;
  const std::atomic<bool> never{false};
  ASSERT_EQ(detail::buildOperators(c.held, c.d, never, ops), detail::BuildOutcome::Built);
  detail::writeOperators(good, c.held, c.d, ops);
  // Kept in memory as the source of every edited copy and, at the end, as the proof that the file
  // was left alone.
  const std::string bytes = bytesOf(good);

  // A stiffer chain's operators: a file made for another matrix.
  Eigen::MatrixXd stiffer = c.K;
  // Scaling the diagonal leaves the size, d and the pattern of nonzeros as they were, so only the
  // values, through the digest in the header, tell this matrix from the first.
  stiffer.diagonal() *= 1.25;
  const fs::path other = dir.path() / "stiffer.operators";
  {
    SimpleCSR csr = csrFromDense(stiffer);
    const detail::SparseMatrix held(csr.csr_matrix());
    detail::BuiltOperators o;
    ASSERT_EQ(detail::buildOperators(held, c.d, never, o), detail::BuildOutcome::Built);
    detail::writeOperators(other, held, c.d, o);
  }

  Eigen::VectorXd disp(3 * kOperatorNodes);
  for (Eigen::Index i = 0; i < disp.size(); ++i) disp(i) = 0.3 * std::sin(0.71 * static_cast<double>(i) + 0.2);
  cv::Mat m(kOperatorNodes, 3, CV_64F);
  // A newly made Mat has no gaps between its rows, so one copy from row 0 on fills all 273 values,
  // and row i holds the three components of node i.
  std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
  // Through the compliance and through the condensed stiffness.
  const std::vector<std::vector<int>> sets = {{0, 4, 5, 6, 29}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29}};

  struct Case {
    const char* name;
    // Called only when the case's turn comes, so each edited file is written just before its
    // solver is made.
    std::function<fs::path()> make;
    const char* why;  // empty: mapped
  };
  const auto edited = [&](const char* name, std::function<void(std::string&)> edit) {
    // name and edit are copied because they are parameters of the outer lambda and are gone by the
    // time this one runs; bytes and dir outlive the cases and are taken by reference.
    return [&, name, edit] {
      std::string b = bytes;
      edit(b);
      const fs::path p = dir.path() / name;
      put(p, b);
      return p;
    };
  };
  // The good file has to stay first, as its forces become the reference for all the others. In the
  // edits, 4096 is where the payload begins: 4096 + 8 * 37 + 3 = 4395 is a byte inside the
  // payload's 38th double.
  const std::vector<Case> cases = {
      {"the file made for it", [&] { return good; }, ""},
      {"missing", [&] { return dir.path() / "none.operators"; }, "no such file"},
      {"a directory", [&] { return dir.path(); }, "Is a directory"},
      {"another stiffness", [&] { return other; }, "made for another stiffness matrix"},
      {"one byte of T flipped", edited("flip.operators", [](std::string& b) { b[4096 + 8 * 37 + 3] ^= 0x10; }),
       "damaged (checksum mismatch)"},
      {"last byte of S flipped", edited("flip-s.operators", [](std::string& b) { b.back() ^= 0x01; }),
       "damaged (checksum mismatch)"},
      {"truncated", edited("short.operators", [](std::string& b) { b.resize(b.size() - 8); }), "truncated"},
      {"a header only", edited("header.operators", [](std::string& b) { b.resize(64); }), "truncated"},
      {"grown", edited("long.operators", [](std::string& b) { b += std::string(8, '\0'); }),
       "larger than the operators of this stiffness"},
      {"another format", edited("magic.operators", [](std::string& b) { b[0] = 'x'; }),
       "not a file of kept operators"},
      {"empty", edited("empty.operators", [](std::string& b) { b.clear(); }), "too short for its header"},
  };
  std::vector<cv::Mat> mapped_forces;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path path = k.make();
    // Has to exist before the solver, since the warnings looked for are raised while that is being
    // made.
    test::WarningsSeen w;
    auto s = c.solver(path, c.K);
    // Asks without waiting. The answer is checked for the mapped file alone: after a refusal the
    // rebuild may or may not have ended by now, and either is right.
    const bool at_once = s->wait_prepared(std::chrono::seconds(0));
    if (std::string(k.why).empty()) {
      EXPECT_TRUE(at_once) << "a mapped file is ready when the solver is made";
      EXPECT_TRUE(w.texts.empty());
    } else {
      ASSERT_EQ(w.texts.size(), 1u);
      EXPECT_NE(w.texts[0].find(k.why), std::string::npos) << w.texts[0];
      EXPECT_NE(w.texts[0].find(path.string()), std::string::npos) << w.texts[0];
    }
    // Of the 30 nodes that may be held, the first set holds 5 and the second 28, leaving only
    // nodes 0 and 24 free.
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const cv::Mat F = s->solve_force(sets[i], m, true);
      const Eigen::VectorXd want = denseForces(c.K, sets[i], disp);
      EXPECT_LT((Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), 3 * kOperatorNodes) - want).norm(),
                1e-10 * want.norm());
      // Filled during the first case, one entry a set; from the second case on the size has
      // reached sets.size() and the other branch compares. The clone gives the reference storage
      // of its own.
      if (mapped_forces.size() < sets.size()) {
        mapped_forces.push_back(F.clone());
      } else {
        // Mapped or rebuilt, the operators are the same to the bit.
        EXPECT_EQ(cv::norm(F, mapped_forces[i], cv::NORM_INF), 0.0);
      }
    }
  }
  EXPECT_EQ(bytesOf(good), bytes) << "the file is only read";
}

// zlib's CRC-32 of `bytes` bytes at `p`, continuing `c`.
std::uint32_t zlibCrc(std::uint32_t c, const void* p, std::size_t bytes) {
  // The running value goes in and comes out, so checksumming pieces in turn equals checksumming
  // them joined; a fresh run starts from 0. crc32_z takes a size_t length where crc32 takes a
  // narrower unsigned int.
  return static_cast<std::uint32_t>(crc32_z(c, static_cast<const Bytef*>(p), bytes));
}

// A file's payload checksum (after magic, version, order, n, d, nnz and the
// matrix digest) against zlib's over the payload (from its page on): files
// written by any build, whichever CRC-32 code made them, map in any other.
void expectZlibPayloadChecksum(const std::string& bytes) {
  // The fields before the checksum add up to 8 + 4 + 4 + 24 + 4 = 44 bytes.
  constexpr std::size_t kAt = 8 + 4 + 4 + 3 * 8 + 4, kPayload = 4096;
  // Without this the subtraction below would wrap round for a short file. A fatal assertion leaves
  // only this function, which has to return void for it, and the caller goes on.
  ASSERT_GT(bytes.size(), kPayload);
  std::uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + kAt, sizeof stored);
  EXPECT_EQ(stored, zlibCrc(0, bytes.data() + kPayload, bytes.size() - kPayload));
}

TEST(FemOperators, ChecksumsAreZlibsCrc32) {
  const Chain c;
  tavixsdk::test::TempDir dir;
  const fs::path file = dir.path() / "chain.operators";
  detail::BuiltOperators ops;
  const std::atomic<bool> never{false};
  ASSERT_EQ(detail::buildOperators(c.held, c.d, never, ops), detail::BuildOutcome::Built);
  detail::writeOperators(file, c.held, c.d, ops);
  expectZlibPayloadChecksum(bytesOf(file));
  // The stiffness digest: its dimensions, then its three arrays.
  const std::int64_t dims[3] = {c.held.rows(), c.held.cols(), c.held.nonZeros()};
  const auto nnz = static_cast<std::size_t>(c.held.nonZeros());
  // The order of the four pieces is part of the digest: the same arrays in another order give
  // another value.
  std::uint32_t k = zlibCrc(0, dims, sizeof dims);
  // One start for each column or row and one past the last: 274 ints for this chain. Reading the
  // three arrays as unbroken runs of these lengths needs the matrix to be compressed.
  k = zlibCrc(k, c.held.outerIndexPtr(), (static_cast<std::size_t>(c.held.outerSize()) + 1) * sizeof(int));
  k = zlibCrc(k, c.held.innerIndexPtr(), nnz * sizeof(int));
  k = zlibCrc(k, c.held.valuePtr(), nnz * sizeof(double));
  EXPECT_EQ(detail::matrixDigest(c.held), k);
  // And the shipped dome's (35 MB, its two halves checked as one run).
  expectZlibPayloadChecksum(bytesOf(detail::operatorsPathFor(test::domePath())));
}

TEST(FemOperators, MidSizeSetsAskedBeforeTheSparseFactorisationIsMadeGiveItsForces) {
  // A chain of 1000 nodes (999 holdable degrees of freedom) with its
  // operators in a file: mapped at once, while the sparse factorisation is
  // still to be made. A mid-size set asked then goes through T or S, and
  // once made through the factorisation: the same forces but for rounding,
  // those of the direct solve. Then two solvers asked at once on two
  // threads, and the factorisation itself asked for by two at once.
  constexpr int kNodes = 1000;
  const Eigen::MatrixXd K = springChain(kNodes);
  SimpleCSR csr = csrFromDense(K);
  const detail::SparseMatrix held(csr.csr_matrix());
  // 999 degrees of freedom are 333 nodes, so the half on which the cases below turn lies between
  // 166 and 167 nodes.
  const int d = detail::holdableDofs(3 * kNodes);
  tavixsdk::test::TempDir dir;
  const fs::path file = dir.path() / "long chain.operators";
  {
    detail::BuiltOperators ops;
    const std::atomic<bool> never{false};
    ASSERT_EQ(detail::buildOperators(held, d, never, ops), detail::BuildOutcome::Built);
    detail::writeOperators(file, held, d, ops);
  }
  const auto make = [&] {
    return std::make_unique<FemSolver>(csrFromDense(Eigen::MatrixXd::Identity(3 * kNodes, 3 * kNodes)),
                                       csrFromDense(K), std::nullopt, FemSolver::kOperatorBudgetBytes, file);
  };
  Eigen::VectorXd disp(3 * kNodes);
  for (Eigen::Index i = 0; i < disp.size(); ++i) disp(i) = 0.2 * std::cos(0.37 * static_cast<double>(i) - 0.1);
  cv::Mat m(kNodes, 3, CV_64F);
  std::copy(disp.data(), disp.data() + disp.size(), m.ptr<double>());
  // Relative error over all 3000 components at once, reading F as one unbroken run in the same
  // node by node order as want.
  const auto rel = [&](const cv::Mat& F, const Eigen::VectorXd& want) {
    return (Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), 3 * kNodes) - want).norm() / want.norm();
  };
  struct Case {
    const char* name;
    std::vector<int> nodes;
  };
  // Collects count nodes from first on, leaving out multiples of gap. run(0, 166, 5) skips 0, 5,
  // 10 and so on and ends at node 207. Testing gap == 0 first keeps k % gap from dividing by zero.
  const auto run = [](int first, int count, int gap) {
    std::vector<int> nodes;
    for (int k = first; static_cast<int>(nodes.size()) < count; ++k)
      if (gap == 0 || k % gap != 0) nodes.push_back(k);
    return nodes;
  };
  const std::vector<Case> cases = {
      {"151 nodes, the sparse path's first (T meanwhile)", run(40, 151, 0)},
      {"166 nodes with gaps, half of H (T meanwhile)", run(0, 166, 5)},
      {"167 nodes, just past half (S meanwhile)", run(100, 167, 0)},
      {"252 nodes, 243 holdable degrees of freedom left free (S meanwhile)", run(30, 252, 11)},
  };
  std::vector<Eigen::VectorXd> want;
  // Worked out once, before any thread starts; the threads below only read it.
  for (const Case& c : cases) want.push_back(denseForces(K, c.nodes, disp));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Made anew for each case and gone at the end of it, so no case starts with a solver that an
    // earlier one left prepared.
    auto s = make();
    // Has to come before the wait: afterwards the set would no longer be asked for early.
    const cv::Mat at_once = s->solve_force(cases[i].nodes, m, true);
    ASSERT_TRUE(s->wait_prepared());
    const cv::Mat prepared = s->solve_force(cases[i].nodes, m, true);
    EXPECT_LT(rel(at_once, want[i]), 1e-12);
    EXPECT_LT(rel(prepared, want[i]), 1e-12);
    EXPECT_LE(cv::norm(at_once, prepared, cv::NORM_INF), 1e-12 * cv::norm(prepared, cv::NORM_INF));
  }

  {
    SCOPED_TRACE("two solvers on two threads at once");
    std::vector<std::unique_ptr<FemSolver>> solvers;
    solvers.push_back(make());
    solvers.push_back(make());
    std::vector<std::vector<double>> errors(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is copied because the loop changes it while the threads run. All else is shared by
      // reference and outlives them, as they are joined in this block.
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < cases.size(); ++k) {
          // Each thread starts one case further on, 0 1 2 3 against 1 2 3 0, so the two work
          // through the sets in different orders.
          const std::size_t i = (k + static_cast<std::size_t>(t)) % cases.size();
          // Each thread appends to its own vector, so no lock is needed, and the checks wait until
          // both are joined.
          errors[static_cast<std::size_t>(t)].push_back(rel(solvers[static_cast<std::size_t>(t)]->solve_force(cases[i].nodes, m, true), want[i]));
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
      ASSERT_EQ(e.size(), cases.size());
      for (double x : e) EXPECT_LT(x, 1e-12);
    }
  }

  {
    SCOPED_TRACE("the factorisation asked for early, late and by two at once");
    const auto K_held = std::make_shared<const detail::SparseMatrix>(held);
    const auto ops = detail::HeldOperators::of(K_held, d, file);
    // Asked straight after the operators are made, with no wait between.
    ASSERT_NE(ops->compliance(), nullptr) << "mapped";
    // Null unless the build thread was quick; made here once the grace is over.
    const detail::FrontalPattern* early = ops->frontalUnlessEarly(std::chrono::hours(1));
    const detail::FrontalPattern* got[2] = {nullptr, nullptr};
    // Each thread writes its own slot, and the slots are read only after both joins. This one asks
    // outright; the other gives a grace of zero, which is already over, so neither may come back
    // with null.
    std::thread a([&] { got[0] = ops->frontalNow(); });
    std::thread b([&] { got[1] = ops->frontalUnlessEarly(std::chrono::seconds(0)); });
    a.join();
    b.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[1], got[0]) << "one factorisation for both";
    // Either answer is allowed for the early call, but a pointer it did return must be to the same
    // factorisation.
    if (early) {
      EXPECT_EQ(early, got[0]);
    }
    // Once the factorisation exists, even an hour's grace no longer gives null.
    EXPECT_EQ(ops->frontalUnlessEarly(std::chrono::hours(1)), got[0]);
    EXPECT_EQ(ops->frontal(), got[0]);
  }
}

TEST(FemOperators, TheShippedOperatorsAreMappedWhenASolverIsMade) {
  // The data generator writes them beside each model: the first solve after
  // opening never waits for a build.
  for (const fs::path& model : {test::domePath(), test::wedgePath()}) {
    SCOPED_TRACE(model.string());
    const auto file = utils::npy::NpzFile::open(model);
    test::WarningsSeen w;
    FemSolver s(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300), std::nullopt,
                FemSolver::kOperatorBudgetBytes, detail::operatorsPathFor(model));
    // A wait of zero succeeds only if the operators are ready as the constructor returns.
    EXPECT_TRUE(s.wait_prepared(std::chrono::seconds(0)));
    // The message is evaluated only when the check fails, which is when texts has a front to show.
    EXPECT_TRUE(w.texts.empty()) << w.texts.front();
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
