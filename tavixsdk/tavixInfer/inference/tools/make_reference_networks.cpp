// Build-time tool: writes the kit's reference networks and seals them into
// the model stores of every sensor type, with MODEL_CARD.md beside them.
//
//   tavix_make_reference_networks [--torch] [--evaluation FILE] [--training FILE] <model sources dir>
//                                 <output dir> <type>...
//
// --torch: the build also writes the PyTorch engine's stores (<type>.tedb,
// tavix_make_torch_stores), which the model card then lists.
// --evaluation: the evaluation's table (tools/evaluate/results.md), which
// the model card includes.
// --training: how the shipped networks were trained (Markdown beside the
// committed weights), which the model card includes where it describes
// trained networks.
// Each type's rectified size and marker threshold come from its model
// source (<Type>.json). The stores are sealed with the kit setting
// "store_password" of the data tree TAVIX_ROOT names; no password appears
// on the command line or in the build files.

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/rknn.h"
#include "tavixsdk/tavixInfer/inference/tools/modelCard.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"

namespace fs = std::filesystem;
using namespace tavixsdk;
using tavixInfer::reference::SensorModel;


int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: tavix_make_reference_networks [--torch] [--evaluation FILE] [--training FILE] <model sources dir> "
      "<output dir> <type>...\n";
  tavixInfer::reference::CardInputs card_inputs;
  std::optional<fs::path> evaluation, training;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string arg = argv[first];
    if (arg == "--torch") {
      card_inputs.torch_stores = true;
    } else if (arg == "--evaluation" && first + 1 < argc) {
      evaluation = fs::path(argv[++first]);
    } else if (arg == "--training" && first + 1 < argc) {
      training = fs::path(argv[++first]);
    } else {
      break;
    }
  }
  if (argc < first + 3) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const fs::path sources = argv[first];
    const fs::path out = argv[first + 1];
    std::vector<SensorModel> models;
    for (int i = first + 2; i < argc; ++i) {
      models.push_back(tavixInfer::reference::readSensorModel(sources, argv[i]));
    }
    card_inputs.models = models;
    if (evaluation) card_inputs.evaluation = utils::readFileBytes(*evaluation, utils::kMaxDataFileBytes);
    if (training) card_inputs.training = utils::readFileBytes(*training, utils::kMaxDataFileBytes);
    const std::string card = tavixInfer::reference::modelCard(card_inputs);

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
