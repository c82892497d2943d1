/*
 * Decrypts a model file and reads its fields on demand. modelFileOf checks only that the top level
 * is an object; each accessor looks up its own key when called, so a missing or mistyped field
 * surfaces at first use rather than on loading.
 */
#include "tavixsdk/tavixInterface/modelFile.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/number.h"

namespace tavixsdk::tavixInterface {

namespace {

// A frame size the model's sensors can deliver: checked before the narrowing,
// so 2^32 + 640 is refused rather than read as 640.
ModelSize sizeOf(const utils::Value& object, const char* key) {
  const std::int64_t width = object.at("width").asInt();
  const std::int64_t height = object.at("height").asInt();
  utils::requireRange(width, 1, utils::kMaxFrameSide, std::string(key) + " width");
  utils::requireRange(height, 1, utils::kMaxFrameSide, std::string(key) + " height");
  return ModelSize{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

std::filesystem::path kitModelDirectory() { return ORVO_DIR() / "config"; }

const utils::Value& ModelFile::member(const char* key) const { return document_.at(key); }

const std::string& ModelFile::prefix() const { return member("prefix").asStr(); }

ModelSize ModelFile::rawSize() const { return sizeOf(member("raw_size"), "raw_size"); }

std::optional<ModelSize> ModelFile::rectifySize() const {
  // Only an absent key means no size; a present but malformed one fails in sizeOf instead of
  // passing as absent.
  if (!document_.contains("rectify_size")) return std::nullopt;
  return sizeOf(member("rectify_size"), "rectify_size");
}

const utils::ValueDict* ModelFile::processing() const {
  if (!document_.contains("processing")) return nullptr;
  // The pointer leads into document_, so it must not outlive this ModelFile; the same goes for the
  // references from prefix and cameraParams.
  return &member("processing").asDict();
}

const utils::ValueDict& ModelFile::cameraParams(std::string_view platform) const {
  return member("cam_params").asDict().at(utils::Value(std::string(platform))).asDict();
}

ModelFile readModelFile(const std::filesystem::path& path) {
  return modelFileOf(utils::decrypt_config(path, kitSetting("model_password")), path);
}

ModelFile modelFileOf(utils::Value document, const std::filesystem::path& path) {
  if (!document.isDict()) {
    throw std::invalid_argument("model file " + path.string() + " does not hold an object");
  }
  return ModelFile(std::move(document));
}

}  // namespace tavixsdk::tavixInterface
