#pragma once

// numpy's array files: NPY (one array; format versions 1.0, 2.0 and 3.0) and
// NPZ (a ZIP archive of NPY members, stored or deflated), read into and
// written from NDArray. Stored data is untrusted: every size is checked
// before it is used, the header must hold exactly the three keys numpy
// writes, and object arrays (which would need pickle) are refused. Fortran
// order and big-endian data are converted to C order in native byte order;
// files are always written in C order, little-endian, as numpy does.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::npy {

/// The array held by the bytes of an NPY file.
/// \throws std::invalid_argument naming what is wrong: not an NPY file, an
/// unknown version, a header longer than the data or than 10000 bytes, a
/// header that is not exactly {'descr', 'fortran_order', 'shape'}, an element
/// type the kit does not hold ("Object arrays cannot be loaded when
/// allow_pickle=False" for "|O"), or a data size that differs from shape ×
/// item size.
TAVIX_EXPORT NDArray loads(std::string_view bytes);

/// The NPY file of `array`: format 1.0, or 2.0 when the header needs it;
/// header padded to a multiple of 64 bytes and ended by a newline.
TAVIX_EXPORT std::string dumps(const NDArray& array);

/// Reads the NPY file at `path`, a regular file of at most kMaxArrayBytes.
/// \throws OSError when it cannot be read or is refused (see readFileBytes);
/// the errors of loads(), their messages led by the path.
TAVIX_EXPORT NDArray load(const std::filesystem::path& path);

/// Writes `array` to `path` (replaced whole, see writeFileAtomic).
TAVIX_EXPORT void save(const std::filesystem::path& path, const NDArray& array);

/// The named arrays of an archive, in the order they are written.
using NamedArrays = std::vector<std::pair<std::string, NDArray>>;

enum class Compression { Stored, Deflated };

/// An NPZ archive: one member "<key>.npy" per array. Members are read on
/// request; every read checks the member's sizes (declared, compressed and
/// actually inflated) and its CRC. A member is inflated straight into its
/// array, never past the size its NPY header declares, and only when that
/// array takes at most kMaxArrayBytes.
class TAVIX_EXPORT NpzFile {
 public:
  /// Reads the whole archive at `path`, a regular file of at most
  /// kMaxArrayBytes. Errors of the archive and of its members name the path.
  /// \throws OSError when it cannot be read or is refused (see
  /// readFileBytes); std::invalid_argument when it is not a consistent ZIP
  /// archive.
  static NpzFile open(const std::filesystem::path& path);
  /// An archive held in memory.
  static NpzFile fromBytes(std::string bytes);
  /// The archive of `origin`, whose bytes were read already: errors name it
  /// as open's do.
  /// \throws std::invalid_argument as open.
  static NpzFile fromBytes(std::string bytes, const std::filesystem::path& origin);

  NpzFile(NpzFile&&) noexcept;
  NpzFile& operator=(NpzFile&&) noexcept;
  NpzFile(const NpzFile&) = delete;
  NpzFile& operator=(const NpzFile&) = delete;
  ~NpzFile();

  /// The keys, in archive order: member names without ".npy".
  std::vector<std::string> files() const;
  bool contains(std::string_view key) const;
  /// The array of `key`.
  /// \throws std::out_of_range "<key> is not a file in the archive" (numpy's
  /// text); std::invalid_argument for a member that is encrypted, compressed
  /// by another method than deflate, inconsistent in size or CRC, not a
  /// valid NPY file, or declaring an array larger than kMaxArrayBytes.
  NDArray operator[](std::string_view key) const;

 private:
  struct Impl;
  explicit NpzFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The bytes of an NPZ archive of `arrays` (keys must be unique).
/// \throws std::invalid_argument for an empty or repeated key.
TAVIX_EXPORT std::string npzDumps(const NamedArrays& arrays,
                                  Compression compression = Compression::Stored);

/// numpy.savez: members stored.
TAVIX_EXPORT void savez(const std::filesystem::path& path, const NamedArrays& arrays);
/// numpy.savez_compressed: members deflated.
TAVIX_EXPORT void savez_compressed(const std::filesystem::path& path, const NamedArrays& arrays);

}  // namespace tavixsdk::utils::npy
