// Build-time tool: writes the PyTorch engine's model store of every sensor
// type (<type>.tedb): the reference networks in the layer catalogue's form
// with the hand-set weights of the ONNX stores, and the model card the ONNX
// tool wrote beside them.
//
//   tavix_make_torch_stores <model sources dir> <descriptions dir> <output dir> <type>...
//
// Each type's rectified size comes from its model source (<Type>.json); the
// stores are sealed with the kit setting "store_password" of the data tree
// TAVIX_ROOT names. MODEL_CARD.md must already be in the output directory.

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"
#include "tools/modelgen/modelgen.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tavix_make_torch_stores <model sources dir> <descriptions dir> <output dir> "
                 "<type>...\n";
    return 2;
  }
  try {
    const fs::path sources = argv[1], descriptions = argv[2], out = argv[3];
    const std::string card = utils::readFileBytes(out / "MODEL_CARD.md");
    for (int i = 4; i < argc; ++i) {
      const auto model = tavixInfer::reference::readSensorModel(sources, argv[i]);
      utils::EncryptDB store;
      for (const auto& kind : modelgen::kinds()) modelgen::addNetwork(store, descriptions, kind, model);
      store.add_data("model_card", utils::Value(card));
      store.save((out / (utils::asciiLower(model.name) + ".tedb")).string());
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_make_torch_stores: " << e.what() << '\n';
    return 1;
  }
}
