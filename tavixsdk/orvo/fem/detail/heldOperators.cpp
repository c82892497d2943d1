#include "tavixsdk/orvo/fem/detail/heldOperators.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <Eigen/SparseCholesky>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include "tavixsdk/utils/thread.h"
#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::orvo::fem::detail {

namespace fs = std::filesystem;

namespace {

enum class Phase { Running, Ready, Failed, Stopped };

constexpr int kBlock = 32;

// One factorised system A = P^T L D L^T P: L unit lower by columns; unknown
// i of A sits at row at[i] of the factorised system.
struct Factor {
  using Ldlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;
  Ldlt ldlt;
  Eigen::VectorXd D;  // a copy: vectorD() returns one
  std::vector<int> at;
  int n = 0;
  const int* start = nullptr;
  const int* row = nullptr;
  const double* value = nullptr;

  // False unless A is positive definite, i.e. every pivot is positive: LDL^T
  // itself goes through an indefinite matrix.
  bool compute(const SparseMatrix& A) {
    ldlt.compute(A);
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0).all()) return false;
    const SparseMatrix& L = ldlt.matrixL().nestedExpression();
    D = ldlt.vectorD();
    n = static_cast<int>(A.rows());
    start = L.outerIndexPtr();
    row = L.innerIndexPtr();
    value = L.valuePtr();
    at.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) at[static_cast<std::size_t>(i)] = ldlt.permutationP().indices()(i);
    return true;
  }
};

// Solves A X = B in place for kBlock right-hand sides laid side by side in
// each row of X (n x kBlock, rows in the factorised order), every entry of L
// updating a whole row of them: one pass over L per block instead of one
// per column. `first`: the first row of B not zero.
[[gnu::always_inline]] inline void solveBlockBody(const Factor& f, double* X, int first) {
  const auto rowOf = [X](int r) { return X + static_cast<std::size_t>(r) * kBlock; };
  // The row read is copied first: rows written and read then cannot alias,
  // and the inner loops vectorise as they stand.
  alignas(64) double y[kBlock];
  for (int j = first; j < f.n; ++j) {  // L y = b; rows above `first` stay zero
    const double* xj = rowOf(j);
    bool zero = true;
    for (int k = 0; k < kBlock; ++k) {
      y[k] = xj[k];
      zero = zero && y[k] == 0;
    }
    if (zero) continue;
    for (int q = f.start[j]; q < f.start[j + 1]; ++q) {
      double* xr = rowOf(f.row[q]);
      const double l = f.value[q];
      for (int k = 0; k < kBlock; ++k) xr[k] -= l * y[k];
    }
  }
  for (int j = 0; j < f.n; ++j) {  // y /= D
    double* xj = rowOf(j);
    const double d = f.D[j];
    for (int k = 0; k < kBlock; ++k) xj[k] /= d;
  }
  for (int j = f.n - 1; j >= 0; --j) {  // L^T x = y
    for (int k = 0; k < kBlock; ++k) y[k] = 0;
    for (int q = f.start[j]; q < f.start[j + 1]; ++q) {
      const double* xr = rowOf(f.row[q]);
      const double l = f.value[q];
      for (int k = 0; k < kBlock; ++k) y[k] += l * xr[k];
    }
    double* xj = rowOf(j);
    for (int k = 0; k < kBlock; ++k) xj[k] -= y[k];
  }
}

// The same loops for processors with AVX2 and FMA (a third less time here),
// chosen at run time: the kit is built for the base x86-64 set.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("avx2,fma")]] void solveBlockAvx2(const Factor& f, double* X, int first) {
  solveBlockBody(f, X, first);
}
#define TAVIX_FEM_AVX2 1
#endif
void solveBlockPlain(const Factor& f, double* X, int first) { solveBlockBody(f, X, first); }

void solveBlock(const Factor& f, double* X, int first) {
#ifdef TAVIX_FEM_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return solveBlockAvx2(f, X, first);
#endif
  solveBlockPlain(f, X, first);
}

// T: columns of K^-1 for the leading d unknowns, kBlock at a time.
BuildOutcome buildCompliance(const SparseMatrix& K, int d, const std::atomic<bool>& stop, std::vector<double>& T) {
  Factor f;
  if (!f.compute(K)) return BuildOutcome::NotPositiveDefinite;
  std::vector<double> X(static_cast<std::size_t>(f.n) * kBlock);
  const auto rowOf = [&](int r) { return X.data() + static_cast<std::size_t>(r) * kBlock; };
  T.assign(packedSize(d), 0.0);
  for (int c0 = 0; c0 < d; c0 += kBlock) {
    if (stop.load(std::memory_order_relaxed)) return BuildOutcome::Stopped;
    const int width = std::min(kBlock, d - c0);
    std::fill(X.begin(), X.end(), 0.0);
    int first = f.n;
    for (int k = 0; k < width; ++k) {
      const int r = f.at[static_cast<std::size_t>(c0 + k)];
      rowOf(r)[k] = 1;
      first = std::min(first, r);
    }
    solveBlock(f, X.data(), first);
    for (int k = 0; k < width; ++k) {
      const int j = c0 + k;
      double* column = T.data() + packedColumn(d, j);
      for (int i = j; i < d; ++i) column[i - j] = rowOf(f.at[static_cast<std::size_t>(i)])[k];
    }
  }
  return BuildOutcome::Built;
}

// S = K_HH - K_HL K_LL^-1 K_LH straight from K (not by inverting T, which
// would lose digits to T's condition): K_LL^-1 K_LH kBlock columns at a time.
BuildOutcome buildCondensed(const SparseMatrix& K, int d, const std::atomic<bool>& stop, std::vector<double>& S) {
  const int n = static_cast<int>(K.rows()), nl = n - d;
  const SparseMatrix Kll = K.bottomRightCorner(nl, nl);
  const SparseMatrix Klh = K.bottomLeftCorner(nl, d);  // below the diagonal: K's lower triangle
  Factor f;
  if (!f.compute(Kll)) return BuildOutcome::NotPositiveDefinite;
  std::vector<double> X(static_cast<std::size_t>(nl) * kBlock);
  const auto rowOf = [&](int r) { return X.data() + static_cast<std::size_t>(r) * kBlock; };
  S.assign(packedSize(d), 0.0);
  for (int j = 0; j < d; ++j) {  // K_HH's lower triangle
    double* column = S.data() + packedColumn(d, j);
    for (SparseMatrix::InnerIterator it(K, j); it; ++it) {
      if (it.row() >= j && it.row() < d) column[it.row() - j] = it.value();
    }
  }
  alignas(64) double acc[kBlock];
  for (int c0 = 0; c0 < d; c0 += kBlock) {
    if (stop.load(std::memory_order_relaxed)) return BuildOutcome::Stopped;
    const int width = std::min(kBlock, d - c0);
    std::fill(X.begin(), X.end(), 0.0);
    int first = nl;
    for (int k = 0; k < width; ++k) {
      for (SparseMatrix::InnerIterator it(Klh, c0 + k); it; ++it) {
        const int r = f.at[static_cast<std::size_t>(it.row())];
        rowOf(r)[k] = it.value();
        first = std::min(first, r);
      }
    }
    solveBlock(f, X.data(), first);
    for (int i = c0; i < d; ++i) {
      std::fill(acc, acc + kBlock, 0.0);
      for (SparseMatrix::InnerIterator it(Klh, i); it; ++it) {
        const double* y = rowOf(f.at[static_cast<std::size_t>(it.row())]);
        const double v = it.value();
        for (int k = 0; k < kBlock; ++k) acc[k] += v * y[k];
      }
      for (int k = 0; k < width && c0 + k <= i; ++k) {
        const int j = c0 + k;
        S[packedColumn(d, j) + static_cast<std::size_t>(i - j)] -= acc[k];
      }
    }
  }
  return BuildOutcome::Built;
}

bool sameMatrix(const SparseMatrix& a, const SparseMatrix& b) {
  if (&a == &b) return true;
  if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros() || !a.isCompressed() ||
      !b.isCompressed()) {
    return false;
  }
  const auto nnz = static_cast<std::size_t>(a.nonZeros());
  const auto outer = static_cast<std::size_t>(a.outerSize()) + 1;
  return std::equal(a.outerIndexPtr(), a.outerIndexPtr() + outer, b.outerIndexPtr()) &&
         std::equal(a.innerIndexPtr(), a.innerIndexPtr() + nnz, b.innerIndexPtr()) &&
         std::equal(a.valuePtr(), a.valuePtr() + nnz, b.valuePtr());
}

// zlib's CRC-32 (the file's checksums are zlib's), by libdeflate: a sensor's
// open checks the whole of its model's operators (35 MB for the dome) with
// it, which zlib's takes about 12 ms for and libdeflate's carry-less
// multiplication about 3.5.
std::uint32_t crc(std::uint32_t c, const void* p, std::size_t bytes) {
  return libdeflate_crc32(c, p, bytes);
}

// The file: this header, zeros up to kPayloadOffset (a page, so T starts on
// one), then T and S packed, in the byte order of the machine that made it
// (`order` tells another one apart). Since version 2, after them from the
// next page on, the sparse factorisation of K (FrontalTable, then its
// arrays), so that a mid-size set right after open is solved through it
// rather than waiting for an analysis; version 1 files (T and S alone) still
// load, the factorisation then made as without a file. The payload checksum
// covers every byte from kPayloadOffset on, whichever the version.
constexpr char kMagic[8] = {'t', 'v', 'x', 'f', 'e', 'm', 'o', 'p'};
constexpr std::uint32_t kDenseOnlyVersion = 1;
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kOrder = 0x01020304;
constexpr std::size_t kPayloadOffset = 4096;
constexpr std::size_t kPage = 4096;

struct FileHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t order;
  std::uint64_t n, d, nnz;
  std::uint32_t k_digest;
  std::uint32_t payload_crc;
  std::uint64_t payload_offset;
  std::uint64_t payload_bytes;
};
// What version 2 adds right after it: where the factorisation lies, and the
// checksums of the two parts (T and S with the zeros up to the next page;
// the factorisation), which the payload's combines.
struct FrontalHeader {
  std::uint64_t frontal_offset, frontal_bytes;
  std::uint32_t dense_crc, frontal_crc;
};
static_assert(sizeof(FileHeader) == 64 && sizeof(FileHeader) + sizeof(FrontalHeader) <= kPayloadOffset);

// The factorisation's arrays in the file, in this order; offsets from the
// section's start, each a multiple of 64.
enum FrontalArray : int {
  kAt, kAStart, kARow, kFirst, kSubtreeFirst, kRowsStart, kRows, kChildStart, kChild, kParent, kSuperOf,
  kValueStart, kUpdateStart, kAValue, kValue, kUpdate, kFrontalArrays
};
struct FrontalTable {
  std::uint64_t n, front_doubles, stack_doubles, reserved;
  std::uint64_t offset[kFrontalArrays], count[kFrontalArrays];
};
constexpr std::size_t kArrayAlign = 64;

std::size_t roundUp(std::size_t x, std::size_t to) { return (x + to - 1) / to * to; }

// The most a factorisation's section of K may take: its order, A's entries
// and its fronts' rows, and twice a dense triangle of K's size each for the
// factor and the updates. A file that claims more is refused before
// anything of it is read.
std::size_t frontalCap(const SparseMatrix& K) {
  const auto n = static_cast<std::size_t>(K.rows()), nnz = static_cast<std::size_t>(K.nonZeros());
  return sizeof(FrontalTable) + kFrontalArrays * kArrayAlign + (12 * (n + 1) + 2 * nnz) * sizeof(std::uint64_t) +
         4 * packedSize(static_cast<int>(K.rows())) * sizeof(double);
}

// The bytes of a factorisation's section.
std::string frontalSection(const FrontalPattern& p) {
  FrontalTable t{};
  t.n = static_cast<std::uint64_t>(p.n);
  t.front_doubles = p.front_doubles;
  t.stack_doubles = p.stack_doubles;
  struct Part {
    const void* data;
    std::size_t count, size;
  };
  const auto ints = [](std::span<const int> a) { return Part{a.data(), a.size(), sizeof(int)}; };
  const Part parts[kFrontalArrays] = {
      ints(p.at),          ints(p.a_start),    ints(p.a_row),
      ints(p.first),       ints(p.subtree_first), ints(p.rows_start),
      ints(p.rows),        ints(p.child_start), ints(p.child),
      ints(p.parent),      ints(p.super_of),
      {p.value_start.data(), p.value_start.size(), sizeof(std::size_t)},
      {p.update_start.data(), p.update_start.size(), sizeof(std::size_t)},
      {p.a_value.data(), p.a_value.size(), sizeof(double)},
      {p.value.data(), p.value.size(), sizeof(double)},
      {p.update.data(), p.update.size(), sizeof(double)},
  };
  std::size_t at = roundUp(sizeof t, kArrayAlign);
  for (int a = 0; a < kFrontalArrays; ++a) {
    t.offset[a] = at;
    t.count[a] = parts[a].count;
    at = roundUp(at + parts[a].count * parts[a].size, kArrayAlign);
  }
  std::string bytes(at, '\0');
  std::memcpy(bytes.data(), &t, sizeof t);
  for (int a = 0; a < kFrontalArrays; ++a) {
    if (parts[a].count) std::memcpy(bytes.data() + t.offset[a], parts[a].data, parts[a].count * parts[a].size);
  }
  return bytes;
}

// The factorisation a section holds, viewed in place, once every offset
// and count of its table lies within it and checkFrontal finds it K's;
// otherwise none, and `why` says why.
std::optional<FrontalPattern> frontalIn(const std::byte* section, std::size_t bytes, const SparseMatrix& K,
                                        std::string& why) {
  FrontalTable t{};
  if (bytes < sizeof t) {
    why = "its sparse factorisation is shorter than its table";
    return std::nullopt;
  }
  std::memcpy(&t, section, sizeof t);
  if (t.n != static_cast<std::uint64_t>(K.rows())) {
    why = "its sparse factorisation is of another number of unknowns";
    return std::nullopt;
  }
  constexpr std::size_t size_of[kFrontalArrays] = {
      sizeof(int), sizeof(int), sizeof(int), sizeof(int), sizeof(int), sizeof(int), sizeof(int), sizeof(int),
      sizeof(int), sizeof(int), sizeof(int), sizeof(std::size_t), sizeof(std::size_t), sizeof(double),
      sizeof(double), sizeof(double)};
  for (int a = 0; a < kFrontalArrays; ++a) {
    // Within the section and past the table, aligned, the count's bytes
    // left after the offset (no product that could overflow).
    if (t.offset[a] < sizeof t || t.offset[a] > bytes || t.offset[a] % kArrayAlign != 0 ||
        t.count[a] > (bytes - t.offset[a]) / size_of[a]) {
      why = "its sparse factorisation has an array past the file's end";
      return std::nullopt;
    }
  }
  const auto view = [&]<typename T>(int a, std::span<const T>& out) {
    out = std::span<const T>(reinterpret_cast<const T*>(section + t.offset[a]), static_cast<std::size_t>(t.count[a]));
  };
  FrontalPattern p;
  p.n = static_cast<int>(K.rows());
  view(kAt, p.at);
  view(kAStart, p.a_start);
  view(kARow, p.a_row);
  view(kFirst, p.first);
  view(kSubtreeFirst, p.subtree_first);
  view(kRowsStart, p.rows_start);
  view(kRows, p.rows);
  view(kChildStart, p.child_start);
  view(kChild, p.child);
  view(kParent, p.parent);
  view(kSuperOf, p.super_of);
  view(kValueStart, p.value_start);
  view(kUpdateStart, p.update_start);
  view(kAValue, p.a_value);
  view(kValue, p.value);
  view(kUpdate, p.update);
  p.front_doubles = static_cast<std::size_t>(t.front_doubles);
  p.stack_doubles = static_cast<std::size_t>(t.stack_doubles);
  if (const std::string bad = checkFrontal(p, K); !bad.empty()) {
    why = "its sparse factorisation is not this stiffness's: " + bad;
    return std::nullopt;
  }
  return p;
}

}  // namespace

BuildOutcome buildOperators(const SparseMatrix& K, int d, const std::atomic<bool>& stop, BuiltOperators& out) {
  BuiltOperators ops;
  BuildOutcome o = buildCompliance(K, d, stop, ops.T);
  if (o != BuildOutcome::Built) return o;
  o = buildCondensed(K, d, stop, ops.S);
  if (o == BuildOutcome::Built) out = std::move(ops);
  return o;
}

std::uint32_t matrixDigest(const SparseMatrix& K) {
  if (!K.isCompressed()) {
    SparseMatrix c = K;
    c.makeCompressed();
    return matrixDigest(c);
  }
  const std::int64_t dims[3] = {K.rows(), K.cols(), K.nonZeros()};
  const auto nnz = static_cast<std::size_t>(K.nonZeros());
  std::uint32_t c = crc(0, dims, sizeof dims);
  c = crc(c, K.outerIndexPtr(), (static_cast<std::size_t>(K.outerSize()) + 1) * sizeof(int));
  c = crc(c, K.innerIndexPtr(), nnz * sizeof(int));
  return crc(c, K.valuePtr(), nnz * sizeof(double));
}

void writeOperators(const fs::path& path, const SparseMatrix& K, int d, const BuiltOperators& ops) {
  const std::size_t triangle = packedSize(d) * sizeof(double);
  bool ok = false;
  const FrontalPattern frontal = analyseFrontal(K, ok);
  const std::string section = ok ? frontalSection(frontal) : std::string();
  const std::size_t frontal_offset = roundUp(kPayloadOffset + 2 * triangle, kPage);
  FileHeader h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = ok ? kVersion : kDenseOnlyVersion;
  h.order = kOrder;
  h.n = static_cast<std::uint64_t>(K.rows());
  h.d = static_cast<std::uint64_t>(d);
  h.nnz = static_cast<std::uint64_t>(K.nonZeros());
  h.k_digest = matrixDigest(K);
  h.payload_offset = kPayloadOffset;
  h.payload_bytes = 2 * triangle;
  std::string bytes((ok ? frontal_offset + section.size() : kPayloadOffset + 2 * triangle), '\0');
  std::memcpy(bytes.data() + kPayloadOffset, ops.T.data(), triangle);
  std::memcpy(bytes.data() + kPayloadOffset + triangle, ops.S.data(), triangle);
  if (ok) {
    std::memcpy(bytes.data() + frontal_offset, section.data(), section.size());
    FrontalHeader f{};
    f.frontal_offset = frontal_offset;
    f.frontal_bytes = section.size();
    f.dense_crc = crc(0, bytes.data() + kPayloadOffset, frontal_offset - kPayloadOffset);
    f.frontal_crc = crc(0, section.data(), section.size());
    std::memcpy(bytes.data() + sizeof h, &f, sizeof f);
  }
  h.payload_crc = crc(0, bytes.data() + kPayloadOffset, bytes.size() - kPayloadOffset);
  std::memcpy(bytes.data(), &h, sizeof h);
  utils::writeFileAtomic(path, bytes);
}

std::optional<MappedOperators> mapOperators(const fs::path& path, const SparseMatrix& K, int d, std::string& why) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    why = "no such file";
    return std::nullopt;
  }
  const std::size_t triangle = packedSize(d) * sizeof(double);
  const std::size_t dense_end = kPayloadOffset + 2 * triangle;
  const std::size_t frontal_offset = roundUp(dense_end, kPage);
  MappedOperators m;
  try {
    // The most this matrix's operators can take is the cap: a larger file
    // is refused before anything of it is read.
    m.file = utils::MappedFile::open(path, frontal_offset + frontalCap(K));
  } catch (const utils::OSError& e) {
    why = e.code().value() == EFBIG ? "larger than the operators of this stiffness" : e.what();
    return std::nullopt;
  }
  FileHeader h{};
  if (m.file.size() < sizeof h) {
    why = "too short for its header";
    return std::nullopt;
  }
  std::memcpy(&h, m.file.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || (h.version != kVersion && h.version != kDenseOnlyVersion)) {
    why = "not a file of kept operators of this version";
    return std::nullopt;
  }
  if (h.order != kOrder) {
    why = "made on a machine of another byte order";
    return std::nullopt;
  }
  if (h.n != static_cast<std::uint64_t>(K.rows()) || h.d != static_cast<std::uint64_t>(d) ||
      h.nnz != static_cast<std::uint64_t>(K.nonZeros()) || h.k_digest != matrixDigest(K)) {
    why = "made for another stiffness matrix";
    return std::nullopt;
  }
  if (h.payload_offset != kPayloadOffset || h.payload_bytes != 2 * triangle) {
    why = "truncated";
    return std::nullopt;
  }
  // Every page is read from here on (the file's size is within its cap):
  // asked for at once, they come in far fewer faults than page by page
  // (best effort: an older kernel faults them in as they are read).
  ::madvise(const_cast<std::byte*>(m.file.data()), m.file.size(), MADV_POPULATE_READ);
  const std::byte* payload = m.file.data() + kPayloadOffset;
  if (h.version == kDenseOnlyVersion) {
    if (m.file.size() != dense_end) {
      why = m.file.size() < dense_end ? "truncated" : "larger than the operators of this stiffness";
      return std::nullopt;
    }
    if (crc(0, payload, 2 * triangle) != h.payload_crc) {
      why = "damaged (checksum mismatch)";
      return std::nullopt;
    }
  } else {
    FrontalHeader f{};
    if (m.file.size() < sizeof h + sizeof f) {
      why = "truncated";
      return std::nullopt;
    }
    std::memcpy(&f, m.file.data() + sizeof h, sizeof f);
    if (f.frontal_offset != frontal_offset || f.frontal_bytes > frontalCap(K)) {
      why = "truncated";
      return std::nullopt;
    }
    if (m.file.size() != frontal_offset + f.frontal_bytes) {
      why = m.file.size() < frontal_offset + f.frontal_bytes ? "truncated" : "larger than the operators of this stiffness";
      return std::nullopt;
    }
    const std::byte* section = m.file.data() + frontal_offset;
    const auto section_bytes = static_cast<std::size_t>(f.frontal_bytes);
    if (crc32_combine64(f.dense_crc, f.frontal_crc, static_cast<z_off64_t>(section_bytes)) != h.payload_crc) {
      why = "damaged (checksum mismatch)";
      return std::nullopt;
    }
    if (crc(0, payload, frontal_offset - kPayloadOffset) != f.dense_crc) {
      why = "damaged (checksum mismatch)";
      return std::nullopt;
    }
    // T and S are sound from here on: a factorisation that is not is left
    // out alone, and made as without a file. Checked last, it is what the
    // cache holds for the first solve (T's part of a small set is a few
    // columns; a mid-size set's path through the factorisation reads far
    // more of it).
    if (crc(0, section, section_bytes) != f.frontal_crc) {
      m.frontal_why = "its sparse factorisation is damaged (checksum mismatch)";
    } else {
      m.frontal = frontalIn(section, section_bytes, K, m.frontal_why);
    }
  }
  m.T = reinterpret_cast<const double*>(payload);
  m.S = reinterpret_cast<const double*>(payload + triangle);
  return m;
}

fs::path operatorsPathFor(const fs::path& model_file) {
  fs::path p = model_file;
  p.replace_extension(".operators");
  return p;
}

// ---- the shared operators ------------------------------------------------------

struct HeldOperators::Build {
  Build(std::shared_ptr<const SparseMatrix> k, int d) : K(std::move(k)), dofs(d) {}

  const std::shared_ptr<const SparseMatrix> K;
  const int dofs;
  std::atomic<bool> stop{false};
  // Written by the build thread alone until `phase` leaves Running.
  BuiltOperators built;
  std::optional<MappedOperators> mapped;
  const double* T = nullptr;
  const double* S = nullptr;
  FrontalPattern frontal;  // written once, under the mutex, as frontal_phase leaves Running
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  std::atomic<Phase> phase{Phase::Running};
  std::chrono::steady_clock::time_point ready_at;  // written before `phase` turns Ready
  std::atomic<Phase> frontal_phase{Phase::Running};
  bool caller_making = false;  // a solver's thread makes it; guarded by mutex
  // Set once one is published, or the operators are let go: the build
  // thread's own, not needed then, is given up on the way instead of taking
  // the core's idle moments.
  std::atomic<bool> frontal_unwanted{false};
  // The work spaces no solve holds, and how many there are in all;
  // guarded by pool_mutex.
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<SolveWork>> idle;
  std::size_t made = 0;

  // One work space made ready for the first solve, while nobody waits for
  // it: the first solve then costs what any later one does.
  void poolOne() {
    std::unique_ptr<SolveWork> w = std::make_unique<SolveWork>();
    grow(*w);
    std::scoped_lock lock(pool_mutex);
    idle.reserve(++made);
    idle.push_back(std::move(w));
  }

  // Grows `w` to what any set needs: the dense part at once, the sparse one
  // once its factorisation is ready.
  void grow(SolveWork& w) const {
    const auto ud = static_cast<std::size_t>(dofs);
    if (w.held_dof.size() != ud) {
      reserveIn(w.block, kKeptBlockRows * kKeptBlockRows);
      reserveIn(w.rhs, ud);
      for (Eigen::VectorXd* v : {&w.z, &w.y, &w.w}) {
        v->resize(dofs);
        bringIn(v->data(), ud * sizeof(double));
      }
      reserveIn(w.free, ud);
      reserveIn(w.runs, ud);
      reserveIn(w.held_dof, ud);
      w.held_dof.assign(ud, 0);
    }
    if (frontal_phase.load(std::memory_order_acquire) != Phase::Ready) return;
    const auto n = static_cast<std::size_t>(frontal.n);
    if (w.x.size() == static_cast<Eigen::Index>(n)) return;
    frontalReserve(frontal, w.factor);
    reserveIn(w.held, n);
    reserveIn(w.needed, n);
    w.x.resize(static_cast<Eigen::Index>(n));
    bringIn(w.x.data(), n * sizeof(double));
  }

  template <typename T>
  static void reserveIn(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    bringIn(v.data(), n * sizeof(T));
  }

  void finish(Phase p) {
    {
      std::scoped_lock lock(mutex);
      ready_at = std::chrono::steady_clock::now();
      phase.store(p, std::memory_order_release);
    }
    ended.notify_all();
  }

  // Publishes a sparse factorisation made by whichever thread came first;
  // every one made of this K is the same.
  void publish(FrontalPattern&& made, Phase p) {
    {
      std::scoped_lock lock(mutex);
      if (frontal_phase.load() != Phase::Running) return;
      if (p == Phase::Ready) frontal = std::move(made);
      frontal_phase.store(p, std::memory_order_release);
      frontal_unwanted.store(true, std::memory_order_relaxed);
    }
    ended.notify_all();
    if (p != Phase::Ready) return;
    // The idle work spaces' room for it, here rather than in a solve.
    std::scoped_lock lock(pool_mutex);
    for (const auto& w : idle) grow(*w);
  }

  // The sparse factorisation first (the dense operators may be mapped
  // already), then T and S unless they are.
  void run() {
    if (phase.load(std::memory_order_acquire) == Phase::Ready) {
      // Only the sparse part to make: solvers may already be solving small
      // sets, perhaps on this very core, and a solver that needs it before
      // it is done makes it itself (HeldOperators::frontalNow). So it runs
      // only where a core has nothing else to do.
      const sched_param none{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    }
    if (stop.load(std::memory_order_relaxed)) {
      publish({}, Phase::Stopped);
    } else if (frontal_phase.load(std::memory_order_acquire) == Phase::Running) {
      bool ok = false;
      FrontalPattern made = analyseFrontal(*K, ok, &frontal_unwanted);
      if (!frontal_unwanted.load()) publish(std::move(made), ok ? Phase::Ready : Phase::Failed);
    }
    if (phase.load(std::memory_order_acquire) != Phase::Running) return;
    switch (buildOperators(*K, dofs, stop, built)) {
      case BuildOutcome::Built:
        T = built.T.data();
        S = built.S.data();
        return finish(Phase::Ready);
      case BuildOutcome::NotPositiveDefinite:
        return finish(Phase::Failed);
      case BuildOutcome::Stopped:
        return finish(Phase::Stopped);
    }
  }
};

HeldOperators::HeldOperators(std::shared_ptr<const SparseMatrix> K, int d)
    : dofs_(d), build_(std::make_shared<Build>(std::move(K), d)) {}

HeldOperators::~HeldOperators() {
  build_->stop.store(true, std::memory_order_relaxed);
  build_->frontal_unwanted.store(true, std::memory_order_relaxed);
}

std::shared_ptr<const HeldOperators> HeldOperators::of(std::shared_ptr<const SparseMatrix> K, int d,
                                                       const fs::path& file) {
  // Every solver of one model's stiffness shares one set; entries go with
  // their last solver.
  static std::mutex mutex;
  static std::vector<std::weak_ptr<const HeldOperators>> live;  // guarded by mutex
  std::scoped_lock lock(mutex);
  std::erase_if(live, [](const auto& w) { return w.expired(); });
  for (const auto& w : live) {
    if (auto c = w.lock(); c && c->dofs_ == d && sameMatrix(*c->build_->K, *K)) return c;
  }
  std::shared_ptr<const HeldOperators> c(new HeldOperators(std::move(K), d));
  live.push_back(c);
  Build& b = *c->build_;
  if (!file.empty()) {
    std::string why;
    b.mapped = mapOperators(file, *b.K, d, why);
    if (b.mapped) {
      b.T = b.mapped->T;
      b.S = b.mapped->S;
      if (b.mapped->frontal) {
        b.frontal = std::move(*b.mapped->frontal);
        b.frontal_phase.store(Phase::Ready, std::memory_order_release);
        b.frontal_unwanted.store(true, std::memory_order_relaxed);
      } else if (!b.mapped->frontal_why.empty()) {
        utils::warn(utils::WarningCategory::Runtime,
                    "the force model's kept operators in '" + file.string() + "' are used without their sparse factorisation (" +
                        b.mapped->frontal_why + "): it is made instead, which takes 20 to 40 ms before the first mid-size force solve");
      }
      b.finish(Phase::Ready);
      // Everything came from the file: nothing is left to make but the
      // first solve's work space.
      if (b.frontal_phase.load() == Phase::Ready) {
        b.poolOne();
        return c;
      }
    } else {
      utils::warn(utils::WarningCategory::Runtime,
                  "the force model's kept operators in '" + file.string() + "' are not used (" + why +
                      "): they are built instead, which takes about a second before the first force solve");
    }
  }
  // Its sparse part is grown as the factorisation is published.
  b.poolOne();
  utils::ThreadHandle::spawn("fem-operators", [build = c->build_] {
    try {
      build->run();
    } catch (...) {
      // The solvers go on without what is not done, and the kit's thread
      // reports why.
      build->publish({}, Phase::Failed);
      if (build->phase.load() == Phase::Running) build->finish(Phase::Failed);
      throw;
    }
  });
  return c;
}

const double* HeldOperators::compliance() const {
  return build_->phase.load(std::memory_order_acquire) == Phase::Ready ? build_->T : nullptr;
}

const double* HeldOperators::stiffness() const {
  return build_->phase.load(std::memory_order_acquire) == Phase::Ready ? build_->S : nullptr;
}

bool HeldOperators::mapped() const {
  return build_->phase.load(std::memory_order_acquire) == Phase::Ready && build_->mapped.has_value();
}

const FrontalPattern* HeldOperators::frontal() const {
  return build_->frontal_phase.load(std::memory_order_acquire) == Phase::Ready ? &build_->frontal
                                                                               : nullptr;
}

const FrontalPattern* HeldOperators::frontalNow() const {
  if (const FrontalPattern* f = frontal()) return f;
  Build& b = *build_;
  {
    // One caller makes it; another one waits for that one rather than
    // making it a second time on its own core.
    std::unique_lock lock(b.mutex);
    b.ended.wait(lock, [&] { return !b.caller_making || b.frontal_phase.load() != Phase::Running; });
    if (b.frontal_phase.load() != Phase::Running) return frontal();
    b.caller_making = true;
  }
  bool ok = false;
  FrontalPattern made;
  try {
    made = analyseFrontal(*b.K, ok);
  } catch (...) {
    {
      std::scoped_lock lock(b.mutex);
      b.caller_making = false;
    }
    b.ended.notify_all();
    throw;
  }
  b.publish(std::move(made), ok ? Phase::Ready : Phase::Failed);
  return frontal();
}

const FrontalPattern* HeldOperators::frontalUnlessEarly(std::chrono::duration<double> grace) const {
  if (const FrontalPattern* f = frontal()) return f;
  if (build_->frontal_phase.load(std::memory_order_acquire) != Phase::Running) return nullptr;
  if (build_->phase.load(std::memory_order_acquire) == Phase::Ready &&
      std::chrono::steady_clock::now() - build_->ready_at < grace) {
    return nullptr;
  }
  return frontalNow();
}

HeldOperators::Work::Work(std::shared_ptr<Build> pool, std::unique_ptr<SolveWork> work)
    : pool_(std::move(pool)), work_(std::move(work)) {}

HeldOperators::Work::~Work() {
  if (!work_) return;  // moved from
  std::scoped_lock lock(pool_->pool_mutex);
  // Room for every work space there is was made when it was: this cannot
  // allocate.
  pool_->idle.push_back(std::move(work_));
}

HeldOperators::Work HeldOperators::work() const {
  std::unique_ptr<SolveWork> w;
  {
    std::scoped_lock lock(build_->pool_mutex);
    if (!build_->idle.empty()) {
      w = std::move(build_->idle.back());
      build_->idle.pop_back();
    } else {
      // Another one at the same time as the rest: room for all of them to
      // come back.
      build_->idle.reserve(++build_->made);
    }
  }
  if (!w) w = std::make_unique<SolveWork>();
  build_->grow(*w);
  return Work(build_, std::move(w));
}

bool HeldOperators::waitForFrontal(std::chrono::duration<double> limit) const {
  std::unique_lock lock(build_->mutex);
  build_->ended.wait_for(lock, limit,
                         [&] { return build_->frontal_phase.load() != Phase::Running; });
  return build_->frontal_phase.load() == Phase::Ready;
}

bool HeldOperators::waitFor(std::chrono::duration<double> limit) const {
  std::unique_lock lock(build_->mutex);
  build_->ended.wait_for(lock, limit, [&] { return build_->phase.load() != Phase::Running; });
  return build_->phase.load() == Phase::Ready;
}

}  // namespace tavixsdk::orvo::fem::detail
