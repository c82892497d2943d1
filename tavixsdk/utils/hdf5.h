#pragma once

// The kit's side of the HDF5 C library: one owner type for every identifier
// the library hands out, and one checker that turns a failed call into an
// exception. Identifiers are carried as 64-bit integers (HDF5's hid_t), so
// this header needs no HDF5 header; the code that calls the library includes
// <hdf5.h> itself and gives each new identifier to a Handle at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::utils::h5 {

/// HDF5's identifier type (hid_t).
using Id = std::int64_t;

/// What an identifier names; it decides the call that closes it.
enum class Kind { File, Group, Dataset, Dataspace, Datatype, PropertyList };

/// Owns one HDF5 identifier. Move-only; an empty handle owns nothing.
class TAVIX_EXPORT Handle {
 public:
  Handle() = default;
  /// Takes `id` over. A negative id is a failed call: the checker's error
  /// is thrown with `what` and nothing is owned.
  Handle(Kind kind, Id id, std::string_view what);
  ~Handle();
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Id get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

  /// Closes the identifier now; the handle is empty afterwards, also when
  /// closing fails. Does nothing on an empty handle.
  /// \throws std::runtime_error (the checker's) when the library fails.
  void close();

 private:
  Kind kind_ = Kind::File;
  Id id_ = -1;
};

/// Throws for a failed call: std::runtime_error "<what>: <the library's most
/// specific reason>", then clears the calling thread's error stack.
[[noreturn]] TAVIX_EXPORT void throwError(std::string_view what);

/// Returns `ret` when the call succeeded (not negative); throws otherwise.
inline std::int64_t check(std::int64_t ret, std::string_view what) {
  if (ret < 0) throwError(what);
  return ret;
}

/// Turns off the library's own printing of its error stack on the calling
/// thread while it lives (the checker reports instead), and restores it.
class TAVIX_EXPORT QuietErrors {
 public:
  QuietErrors();
  ~QuietErrors();
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  void* func_ = nullptr;
  void* data_ = nullptr;
  bool saved_ = false;
};

/// Whether the library serialises its calls itself (built thread-safe).
TAVIX_EXPORT bool libraryThreadsafe();

/// Switches the library's loading of filter plugins off, for the whole
/// process (HDF5 has no other scope): a file that names a filter the library
/// lacks would otherwise have it search the plugin path and load and run
/// whatever it finds there. Called before the kit opens a file it reads.
/// \throws std::runtime_error when the library refuses.
TAVIX_EXPORT void refuseFilterPlugins();

/// Bounds what reading a chunked dataset makes the library inflate. HDF5
/// inflates a whole chunk to read one element of it, and its deflate filter
/// grows its buffer for as long as the stream gives more, whatever the
/// chunk's size: a chunk of a few bytes can inflate to gigabytes. The guard
/// refuses, at opening, chunks larger than a limit and filters it cannot
/// bound, and inflates each stored chunk itself, within the chunk's size,
/// before the library reads from it.
class TAVIX_EXPORT ChunkGuard {
 public:
  /// The filters the guard can bound: deflate, shuffle and Fletcher-32.
  /// `what` names the dataset at the start of every message ("\"rectify_data\"
  /// of the recording <path>").
  /// \throws std::runtime_error "<what> has chunks of <n> bytes, more than
  /// the <limit> it may take" for chunks whose element count times the
  /// element size exceeds `limit`; "<what> needs the HDF5 filter <id>
  /// \"<name>\", which is not available (the kit loads no filter plugins)";
  /// "<what> is stored with the HDF5 filter <id> \"<name>\", of which the
  /// kit reads none (only deflate, shuffle and fletcher32)".
  ChunkGuard(Id dataset, std::uint64_t limit, std::string what);
  ~ChunkGuard();
  ChunkGuard(ChunkGuard&&) noexcept;
  ChunkGuard& operator=(ChunkGuard&&) noexcept;

  /// Checks, before the library reads the element at `coords` (one per
  /// axis), the stored chunk that holds it, once per chunk in a row of
  /// reads: empty when it inflates to at most its size, else why not
  /// ("chunk (<offsets>) inflates to more than its <n> bytes", …).
  std::string check(const std::vector<std::uint64_t>& coords);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavixsdk::utils::h5
