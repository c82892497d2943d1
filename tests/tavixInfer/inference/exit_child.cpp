// A program that keeps inference sessions to its very end, as a user's
// program does: engines are kept for the life of the process, so their
// sessions (and ONNX Runtime's own threads) are still alive when the process
// exits. The tests run it many times under the sanitizers and watch how it
// ends. Usage: inference_exit_child <scenario> <directory>; the directory
// receives a board's device tree for the NPU stand-in.
//   engines   every sensor type's engine at both sizes, plus the NPU
//             stand-in's engine, each run once (the ONNX ones once more
//             beside another run), then main returns
//   session   a bare session held by a function-local static
//   exit      engines made and run, then std::exit from a second thread
//             while the first still holds an engine
//   late      an engine run from the destructor of a static made before
//             the runtime was loaded (so destroyed after the library's
//             statics); prints "late run: <error>" or "late run succeeded"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/encrypt.h"

using namespace tavixsdk;
using namespace std::string_literals;
namespace fs = std::filesystem;
using tavixInterface::ConfigManager;
using tavixInterface::InferType;

namespace {

ConfigManager configFor(const fs::path& tree, std::optional<InferType> runtime,
                        const tavixInterface::SensorType& type, int width, int height) {
  tavixInterface::InferConfig fields;
  fields.width = width;
  fields.height = height;
  fields.infer_type = runtime;
  tavixInterface::SensorConfigFields sensor;
  sensor.sensor_type = type;
  return ConfigManager::restored({{"fineness", 0.6}, {"binary_threshold", -0.025}},
                                 tavixInterface::InferConfig::create(fields, tree),
                                 tavixInterface::SensorConfig(sensor), {}, {}, true);
}

void runEngines(const fs::path& dir) {
  const fs::path no_tree = dir / "no-device-tree";
  const fs::path board = dir / "compatible";
  std::ofstream(board, std::ios::binary) << "rockchip,rk3588\0"s;
  for (const auto& type : tavixInterface::sensorTypes().members()) {
    for (const auto& [w, h] : {std::pair{144, 240}, std::pair{96, 160}}) {
      auto engine = tavixInfer::InferBase::create(configFor(no_tree, InferType::ONNX, type, w, h));
      const cv::Mat img(h, w, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
      if (engine->inferDiff(img).size() != cv::Size(w, h)) throw std::runtime_error("wrong size");
      // Beside another run: the session's single-threaded form is made, and
      // kept to the end with it.
      const tavixInfer::detail::PoolShare::Turn other(tavixInfer::detail::ort::runtime()->share());
      engine->inferDiff(img);
    }
    auto npu = tavixInfer::InferBase::create(configFor(board, std::nullopt, type, 144, 240));
    const cv::Mat img(160, 96, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
    const cv::Mat mask(160, 96, CV_32FC1, cv::Scalar(0));
    npu->inferAllInOne(img, img, mask);
  }
}

const tavixInfer::SessionPtr& keptSession() {
  static const tavixInfer::SessionPtr session = [] {
    const utils::EncryptDB store(
        false, (PROJ_DIR() / "tavixInterface" / "guiConfig" / "orvo.edb").string(),
        kitSetting("store_password"));
    for (const auto& key : store.keys()) {
      if (key.find("diff-240x144") != std::string::npos) {
        return tavixInfer::load_to_onnx(store, key, false);
      }
    }
    throw std::runtime_error("the kit's store holds no diff network");
  }();
  return session;
}

struct LateUser {
  std::shared_ptr<tavixInfer::InferBase> engine;
  ~LateUser() {
    if (!engine) return;
    try {
      engine->inferDiff(cv::Mat(240, 144, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6)));
      std::printf("late run succeeded\n");
    } catch (const std::exception& e) {
      std::printf("late run: %s\n", e.what());
    }
    std::fflush(stdout);
  }
};

LateUser& lateUser() {
  static LateUser user;
  return user;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inference_exit_child engines|session|exit|late <directory>\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const fs::path dir = argv[2];
  if (scenario == "engines") {
    runEngines(dir);
  } else if (scenario == "session") {
    if (keptSession()->inputNames().empty()) return 3;
  } else if (scenario == "late") {
    LateUser& user = lateUser();  // made before the runtime is loaded
    user.engine = tavixInfer::InferBase::create(configFor(
        dir / "no-device-tree", InferType::ONNX, tavixInterface::sensorTypes().members().front(),
        144, 240));
  } else if (scenario == "exit") {
    runEngines(dir);
    std::thread([] {
      std::printf("exiting\n");
      std::exit(0);
    }).join();
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
