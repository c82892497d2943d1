#pragma once

// The operators a force solve keeps for a stiffness K (n x n, symmetric
// positive definite) so that any held subset C of its first d degrees of
// freedom H (the ones that may be held; every other one free of load) costs
// one dense factorisation of at most d / 2 rows, whatever was held before:
//   T = (K^-1)_HH, the compliance of H: a set of at most half of H is
//       solved as T_CC f_C = u_C;
//   S = T^-1 = K_HH - K_HL K_LL^-1 K_LH (L: the rest), the stiffness
//       condensed onto H: a larger set leaves the few free F = H \ C,
//       S_FF x_F = -S_FC u_C, and f_C = S_CC u_C + S_CF x_F.
// Each is dense, its lower triangle by columns (d (d + 1) / 2 doubles).
//
// They are kept once per process for each distinct stiffness and shared by
// every solver of an equal matrix (every sensor of one model). They come
// from a file made at build time beside the model's data and mapped
// read-only (its pages shared by every process), once it is checked to hold
// the operators of exactly this matrix; without such a file they are built
// on a background thread, about a second of one core for the dome.
//
// Beside them it keeps the sparse factorisation of K analysed once
// (frontalCholesky.h), through which a set of more than a few hundred held
// degrees of freedom is solved for far less than a dense block of that size
// costs. The file holds it too, mapped in place like T and S, so the first
// such set after open costs what any later one does; without it (no file, a
// file of the older layout, or one whose factorisation fails its checks) it
// is made on a background thread (20 to 40 ms of one core for the dome), at
// idle priority once T and S are mapped (frontalNow).

#include <Eigen/SparseCore>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/orvo/fem/detail/frontalCholesky.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::orvo::fem::detail {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

/// The offset of column j's diagonal in a packed lower triangle of d
/// columns: entry (i, j), i >= j, lies at packedColumn(d, j) + i - j.
inline std::size_t packedColumn(int d, int j) {
  const auto c = static_cast<std::size_t>(j);
  return c * static_cast<std::size_t>(d) - c * (c - 1) / 2;
}

/// How many leading degrees of freedom of a stiffness of `rows` rows may be
/// held: those of the nodes c with 3c + 2 < rows / 3 (the solver's index
/// rule).
inline int holdableDofs(int rows) { return 3 * (rows / 3 / 3); }

/// The doubles of one packed triangle of d columns.
inline std::size_t packedSize(int d) {
  const auto c = static_cast<std::size_t>(d > 0 ? d : 0);
  return c * (c + 1) / 2;
}

/// T and S in arrays of their own.
struct BuiltOperators {
  std::vector<double> T, S;
};

enum class BuildOutcome { Built, NotPositiveDefinite, Stopped };

/// Builds T and S of `K` (symmetric, compressed; only its lower triangle is
/// read) for its first `d` unknowns, 0 < d < K's rows. `stop` ends the build
/// early.
BuildOutcome buildOperators(const SparseMatrix& K, int d, const std::atomic<bool>& stop, BuiltOperators& out);

/// A digest of K's stored arrays (sizes, layout and values): what a file of
/// operators is checked against.
std::uint32_t matrixDigest(const SparseMatrix& K);

/// Writes the operators of `K` for its first `d` unknowns to `path`, with
/// K's sparse factorisation (made here), replacing it whole or not at all.
/// \throws utils::OSError when it cannot be written.
void writeOperators(const std::filesystem::path& path, const SparseMatrix& K, int d, const BuiltOperators& ops);

/// A file of operators mapped read-only.
struct MappedOperators {
  utils::MappedFile file;
  const double* T = nullptr;
  const double* S = nullptr;
  /// K's sparse factorisation, viewed in the mapping; none in a file of the
  /// older layout, or when it failed its checks (`frontal_why` says which).
  std::optional<FrontalPattern> frontal;
  std::string frontal_why;
};

/// The operators in `path` when it holds those of exactly `K` for its first
/// `d` unknowns: its header, size and K's digest checked, and every byte of
/// T and S against the file's own checksum (which also brings its pages in,
/// so the first solve finds them). Otherwise none, and `why` says why. The
/// sparse factorisation the file holds beside them is checked whole too
/// (its checksum, then every index and size it brings: checkFrontal) and
/// left out when it fails.
std::optional<MappedOperators> mapOperators(const std::filesystem::path& path, const SparseMatrix& K, int d,
                                            std::string& why);

/// Where a model's data file keeps its operators: "<name>.operators" beside it.
std::filesystem::path operatorsPathFor(const std::filesystem::path& model_file);

/// The most rows of a dense block of T or S that a work space keeps room
/// for: the largest a solve makes but for a stand-in for the sparse
/// factorisation.
inline constexpr std::size_t kKeptBlockRows = 450;

/// What one force solve works in, reused from solve to solve: the dense
/// blocks' and the sparse factorisation's layout and room, and the vectors
/// of both. Grown to what any set needs before it is first handed out
/// (HeldOperators::work), so a solve neither allocates nor first touches a
/// page, whichever set came before.
struct SolveWork {
  // A dense block of T or S (its lower triangle by columns) and its
  // vectors: per holdable degree of freedom, or per row of the block.
  std::vector<double> block, rhs;
  Eigen::VectorXd z, y, w;
  std::vector<char> held_dof;             // per holdable degree of freedom
  std::vector<int> free;                  // the free ones, ascending
  std::vector<std::pair<int, int>> runs;  // the same as [first, end) runs
  // The sparse factorisation without the held unknowns, and the solve's
  // vectors by its positions: held, coupled to the held ones, the load and
  // then the solution.
  FrontalFactor factor;
  std::vector<char> held, needed;
  Eigen::VectorXd x;
};

/// The operators of one stiffness, shared; see the top of this file.
class HeldOperators {
  struct Build;

 public:
  /// The bytes T and S of `d` degrees of freedom keep together.
  static std::size_t bytesFor(int d) { return 2 * packedSize(d) * sizeof(double); }

  /// The operators of `K` (symmetric, compressed; held, not copied) on its
  /// first `d` degrees of freedom: an existing one for an equal matrix,
  /// those of `file` when it holds this matrix's, or a build started now.
  /// A file that is given but cannot be used is named in a runtime warning,
  /// with the reason.
  static std::shared_ptr<const HeldOperators> of(std::shared_ptr<const SparseMatrix> K, int d,
                                                 const std::filesystem::path& file = {});

  /// Stops an unfinished build (the last owner let go).
  ~HeldOperators();
  HeldOperators(const HeldOperators&) = delete;
  HeldOperators& operator=(const HeldOperators&) = delete;

  int dofs() const { return dofs_; }
  /// T's and S's packed lower triangles once ready; null before, and for
  /// good when the build failed (a stiffness that is not positive definite).
  const double* compliance() const;
  const double* stiffness() const;
  /// Waits at most `limit` for T and S; true when they are ready.
  bool waitFor(std::chrono::duration<double> limit) const;
  /// The sparse factorisation of K once ready; null before, and for good
  /// when it failed.
  const FrontalPattern* frontal() const;
  /// The same, made on the calling thread when it is not ready yet (some
  /// 20 to 40 ms; the build thread's own is then not used): the build
  /// thread runs at idle priority once T and S are mapped, so it is never
  /// waited for. A caller that comes while another one makes it waits for
  /// that one instead. Null when the factorisation failed.
  const FrontalPattern* frontalNow() const;
  /// The factorisation when ready; null while the build thread may still
  /// make it in time, i.e. within `grace` of T and S becoming ready (a
  /// caller solves through them meanwhile); past that, made here as
  /// frontalNow does. Null for good when it failed.
  const FrontalPattern* frontalUnlessEarly(std::chrono::duration<double> grace) const;
  /// Waits at most `limit` for it; true when it is ready.
  bool waitForFrontal(std::chrono::duration<double> limit) const;
  /// Whether they came from a file.
  bool mapped() const;

  /// A work space of its own for one solve, back to the operators' pool
  /// when it ends. The pool keeps one per solve made at the same time as
  /// others (one for all solvers that take turns), each made when the
  /// sparse factorisation is ready (at open from a file) or else when first
  /// wanted: 7.6 MB for the dome (5.9 of them the sparse
  /// factorisation's).
  class Work {
   public:
    SolveWork& operator*() const { return *work_; }
    SolveWork* operator->() const { return work_.get(); }
    ~Work();
    Work(Work&&) noexcept = default;
    Work& operator=(Work&&) = delete;

   private:
    friend class HeldOperators;
    Work(std::shared_ptr<Build> pool, std::unique_ptr<SolveWork> work);
    std::shared_ptr<Build> pool_;
    std::unique_ptr<SolveWork> work_;
  };
  /// One idle work space, or a new one grown to what any set needs (the
  /// sparse factorisation's part once it is ready).
  Work work() const;
  std::size_t columnStart(int j) const { return packedColumn(dofs_, j); }

 private:
  HeldOperators(std::shared_ptr<const SparseMatrix> K, int d);
  const int dofs_;
  std::shared_ptr<Build> build_;  // co-owned by the build thread
};

}  // namespace tavixsdk::orvo::fem::detail
