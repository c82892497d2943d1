#pragma once

// The kit's side of the HDF5 C library: one owner type for every identifier
// the library hands out, and one checker that turns a failed call into an
// exception. Identifiers are carried as 64-bit integers (HDF5's hid_t), so
// this header needs no HDF5 header; the code that calls the library includes
// <hdf5.h> itself and gives each new identifier to a Handle at once.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace tavixsdk::utils::h5
