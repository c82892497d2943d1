// Build-time tool: writes the kit's reference networks and seals them into
// the model stores of every sensor type, with MODEL_CARD.md beside them.
//
//   tavix_make_reference_networks <model sources dir> <output dir> <type>...
//
// Each type's rectified size and marker threshold come from its model
// source (<Type>.json). The stores are sealed with the kit setting
// "store_password" of the data tree TAVIX_ROOT names; no password appears
// on the command line or in the build files.

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/rknn.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/text.h"

namespace fs = std::filesystem;
using namespace tavixsdk;
using tavixInfer::reference::SensorModel;

namespace {

SensorModel readModel(const fs::path& dir, const std::string& name) {
  const utils::Value json = utils::pyjson::loads(utils::readFileBytes(dir / (name + ".json")));
  const utils::Value& size = json.at("rectify_size");
  return SensorModel{name, static_cast<int>(size.at("width").asInt()),
                     static_cast<int>(size.at("height").asInt()),
                     json.at("processing").at("binary_threshold").toDouble()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tavix_make_reference_networks <model sources dir> <output dir> <type>...\n";
    return 2;
  }
  try {
    const fs::path sources = argv[1];
    const fs::path out = argv[2];
    std::vector<SensorModel> models;
    for (int i = 3; i < argc; ++i) models.push_back(readModel(sources, argv[i]));
    const std::string card = tavixInfer::reference::modelCard(models);

    for (const auto& m : models) {
      using namespace tavixInfer::reference;
      utils::EncryptDB onnx;
      onnx.add_data("depth-240x144.onnx", utils::Value::bytes(depthNetwork(m, 240, 144)));
      onnx.add_data("diff-240x144.onnx", utils::Value::bytes(diffNetwork(240, 144)));
      onnx.add_data("flow-240x144.onnx", utils::Value::bytes(flowNetwork(m, 240, 144)));
      onnx.add_data("multi-160x96.onnx",
                    utils::Value::bytes(multiNetwork(m, 160, 96, MultiInputs::HalfChannelsFirst)));
      onnx.add_data("model_card", utils::Value(card));
      onnx.save((out / (utils::asciiLower(m.name) + ".edb")).string());

      utils::EncryptDB npu;
      npu.add_data("multi-160x96.rknn",
                   utils::Value::bytes(tavixInfer::packRknnModel(
                       multiNetwork(m, 160, 96, MultiInputs::FloatChannelsLast))));
      npu.add_data("model_card", utils::Value(card));
      npu.save((out / (utils::asciiLower(m.name) + ".8redb")).string());
      npu.save((out / (utils::asciiLower(m.name) + ".redb")).string());
    }
    utils::writeFileAtomic(out / "MODEL_CARD.md", card);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_reference_networks: " << e.what() << '\n';
    return 1;
  }
}
