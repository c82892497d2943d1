// The sparse factorisation an operators file holds beside T and S: read in
// place after every index, size and offset it brings passed its checks. A
// file damaged anywhere in it (checksums made to match again, so that the
// checks of its structure are what must catch it) is refused or leaves the
// factorisation to be made, never read out of bounds; files of the older
// layout (T and S alone) still load; the first mid-size set solved
// through a mapped factorisation gives the direct solve's forces; and the
// work spaces the operators keep are grown once for any set and taken by
// one solve at a time.
#include <zlib.h>

#include <opencv2/core.hpp>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/fem/detail/femFile.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/warnings.h"
#include "tests/orvo/fem/fem_fixture.h"

namespace tavixsdk::orvo::fem {
namespace {

namespace fs = std::filesystem;
using test::csrFromDense;
using test::denseForces;
using test::tieNodes;

// The file's layout as its reader must find it: a 64-byte header (the
// payload checksum at 44), then where the factorisation lies and the two
// parts' checksums; the factorisation's table (n, room for a front, room
// for the stack, then an offset and a count for each of its 16 arrays).
constexpr std::size_t kPayloadCrcAt = 44, kFrontalOffsetAt = 64, kFrontalBytesAt = 72, kDenseCrcAt = 80,
                      kFrontalCrcAt = 84, kFilePayload = 4096;
constexpr std::size_t kFrontDoublesAt = 8, kStackDoublesAt = 16, kOffsetsAt = 32, kCountsAt = 32 + 16 * 8;
enum Array { inAt, inAStart, inARow, inFirst, inSubtreeFirst, inRowsStart, inRows, inChildStart, inChild, inParent, inSuperOf,
             inValueStart, inUpdateStart, inAValue, inValue, inUpdate };

template <typename T>
T getAt(const std::string& b, std::size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <typename T>
void setAt(std::string& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

std::uint32_t crcOfBytes(const char* p, std::size_t bytes) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), bytes));
}

// A file's factorisation, read by the test's own reading of the layout.
struct Layout {
  std::string bytes;
  std::size_t section = 0;
  std::size_t offsetOf(Array a) const { return section + getAt<std::uint64_t>(bytes, section + kOffsetsAt + 8 * a); }
  std::size_t countOf(Array a) const { return getAt<std::uint64_t>(bytes, section + kCountsAt + 8 * a); }
  int intAt(Array a, std::size_t i) const { return getAt<int>(bytes, offsetOf(a) + 4 * i); }
  void setInt(Array a, std::size_t i, int v) { setAt<int>(bytes, offsetOf(a) + 4 * i, v); }
  // Both checksums made to match the edited bytes again.
  void reseal() {
    const std::size_t end = bytes.size();
    setAt<std::uint32_t>(bytes, kFrontalCrcAt, crcOfBytes(bytes.data() + section, end - section));
    setAt<std::uint32_t>(bytes, kDenseCrcAt, crcOfBytes(bytes.data() + kFilePayload, section - kFilePayload));
    setAt<std::uint32_t>(bytes, kPayloadCrcAt, crcOfBytes(bytes.data() + kFilePayload, end - kFilePayload));
  }
};

Layout layoutOf(std::string bytes) {
  Layout l;
  l.section = getAt<std::uint64_t>(bytes, kFrontalOffsetAt);
  l.bytes = std::move(bytes);
  return l;
}

// A version 2 file cut back to T and S, as the older layout wrote it.
std::string olderLayout(const std::string& bytes, int d) {
  std::string old = bytes.substr(0, kFilePayload + 2 * detail::packedSize(d) * sizeof(double));
  setAt<std::uint32_t>(old, 8, 1);
  std::fill(old.begin() + 64, old.begin() + kFilePayload, '\0');
  setAt<std::uint32_t>(old, kPayloadCrcAt, crcOfBytes(old.data() + kFilePayload, old.size() - kFilePayload));
  return old;
}

// A gel-like block of nodes (x fastest, then y, then depth; the top layer
// first, as the models number theirs), every node tied to its 26
// neighbours by a seeded random symmetric 3 x 3 spring, the bottom layer
// grounded.
Eigen::MatrixXd gelBlock(int nx, int ny, int nz, unsigned seed) {
  const int nodes = nx * ny * nz, n = 3 * nodes;
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
  cv::RNG rng(seed);
  const auto node = [&](int x, int y, int z) { return (z * ny + y) * nx + x; };
  const auto tie = [&](int a, int b) { tieNodes(K, rng, a, b, 0.3, 0.4, 1.6); };
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        for (int dz = 0; dz <= 1; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int x2 = x + dx, y2 = y + dy, z2 = z + dz;
              if (x2 < 0 || x2 >= nx || y2 < 0 || y2 >= ny || z2 >= nz) continue;
              const int a = node(x, y, z), b = node(x2, y2, z2);
              if (b > a) tie(a, b);
            }
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      const int a = node(x, y, nz - 1);
      K.block<3, 3>(3 * a, 3 * a) += Eigen::Matrix3d::Identity() * 2.0;
    }
  return K;
}

// One stiffness with its file: the matrix as the solver holds it.
struct Gel {
  Eigen::MatrixXd K;
  detail::SparseMatrix held;
  int nodes, d;
  explicit Gel(Eigen::MatrixXd k) : K(std::move(k)), nodes(static_cast<int>(K.rows() / 3)) {
    SimpleCSR csr = csrFromDense(K);
    held = detail::SparseMatrix(csr.csr_matrix());
    d = detail::holdableDofs(static_cast<int>(K.rows()));
  }
  std::string fileBytes(const fs::path& p) const {
    detail::BuiltOperators ops;
    const std::atomic<bool> never{false};
    EXPECT_EQ(detail::buildOperators(held, d, never, ops), detail::BuildOutcome::Built);
    detail::writeOperators(p, held, d, ops);
    return utils::readFileBytes(p, std::size_t{1} << 30);
  }
  std::unique_ptr<FemSolver> solver(const fs::path& file) const {
    return std::make_unique<FemSolver>(csrFromDense(Eigen::MatrixXd::Identity(K.rows(), K.rows())), csrFromDense(K),
                                       std::nullopt, FemSolver::kOperatorBudgetBytes, file);
  }
  cv::Mat displacements() const {
    cv::Mat m(nodes, 3, CV_64F);
    for (int i = 0; i < 3 * nodes; ++i) m.ptr<double>()[i] = 0.25 * std::sin(0.53 * i + 0.3) - 0.05;
    return m;
  }
  Eigen::VectorXd direct(const std::vector<int>& set) const {
    const cv::Mat m = displacements();
    return denseForces(K, set, Eigen::Map<const Eigen::VectorXd>(m.ptr<double>(), 3 * nodes));
  }
};

double relativeTo(const cv::Mat& F, const Eigen::VectorXd& want) {
  return (Eigen::Map<const Eigen::VectorXd>(F.ptr<double>(), want.size()) - want).norm() / want.norm();
}

// `count` nodes from `first` on, every `gap`-th left out (none for 0).
std::vector<int> nodesFrom(int first, int count, int gap) {
  std::vector<int> nodes;
  for (int k = first; static_cast<int>(nodes.size()) < count; ++k)
    if (gap == 0 || k % gap != 0) nodes.push_back(k);
  return nodes;
}

TEST(FemOperatorsFile, EveryDamagedFieldIsRefusedOrLeavesTheFactorisationToBeMade) {
  // An odd 7 x 5 x 3 block (105 nodes): fronts of several sizes, supernodes
  // with several children.
  const Gel g(gelBlock(7, 5, 3, 11));
  tavixsdk::test::TempDir dir;
  const Layout good = layoutOf(g.fileBytes(dir.path() / "gel.operators"));
  const int n = 3 * g.nodes;
  const std::size_t ns = good.countOf(inFirst) - 1;
  ASSERT_GT(ns, 4u);
  ASSERT_EQ(good.countOf(inAt), static_cast<std::size_t>(n));

  // Supernodes to damage: one of two or more columns, and a child whose
  // rows below can be moved to a row its parent's front does not hold.
  std::size_t wide = ns;
  for (std::size_t s = 0; s < ns && wide == ns; ++s)
    if (good.intAt(inFirst, s + 1) - good.intAt(inFirst, s) >= 2) wide = s;
  ASSERT_LT(wide, ns);
  std::size_t moved_at = 0;
  int moved_to = -1;
  for (std::size_t c = 0; c < ns && moved_to < 0; ++c) {
    const int k = good.intAt(inFirst, c + 1) - good.intAt(inFirst, c);
    const int r0 = good.intAt(inRowsStart, c), r1 = good.intAt(inRowsStart, c + 1);
    if (r1 - r0 - k < 2) continue;  // its first row below names its parent
    // Its last row not one of its own columns' entries of A, so only the
    // parent's front can miss it.
    const int last = good.intAt(inRows, static_cast<std::size_t>(r1 - 1));
    bool in_a = false;
    for (int j = good.intAt(inFirst, c); j < good.intAt(inFirst, c + 1); ++j)
      for (int q = good.intAt(inAStart, static_cast<std::size_t>(j)); q < good.intAt(inAStart, static_cast<std::size_t>(j) + 1); ++q)
        in_a = in_a || good.intAt(inARow, static_cast<std::size_t>(q)) == last;
    if (in_a) continue;
    const auto parent = static_cast<std::size_t>(good.intAt(inParent, c));
    std::vector<int> front;
    for (int r = good.intAt(inRowsStart, parent); r < good.intAt(inRowsStart, parent + 1); ++r)
      front.push_back(good.intAt(inRows, static_cast<std::size_t>(r)));
    for (int row = good.intAt(inRows, static_cast<std::size_t>(r1 - 1)) + 1; row < n; ++row) {
      if (std::find(front.begin(), front.end(), row) == front.end()) {
        moved_at = static_cast<std::size_t>(r1 - 1);
        moved_to = row;
        break;
      }
    }
  }
  ASSERT_GE(moved_to, 0);
  std::size_t two_children = ns;
  for (std::size_t s = 0; s < ns && two_children == ns; ++s)
    if (good.intAt(inChildStart, s + 1) - good.intAt(inChildStart, s) >= 2) two_children = s;
  ASSERT_LT(two_children, ns);

  enum class Outcome { Used, Refused, WithoutFactorisation, OlderLayout };
  struct Case {
    const char* name;
    std::function<void(Layout&)> edit;  // resealed after, unless it says otherwise
    Outcome outcome;
    const char* why;
    bool reseal = true;
  };
  const auto set64 = [](std::size_t at, std::uint64_t v) { return [at, v](Layout& l) { setAt(l.bytes, at, v); }; };
  const std::vector<Case> cases = {
      {"the file as written", [](Layout&) {}, Outcome::Used, ""},
      {"truncated inside the factorisation", [](Layout& l) { l.bytes.resize(l.bytes.size() - 100); },
       Outcome::Refused, "truncated", false},
      {"cut at the factorisation's table", [](Layout& l) { l.bytes.resize(l.section + 40); }, Outcome::Refused,
       "truncated", false},
      {"the factorisation said to lie elsewhere", [&](Layout& l) { setAt<std::uint64_t>(l.bytes, kFrontalOffsetAt, l.section + 4096); },
       Outcome::Refused, "truncated"},
      {"the factorisation said to be longer than the file",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, kFrontalBytesAt, l.bytes.size() - l.section + 64); },
       Outcome::Refused, "truncated"},
      {"the factorisation said to be of 2^63 bytes",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, kFrontalBytesAt, std::uint64_t{1} << 63); }, Outcome::Refused,
       "truncated"},
      {"a wrong stiffness digest", [](Layout& l) { l.bytes[40] ^= 0x5a; }, Outcome::Refused,
       "made for another stiffness matrix"},
      {"one byte of the factorisation flipped, checksums left",
       [&](Layout& l) { l.bytes[l.offsetOf(inValue) + 8 * 3 + 2] ^= 0x08; }, Outcome::WithoutFactorisation,
       "its sparse factorisation is damaged (checksum mismatch)", false},
      {"the factorisation's checksum wrong", [](Layout& l) { l.bytes[kFrontalCrcAt] ^= 0x01; }, Outcome::Refused,
       "damaged (checksum mismatch)", false},
      {"T's part's checksum wrong", [](Layout& l) { l.bytes[kDenseCrcAt + 1] ^= 0x01; }, Outcome::Refused,
       "damaged (checksum mismatch)", false},
      {"the table's unknowns", set64(good.section, n + 3), Outcome::WithoutFactorisation, "another number of unknowns"},
      {"an array's offset past the end",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.section + kOffsetsAt + 8 * inRows, l.bytes.size()); },
       Outcome::WithoutFactorisation, "past the file's end"},
      {"an array's offset inside the table", set64(good.section + kOffsetsAt + 8 * inAt, 0), Outcome::WithoutFactorisation,
       "past the file's end"},
      {"an array's offset not aligned",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.section + kOffsetsAt + 8 * inValue, l.offsetOf(inValue) - l.section + 8); },
       Outcome::WithoutFactorisation, "past the file's end"},
      {"an array's count past the end",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.section + kCountsAt + 8 * inUpdate, l.countOf(inUpdate) + (1u << 20)); },
       Outcome::WithoutFactorisation, "past the file's end"},
      {"an array's count of 2^62 doubles", set64(good.section + kCountsAt + 8 * inValue, std::uint64_t{1} << 62),
       Outcome::WithoutFactorisation, "past the file's end"},
      {"an array one short",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.section + kCountsAt + 8 * inSuperOf, l.countOf(inSuperOf) - 1); },
       Outcome::WithoutFactorisation, "arrays of another length"},
      {"the order with a repeat", [](Layout& l) { l.setInt(inAt, 5, l.intAt(inAt, 4)); }, Outcome::WithoutFactorisation,
       "names a position twice"},
      {"the order out of range", [&](Layout& l) { l.setInt(inAt, 7, n); }, Outcome::WithoutFactorisation,
       "position out of range"},
      {"the order negative", [](Layout& l) { l.setInt(inAt, 0, -1); }, Outcome::WithoutFactorisation,
       "position out of range"},
      {"a column start that goes back",
       [](Layout& l) { l.setInt(inAStart, 9, l.intAt(inAStart, 10) + 1); }, Outcome::WithoutFactorisation, "goes back"},
      {"the last column start past the entries",
       [&](Layout& l) { l.setInt(inAStart, static_cast<std::size_t>(n), l.intAt(inAStart, static_cast<std::size_t>(n)) + 1); },
       Outcome::WithoutFactorisation, "past the stiffness's entries"},
      {"a stiffness row out of range", [&](Layout& l) { l.setInt(inARow, l.countOf(inARow) - 1, n); },
       Outcome::WithoutFactorisation, "entry out of range"},
      {"a stiffness row above its diagonal", [&](Layout& l) { l.setInt(inARow, static_cast<std::size_t>(l.intAt(inAStart, 20)), 19); },
       Outcome::WithoutFactorisation, "entry out of range"},
      {"a stiffness column's rows not ascending",
       [&](Layout& l) {
         const auto q = static_cast<std::size_t>(l.intAt(inAStart, 30));
         l.setInt(inARow, q + 1, l.intAt(inARow, q));
       },
       Outcome::WithoutFactorisation, "not ascending"},
      {"a stiffness value changed", [&](Layout& l) { setAt<double>(l.bytes, l.offsetOf(inAValue) + 8 * 12, 1.5); },
       Outcome::WithoutFactorisation, "not the stiffness's"},
      {"a stiffness entry moved to another row",
       [&](Layout& l) {
         // The last entry of the last column's but one, moved down past
         // every row of the matrix's pattern in that column.
         const auto j = static_cast<std::size_t>(n - 2);
         const auto q = static_cast<std::size_t>(l.intAt(inAStart, j + 1) - 1);
         if (l.intAt(inARow, q) < n - 1) l.setInt(inARow, q, n - 1);
         else l.setInt(inARow, q, n - 2);
       },
       Outcome::WithoutFactorisation, ""},
      {"supernodes not covering the columns", [&](Layout& l) { l.setInt(inFirst, ns, n - 1); },
       Outcome::WithoutFactorisation, "do not cover the columns"},
      {"a supernode past the last column", [&](Layout& l) { l.setInt(inFirst, 1, n + 100); },
       Outcome::WithoutFactorisation, "do not cover the columns"},
      {"a supernode of no columns", [&](Layout& l) { l.setInt(inFirst, 2, l.intAt(inFirst, 1)); },
       Outcome::WithoutFactorisation, "no columns"},
      {"a supernode wider than its front",
       [&](Layout& l) { l.setInt(inRowsStart, wide + 1, l.intAt(inRowsStart, wide) + 1); }, Outcome::WithoutFactorisation,
       "wider than its front"},
      {"a front start that goes back",
       [&](Layout& l) { l.setInt(inRowsStart, 3, l.intAt(inRowsStart, 2) - 1); }, Outcome::WithoutFactorisation, ""},
      {"a front's row out of range",
       [&](Layout& l) { l.setInt(inRows, static_cast<std::size_t>(l.intAt(inRowsStart, 1) - 1), n + 7); },
       Outcome::WithoutFactorisation, "not its columns and then ascending rows"},
      {"a front not starting with its columns",
       [&](Layout& l) { l.setInt(inRows, static_cast<std::size_t>(l.intAt(inRowsStart, wide)), l.intAt(inFirst, wide) + 1); },
       Outcome::WithoutFactorisation, "not its columns"},
      {"a column's supernode not its own", [&](Layout& l) { l.setInt(inSuperOf, 0, 1); }, Outcome::WithoutFactorisation,
       "not its own"},
      {"a column's supernode out of range", [&](Layout& l) { l.setInt(inSuperOf, static_cast<std::size_t>(n - 1), 1 << 30); },
       Outcome::WithoutFactorisation, "not its own"},
      {"a factor's start that goes back",
       [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.offsetOf(inValueStart) + 8 * 2, std::uint64_t{1} << 40); },
       Outcome::WithoutFactorisation, "factor's size"},
      {"an update's start off by one",
       [&](Layout& l) {
         const std::size_t at = l.offsetOf(inUpdateStart) + 8 * (ns / 2);
         setAt<std::uint64_t>(l.bytes, at, getAt<std::uint64_t>(l.bytes, at) + 1);
       },
       Outcome::WithoutFactorisation, "update's size"},
      {"room for a front too small", [&](Layout& l) { setAt<std::uint64_t>(l.bytes, l.section + kFrontDoublesAt, 1); },
       Outcome::WithoutFactorisation, "room for a front"},
      {"room for the stack too small",
       [&](Layout& l) {
         setAt<std::uint64_t>(l.bytes, l.section + kStackDoublesAt, getAt<std::uint64_t>(l.bytes, l.section + kStackDoublesAt) - 1);
       },
       Outcome::WithoutFactorisation, "room for the stack"},
      {"a parent that is not the one of its rows",
       [&](Layout& l) { l.setInt(inParent, 0, l.intAt(inParent, 0) == -1 ? 1 : -1); }, Outcome::WithoutFactorisation,
       "parent"},
      {"a child out of range",
       [&](Layout& l) { l.setInt(inChild, static_cast<std::size_t>(l.intAt(inChildStart, two_children)), 1 << 29); },
       Outcome::WithoutFactorisation, "a child that is not one"},
      {"children out of order",
       [&](Layout& l) {
         const auto q = static_cast<std::size_t>(l.intAt(inChildStart, two_children));
         const int a = l.intAt(inChild, q), b = l.intAt(inChild, q + 1);
         l.setInt(inChild, q, b);
         l.setInt(inChild, q + 1, a);
       },
       Outcome::WithoutFactorisation, "postorder"},
      {"a child start that goes back",
       [&](Layout& l) { l.setInt(inChildStart, two_children + 1, l.intAt(inChildStart, two_children) - 1); },
       Outcome::WithoutFactorisation, ""},
      {"a subtree's first column wrong",
       [&](Layout& l) { l.setInt(inSubtreeFirst, two_children, l.intAt(inFirst, two_children)); },
       Outcome::WithoutFactorisation, "subtree's first column"},
      {"a child's row below outside its parent's front",
       [&](Layout& l) { l.setInt(inRows, moved_at, moved_to); }, Outcome::WithoutFactorisation,
       "rows below not in its parent's front"},
      {"the older layout, T and S alone", [&](Layout& l) { l.bytes = olderLayout(l.bytes, g.d); },
       Outcome::OlderLayout, "", false},
  };

  // Sets of every path a 105-node gel has: one node, some, most of H.
  std::vector<int> most;
  for (int c = 0; c < g.d / 3; ++c)
    if (c % 7 != 3) most.push_back(c);
  const std::vector<std::vector<int>> sets = {{4}, {0, 1, 2, 8, 9, 10, 16}, most};
  std::vector<Eigen::VectorXd> want;
  for (const auto& s : sets) want.push_back(g.direct(s));
  const cv::Mat disp = g.displacements();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l = good;
    c.edit(l);
    if (c.reseal) l.reseal();
    const fs::path path = dir.path() / "damaged gel.operators";
    utils::writeFileAtomic(path, l.bytes);
    std::string why;
    const auto mapped = detail::mapOperators(path, g.held, g.d, why);
    switch (c.outcome) {
      case Outcome::Used:
        ASSERT_TRUE(mapped) << why;
        EXPECT_TRUE(mapped->frontal.has_value()) << mapped->frontal_why;
        break;
      case Outcome::Refused:
        ASSERT_FALSE(mapped);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        break;
      case Outcome::WithoutFactorisation:
        ASSERT_TRUE(mapped) << why;
        EXPECT_FALSE(mapped->frontal.has_value());
        EXPECT_FALSE(mapped->frontal_why.empty());
        EXPECT_NE(mapped->frontal_why.find(c.why), std::string::npos) << mapped->frontal_why;
        break;
      case Outcome::OlderLayout:
        ASSERT_TRUE(mapped) << why;
        EXPECT_FALSE(mapped->frontal.has_value());
        EXPECT_TRUE(mapped->frontal_why.empty()) << "an older file is not a damaged one";
        break;
    }
    // A solver with it: one warning when anything of it is left out, and
    // the direct solve's forces on every path, the factorisation made when
    // the file's was not used.
    test::WarningsSeen w;
    auto solver = g.solver(path);
    EXPECT_EQ(w.texts.size(), c.outcome == Outcome::Refused || c.outcome == Outcome::WithoutFactorisation ? 1u : 0u);
    for (const auto& t : w.texts) EXPECT_NE(t.find(path.string()), std::string::npos) << t;
    ASSERT_TRUE(solver->wait_prepared());
    for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_LT(relativeTo(solver->solve_force(sets[i], disp, true), want[i]), 1e-10);
  }
}

TEST(FemOperatorsFile, TheFirstMidSizeSetFromAFileIsTheDirectSolveAndWhatLaterSolvesGive) {
  // A 10 x 9 x 8 block (720 nodes, 239 holdable): sets of 151 to 159 nodes
  // take the sparse path. Solved right after the solver is made from a file
  // (the factorisation mapped, nothing made), from an older file (T or S
  // meanwhile) and by a solver with no file that made its own and waited
  // for it: each the direct solve's, and the mapped and the made
  // factorisations' alike.
  const Gel g(gelBlock(10, 9, 8, 5));
  tavixsdk::test::TempDir dir;
  const fs::path file = dir.path() / "block.operators";
  const std::string bytes = g.fileBytes(file);
  const fs::path older = dir.path() / "block-older.operators";
  utils::writeFileAtomic(older, olderLayout(bytes, g.d));
  const std::vector<std::vector<int>> sets = {nodesFrom(0, 151, 0), nodesFrom(20, 155, 7), nodesFrom(80, 159, 0),
                                              nodesFrom(3, 152, 4)};
  const cv::Mat disp = g.displacements();

  std::vector<cv::Mat> first, again;
  {
    auto mapped = g.solver(file);
    const auto ops = detail::HeldOperators::of(std::make_shared<const detail::SparseMatrix>(g.held), g.d);
    ASSERT_TRUE(ops->mapped());
    EXPECT_NE(ops->frontal(), nullptr) << "the factorisation is there once the solver is made";
    for (const auto& s : sets) first.push_back(mapped->solve_force(s, disp, true).clone());
    for (const auto& s : sets) again.push_back(mapped->solve_force(s, disp, true).clone());
  }
  // Each solver alone in turn: solvers of one stiffness share what they keep.
  std::vector<cv::Mat> own, older_first;
  {
    utils::WarningHandler quiet = utils::setWarningHandler([](auto, const auto&, const auto&) {});
    auto made = g.solver({});
    ASSERT_TRUE(made->wait_prepared());
    for (const auto& s : sets) own.push_back(made->solve_force(s, disp, true).clone());
    utils::setWarningHandler(quiet);
  }
  {
    auto from_older = g.solver(older);
    for (const auto& s : sets) older_first.push_back(from_older->solve_force(s, disp, true).clone());
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    const Eigen::VectorXd want = g.direct(sets[i]);
    EXPECT_LT(relativeTo(first[i], want), 1e-9);
    EXPECT_EQ(cv::norm(again[i], first[i], cv::NORM_INF), 0.0) << "a later solve of the same set";
    EXPECT_LE(cv::norm(own[i], first[i], cv::NORM_INF), 1e-12 * cv::norm(own[i], cv::NORM_INF));
    EXPECT_LT(relativeTo(own[i], want), 1e-9);
    EXPECT_LT(relativeTo(older_first[i], want), 1e-9);
  }
}

TEST(FemOperatorsFile, TheDomesFirstMidSizeSetIsAnIndependentDirectSolves) {
  // The shipped file: a 15 x 20 patch right after the solver is made, the
  // factorisation mapped, against Eigen's own SimplicialLDLT of the free
  // block (another ordering, another factorisation).
  const auto file = utils::npy::NpzFile::open(test::domePath());
  FemSolver s(detail::readCsr(file, "MF", 6300), detail::readCsr(file, "KF", 6300), std::nullopt,
              FemSolver::kOperatorBudgetBytes, detail::operatorsPathFor(test::domePath()));
  std::vector<int> set;
  for (int r = 10; r < 25; ++r)
    for (int c = 0; c < 20; ++c) set.push_back(r * 20 + c);
  cv::Mat disp = cv::Mat::zeros(2100, 3, CV_64F);
  for (int k = 0; k < 700; ++k) {
    disp.at<double>(k, 0) = 0.001 * (k % 13);
    disp.at<double>(k, 2) = -0.3 - 0.002 * (k % 17);
  }
  const cv::Mat F = s.solve_force(set, disp, true);

  SimpleCSR csr = detail::readCsr(file, "KF", 6300);
  const detail::SparseMatrix K(csr.csr_matrix());
  std::vector<char> held(6300, 0);
  for (int c : set)
    for (int k = 0; k < 3; ++k) held[static_cast<std::size_t>(3 * c + k)] = 1;
  std::vector<int> free_of(6300, -1);
  int nf = 0;
  for (int i = 0; i < 6300; ++i)
    if (!held[static_cast<std::size_t>(i)]) free_of[static_cast<std::size_t>(i)] = nf++;
  Eigen::VectorXd u = Eigen::VectorXd::Zero(6300);
  for (int c : set)
    for (int k = 0; k < 3; ++k) u(3 * c + k) = disp.at<double>(c, k);
  std::vector<Eigen::Triplet<double>> entries;
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(nf);
  for (int j = 0; j < K.outerSize(); ++j)
    for (detail::SparseMatrix::InnerIterator it(K, j); it; ++it) {
      const int a = free_of[static_cast<std::size_t>(it.row())], b = free_of[static_cast<std::size_t>(j)];
      if (a >= 0 && b >= 0) entries.emplace_back(a, b, it.value());
      if (a >= 0 && b < 0) rhs(a) -= it.value() * u(j);
    }
  Eigen::SparseMatrix<double> Kff(nf, nf);
  Kff.setFromTriplets(entries.begin(), entries.end());
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(Kff);
  ASSERT_EQ(ldlt.info(), Eigen::Success);
  const Eigen::VectorXd xf = ldlt.solve(rhs);
  Eigen::VectorXd x = u;
  for (int i = 0; i < 6300; ++i)
    if (free_of[static_cast<std::size_t>(i)] >= 0) x(i) = xf(free_of[static_cast<std::size_t>(i)]);
  Eigen::VectorXd want = K * x;
  for (int i = 0; i < 6300; ++i)
    if (!held[static_cast<std::size_t>(i)]) want(i) = 0;
  EXPECT_LT(relativeTo(F, want), 1e-9);
}

// Sets of every path and size in an order that grows and shrinks, on the
// 720-node block (nodes 0 to 239 may be held): 151 to 159 nodes take the
// sparse factorisation, up to 120 a dense block of T, the others one of S
// (all 240: nothing free). A larger set than any before comes after smaller
// ones, and the first set comes back at the end.
std::vector<std::vector<int>> setsOfEveryPath() {
  std::vector<int> scattered, every_other, most;
  for (int k = 5; k < 240; k += 19) scattered.push_back(k);
  for (int k = 1; k < 240; k += 2) every_other.push_back(k);
  for (int k = 0; k < 240; ++k)
    if (k % 6 != 2) most.push_back(k);
  return {nodesFrom(0, 151, 0), scattered,         nodesFrom(80, 159, 0), most,
          {117},                nodesFrom(0, 240, 0), nodesFrom(3, 152, 4), every_other,
          nodesFrom(60, 130, 0), nodesFrom(20, 155, 7), nodesFrom(0, 151, 0)};
}

// The 720-node block with its operators file, those sets and one
// displacement.
struct BlockWithFile {
  explicit BlockWithFile(unsigned seed) : g(gelBlock(10, 9, 8, seed)), file(dir.path() / "block.operators") {
    g.fileBytes(file);
  }
  const Gel g;
  tavixsdk::test::TempDir dir;
  const fs::path file;
  const std::vector<std::vector<int>> sets = setsOfEveryPath();
  const cv::Mat disp = g.displacements();
};

// Where a work space's every array lies and how much it holds: what a solve
// that allocates changes.
std::vector<std::pair<const void*, std::size_t>> storageOf(const detail::SolveWork& w) {
  const detail::FrontalFactor& f = w.factor;
  const auto of = [](const auto& v) { return std::pair<const void*, std::size_t>(v.data(), v.capacity()); };
  return {{f.value.data(), f.value.size()}, {f.stack.data(), f.stack.size()}, of(f.rows_of), of(f.m), of(f.k),
          of(f.factor_of), of(f.out_of), of(f.fresh), of(f.wanted), of(f.rows), of(f.held), of(f.scratch),
          of(f.scratch_rows), of(f.position), of(f.held_before), of(f.fresh_start), of(w.held), of(w.needed),
          {w.x.data(), w.x.size()}, of(w.block), of(w.rhs), {w.z.data(), w.z.size()}, {w.y.data(), w.y.size()},
          {w.w.data(), w.w.size()}, of(w.held_dof), of(w.free), of(w.runs)};
}

TEST(FemOperatorsFile, OneSolverGivesTheDirectSolveForSetsOfEverySizeInTurnWithoutGrowing) {
  // Made from a file: the work space is grown and brought in at open, so
  // none of the sets that follow, larger or smaller than the one before,
  // moves or grows any of its storage; and whatever came before, each set
  // gives the direct solve's forces, the first one again the very bits it
  // gave first.
  const BlockWithFile b(11);
  const Gel& g = b.g;
  const auto& sets = b.sets;
  const cv::Mat& disp = b.disp;
  auto solver = g.solver(b.file);
  const auto ops = detail::HeldOperators::of(std::make_shared<const detail::SparseMatrix>(g.held), g.d);
  ASSERT_NE(ops->frontal(), nullptr);
  std::vector<std::pair<const void*, std::size_t>> before;
  {
    const detail::HeldOperators::Work w = ops->work();
    before = storageOf(*w);
    EXPECT_GE(w->factor.value.size(), ops->frontal()->value.size() + ops->frontal()->front_doubles);
    EXPECT_GE(w->block.capacity(), detail::kKeptBlockRows * detail::kKeptBlockRows);
  }
  std::vector<cv::Mat> got;
  for (const auto& set : sets) got.push_back(solver->solve_force(set, disp, true).clone());
  {
    const detail::HeldOperators::Work w = ops->work();  // the one every solve took: no other was made
    EXPECT_EQ(storageOf(*w), before) << "a solve grew or moved its work space";
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "set " << i << " of " << sets[i].size() << " nodes");
    EXPECT_LT(relativeTo(got[i], g.direct(sets[i])), 1e-9);
  }
  EXPECT_EQ(cv::norm(got.back(), got.front(), cv::NORM_INF), 0.0) << "the first set again, after all the others";
}

TEST(FemOperatorsFile, SolversOnThreadsAtOnceEachGiveWhatOneAloneGives) {
  // Four solvers of one stiffness share its operators and their pool of
  // work spaces; solving at once on four threads, each takes a work space
  // of its own (the pool grows to as many), and every set, in each
  // thread's own order, gives the bits one solver alone gives, which are
  // the direct solve's forces.
  const BlockWithFile b(13);
  const Gel& g = b.g;
  const auto& sets = b.sets;
  const cv::Mat& disp = b.disp;
  const fs::path& file = b.file;
  std::vector<cv::Mat> alone;
  {
    auto one = g.solver(file);
    for (const auto& set : sets) alone.push_back(one->solve_force(set, disp, true).clone());
  }
  for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_LT(relativeTo(alone[i], g.direct(sets[i])), 1e-9) << "set " << i;

  constexpr int kThreads = 4, kRounds = 3;
  std::vector<std::unique_ptr<FemSolver>> solvers;
  for (int t = 0; t < kThreads; ++t) solvers.push_back(g.solver(file));
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t k = 0; k < sets.size(); ++k) {
          const std::size_t i = (k * (2 * t + 1) + static_cast<std::size_t>(t + r)) % sets.size();
          try {
            const cv::Mat F = solvers[static_cast<std::size_t>(t)]->solve_force(sets[i], disp, true);
            if (cv::norm(F, alone[i], cv::NORM_INF) != 0.0) ++wrong[static_cast<std::size_t>(t)];
          } catch (const std::exception&) {  // a work space another thread wrote meanwhile
            ++wrong[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace tavixsdk::orvo::fem
