// Model files: the fuzzer's bytes are the decrypted text of a model file (the
// envelope has its own harness). It is read as the configuration manager
// reads it: JSON, then the model record and each of its members. Every
// failure must be one of the kit's errors; a member that reads must say what
// the file says (no size cut to fit), and a frame size must be one a sensor
// can have.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyjson.h"

using namespace tavixsdk;
using tavixInterface::ModelFile;
using Size = tavixInterface::ModelSize;

namespace {

// The size member as the file states it, when it states two ints.
void checkSize(const utils::Value& doc, const char* key, const Size& size) {
  const utils::Value& stated = doc.at(key);
  if (stated.at("width").asInt() != size.width) __builtin_trap();
  if (stated.at("height").asInt() != size.height) __builtin_trap();
  for (const int side : {size.width, size.height}) {
    if (side < 1 || side > utils::kMaxFrameSide) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  utils::Value doc;
  try {
    doc = utils::pyjson::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  std::optional<ModelFile> model;
  try {
    model.emplace(tavixInterface::modelFileOf(doc, "fuzz/model"));
  } catch (const std::invalid_argument&) {
    if (doc.isDict()) __builtin_trap();
    return 0;
  }
  // Whatever a member gives must be what the file states: the checks run
  // outside the try blocks, so a mismatch ends the run.
  std::optional<std::string> prefix;
  try {
    prefix = model->prefix();
  } catch (const std::exception&) {
  }
  if (prefix && *prefix != doc.at("prefix").asStr()) __builtin_trap();
  std::optional<Size> raw;
  try {
    raw = model->rawSize();
  } catch (const std::exception&) {
  }
  if (raw) checkSize(doc, "raw_size", *raw);
  std::optional<Size> rectify;
  try {
    rectify = model->rectifySize();
  } catch (const std::exception&) {
  }
  if (rectify) checkSize(doc, "rectify_size", *rectify);
  const utils::ValueDict* processing = nullptr;
  try {
    processing = model->processing();
  } catch (const std::exception&) {
  }
  if (processing && !identical(utils::Value::dict(*processing), doc.at("processing"))) {
    __builtin_trap();
  }
  return 0;
}
