#pragma once

// The model files: the encrypted per-model configuration the kit ships in
// ORVO_DIR()/"config", one JSON object per sensor model (its serial-number
// prefix, frame sizes, processing options and camera presets). Every reader
// of a model file goes through readModelFile, so the directory, the password
// and the checks live here once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::tavixInterface {

/// The installation's model directory, ORVO_DIR()/"config".
TAVIX_EXPORT std::filesystem::path kitModelDirectory();

/// A frame size a model file states.
struct ModelSize {
  int width = 0;
  int height = 0;
};

class TAVIX_EXPORT ModelFile {
 public:
  explicit ModelFile(utils::Value document) : document_(std::move(document)) {}

  /// "prefix": a sensor is of this model when it occurs in its serial number.
  /// \throws std::out_of_range / std::invalid_argument when absent or no text.
  const std::string& prefix() const;
  /// "raw_size": the frame size the model's calibration is defined for.
  /// \throws when absent or without integer "width" and "height";
  /// std::invalid_argument "raw_size width must lie in [1, 16384], got 0"
  /// for a side no sensor frame has.
  ModelSize rawSize() const;
  /// "rectify_size", when present, checked as "raw_size".
  std::optional<ModelSize> rectifySize() const;
  /// "processing": option name to value, when present.
  const utils::ValueDict* processing() const;
  /// "cam_params"/`platform` ("linux", "win"): camera property to preset.
  /// \throws std::out_of_range when either is absent, std::invalid_argument
  /// when one is not an object.
  const utils::ValueDict& cameraParams(std::string_view platform) const;

 private:
  const utils::Value& member(const char* key) const;
  utils::Value document_;
};

/// Decrypts the model file at `path` with the model-file password.
/// \throws when the file is missing, the password does not fit, the data is
/// damaged, the text is not JSON or not an object.
TAVIX_EXPORT ModelFile readModelFile(const std::filesystem::path& path);

/// The model file whose decrypted document is `document`; `path` names it in
/// the error. \throws std::invalid_argument when it is not an object.
TAVIX_EXPORT ModelFile modelFileOf(utils::Value document, const std::filesystem::path& path);

}  // namespace tavixsdk::tavixInterface
