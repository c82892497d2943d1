#pragma once

// Weights files: the archive the tensor library's standard save writes for a
// state dict (the ".pth" checkpoints and the weights entries of the model
// store). A zip whose one top folder (the file's stem, or "archive" for a
// stream) holds "data.pkl" (the pickle, see pickle::loadWeights), one entry
// "data/<key>" per storage (its raw little-endian elements) and "version".
//
// This is the kit's own reader and writer, free of the tensor library, which
// the LibTorch layer converts to and from tensors. LibTorch's C++ API cannot
// read these archives (its loader expects TorchScript's own form).

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::utils::weights {

/// A file that is not a weights file, or one whose content does not add up
/// (a storage shorter than its tensors, an entry larger than it claims).
/// what() says which.
class TAVIX_EXPORT WeightsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One tensor: a strided view of a storage.
struct TAVIX_EXPORT Tensor {
  /// The whole storage: a 1-D array of its elements. Tensors read from one
  /// storage share it (their arrays alias the same data).
  NDArray storage;
  std::int64_t offset = 0;
  std::vector<std::int64_t> size;
  std::vector<std::int64_t> stride;
  bool requires_grad = false;
  /// Saved as a torch.nn.Parameter rather than a plain tensor.
  bool parameter = false;

  DType dtype() const { return storage.dtype(); }
  /// A contiguous tensor over its own storage (copied from `data`, which
  /// holds the product of `size` elements in C order).
  static Tensor contiguous(DType dtype, std::vector<std::int64_t> size, const void* data);
};

/// A state dict: names to tensors, in order, and the modules' versions.
struct TAVIX_EXPORT StateDict {
  std::vector<std::pair<std::string, Tensor>> entries;
  /// The OrderedDict's "_metadata": None, or a dict of module prefixes (""
  /// for the root) to {'version': n}.
  Value metadata;
};

/// Reads a weights file held in memory.
/// \throws WeightsFileError for anything that is not a weights file: not a
/// zip (the legacy pre-zip format is named as such), a TorchScript archive,
/// a big-endian file, a missing record, an entry whose size does not match
/// its storage, a compression ratio no zip can reach; pickle::UnpicklingError
/// for a "data.pkl" outside the weights profile (an os.system call, a view
/// past the end of its storage); either before the storage is allocated.
TAVIX_EXPORT StateDict readStateDict(std::string_view file);

/// Reads a weights file.
/// \throws OSError when it cannot be read; otherwise as above.
TAVIX_EXPORT StateDict loadStateDict(const std::filesystem::path& path);

/// The bytes of a weights file holding `dict` under the top folder
/// `archive_name`: "data.pkl" (protocol 2, as the tensor library writes it),
/// then one stored (uncompressed) entry per distinct storage under the keys
/// "0", "1", … in order of first use, then "version" ("3\n").
/// \throws pickle::PicklingError for a dtype the tensor library has no
/// storage of (uint16, uint32, uint64); std::invalid_argument for a tensor
/// that does not fit its storage.
TAVIX_EXPORT std::string writeStateDict(const StateDict& dict, std::string_view archive_name);

/// Writes `dict` to `path` (the top folder named after the file's stem) as a
/// whole, through a temporary file (writeFileAtomic).
/// \throws OSError; otherwise as above.
TAVIX_EXPORT void saveStateDict(const std::filesystem::path& path, const StateDict& dict);

}  // namespace tavixsdk::utils::weights
