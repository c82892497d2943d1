// Build-time tool: writes the PyTorch engine's model store of every sensor
// type (<type>.tedb) and the model card the ONNX tool wrote beside them.
//
//   tavix_make_torch_stores [--trained <descriptions dir> <weights dir>] [--analytic <dir>]
//                           <model sources dir> <descriptions dir> <output dir> <type>...
//
// A type's network of a kind is the trained one when --trained is given and
// its weights file <weights dir>/<Type>/<kind>.pth exists (with <descriptions
// dir>/<kind>-240x144.yaml): the catalogue description with those weights,
// fused. Otherwise it is the analytic reference network: the description of
// <descriptions dir> with the hand-set weights of the ONNX stores.
// --analytic: the analytic networks' stores are written there as well
// (beside the analytic ONNX stores and their card).
// Each type's rectified size comes from its model source (<Type>.json); the
// stores are sealed with the kit setting "store_password" of the data tree
// TAVIX_ROOT names. MODEL_CARD.md must already be in each output directory.

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tavix_cli.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedLayout.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"
#include "tools/modelgen/modelgen.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

namespace {

struct Trained {
  fs::path descriptions, weights;
};

void writeStores(const fs::path& sources, const fs::path& descriptions, const fs::path& out,
                 const std::optional<Trained>& trained, const std::vector<std::string>& types) {
  const std::string card = utils::readFileBytes(out / "MODEL_CARD.md");
  for (const std::string& type : types) {
    const auto model = tavixInfer::reference::readSensorModel(sources, type);
    utils::EncryptDB store;
    for (const auto& kind : modelgen::kinds()) {
      const fs::path weights =
          trained ? tavixInfer::trained::weightsPath(trained->weights, model.name, kind)
                  : fs::path();
      if (trained && fs::exists(weights)) {
        const fs::path description =
            tavixInfer::trained::descriptionPath(trained->descriptions, kind);
        if (!fs::exists(description)) {
          throw std::runtime_error(weights.string() +
                                   " has no description: " + description.string() + " is missing");
        }
        modelgen::addTrainedNetwork(store, description, weights, kind);
      } else {
        modelgen::addNetwork(store, descriptions, kind, model);
      }
    }
    store.add_data("model_card", utils::Value(card));
    store.save((out / (utils::asciiLower(model.name) + ".tedb")).string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  tools::cli::Program cli(
      "tavix_make_torch_stores",
      "Writes the kit's networks into the Torch model stores (<type>.tedb) of each sensor type: trained\n"
      "where weights are given, the analytic reference networks otherwise.");
  std::vector<std::string> trained_dirs, types;
  std::optional<fs::path> analytic;
  fs::path sources, descriptions, out;
  cli.add_option("--trained", trained_dirs, "The trained networks: their descriptions and their weights")
      ->type_name("DIR")
      ->expected(2);
  cli.add_option("--analytic", analytic, "Also write the analytic networks' stores into DIR")->type_name("DIR");
  cli.add_option("MODEL_SOURCES", sources, "The sensor types' model sources (<Type>.json)")->required();
  cli.add_option("DESCRIPTIONS", descriptions, "The network descriptions")->required();
  cli.add_option("OUTPUT", out, "Where the stores go")->required();
  cli.add_option("TYPE", types, "The sensor types")->required();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  std::optional<Trained> trained;
  if (!trained_dirs.empty()) trained = Trained{trained_dirs.at(0), trained_dirs.at(1)};
  try {
    if (trained) {
      const auto stray = tavixInfer::trained::strayWeights(trained->weights, types);
      if (!stray.empty()) {
        std::string text = "the trained weights hold files no store takes:";
        for (const auto& line : stray) text += "\n  " + line;
        throw std::runtime_error(text);
      }
    }
    if (analytic) writeStores(sources, descriptions, *analytic, std::nullopt, types);
    writeStores(sources, descriptions, out, trained, types);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_torch_stores: " << e.what() << '\n';
    return 1;
  }
}
