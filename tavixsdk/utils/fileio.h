#pragma once

// Whole-file reads and crash-safe whole-file writes, with failures reported
// in Python's words ("[Errno 2] No such file or directory: 'a.json'"), the
// text the kit's messages carry after "failed! ".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/fd.h"

namespace tavixsdk::utils {

/// A failure of the operating system on a path. code() is the errno value;
/// what() is Python's OSError text: "[Errno <n>] <strerror>: '<path>'".
class TAVIX_EXPORT OSError : public std::system_error {
 public:
  OSError(int errno_value, const std::filesystem::path& path);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string message_;
};

/// Nothing exists at a path the caller named (Python's FileNotFoundError),
/// with the message of the operation that looked for it.
class TAVIX_EXPORT FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Caps on what the kit reads from files it is given, one per kind of file:
// far above any real file of the kind, small enough that a stray huge file,
// a device or a decompression bomb fails fast, before its size is allocated.

/// Calibration records, model stores, runtimes, network files (ONNX, the NPU
/// stand-in's entries), weights files and other data and text files.
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{64} << 20;
/// YAML files (calibrations, network descriptions): a calibration is a few
/// KB, and the YAML parser takes about 20 times a document's size in memory.
inline constexpr std::size_t kMaxYamlFileBytes = std::size_t{4} << 20;
/// NPY and NPZ files, and each array an NPZ member inflates to.
inline constexpr std::size_t kMaxArrayBytes = std::size_t{512} << 20;
/// Mesh files (OBJ, PLY, STL, …) a model or a robot description names.
inline constexpr std::size_t kMaxMeshFileBytes = std::size_t{256} << 20;
/// The storages of one weights file together, inflated.
inline constexpr std::size_t kMaxWeightsBytes = std::size_t{256} << 20;

/// The whole content of a regular file of at most kMaxDataFileBytes, as
/// readFileBytes(path, kMaxDataFileBytes).
TAVIX_EXPORT std::string readFileBytes(const std::filesystem::path& path);

/// The whole content of a regular file of at most `max_bytes`, its kind and
/// size checked on the opened file before anything is read (and the size
/// again while reading, should it grow). Opening never waits: a pipe with no
/// writer or a device is refused at once. Every file the kit is given goes
/// through here, with the cap of its kind (above).
/// \throws OSError naming `path` when it cannot be opened or read: EISDIR
/// for a directory, EINVAL for anything but a regular file (a device, a
/// pipe, a socket, a link to one), EFBIG when it is larger than `max_bytes`.
TAVIX_EXPORT std::string readFileBytes(const std::filesystem::path& path, std::size_t max_bytes);

/// Whether the file at `path` holds exactly `bytes`: opened and checked as
/// readFileBytes(path, max_bytes) is, then read a piece at a time against
/// them, so a file known by its whole content is recognised without a copy
/// of it (a 4.5 MB model store in well under a millisecond, where reading
/// it takes several). False at the first piece that differs, for another
/// size, and for a file that grows while it is read.
/// \throws OSError naming `path` as readFileBytes does.
TAVIX_EXPORT bool fileHoldsBytes(const std::filesystem::path& path, std::string_view bytes,
                                 std::size_t max_bytes);

/// A regular file of at most `max_bytes` mapped read-only: no byte is
/// copied, a page is read only when first touched, and every process that
/// maps the file shares its pages. For large data read in small scattered
/// pieces (the force models' kept operators). Opened and checked as
/// readFileBytes does. Move-only; the mapping ends with the object.
class TAVIX_EXPORT MappedFile {
 public:
  /// An empty mapping.
  MappedFile() = default;
  /// \throws OSError naming `path` as readFileBytes does (EISDIR, EINVAL,
  /// EFBIG, and the errno of opening or mapping).
  static MappedFile open(const std::filesystem::path& path, std::size_t max_bytes);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Replaces the file at `path` with `bytes`, or creates it. The bytes go to a
/// new file in the same directory first, which is flushed to disk and then
/// renamed over `path`: an existing file is either replaced whole or left as
/// it was, never left empty or half written. A path that is a symbolic link
/// writes the file it points to. An existing file keeps its permission bits;
/// a new one gets 0666 less the umask. The directory must exist.
/// \throws OSError naming `path` (ENOENT for an empty path or a missing
/// directory, EISDIR for a directory, EACCES …); the temporary file is
/// removed.
TAVIX_EXPORT void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

/// Whether files can be made in the directory `dir`, as an output directory
/// is checked before long work: makes a hidden file of its own there and
/// removes it again. Empty when they can; otherwise the system's reason
/// (ENOENT when it is missing, ENOTDIR, EACCES, EROFS, ENOSPC …), for the
/// caller's message.
TAVIX_EXPORT std::error_code writableDirectory(const std::filesystem::path& dir) noexcept;

/// Creates `path` as a new empty file (0666 less the umask), failing when
/// anything of that name exists: the name is then the caller's, whoever
/// tries the same name next.
/// \throws OSError naming `path` (EEXIST when taken, ENOENT for a missing
/// directory, EACCES …).
TAVIX_EXPORT void createFileExclusive(const std::filesystem::path& path);

/// The absolute path (links followed) of the local regular file `path`
/// names, for opening a file whose name comes from outside by a name that
/// nothing reads as a URL, a protocol, a pipeline or a device. `what` starts
/// the messages ("Video file").
/// \throws FileNotFoundError "<what> <path> not found." when nothing is
/// there; std::invalid_argument "<what> <path> is not a regular file." for a
/// directory, device or pipe; OSError when the path cannot be resolved.
TAVIX_EXPORT std::filesystem::path regularFilePath(const std::filesystem::path& path,
                                                   std::string_view what);

/// Disk space held for writers that must be able to finish their files when
/// the disk fills (an MP4's index, a recording's last metadata): the blocks
/// of a file without a name in the writers' directory, gone with the
/// process however it ends. Before each piece of work the writer asks
/// hold() for room for it beside what it keeps; a refusal says the disk is
/// full while the held bytes are still there to finish with; release()
/// gives them back for that. Where the file system cannot allocate without
/// writing, nothing is held and the free space is asked instead.
class TAVIX_EXPORT SpaceReserve {
 public:
  /// Holds nothing yet.
  /// \throws OSError naming `dir` when no file can be made there.
  explicit SpaceReserve(const std::filesystem::path& dir);

  /// Holds `keep` bytes (held bytes are given back only by release()),
  /// having made sure that `ahead` bytes more fit on the disk now: they were
  /// allocated beside them and given back. Returns 0, or the errno of the
  /// refusal (ENOSPC, EDQUOT, EFBIG), and then holds what it held before.
  /// After release(), holds nothing and returns 0.
  int hold(std::uint64_t keep, std::uint64_t ahead);
  /// Whether the file system counts `bytes` free beside what is held: 0, or
  /// ENOSPC (or the errno of asking). Cheaper than hold(), and blind to
  /// quotas and to what the count leaves out. 0 after release().
  int roomFor(std::uint64_t bytes) const;
  /// Gives every held byte back.
  void release();
  /// The bytes held.
  std::uint64_t held() const { return held_; }

 private:
  UniqueFd fd_;
  std::uint64_t held_ = 0;
};

}  // namespace tavixsdk::utils
