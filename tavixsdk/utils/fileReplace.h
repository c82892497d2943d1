#pragma once

// Crash-safe whole-file writes for writers that take a path (an image or
// video encoder, a program), and the removal of a job's intermediate files:
// the companions of utils/fileio.h's writeFileAtomic.

#include <filesystem>
#include <functional>
#include <utility>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/fileio.h"

namespace tavixsdk::utils {

/// writeFileAtomic for writers that take a path (an image or video encoder,
/// a program): `write` gets the temporary file's path, a new empty file
/// beside `path` whose name ends in `path`'s extension (writers that choose
/// the format by it choose the same), and fills it; then the file is
/// flushed to disk and renamed over `path`. When `write` throws, the
/// temporary file is removed, `path` is left as it was and the exception
/// passes; writers that report a failure by a return value throw it.
/// \throws OSError naming `path` as writeFileAtomic; what `write` throws.
TAVIX_EXPORT void writeFileAtomicWith(const std::filesystem::path& path,
                                      const std::function<void(const std::filesystem::path&)>& write);

/// Removes the file at a path when it goes out of scope, unless released:
/// the intermediate files of a job are gone on every path out of it.
class TAVIX_EXPORT TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Keeps the file.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavixsdk::utils
