#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <set>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/factory.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"
#include "tavixsdk/utils/detail/envelope.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using tavixInterface::ConfigManager;
using tavixInterface::InferConfig;
using tavixInterface::InferType;
using tavixInterface::SensorConfig;
using tavixInterface::SensorType;
using utils::EncryptDB;
using utils::Value;
using namespace std::string_literals;

fs::path kitStores() { return PROJ_DIR() / "tavixInterface" / "guiConfig"; }

// A configuration as the facade hands it over: the inference record detected
// on a board whose device tree the test writes.
ConfigManager configFor(const test::TempDir& dir, const std::string& compatible,
                        std::optional<InferType> runtime, const SensorType& type, int width = 144,
                        int height = 240, Kwargs kwargs = {{"fineness", 0.6}, {"binary_threshold", -0.025}}) {
  const fs::path tree = compatible.empty() ? dir.path() / "no-device-tree"
                                           : dir.write("compatible", compatible);
  InferConfig fields;
  fields.width = width;
  fields.height = height;
  fields.infer_type = runtime;
  tavixInterface::SensorConfigFields sensor;
  sensor.sensor_type = type;
  return ConfigManager::restored(std::move(kwargs), InferConfig::create(fields, tree),
                                 SensorConfig(sensor), {}, {}, true);
}

// The caught cause travels nested in the factory's error.
std::string causeOf(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "";
}

TEST(StoreSuffix, ByRuntimeAndBoard) {
  struct Case {
    const char* runtime;
    const char* board;
    std::optional<std::string> suffix;
  };
  const Case cases[] = {{"onnx", "x86", "edb"},      {"onnx", "rk3588", "edb"},
                        {"torch", "jetson", "tedb"}, {"rknn", "rk3588", "8redb"},
                        {"rknn", "rk3576", "redb"},  {"rknn", "x86", std::nullopt},
                        {"rknn", "rdk_x5", std::nullopt}, {"noinfer", "x86", std::nullopt},
                        {"ONNX", "x86", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::storeSuffix(c.runtime, c.board), c.suffix) << c.runtime << " " << c.board;
  }
}

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"orvo.edb", "orvo.8redb", "orvo.redb"}) {
      fs::copy_file(kitStores() / f, stores_.path() / f);
    }
    // A PyTorch store exists (holding nothing a PyTorch engine could use).
    test::StdoutCapture quiet;
    EncryptDB().save((stores_.path() / "orvo.tedb").string());
  }
  test::TempDir stores_;
  test::TempDir board_;
};

TEST(TorchLibrary, AMissingLibraryFailsNamingItsFile) {
  test::TempDir empty;
  const fs::path path = empty.path() / "libtavixsdk_torch.so";
  EXPECT_THAT([&] { detail::loadTorchEngine(path); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
                  "the PyTorch engine cannot be loaded from " + path.string() + ": ")));
}

TEST_F(Factory, PathsLinesAndFailures) {
  struct Case {
    const char* name;
    std::string compatible;
    std::optional<InferType> runtime;
    const char* type;
    int width, height;
    Kwargs kwargs;
    const char* engine;  // "onnx", "rknn", or nullptr for the failure
    const char* lines;   // without TAVIX_DEBUG
    const char* cause;
  };
  const Kwargs settings{{"fineness", 0.6}, {"binary_threshold", -0.025}};
  const std::vector<Case> cases = {
      {"ONNX Runtime, default size", "", InferType::ONNX, "Orvo", 144, 240, settings, "onnx",
       "Init infer engine\ninfer session using CPU\n", nullptr},
      {"ONNX Runtime, small size", "", InferType::ONNX, "Orvo", 96, 160, settings, "onnx",
       "Init infer engine\ninfer session using CPU\n", nullptr},
      {"RK3588", "rockchip,rk3588-evb\0rockchip,rk3588\0"s, std::nullopt, "Orvo", 144, 240,
       settings, "rknn", "Init infer engine\n", nullptr},
      {"RK3576", "rockchip,rk3576\0"s, InferType::ONNX, "Orvo", 144, 240, settings, "rknn",
       "Init infer engine\n", nullptr},
      {"NPU runtime on another board", "nvidia,tegra234\0"s, InferType::RKNN, "Orvo", 144, 240,
       settings, nullptr, "", "no model store for the runtime rknn on the board jetson"},
      {"no inference", "", InferType::NoInfer, "Orvo", 144, 240, settings, nullptr, "",
       "no model store for the runtime noinfer"},
      {"PyTorch", "", InferType::Torch, "Orvo", 144, 240, settings, nullptr,
       "Init infer engine\n", "stub PyTorch engine for 240x144 with a store"},
      {"store missing", "", InferType::ONNX, "OrvoB", 144, 240, settings, nullptr,
       "Cannot find orvob infer config\n", "No 240x144 model found in edb or kwargs."},
      {"use_gpu twice", "", InferType::ONNX, "Orvo", 144, 240, {{"use_gpu", false}}, nullptr,
       "Init infer engine\n", "OnnxInfer() got multiple values for keyword argument 'use_gpu'"},
      {"unhashable setting", "", InferType::ONNX, "Orvo", 144, 240,
       {{"models", Value::list({"a-depth.onnx"})}}, nullptr, "Init infer engine\n",
       "unhashable type: 'list'"},
      {"size without networks", "", InferType::ONNX, "Orvo", 150, 250, settings, nullptr,
       "Init infer engine\n", "No 250x150 model found in edb or kwargs."},
  };
  // The PyTorch engine's maker as the Torch library would enter it (unit
  // tests link the kit statically: the library itself is not loaded here).
  registerTorchEngine([](std::shared_ptr<EncryptDB> edb, const std::string& size,
                                 const Kwargs&) -> std::shared_ptr<InferBase> {
    throw std::runtime_error("stub PyTorch engine for " + size + (edb ? " with a store" : ""));
  });
  for (const auto& c : cases) {
    std::shared_ptr<InferBase> built;  // the first round's engine
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (debug ? ", TAVIX_DEBUG" : ""));
      test::EnvGuard flag("TAVIX_DEBUG", debug ? std::optional<std::string>("yes") : std::nullopt);
      const ConfigManager config =
          configFor(board_, c.compatible, c.runtime, tavixInterface::sensorTypes().fromName(c.type),
                    c.width, c.height, c.kwargs);
      test::StdoutCapture out;
      std::shared_ptr<InferBase> engine;
      try {
        engine = detail::createEngine(config, false, stores_.path());
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot init infer engine.");
        EXPECT_EQ(causeOf(e), c.cause ? c.cause : "");
      }
      const std::string printed = out.text();
      if (!c.engine) {
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(printed, std::string(c.lines) + (debug ? std::string(c.cause) + "\n" : ""));
        continue;
      }
      ASSERT_NE(engine, nullptr);
      if (built) {
        // The same sensor again: its engine, already built, says nothing.
        EXPECT_EQ(engine, built);
        EXPECT_EQ(printed, "Init infer engine\n");
      } else {
        EXPECT_EQ(printed, c.lines);
        built = engine;
      }
      if (std::string(c.engine) == "onnx") {
        auto onnx = std::dynamic_pointer_cast<OnnxInfer>(engine);
        ASSERT_NE(onnx, nullptr);
        EXPECT_EQ(onnx->_multi_model().has_value(), c.height == 160);
        EXPECT_EQ(onnx->using_cpu(), std::optional<bool>(true));
      } else {
        ASSERT_NE(std::dynamic_pointer_cast<RknnInfer>(engine), nullptr);
        EXPECT_FALSE(engine->using_cpu().has_value());
      }
    }
  }
}

TEST_F(Factory, UnreadableStoresPrintNothingButTheCause) {
  test::EnvGuard flag("TAVIX_DEBUG", "1");
  const ConfigManager config = configFor(board_, "", InferType::ONNX, SensorType::Orvo());
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const Case cases[] = {
      {"other password", utils::sealEnvelope("x", kitSetting("store_password") + "!"),
       "Authentication failed: wrong password or damaged file"},
      {"truncated", "short", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores_.write("orvo.edb", c.bytes);
    test::StdoutCapture out;
    try {
      detail::createEngine(config, true, stores_.path());
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot init infer engine.");
      if (c.cause) {
        EXPECT_EQ(causeOf(e), c.cause);
      }
      EXPECT_EQ(out.text(), causeOf(e) + "\n");  // no "Init infer engine"
    }
  }
}

TEST_F(Factory, NetworkFilesStandInForAMissingStore) {
  const EncryptDB shipped(false, (kitStores() / "orvo.edb").string(), kitSetting("store_password"));
  std::vector<Value> files;
  {
    test::StdoutCapture quiet;
    for (const char* key : {"depth-240x144.onnx", "diff-240x144.onnx", "flow-240x144.onnx"}) {
      const fs::path p = board_.path() / key;
      shipped.save_file(key, p.string());
      files.emplace_back(p.string());
    }
  }
  const ConfigManager config =
      configFor(board_, "", InferType::ONNX, SensorType::OrvoB(), 144, 240,
                {{"models", Value::tuple(files)}, {"fineness", 0.6}});
  test::StdoutCapture out;
  auto engine = detail::createEngine(config, false, stores_.path());
  EXPECT_EQ(out.text(), "Cannot find orvob infer config\ninfer session using CPU\n");
  EXPECT_NE(std::dynamic_pointer_cast<OnnxInfer>(engine), nullptr);
}

// A sensor closed and opened again, as a reconnect loop does: each call
// reads the store into a new object, and finds the engine built for the
// same networks; the table of engines does not grow.
TEST_F(Factory, OpeningASensorAgainFindsItsEngine) {
  const ConfigManager config = configFor(board_, "", InferType::ONNX, SensorType::Orvo());
  test::StdoutCapture quiet;
  auto first = detail::createEngine(config, true, stores_.path());
  const std::size_t engines = detail::onnxEngineCount();
  for (int cycle = 0; cycle < 8; ++cycle) {
    EXPECT_EQ(detail::createEngine(config, true, stores_.path()), first) << cycle;
  }
  EXPECT_EQ(detail::onnxEngineCount(), engines);
  // Other settings, or other networks under the same names, are another
  // engine.
  EXPECT_NE(detail::createEngine(configFor(board_, "", InferType::ONNX, SensorType::Orvo(), 144, 240,
                                           {{"fineness", 0.7}}),
                                 true, stores_.path()),
            first);
  // (Another sensor type's depth network in the depth entry.)
  const fs::path path = stores_.path() / "orvo.edb";
  EncryptDB changed(false, path.string(), kitSetting("store_password"));
  const EncryptDB finger(false, (kitStores() / "finger.edb").string(), kitSetting("store_password"));
  const std::string& finger_depth = entryBytes(finger, "depth-240x144.onnx");
  ASSERT_NE(finger_depth, entryBytes(changed, "depth-240x144.onnx"));
  changed.add_data("depth-240x144.onnx", Value::bytes(finger_depth));
  changed.save(path.string());
  auto other = detail::createEngine(config, true, stores_.path());
  EXPECT_NE(other, first);
  EXPECT_EQ(detail::createEngine(config, true, stores_.path()), other);
}

// A sensor opened again finds its engine by the store file's sealed bytes
// and opens nothing (no key is derived once the key cache is emptied). A
// store rewritten in place (the same file) between two opens is read
// again: other networks are another engine, the one those networks make
// from any file; a copy damaged in one byte, of the same size, fails as a
// bad store does; the first bytes back find the first engine, but not under
// another store password.
TEST_F(Factory, AStoreRewrittenInPlaceBetweenTwoOpensIsReadAgain) {
  const ConfigManager config = configFor(board_, "", InferType::ONNX, SensorType::Orvo());
  const fs::path path = stores_.path() / "orvo.edb";
  const std::string original = utils::readFileBytes(path, utils::kMaxDataFileBytes);
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  const auto rewrite = [&](const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good());
    ASSERT_EQ(inode(), before);  // in place, not a new file
  };
  const auto open = [&] { return detail::createEngine(config, true, stores_.path()); };
  const auto failureOf = [&]() -> std::string {
    try {
      open();
    } catch (const std::runtime_error& e) {
      return causeOf(e);
    }
    return "opened";
  };

  test::StdoutCapture quiet;
  const auto first = open();
  utils::detail::forgetKeys();
  const std::uint64_t derived = utils::detail::keyDerivations();
  EXPECT_EQ(open(), first);
  EXPECT_EQ(utils::detail::keyDerivations(), derived);

  // Other networks: another sensor type's depth network in the depth entry.
  test::TempDir elsewhere;
  const fs::path other_path = elsewhere.path() / "orvo.edb";
  {
    EncryptDB changed(false, path.string(), kitSetting("store_password"));
    const EncryptDB finger(false, (kitStores() / "finger.edb").string(), kitSetting("store_password"));
    changed.add_data("depth-240x144.onnx", Value::bytes(entryBytes(finger, "depth-240x144.onnx")));
    changed.save(other_path.string());
  }
  rewrite(utils::readFileBytes(other_path, utils::kMaxDataFileBytes));
  const auto other = open();
  EXPECT_NE(other, first);
  EXPECT_EQ(detail::createEngine(config, true, elsewhere.path()), other);

  std::string damaged = original;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
  rewrite(damaged);
  EXPECT_EQ(failureOf(), "Authentication failed: wrong password or damaged file");

  rewrite(original);
  {
    test::EnvGuard password("TAVIX_STORE_PASSWORD", kitSetting("store_password") + "!");
    EXPECT_EQ(failureOf(), "Authentication failed: wrong password or damaged file");
  }
  EXPECT_EQ(open(), first);
}

// The PyTorch engine likewise: a store read again into a new object finds
// the engine built for the same content; other content is another engine.
TEST_F(Factory, OpeningATorchSensorAgainFindsItsEngine) {
  struct Stub : InferBase {};
  int built = 0;
  registerTorchEngine([&built](std::shared_ptr<EncryptDB> edb, const std::string&,
                               const Kwargs&) -> std::shared_ptr<InferBase> {
    EXPECT_NE(edb, nullptr);
    ++built;
    return std::make_shared<Stub>();
  });
  const fs::path path = stores_.path() / "orvo.tedb";
  {
    test::StdoutCapture quiet;
    EncryptDB store;
    store.add_data("depth-240x144.onnx.config", Value::bytes("名: one"));
    store.add_data("depth-240x144.onnx.is_fused", Value(true));
    store.save(path.string());
  }
  const ConfigManager config = configFor(board_, "", InferType::Torch, SensorType::Orvo());
  test::StdoutCapture quiet;
  auto first = detail::createEngine(config, false, stores_.path());
  const std::size_t engines = detail::torchEngineCount();
  for (int cycle = 0; cycle < 8; ++cycle) {
    EXPECT_EQ(detail::createEngine(config, false, stores_.path()), first) << cycle;
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(detail::torchEngineCount(), engines);
  EncryptDB changed(false, path.string(), kitSetting("store_password"));
  changed.add_data("depth-240x144.onnx.is_fused", Value(false));
  changed.save(path.string());
  auto other = detail::createEngine(config, false, stores_.path());
  EXPECT_NE(other, first);
  EXPECT_EQ(detail::createEngine(config, false, stores_.path()), other);
  EXPECT_EQ(built, 2);
  // A maker that fails keeps nothing: the next call tries again.
  registerTorchEngine([](std::shared_ptr<EncryptDB>, const std::string&, const Kwargs&) -> std::shared_ptr<InferBase> {
    throw std::runtime_error("no engine");
  });
  EXPECT_THROW(detail::createEngine(configFor(board_, "", InferType::Torch, SensorType::Orvo(), 96, 160),
                                    false, stores_.path()),
               std::runtime_error);
  EXPECT_EQ(detail::torchEngineCount(), engines + 1);
}

// The kit's own stores, through the real factory: every type, both sizes
// on a desktop, both NPU boards.
TEST(KitEngines, EveryTypeAndBoardRuns) {
  test::TempDir board;
  std::set<const InferBase*> seen;
  for (const auto& type : tavixInterface::sensorTypes().members()) {
    SCOPED_TRACE(type.name());
    for (const auto& [w, h] : {std::pair{144, 240}, std::pair{96, 160}}) {
      test::StdoutCapture out;
      const std::size_t engines = detail::onnxEngineCount();
      auto engine = InferBase::create(configFor(board, "", InferType::ONNX, type, w, h));
      // Types whose stores hold the same networks share one engine, which
      // reports its sessions when it is built. An earlier test in this
      // process may have built it already: built is what the table says.
      const bool built = detail::onnxEngineCount() > engines;
      const bool new_here = seen.insert(engine.get()).second;
      if (!new_here) EXPECT_FALSE(built);
      EXPECT_EQ(out.text(), built ? "Init infer engine\ninfer session using CPU\n"
                                  : "Init infer engine\n");
      cv::Mat img(h, w, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
      EXPECT_EQ(engine->inferDiff(img).size(), cv::Size(w, h));
    }
    for (const std::string& board_text : {"rockchip,rk3588\0"s, "rockchip,rk3576\0"s}) {
      test::StdoutCapture out;
      auto engine = InferBase::create(configFor(board, board_text, std::nullopt, type));
      EXPECT_EQ(out.text(), "Init infer engine\n");
      ASSERT_NE(std::dynamic_pointer_cast<RknnInfer>(engine), nullptr);
      const cv::Mat img(160, 96, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
      const cv::Mat mask(160, 96, CV_32FC1, cv::Scalar(0));
      const AllInOneResult r = engine->inferAllInOne(img, img, mask);
      EXPECT_EQ(r.img_marker_free.type(), CV_32FC3);
      EXPECT_EQ(r.img_obj_enhance.type(), CV_32FC3);
      EXPECT_EQ(r.img_marker_enhance.type(), CV_32FC1);
      EXPECT_EQ(r.img_depth.size(), cv::Size(96, 160));
      EXPECT_EQ(r.flow.type(), CV_32FC3);
      EXPECT_GT(r.flow.rows, 8);
    }
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
