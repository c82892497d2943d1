// Trained networks in the PyTorch engine's stores (tools/modelgen) against
// the ONNX converter's (tavixInfer/inference/tools/trainedNetworks): the
// catalogue's fuse against the converter's own fold, and the two engines on
// every output of every kind.
//
// How each engine computes in float16 on the CPU:
// - the PyTorch engine (halfPrecision on the CPU, which stands in for the
//   CUDA device): its inputs are made float16, its weights are the store's
//   fused float16 values, held as float32; it computes in float32 and
//   narrows every output to float16 before handing it back as float32;
// - the ONNX engine: its inputs are made float16 at the engine boundary,
//   the graph casts them to float32 at once and computes in float32 with the
//   converter's fold rounded to float16 (held as float32); outputs float32.
// So both run the same function on the same float16 inputs and weights; they
// differ by the PyTorch engine's output rounding (half a float16 step:
// relative 2^-11) and float32 summation order. "Within float16 rounding"
// (tests/tavixInfer/trained/trainedFixtures.h): |torch - onnx| <= 2^-10
// |onnx| + 2^-11 max|onnx| everywhere.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/tavixInfer/torch/torchInfer.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tests/support/support.h"
#include "tests/tavixInfer/trained/trainedFixtures.h"
#include "tools/modelgen/modelgen.h"
#include "tavix_modelgen_paths.h"
#include "tavix_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using reference::SensorModel;
using trained::CatalogueNetwork;
using trained::TypeNetworks;
using trained::WeightPrecision;
using utils::EncryptDB;
using utils::Value;

constexpr int H = trained::kHeight, W = trained::kWidth;
const SensorModel kOrvo{"Orvo", 400, 700, -0.025};

struct Example {
  const char* name;
  std::string kind;
  fs::path description;
};

std::vector<Example> examples() {
  const fs::path placeholders = test::placeholderDescriptions();
  return {{"placeholder diff", "diff", trained::descriptionPath(placeholders, "diff")},
          {"placeholder depth", "depth", trained::descriptionPath(placeholders, "depth")},
          {"placeholder flow", "flow", trained::descriptionPath(placeholders, "flow")},
          {"convolutions", "depth", test::layerExamples() / "convolutions.yaml"},
          {"routing", "flow", test::layerExamples() / "routing.yaml"}};
}

class TrainedTorchStores : public ::testing::Test {
 protected:
  // The example's weights file in the training layout, written below dir_.
  fs::path weightsFor(const Example& e, std::uint64_t seed) {
    return dir_.write(std::string(e.name) + "-" + std::to_string(seed) + ".pth",
                      test::randomWeightsFile(utils::readFileBytes(e.description), seed));
  }

  test::TempDir dir_;
  test::StdoutCapture quiet_;
};

// The converter folds every batch norm and RepConv branch itself; the
// catalogue's fuse does the same in LibTorch. In float32, in the same order
// of operations, the two give the same numbers bit for bit.
TEST_F(TrainedTorchStores, TheConvertersFoldIsTheCataloguesFuse) {
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.name);
    const fs::path weights = weightsFor(e, 101);
    auto network = modelgen::trainedNetwork(e.description, weights);
    network->fuse();
    std::map<std::string, torch::Tensor> fused;
    for (auto& [name, t] : torchconf::state_dict(*network)) fused.emplace(name, t);
    const CatalogueNetwork converted = CatalogueNetwork::read(e.description, weights);
    std::size_t compared = 0;
    double worst = 0;
    for (const auto& [name, values] : converted.foldedWeights(WeightPrecision::Float32)) {
      SCOPED_TRACE(name);
      auto it = fused.find(name);
      ASSERT_NE(it, fused.end());
      const torch::Tensor t = it->second.contiguous().to(torch::kFloat32);
      ASSERT_EQ(static_cast<std::size_t>(t.numel()), values.size());
      const float* theirs = t.data_ptr<float>();
      for (std::size_t i = 0; i < values.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(theirs[i] - values[i])));
      }
      EXPECT_EQ(std::memcmp(theirs, values.data(), values.size() * sizeof(float)), 0);
      fused.erase(it);
      ++compared;
    }
    // Whatever the fuse left besides: batch norms' counters only.
    for (const auto& [name, t] : fused) EXPECT_TRUE(name.ends_with("num_batches_tracked")) << name;
    EXPECT_GT(compared, 4u);
    std::cerr << e.name << ": " << compared << " fused entries, max |fold - fuse| " << worst
              << "\n";
  }
}

// The same trained weights through the PyTorch engine's store and the ONNX
// engine's store, on every output of every kind.
TEST_F(TrainedTorchStores, TheEnginesAgreeWithinFloat16Rounding) {
  std::uint64_t seed = 111;
  for (const auto& e : examples()) {
    SCOPED_TRACE(e.name);
    // The example in its kind, the placeholders in the others (both engines
    // need all three).
    auto torch_store = std::make_shared<EncryptDB>();
    TypeNetworks networks{kOrvo, {}};
    for (const auto& kind : trained::kinds()) {
      const Example x =
          kind == e.kind ? e
                         : Example{"placeholder", kind,
                                   trained::descriptionPath(test::placeholderDescriptions(), kind)};
      const fs::path weights = weightsFor(x, seed++);
      modelgen::addTrainedNetwork(*torch_store, x.description, weights, kind);
      networks.trained.emplace(kind, CatalogueNetwork::read(x.description, weights));
    }
    auto onnx_store = std::make_shared<EncryptDB>();
    for (const auto& kind : trained::kinds()) {
      onnx_store->add_data(kind + "-240x144.onnx",
                           Value::bytes(trained::kindNetwork(networks, kind)));
    }
    auto torch_engine = TorchInfer::make(torch_store, "240x144");
    auto onnx_engine = OnnxInfer::make(onnx_store, "240x144", false);

    const cv::Mat image = test::awkwardImage(H, W, 3, seed),
                  enhanced = test::awkwardImage(H, W, 3, seed + 1);
    const cv::Mat ref = test::awkwardMask(H, W, 0, 0, seed),
                  moved = test::awkwardMask(H, W, -2.2, 1.3, seed);
    struct Output {
      const char* kind;
      cv::Mat torch, onnx;
    };
    const Output outputs[] = {
        {"diff", torch_engine->inferDiff(image), onnx_engine->inferDiff(image)},
        {"depth", torch_engine->inferDepth(enhanced), onnx_engine->inferDepth(enhanced)},
        {"flow", torch_engine->inferMarker(moved, ref), onnx_engine->inferMarker(moved, ref)},
    };
    for (const auto& o : outputs) {
      SCOPED_TRACE(o.kind);
      ASSERT_EQ(o.torch.size(), o.onnx.size());
      ASSERT_EQ(o.torch.type(), o.onnx.type());
      const auto a = test::halfAgreement(o.torch, o.onnx);
      EXPECT_LE(a.ratio, 1.0) << "at " << a.worst_row << "," << a.worst_col;
      EXPECT_GT(a.scale, 0.05);  // not an empty output
      if (o.kind == e.kind) {
        std::cerr << e.name << ", " << o.kind << ": max |torch - onnx| " << a.max_abs
                  << " of scale " << a.scale << " (" << a.ratio << " of the float16 tolerance)\n";
        RecordProperty(std::string(e.name) + " " + o.kind + " max abs", std::to_string(a.max_abs));
      }
    }
  }
}

std::shared_ptr<EncryptDB> openStore(const fs::path& path) {
  return std::make_shared<EncryptDB>(false, path.string(), kitSetting("store_password"));
}

// The Torch store tool: trained networks where a type's weights are, the
// analytic ones elsewhere and in the analytic directory.
TEST_F(TrainedTorchStores, TheToolWritesTrainedWhereTheWeightsArePresent) {
  const fs::path descriptions = test::placeholderDescriptions(), weights = dir_.path() / "weights",
                 out = dir_.path() / "stores", analytic = dir_.path() / "analytic";
  dir_.write("stores/MODEL_CARD.md", "the card");
  dir_.write("analytic/MODEL_CARD.md", "the analytic card");
  std::uint64_t seed = 121;
  for (const auto& kind : trained::kinds()) {
    dir_.write("weights/Orvo/" + kind + ".pth",
               test::randomWeightsFile(
                   utils::readFileBytes(trained::descriptionPath(descriptions, kind)), seed++));
  }
  dir_.write("weights/Finger/flow.pth",
             test::randomWeightsFile(
                 utils::readFileBytes(trained::descriptionPath(descriptions, "flow")), seed++));
  test::Subprocess tool(
      TAVIX_MAKE_TORCH_STORES,
      {"--trained", descriptions.string(), weights.string(), "--analytic", analytic.string(),
       TAVIX_MODEL_SOURCES, TAVIX_MODELGEN_DESCRIPTIONS, out.string(), "Orvo", "Finger"});
  const auto exit = tool.wait(std::chrono::minutes(5));
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->code, 0) << tool.err();

  for (const char* type : {"Orvo", "Finger"}) {
    SCOPED_TRACE(type);
    const auto model = reference::readSensorModel(TAVIX_MODEL_SOURCES, type);
    const std::string lower = utils::asciiLower(model.name);
    const auto store = openStore(out / (lower + ".tedb"));
    const auto plain = openStore(analytic / (lower + ".tedb"));
    EXPECT_EQ(store->read_data("model_card").asStr(), "the card");
    EXPECT_EQ(plain->read_data("model_card").asStr(), "the analytic card");
    EXPECT_EQ(store->keys().size(), 10u);
    for (const auto& kind : trained::kinds()) {
      const std::string key = modelgen::storeKey(kind);
      const fs::path w = trained::weightsPath(weights, model.name, kind);
      EncryptDB want, want_plain;
      modelgen::addNetwork(want_plain, TAVIX_MODELGEN_DESCRIPTIONS, kind, model);
      if (fs::exists(w)) {
        modelgen::addTrainedNetwork(want, trained::descriptionPath(descriptions, kind), w, kind);
      } else {
        modelgen::addNetwork(want, TAVIX_MODELGEN_DESCRIPTIONS, kind, model);
      }
      for (const std::string& k : {key, key + ".config", key + ".is_fused"}) {
        EXPECT_EQ(store->read_data(k).asBytes(), want.read_data(k).asBytes()) << k;
        EXPECT_EQ(plain->read_data(k).asBytes(), want_plain.read_data(k).asBytes()) << k;
      }
    }
    // The engine runs the store.
    auto engine = TorchInfer::make(store, "240x144");
    EXPECT_EQ(
        engine->inferMarker(test::awkwardMask(H, W, 1, 0, 1), test::awkwardMask(H, W, 0, 0, 1))
            .channels(),
        3);
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
