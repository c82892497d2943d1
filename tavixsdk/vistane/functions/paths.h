#pragma once

// Paths and time stamps: the toolkit's resource root, numbered file names,
// temporary copies of files and directories, local-time text stamps.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane {

/// The toolkit's directory, BASE_DIR(); its resource files lie in
/// "resources/" below it.
/// \throws std::runtime_error when the kit's data root cannot be found.
TAVIX_EXPORT const std::filesystem::path& get_path();

/// Whether the UTF-8 text holds a CJK unified ideograph, a code point from
/// U+4E00 to U+9FFF (no other block counts). Invalid bytes are skipped.
TAVIX_EXPORT bool has_chinese(std::string_view s);

/// The current local date and time formatted with strftime directives.
TAVIX_EXPORT std::string now(std::string_view fmt = "%y_%m_%d_%H_%M_%S");

/// The first free numbered name beside `path`: stem, "_", a four-digit
/// counter from 0000 to 9998, suffix (img.jpg gives img_0000.jpg,
/// archive.tar.gz gives archive.tar_0000.gz, .hidden gives .hidden_0000).
/// The parent directory is created with its missing ancestors first. A name is
/// taken when any directory entry has it, a dangling symbolic link included,
/// so writing the result never goes through a link. `path` itself is never
/// tested. The name is free when tested; the caller creates the file.
/// \throws std::invalid_argument for a path without a final component.
/// \throws std::runtime_error "No free numbered name for <path>" when every
/// counter value is taken, so that no existing file is ever named.
/// \throws std::filesystem::filesystem_error when the directory cannot be
/// created.
TAVIX_EXPORT std::filesystem::path increment_path(const std::filesystem::path& path);

/// A temporary copy of a file or directory, removed with everything in it
/// when the object is destroyed. Move-only.
class TAVIX_EXPORT TempPathCopy {
 public:
  TempPathCopy(TempPathCopy&& other) noexcept;
  TempPathCopy& operator=(TempPathCopy&& other) noexcept;
  TempPathCopy(const TempPathCopy&) = delete;
  TempPathCopy& operator=(const TempPathCopy&) = delete;
  ~TempPathCopy();

  /// The copy's absolute path, "<private directory>/dst_path".
  const std::filesystem::path& path() const { return path_; }

 private:
  friend TAVIX_EXPORT TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);
  TempPathCopy(std::filesystem::path directory, std::filesystem::path path);
  void remove() noexcept;

  std::filesystem::path directory_;
  std::filesystem::path path_;
};

/// Copies a file (content and permission bits) or a directory tree (its
/// contents, not its own name) to "dst_path" in a new private temporary
/// directory (created atomically, mode 0700, unguessable name), for the
/// lifetime of the returned object. The source path is resolved to an
/// absolute path, symbolic links followed; inside a directory tree no link
/// is followed while copying: a link is recreated as a link to the absolute
/// target it names at its original place.
/// \throws std::invalid_argument "路径无效或不存在: <resolved path>" when the
/// source is neither a regular file nor a directory.
/// \throws std::filesystem::filesystem_error when copying fails, and
/// std::runtime_error for a special file (device, pipe, socket) in the tree.
/// No temporary directory is left behind on failure.
TAVIX_EXPORT TempPathCopy copy_to_temp_path(const std::filesystem::path& src_path);

}  // namespace tavixsdk::vistane
