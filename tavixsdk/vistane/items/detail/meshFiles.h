#pragma once

// Model files as the asset importer reads them: every file it opens (the
// model, an OBJ's material library) is read whole through the kit's bounded
// reader, and the data of OBJ and PLY files is checked against what the
// importer lets pass: a PLY file whose data falls short of the counts its
// header declares, and vertices that are not finite numbers.

#include <assimp/IOSystem.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tavixsdk::vistane::items::detail {

/// The importer's file system: regular files of at most
/// utils::kMaxMeshFileBytes, each read once and served from memory. A file
/// refused for another reason than its absence is remembered with the
/// reader's message (naming the path), which the caller reports in place of
/// the importer's "Unable to open file".
class BoundedMeshFiles final : public Assimp::IOSystem {
 public:
  bool Exists(const char* file) const override;
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(const char* file, const char* mode) override;
  void Close(Assimp::IOStream* stream) override;

  /// The bytes read for `file`, or null when it was not read.
  std::shared_ptr<const std::string> bytes(const std::string& file) const;
  /// Why `file` was refused, or empty.
  std::string refusal(const std::string& file) const;

 private:
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::string> refused_;
};

/// Checks an OBJ or PLY file (by the extension of `name`, in any case) for
/// what the importer would let pass: an OBJ vertex ("v") whose coordinates
/// are not finite numbers; a PLY file whose data ends before the elements
/// its header declares, or whose vertex coordinates are not finite. Other
/// formats pass.
/// \throws std::runtime_error saying what is wrong.
void checkMeshData(std::string_view name, std::string_view bytes);

}  // namespace tavixsdk::vistane::items::detail
