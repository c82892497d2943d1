// A data tree without ONNX Runtime: the kit and its stores work, only the
// loaders that need the runtime fail, and they say how to install it.

#include <functional>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/settings.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer {
namespace {

void expectNamesTheScript(const std::function<void()>& load) {
  try {
    load();
    ADD_FAILURE() << "loaded without a runtime";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("libonnxruntime.so.1"), std::string::npos) << text;
    EXPECT_NE(text.find("scripts/setup.sh"), std::string::npos) << text;
  }
}

TEST(WithoutOnnxRuntime, OnlyTheLoadersFail) {
  test::TempDir dir;
  utils::EncryptDB db;
  db.add_data("depth-240x144.onnx", utils::Value::bytes("model bytes"));
  db.add_data("multi-160x96.rknn", utils::Value::bytes(packRknnModel("model bytes")));
  {
    test::StdoutCapture quiet;
    db.save((dir.path() / "s.edb").string());
  }
  const utils::EncryptDB opened(false, (dir.path() / "s.edb").string(),
                                kitSetting("store_password"));
  EXPECT_EQ(opened.keys().size(), 2u);
  // A missing entry is reported as such before the runtime is looked for.
  EXPECT_THROW_MSG(load_to_onnx(opened, "none"), std::out_of_range, "none not found");
  expectNamesTheScript([&] { load_to_onnx(opened, "depth-240x144.onnx"); });
  expectNamesTheScript([&] { load_to_rknn(opened, "multi-160x96.rknn", "rk3588"); });
  // Asked again, the runtime is looked for again and still missing.
  expectNamesTheScript([&] { load_to_onnx(opened, "depth-240x144.onnx", false); });
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
