// Build-time tool: writes the kit's networks and seals them into the model
// stores of every sensor type, with MODEL_CARD.md beside them.
//
//   tavix_make_reference_networks [--torch] [--trained <descriptions dir> <weights dir>]
//                                 [--analytic <dir>] [--evaluation FILE] [--training FILE]
//                                 <model sources dir> <output dir> <type>...
//
// --torch: the build also writes the PyTorch engine's stores (<type>.tedb,
// tavix_make_torch_stores), which the model card then lists.
// --trained: a type's network of a kind is the trained one when its weights
// file <weights dir>/<Type>/<kind>.pth exists (with <descriptions
// dir>/<kind>-240x144.yaml), converted from the layer catalogue; the
// analytic reference network otherwise.
// --analytic: the analytic reference networks' stores and card are written
// there as well, whatever is trained (the evaluation compares both).
// --evaluation: the evaluation's table (tools/evaluate/results.md), which
// the shipped stores' model card includes.
// --training: how the shipped networks were trained (the trainer's summary
// beside the committed weights), which the model card includes where it
// describes trained networks.
// Each type's rectified size and marker threshold come from its model
// source (<Type>.json). The stores are sealed with the kit setting
// "store_password" of the data tree TAVIX_ROOT names; no password appears
// on the command line or in the build files.

#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_cli.h"
#include "tavixsdk/tavixInfer/inference/rknn.h"
#include "tavixsdk/tavixInfer/inference/tools/modelCard.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"

namespace fs = std::filesystem;
using namespace tavixsdk;
using tavixInfer::reference::MultiInputs;
using tavixInfer::reference::SensorModel;

namespace {

constexpr int kMultiHeight = 160, kMultiWidth = 96;

// One type's stores: the ONNX store (<type>.edb) and the NPU stand-in's
// (<type>.8redb and <type>.redb).
void writeStores(const fs::path& dir, const tavixInfer::trained::TypeNetworks& networks,
                 const std::string& card) {
  using namespace tavixInfer::trained;
  utils::EncryptDB onnx;
  for (const auto& kind : kinds()) {
    onnx.add_data(kind + "-240x144.onnx", utils::Value::bytes(kindNetwork(networks, kind)));
  }
  onnx.add_data("multi-160x96.onnx",
                utils::Value::bytes(multiNetwork(networks, kMultiHeight, kMultiWidth,
                                                 MultiInputs::HalfChannelsFirst)));
  onnx.add_data("model_card", utils::Value(card));
  const std::string lower = utils::asciiLower(networks.model.name);
  onnx.save((dir / (lower + ".edb")).string());

  utils::EncryptDB npu;
  npu.add_data("multi-160x96.rknn",
               utils::Value::bytes(tavixInfer::packRknnModel(multiNetwork(
                   networks, kMultiHeight, kMultiWidth, MultiInputs::FloatChannelsLast))));
  npu.add_data("model_card", utils::Value(card));
  npu.save((dir / (lower + ".8redb")).string());
  npu.save((dir / (lower + ".redb")).string());
}

}  // namespace

int main(int argc, char** argv) {
  tools::cli::Program cli(
      "tavix_make_reference_networks",
      "Writes the kit's networks into the ONNX and NPU stand-in model stores of each sensor type, with\n"
      "the model card: trained where weights are given, the analytic reference networks otherwise.");
  bool torch = false;
  std::vector<std::string> trained_dirs, types;
  std::optional<fs::path> analytic, evaluation, training;
  fs::path sources, out;
  cli.add_flag("--torch", torch, "The model card lists the Torch stores too");
  cli.add_option("--trained", trained_dirs, "The trained networks: their descriptions and their weights")
      ->type_name("DIR")
      ->expected(2);
  cli.add_option("--analytic", analytic, "Also write the analytic networks' stores and card into DIR")
      ->type_name("DIR");
  cli.add_option("--evaluation", evaluation, "The evaluation's table for the model card")->type_name("FILE");
  cli.add_option("--training", training, "The training report for the model card")->type_name("FILE");
  cli.add_option("MODEL_SOURCES", sources, "The sensor types' model sources (<Type>.json)")->required();
  cli.add_option("OUTPUT", out, "Where the stores and MODEL_CARD.md go")->required();
  cli.add_option("TYPE", types, "The sensor types")->required();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  std::optional<std::pair<fs::path, fs::path>> trained;
  if (!trained_dirs.empty()) trained.emplace(trained_dirs.at(0), trained_dirs.at(1));
  try {
    std::vector<SensorModel> models;
    for (const std::string& type : types) models.push_back(tavixInfer::reference::readSensorModel(sources, type));

    if (analytic) {
      fs::create_directories(*analytic);
      const std::string card = tavixInfer::reference::modelCard(models, torch);
      for (const auto& m : models) writeStores(*analytic, {m, {}}, card);
      utils::writeFileAtomic(*analytic / "MODEL_CARD.md", card);
    }

    if (trained) {
      std::vector<std::string> names;
      for (const auto& m : models) names.push_back(m.name);
      const auto stray = tavixInfer::trained::strayWeights(trained->second, names);
      if (!stray.empty()) {
        std::string text = "the trained weights hold files no store takes:";
        for (const auto& line : stray) text += "\n  " + line;
        throw std::runtime_error(text);
      }
    }
    std::vector<tavixInfer::trained::TypeNetworks> networks;
    std::vector<std::pair<std::string, std::vector<std::string>>> trained_kinds;
    for (const auto& m : models) {
      networks.push_back(
          trained ? tavixInfer::trained::readTypeNetworks(m, trained->first, trained->second)
                  : tavixInfer::trained::TypeNetworks{m, {}});
      std::vector<std::string> kinds;
      for (const auto& [kind, n] : networks.back().trained) kinds.push_back(kind);
      trained_kinds.emplace_back(m.name, kinds);
    }
    tavixInfer::reference::CardInputs card_inputs{models, torch, std::nullopt, std::nullopt, trained_kinds};
    if (evaluation) card_inputs.evaluation = utils::readFileBytes(*evaluation, utils::kMaxDataFileBytes);
    if (training) card_inputs.training = utils::readFileBytes(*training, utils::kMaxDataFileBytes);
    card_inputs.architecture = tavixInfer::reference::costTable(networks);
    card_inputs.combined_trained = !networks.empty();
    for (const auto& n : networks) {
      card_inputs.combined_trained = card_inputs.combined_trained && n.combined.size() == tavixInfer::trained::kinds().size();
    }
    const std::string card = tavixInfer::reference::modelCard(card_inputs);
    for (const auto& n : networks) writeStores(out, n, card);
    utils::writeFileAtomic(out / "MODEL_CARD.md", card);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_reference_networks: " << e.what() << '\n';
    return 1;
  }
}
