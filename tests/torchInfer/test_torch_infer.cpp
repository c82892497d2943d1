/*
 * Checks that PyTorch networks load from an encrypted store or from folders and run behind the
 * engine. The fixture builds tiny networks from text descriptions, saves seeded weights and files
 * them as store entries or folders. Tests then go from loading one entry, through choosing keys
 * for a whole engine, to comparing outputs of differently stored copies. Console output is
 * captured throughout, because the printed lines also serve as evidence of what was loaded and in
 * which order.
 */
#include "tavixsdk/tavixInfer/torch/torchInfer.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/torch/nn_block.h"
#include "tavixsdk/torchconf/general.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tests/support/support.h"
#include "tests/torchconf/torch_support.h"
#include "tests/utils/pyoracle.h"
#include "tavix_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

using utils::Value;
namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

// Three small networks of the engine's kinds, over tactile and general
// blocks: depth (3 → 1 channel), marker-free (3 → 3), flow (two masks →
// 3 channels, the current mask minus the reference through a 1×1 unit
// without bias, so swapping the masks negates it).
const char* kDepth =
    "forwards: [[s]]\ns:\n  - [0, -1, Conv, [3, 4, 3]]\n  - [1, -1, RepConv, [4, 1, 3]]\n";
const char* kDiff =
    "forwards: [[s]]\ns:\n  - [0, -1, DiffBlock2, [3, 4, 1]]\n"
    "  - [1, -1, Conv, [4, 3, 1, 1, null, false, sigmoid]]\n";
const char* kFlow =
    "forwards: [[s]]\ns:\n  - [0, -1, ADD, [-1]]\n  - [1, -1, Conv, [1, 3, 1, 1, null, false, null]]\n";

// Holds the scratch folder and the file counter that the weight builders share. Networks pass
// through real checkpoint files, so the loaders receive the same bytes that saving produces.
class TorchEngine : public ::testing::Test {
 protected:
  void SetUp() override { register_tactile_blocks(); }

  // A network of `description` with its batch norms moved off their
  // initial values; `fused` and `halved` give the store's layouts.
  std::string weights(const char* description, bool fused, bool halved, int seed) {
    // Seeding before construction makes the initial weights repeatable. Two calls with the same
    // description and seed describe the same network, even when one is fused and halved and the
    // other is not.
    torch::manual_seed(seed);
    auto m = std::make_shared<torchconf::BaseModel>(dir_.write("d.yaml", description));
    // This has to come before fusing, which leaves no batch norms behind. With their statistics
    // moved, folding them wrongly would change the output.
    test::randomiseBatchNorms(*m);
    if (fused) {
      test::StdoutCapture quiet;
      m->fuse();
    }
    if (halved) torchconf::half(*m);
    // The counter gives each call its own checkpoint name, so networks built in one test do not
    // overwrite each other's files.
    const std::string name = "w" + std::to_string(n_++);
    torchconf::save_model(dir_.path(), *m, name);
    return utils::readFileBytes(dir_.path() / ("checkpoint_" + name + ".pth"));
  }

  // Puts (key, weights) and (key.config, description) into `store`.
  void put(utils::EncryptDB& store, const std::string& key, const char* description, bool fused = false,
           bool halved = false, int seed = 1) {
    // The weights go in before their description. Key choice follows insertion order, so the
    // reverse order would offer the .config key first.
    store.add_data(key, Value::bytes(weights(description, fused, halved, seed)));
    store.add_data(key + ".config", Value::bytes(description));
    if (fused) store.add_data(key + ".is_fused", Value::bytes(""));
  }

  std::shared_ptr<utils::EncryptDB> store() { return std::make_shared<utils::EncryptDB>(); }

  // A network folder: config.yaml and unfused float32 weights.
  fs::path folder(const std::string& name, const char* description, int seed) {
    const fs::path d = dir_.path() / name;
    fs::create_directories(d);
    dir_.write(name + "/config.yaml", description);
    const std::string w = weights(description, false, false, seed);
    dir_.write(name + "/checkpoint_best.pth", w);
    return d;
  }

  // The same size, channel count and seed give the same pixels. Values are uniform from 0 to 1,
  // and each test picks its seeds so that its images differ.
  static cv::Mat image(int h, int w, int channels, int seed) {
    cv::Mat m(h, w, CV_32FC(channels));
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    return m;
  }

  test::TempDir dir_;
  int n_ = 0;
};

TEST_F(TorchEngine, LoadToTorchChecksTheDescriptionFirstAndTheWeightsAfterBuilding) {
  auto s = store();
  put(*s, "depth-9x7.onnx-fp16", kDepth, true, true);
  // A description without weights separates the two checks: building succeeds and only the later
  // weight lookup fails.
  s->add_data("only.config", Value::bytes(kDepth));
  {
    test::StdoutCapture out;
    EXPECT_THROW_MSG(load_to_torch(*s, "missing"), std::out_of_range, "missing not found");
    EXPECT_EQ(out.text(), "");  // nothing built
  }
  {
    test::StdoutCapture out;
    EXPECT_THROW_MSG(load_to_torch(*s, "only"), std::out_of_range, "only");
    EXPECT_NE(out.text().find("module"), std::string::npos);  // the construction table printed first
  }
  test::StdoutCapture out;
  auto m = load_to_torch(*s, "depth-9x7.onnx-fp16");
  // The key contains "fp16", which is what puts the loaded network in half precision.
  EXPECT_TRUE(m->halfOnCpu());
  EXPECT_TRUE(m->is_training());  // the caller switches
  EXPECT_NE(out.text().find("Fusing layers... "), std::string::npos);
  EXPECT_NE(out.text().find("Model loaded from <in-memory stream of "), std::string::npos);
  for (const auto& [k, t] : torchconf::state_dict(*m)) EXPECT_EQ(k.find(".bn."), std::string::npos) << k;
  // "fp16" is case-sensitive; ".is_fused" counts by presence only.
  put(*s, "depth-9x7.onnx-FP16", kDepth, false, false);
  auto upper = load_to_torch(*s, "depth-9x7.onnx-FP16");
  EXPECT_FALSE(upper->halfOnCpu());
  // The earlier network is still held in upper, so a different pointer really means a different
  // object.
  EXPECT_NE(load_to_torch(*s, "depth-9x7.onnx-FP16"), upper);  // each call builds anew
}

TEST_F(TorchEngine, KeyChoiceFollowsTheStoreOrder) {
  struct Case {
    std::string name;
    std::function<void(utils::EncryptDB&)> fill;
    std::string error;  // empty: an engine
  };
  // Adds one complete set in the order depth, diff, flow. The cases below call it before or after
  // their extra entries, because position in the store decides which key is taken.
  auto all = [this](utils::EncryptDB& s) {
    put(s, "depth-9x7.onnx-fp16.pth", kDepth, true, true);
    put(s, "diff-9x7.onnx-fp16.pth", kDiff, true, true);
    put(s, "flow-9x7.onnx-fp16.pth", kFlow, true, true);
  };
  const std::vector<Case> cases = {
      {"every kind", all, ""},
      {"a second key of a kind is never touched",
       [&](utils::EncryptDB& s) {
         // These entries follow the good depth key. Neither the weights nor the description can be
         // parsed, so an engine that read them would throw.
         all(s);
         s.add_data("depth-9x7.onnx-b", Value::bytes("not weights"));
         s.add_data("depth-9x7.onnx-b.config", Value::bytes("- [broken"));
       },
       ""},
      {"multi- keys and other sizes are ignored",
       [&](utils::EncryptDB& s) {
         put(s, "multi-9x7.onnx", kDepth);
         put(s, "depth-90x7.onnx", kDepth);
         all(s);
       },
       ""},
      {"no onnx in the keys", [&](utils::EncryptDB& s) {
         put(s, "depth-9x7.pth", kDepth);
         put(s, "diff-9x7.pth", kDiff);
         put(s, "flow-9x7.pth", kFlow);
       },
       "No 9x7 model found in edb or kwargs."},
      {"the description entry qualifies first",
       [&](utils::EncryptDB& s) {
         // Added first, this key itself matches as a depth network. The loader then wants a
         // description under depth-9x7.onnx.config.config, finds none, and names the key it was
         // given.
         s.add_data("depth-9x7.onnx.config", Value::bytes(kDepth));
         all(s);
       },
       "depth-9x7.onnx.config not found"},
      {"no flow network after loading the others",
       [&](utils::EncryptDB& s) {
         put(s, "depth-9x7.onnx-fp16.pth", kDepth, true, true);
         put(s, "diff-9x7.onnx-fp16.pth", kDiff, true, true);
       },
       "No 9x7 model found in edb or kwargs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    c.fill(*s);
    test::StdoutCapture out;
    if (c.error.empty()) {
      auto engine = TorchInfer::make(s, "9x7");
      EXPECT_TRUE(engine->_depth_model() && engine->_diff_model() && engine->_flow_model());
      // load_to_torch returns a network in training mode, so this shows that the engine makes the
      // switch to evaluation.
      EXPECT_FALSE(engine->_depth_model()->is_training());
      EXPECT_FALSE(engine->using_cpu().has_value());
      EXPECT_EQ(TorchInfer::make(s, "9x7"), engine);  // equal arguments, the same engine
    } else {
      EXPECT_THAT([&] { TorchInfer::make(s, "9x7"); },
                  ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr(c.error)));
    }
  }
  // The flow missing: depth and diff were loaded (their lines printed) first.
  auto s = store();
  put(*s, "depth-9x7.onnx", kDepth);
  put(*s, "diff-9x7.onnx", kDiff);
  test::StdoutCapture out;
  EXPECT_THROW(TorchInfer::make(s, "9x7"), std::runtime_error);
  // Counts the load lines; searching on from at + 1 steps past each match. Two loads show that the
  // missing flow key is noticed only after depth and diff are in.
  std::size_t loads = 0;
  for (std::size_t at = out.text().find("Model loaded from"); at != std::string::npos;
       at = out.text().find("Model loaded from", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 2u);
  EXPECT_THROW_MSG(TorchInfer::make(nullptr, "9x7"), std::runtime_error, "No 9x7 model found in edb or kwargs.");
  // This store still lacks a flow network, so getting the argument error shows that arguments are
  // checked before the networks are looked up.
  EXPECT_THROW_MSG(TorchInfer::make(s, "9x7", utils::ValueDict{{Value("edb"), Value(1)}}), std::invalid_argument,
                   "TorchInfer() got multiple values for argument 'edb'");
  EXPECT_THROW(TorchInfer::make(s, "9x7", utils::ValueDict{{Value("models"), Value::list({"a"})}}),
               std::invalid_argument);  // a list is unhashable
}

// OpenBLAS, the system's BLAS here, starts its own pool of one thread per
// CPU; the first engine gives it the kit's LibTorch thread count.
TEST_F(TorchEngine, TheSystemBlasPoolGetsTheTorchThreadCount) {
  using GetThreads = int (*)();
  // Looks the function up among the libraries already loaded, so the test needs no link to
  // OpenBLAS and can skip when another BLAS is in use.
  auto* blas_threads = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  if (blas_threads == nullptr) GTEST_SKIP() << "the system's BLAS is not OpenBLAS";
  auto s = store();
  put(*s, "depth-9x7.onnx-fp16.pth", kDepth, true, true);
  put(*s, "diff-9x7.onnx-fp16.pth", kDiff, true, true);
  put(*s, "flow-9x7.onnx-fp16.pth", kFlow, true, true);
  test::StdoutCapture out;
  TorchInfer::make(s, "9x7");
  EXPECT_EQ(blas_threads(), threadsSetting("torch_threads", "1"));
}

TEST_F(TorchEngine, FoldersAndFusedHalfStoreEntriesOfTheSameWeightsAgree) {
  const auto depth = folder("depth_net", kDepth, 3);
  const auto diff = folder("diff_net", kDiff, 4);
  const auto flow = folder("flow_net", kFlow, 5);
  auto s = store();
  // Seeds 3, 4 and 5 repeat those of the folders above. The two engines therefore differ only by
  // fusing and by the precision the weights were saved in.
  put(*s, "depth-9x7.onnx-fp16", kDepth, true, true, 3);
  put(*s, "diff-9x7.onnx-fp16", kDiff, true, true, 4);
  put(*s, "flow-9x7.onnx-fp16", kFlow, true, true, 5);
  test::StdoutCapture quiet;
  // The store is not read when folders are given.
  const auto models = Value::tuple({flow.string(), depth.string(), diff.string()});
  auto from_folders = TorchInfer::make(s, "9x7", utils::ValueDict{{Value("models"), models}});
  auto from_store = TorchInfer::make(s, "9x7");
  EXPECT_NE(from_folders, from_store);
  // The folder weights were saved as float32, yet the engine holds them in half precision.
  EXPECT_TRUE(from_folders->_depth_model()->halfOnCpu());

  const cv::Mat img = image(9, 7, 3, 1);
  const cv::Mat a = from_folders->inferDepth(img), b = from_store->inferDepth(img);
  ASSERT_EQ(a.size(), cv::Size(7, 9));
  EXPECT_EQ(a.type(), CV_32FC1);
  // The bound is relative for peaks above 1 and absolute below: a peak of 5 allows 0.1, a peak of
  // 0.3 allows 0.02.
  EXPECT_LT(cv::norm(a, b, cv::NORM_INF), 2e-2 * std::max(1.0, cv::norm(a, cv::NORM_INF)));
  const cv::Mat da = from_folders->inferDiff(img), db = from_store->inferDiff(img);
  EXPECT_EQ(da.type(), CV_32FC3);
  EXPECT_LT(cv::norm(da, db, cv::NORM_INF), 1e-2);

  // Comparing a matrix gives 0 or 255 in 8 bits, so the conversions below scale by 1/255 to get
  // float masks of 0 and 1.
  cv::Mat ref = image(9, 7, 1, 2) > 0.5f, cur = image(9, 7, 1, 3) > 0.5f;
  ref.convertTo(ref, CV_32F, 1.0 / 255);
  cur.convertTo(cur, CV_32F, 1.0 / 255);
  const cv::Mat f = from_store->inferMarker(cur, ref);
  EXPECT_EQ(f.type(), CV_32FC3);
  EXPECT_EQ(f.size(), cv::Size(7, 9));
  cv::Mat swapped = from_store->inferMarker(ref, cur);
  EXPECT_LT(cv::norm(f, -swapped, cv::NORM_INF), 1e-6);
  // Two all-zero fields would also pass the negation check, so the flow must be non-zero
  // somewhere.
  EXPECT_GT(cv::norm(f, cv::NORM_INF), 0);
  EXPECT_LT(cv::norm(f, from_folders->inferMarker(cur, ref), cv::NORM_INF), 1e-2);

  // Every axis of length one goes: a single row of depth is a row.
  const cv::Mat row = from_store->inferDepth(image(1, 7, 3, 4));
  EXPECT_EQ(row.total(), 7u);
  // With one row the three-channel output squeezes from (1, 3, 1, 7) to (3, 7), which lacks the
  // third axis a colour image needs.
  EXPECT_THROW(from_store->inferDiff(image(1, 7, 3, 4)), c10::Error);
  EXPECT_THROW_MSG(from_store->inferAllInOne(img, img, image(9, 7, 1, 5)), std::logic_error,
                   "inferAllInOne not implemented");
}

TEST_F(TorchEngine, AnEntryWithoutHalfPrecisionFailsAtItsFirstPass) {
  auto s = store();
  put(*s, "depth-9x7.onnx", kDepth);
  put(*s, "diff-9x7.onnx", kDiff);
  put(*s, "flow-9x7.onnx", kFlow);
  test::StdoutCapture quiet;
  // Building the engine succeeds with float32 entries; the error appears only when an image is
  // passed through.
  auto engine = TorchInfer::make(s, "9x7");
  EXPECT_THROW(engine->inferDepth(image(9, 7, 3, 6)), c10::Error);
}

// The tensor library's own torch.save of a state dict, as a store entry.
TEST_F(TorchEngine, AnEntrySavedByTheTensorLibraryLoads) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  const char* kModel = "forwards: [[s]]\ns:\n  - [0, -1, Conv, [3, 4, 3]]\n  - [1, -1, RepConv, [4, 2, 3]]\n";
  // The script returns one byte string: the input, the network's output, then the saved state
  // dict. It switches to evaluation before the pass, so the output uses the stored batch norm
  // statistics.
  const std::string source =
      std::string("exec(open(") + utils::pyRepr(Value(TAVIX_TORCH_REFERENCE)) + ").read())\n" +
      "import io\ntorch.manual_seed(7)\n" + "m = Sequential(" + utils::pyRepr(Value(kModel)) + ")\n" +
      "randomise_batch_norms(m)\nm.eval()\n" +
      "x = torch.rand(1, 3, 9, 7)\nb = io.BytesIO()\ntorch.save(m.state_dict(), b)\n" +
      "out = x.numpy().tobytes() + m(x).detach().numpy().tobytes() + b.getvalue()\n";
  auto answer = test::PyOracle::ask("torch_bytes", {source, ""});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Float32 takes 4 bytes, so the input fills 3 * 9 * 7 * 4 = 756 bytes and the output 504. The
  // state dict starts at byte 1260.
  const std::size_t nx = 3 * 9 * 7 * 4, ny = 2 * 9 * 7 * 4;
  auto s = store();
  s->add_data("k", Value::bytes(answer.bytes.substr(nx + ny)));
  s->add_data("k.config", Value::bytes(kModel));
  test::StdoutCapture quiet;
  auto m = load_to_torch(*s, "k");
  // Matches the evaluation mode of the Python side; in training mode batch norm would use the
  // statistics of this one input instead.
  m->eval();
  // from_blob only points into the answer's bytes; clone gives the tensor memory of its own.
  const torch::Tensor x = torch::from_blob(answer.bytes.data(), {1, 3, 9, 7}, torch::kFloat32).clone();
  const torch::Tensor want = torch::from_blob(answer.bytes.data() + nx, {1, 2, 9, 7}, torch::kFloat32).clone();
  // The allowed gap is 1e-5 plus 1e-4 of the expected value, so an expected 1.0 may be off by
  // 1.1e-4.
  EXPECT_TRUE(torch::allclose(m->predict(x).tensor(), want, 1e-4, 1e-5));
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
