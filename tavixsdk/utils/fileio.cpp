#include "tavixsdk/utils/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::utils {

namespace fs = std::filesystem;

namespace {

// Removes the temporary file unless the write got through.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  std::uint64_t r = rng();
  for (int i = 0; i < 12; ++i, r >>= 4) s += digits[r & 15];
  return s;
}

}  // namespace

OSError::OSError(int errno_value, const fs::path& path)
    : std::system_error(errno_value, std::generic_category()),
      path_(path),
      message_("[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value) + ": " +
               strRepr(path.string())) {}

namespace {

// A regular file of at most `max_bytes`, opened for reading, and its size.
UniqueFd openRegular(const fs::path& path, std::size_t max_bytes, std::size_t& size) {
  // O_NONBLOCK: opening a pipe without a writer (or a device that waits)
  // returns at once, and the check below refuses it; on a regular file the
  // flag changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw OSError(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError(errno, path);
  if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError(EINVAL, path);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw OSError(EFBIG, path);
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

// Reads `fd` to its end a piece at a time, handing each piece to `take`;
// stops early, returning false, when `take` does.
template <class Take>
bool readPieces(const UniqueFd& fd, const fs::path& path, Take take) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    if (n == 0) return true;
    if (!take(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
  }
}

std::string readAll(const fs::path& path, std::size_t max_bytes) {
  std::size_t size = 0;
  UniqueFd fd = openRegular(path, max_bytes, size);
  std::string out;
  out.reserve(size);
  readPieces(fd, path, [&](std::string_view piece) {
    out.append(piece);
    if (out.size() > max_bytes) throw OSError(EFBIG, path);
    return true;
  });
  return out;
}

}  // namespace

std::string readFileBytes(const fs::path& path) { return readAll(path, kMaxDataFileBytes); }

bool fileHoldsBytes(const fs::path& path, std::string_view bytes, std::size_t max_bytes) {
  std::size_t size = 0;
  UniqueFd fd = openRegular(path, max_bytes, size);
  if (size != bytes.size()) return false;
  std::size_t at = 0;
  const bool whole = readPieces(fd, path, [&](std::string_view piece) {
    if (piece.size() > bytes.size() - at || piece != bytes.substr(at, piece.size())) return false;
    at += piece.size();
    return true;
  });
  return whole && at == bytes.size();
}

MappedFile MappedFile::open(const fs::path& path, std::size_t max_bytes) {
  std::size_t size = 0;
  const UniqueFd fd = openRegular(path, max_bytes, size);
  MappedFile m;
  if (size == 0) return m;  // nothing to map
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) throw OSError(errno, path);
  m.data_ = static_cast<const std::byte*>(p);
  m.size_ = size;
  return m;  // the mapping outlives the descriptor
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

std::string readFileBytes(const fs::path& path, std::size_t max_bytes) {
  return readAll(path, max_bytes);
}

namespace {

// The replacement of `path` by a new file that `fill` writes (given the open
// descriptor and the name of the temporary file), flushed and renamed.
void replaceFile(const fs::path& path, const std::function<void(int, const fs::path&)>& fill) {
  if (path.empty()) throw OSError(ENOENT, path);
  std::error_code ec;
  // Writing through a link updates the file it points to, as open() would.
  fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path, ec) : path;
  if (ec) target = path;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw OSError(EISDIR, path);

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    // The extension last, for writers that choose the format by it.
    temp = dir / ("." + target.filename().string() + ".tmp" + randomSuffix() +
                  target.extension().string());
    // 0666 less the umask, as for any new file; O_EXCL never reuses a name.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) throw OSError(errno, path);
  }
  if (raw < 0) throw OSError(EEXIST, path);
  UniqueFd fd(raw);
  TemporaryFile guard(temp);
  if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) throw OSError(errno, path);

  fill(fd.get(), temp);
  if (fd.close() != 0) throw OSError(errno, path);
  // By name: a writer may have put a new file in its place.
  UniqueFd written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (written.get() < 0 || ::fsync(written.get()) != 0 || written.close() != 0)
    throw OSError(errno, path);
  if (exists && ::chmod(temp.c_str(), existing.st_mode & 07777) != 0) throw OSError(errno, path);
  if (::rename(temp.c_str(), target.c_str()) != 0) throw OSError(errno, path);
  guard.release();
  // Make the rename itself durable; a failure here loses nothing written.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
}

}  // namespace

void writeFileAtomic(const fs::path& path, std::string_view bytes) {
  replaceFile(path, [&](int fd, const fs::path&) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, path);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  });
}

void writeFileAtomicWith(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  replaceFile(path, [&](int, const fs::path& temp) { write(temp); });
}

SpaceReserve::SpaceReserve(const fs::path& dir) {
  const fs::path where = dir.empty() ? fs::path(".") : dir;
#ifdef O_TMPFILE
  fd_ = UniqueFd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd_.get() >= 0) return;
  // ENOENT, EACCES and the like say the same of any file made there.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw OSError(errno, dir);
#endif
  // A file system without unnamed files: a name of our own, removed at once;
  // its blocks stay ours while the descriptor is open.
  for (int attempt = 0; attempt < 100 && fd_.get() < 0; ++attempt) {
    const fs::path name = where / (".tavix-reserve-" + randomSuffix());
    fd_ = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd_.get() < 0 && errno != EEXIST) throw OSError(errno, dir);
    if (fd_.get() >= 0) ::unlink(name.c_str());
  }
  if (fd_.get() < 0) throw OSError(EEXIST, dir);
}

int SpaceReserve::hold(std::uint64_t keep, std::uint64_t ahead) {
  if (fd_.get() < 0) return 0;
  keep = std::max(keep, held_);
  const std::uint64_t want = keep + ahead;
  if (want == 0) return 0;
  if (want > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  // Linux's call, not posix_fallocate: where the file system cannot
  // allocate, glibc's stand-in would write every block of it.
  if (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(want)) != 0) {
    const int rc = errno;
    // No allocation without writing here: the free space it is.
    if (rc == EOPNOTSUPP || rc == ENOSYS) return roomFor(want);
    // A refusal may have allocated part of it; should this fail too, more
    // is held than said, which only helps the finish.
    [[maybe_unused]] const int trimmed = ::ftruncate(fd_.get(), static_cast<off_t>(held_));
    return rc;
  }
  // The part beyond `keep` goes back at once.
  if (::ftruncate(fd_.get(), static_cast<off_t>(keep)) != 0) return errno;
  held_ = keep;
  return 0;
}

int SpaceReserve::roomFor(std::uint64_t bytes) const {
  if (fd_.get() < 0) return 0;
  struct statvfs vfs {};
  if (::fstatvfs(fd_.get(), &vfs) != 0) return errno;
  const auto free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return free >= bytes ? 0 : ENOSPC;
}

void SpaceReserve::release() {
  held_ = 0;
  fd_.reset();
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::error_code writableDirectory(const fs::path& dir) noexcept {
  try {
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path probe = where / (".write-check.tmp" + randomSuffix());
      UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.get() >= 0) {
        fd.reset();
        ::unlink(probe.c_str());
        return {};
      }
      if (errno != EEXIST) return {errno, std::generic_category()};
    }
    return std::make_error_code(std::errc::file_exists);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::exception&) {
    // The random source failed: no name to try.
    return std::make_error_code(std::errc::io_error);
  }
}

void createFileExclusive(const fs::path& path) {
  if (path.empty()) throw OSError(ENOENT, path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw OSError(errno, path);
  if (fd.close() != 0) throw OSError(errno, path);
}

fs::path regularFilePath(const fs::path& path, std::string_view what) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    throw FileNotFoundError(std::string(what) + " " + path.string() + " not found.");
  }
  if (!fs::is_regular_file(status)) {
    throw std::invalid_argument(std::string(what) + " " + path.string() +
                                " is not a regular file.");
  }
  fs::path absolute = fs::canonical(path, ec);
  if (ec) throw OSError(ec.value(), path);
  return absolute;
}

}  // namespace tavixsdk::utils
