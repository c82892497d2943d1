#include "tavixsdk/tavixInterface/modelFile.h"

#include <stdexcept>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/encrypt.h"

namespace tavixsdk::tavixInterface {

namespace {

ModelSize sizeOf(const utils::Value& object) {
  return ModelSize{static_cast<int>(object.at("width").asInt()),
                   static_cast<int>(object.at("height").asInt())};
}

}  // namespace

std::filesystem::path kitModelDirectory() { return ORVO_DIR() / "config"; }

const utils::Value& ModelFile::member(const char* key) const { return document_.at(key); }

const std::string& ModelFile::prefix() const { return member("prefix").asStr(); }

ModelSize ModelFile::rawSize() const { return sizeOf(member("raw_size")); }

std::optional<ModelSize> ModelFile::rectifySize() const {
  if (!document_.contains("rectify_size")) return std::nullopt;
  return sizeOf(member("rectify_size"));
}

const utils::ValueDict* ModelFile::processing() const {
  if (!document_.contains("processing")) return nullptr;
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
