/*
 * Checks the ONNX and RKNN engines with tiny networks whose outputs reveal exactly which values,
 * channels and precision reached them. The Engines fixture generates the networks once per test
 * suite, packs them into in-memory stores and builds engines through make(); the tests then
 * compare the results with values recomputed here, mostly after the same rounding to half
 * precision. Npu adds wrapped containers and a private temporary directory on top of that fixture.
 * The networks take images of kH x kW only, whatever size the store keys name, because that size
 * serves just to choose entries and layout.
 */
#include "tavixsdk/tavixInfer/inference/inference.h"

#include <map>
#include <thread>

#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"
#include "tests/tavixInfer/inference/pyfixtures.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using utils::EncryptDB;
using utils::Value;

// Height and width differ, so swapped axes show up as a wrong shape. The fixture script is given
// the same two numbers, which keeps image() and the networks in agreement.
constexpr int kH = 11;  // odd sizes, not multiples of anything
constexpr int kW = 7;

// Tiny models written by python3-onnx, each with a behaviour the tests can
// see through (fixtures.py): diff_identity, depth_weighted, depth_zero,
// flow_delta, multi_probe, diff_flat, rknn_probe, rknn_four, rknn_six.
class Engines : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so Npu, which inherits it, generates its own
  // set. Without the fixtures dir_ stays null, and model() dereferences it, so no test body may
  // run in that case.
  static void SetUpTestSuite() {
    if (!test::fixturesAvailable()) return;
    dir_ = new test::TempDir();
    test::runFixtures({"tiny", dir_->path().string(), std::to_string(kH), std::to_string(kW)});
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless when nothing was generated, and the reset lets the next suite
    // start from a clean pointer.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { TAVIX_REQUIRE_FIXTURES(); }

  static fs::path model(const std::string& name) { return dir_->path() / (name + ".onnx"); }
  static Value bytesOf(const std::string& name) {
    return Value::bytes(utils::readFileBytes(model(name)));
  }
  // A store holding the named tiny models under the given keys, in order.
  static std::shared_ptr<EncryptDB> store(
      const std::vector<std::pair<std::string, std::string>>& entries) {
    // Insertion order matters to callers: KeyChoice relies on the first matching key being the one
    // chosen.
    auto db = std::make_shared<EncryptDB>();
    for (const auto& [key, name] : entries) {
      // The name "broken" is reserved: no file is read for it, and the entry gets bytes that ONNX
      // Runtime can't parse. Other names must exist as generated models.
      db->add_data(key, name == "broken" ? Value::bytes("not a model") : bytesOf(name));
    }
    return db;
  }
  // One network of each kind under 240x144 keys, the smallest store that gives the separate
  // layout. Every call returns a new store object with equal contents, which
  // OneEnginePerArgumentSet depends on.
  static std::shared_ptr<EncryptDB> separateStore() {
    return store({{"depth-240x144.onnx", "depth_weighted"},
                  {"diff-240x144.onnx", "diff_identity"},
                  {"flow-240x144.onnx", "flow_delta"}});
  }
  static std::shared_ptr<OnnxInfer> quietly(std::shared_ptr<EncryptDB> db, const std::string& size,
                                            bool use_gpu = false, const Kwargs& kw = {}) {
    // Swallows the provider line that make() prints. Tests that check this line call make()
    // directly under a capture of their own.
    test::StdoutCapture out;
    return OnnxInfer::make(std::move(db), size, use_gpu, kw);
  }

  static cv::Mat image(int channels, unsigned seed) {
    // The same channel count and seed give the same pixels again, so a test can call this twice
    // instead of keeping a copy.
    cv::Mat m(kH, kW, CV_32FC(channels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, -0.2, 1.3);  // beyond 0..1 as well: nothing clips
    return m;
  }
  // The value a network sees: the nearest half.
  static cv::Mat halved(const cv::Mat& m) {
    cv::Mat out = m.clone();
    // reshape(1) makes a one-channel view of the same memory, so writing through flat changes out,
    // while the clone keeps the argument intact. Example: 0.3f has no exact half, the nearest
    // being 1229/4096, so it comes back as about 0.300049.
    cv::Mat flat = out.reshape(1);
    for (auto it = flat.begin<float>(); it != flat.end<float>(); ++it) {
      *it = detail::halfToFloat(detail::floatToHalf(*it));
    }
    return out;
  }
  static void expectSame(const cv::Mat& a, const cv::Mat& b) {
    // Type and size come first because cv::norm needs matching arrays. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    ASSERT_EQ(a.type(), b.type());
    ASSERT_EQ(a.size(), b.size());
    // A largest difference of exactly 0.0 allows no tolerance, so even a single extra rounding
    // step in an engine fails here.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
  }

  static test::TempDir* dir_;
};
test::TempDir* Engines::dir_ = nullptr;

// ---------------------------------------------------------------- model choice

TEST_F(Engines, KeyChoice) {
  // Each row describes a store and a size, then either the exact refusal or the depth model that
  // must have been picked. The two depth models are told apart by their output alone: depth_zero
  // gives only zeros, depth_weighted does not.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string size;
    const char* error;  // nullptr: built; "*": ONNX Runtime's own error
    const char* depth;  // the depth model chosen, when built separately
  };
  // Kept apart so that most rows vary only their depth entry; with() appends these two behind it,
  // and a refusal then comes from the depth key alone.
  const std::vector<std::pair<std::string, std::string>> diff_flow = {
      {"diff-240x144.onnx", "diff_identity"}, {"flow-240x144.onnx", "flow_delta"}};
  // Takes its argument by value and extends that copy, so diff_flow stays the same for every row.
  auto with = [&](std::vector<std::pair<std::string, std::string>> first) {
    first.insert(first.end(), diff_flow.begin(), diff_flow.end());
    return first;
  };
  // Matching is by substring and case-sensitive: "onnx/depth-240x144.bin" qualifies through its
  // directory part, "Depth-240x144.onnx" does not. The size text also selects the layout: "160x96"
  // accepts only a combined network, even with all three separate ones present, whereas "160X96"
  // is treated like any other size and ignores its "multi" entry.
  const Case cases[] = {
      {"first qualifying key wins",
       with({{"depth-240x144.onnx", "depth_weighted"}, {"depth-240x144-b.onnx", "depth_zero"}}),
       "240x144", nullptr, "depth_weighted"},
      {"in store order",
       with({{"depth-240x144-b.onnx", "depth_zero"}, {"depth-240x144.onnx", "depth_weighted"}}),
       "240x144", nullptr, "depth_zero"},
      {"runtime word anywhere", with({{"onnx/depth-240x144.bin", "depth_weighted"}}), "240x144",
       nullptr, "depth_weighted"},
      {"prefix case counts", with({{"Depth-240x144.onnx", "depth_weighted"}}), "240x144",
       "No 240x144 model found in edb or kwargs.", nullptr},
      {"runtime word case counts", with({{"depth-240x144.ONNX", "depth_weighted"}}), "240x144",
       "No 240x144 model found in edb or kwargs.", nullptr},
      {"other size", with({{"depth-160x96.onnx", "depth_weighted"}}), "240x144",
       "No 240x144 model found in edb or kwargs.", nullptr},
      {"combined keys ignored when separate",
       with({{"multi-240x144.onnx", "multi_probe"}}), "240x144",
       "No 240x144 model found in edb or kwargs.", nullptr},
      {"160x96 never falls back",
       {{"depth-160x96.onnx", "depth_weighted"}, {"diff-160x96.onnx", "diff_identity"},
        {"flow-160x96.onnx", "flow_delta"}},
       "160x96", "No 160x96 model found in edb or kwargs.", nullptr},
      {"160X96 is another size",
       {{"depth-160X96.onnx", "depth_weighted"}, {"diff-160X96.onnx", "diff_identity"},
        {"flow-160X96.onnx", "flow_delta"}, {"multi-160X96.onnx", "multi_probe"}},
       "160X96", nullptr, "depth_weighted"},
      {"missing flow after depth and diff opened",
       {{"depth-240x144.onnx", "depth_weighted"}, {"diff-240x144.onnx", "diff_identity"}},
       "240x144", "No 240x144 model found in edb or kwargs.", nullptr},
      // A broken depth entry fails in ONNX Runtime, not as a missing network:
      // the sessions are opened before the missing one is noticed.
      {"depth opened before the flow is missed",
       {{"depth-240x144.onnx", "broken"}, {"diff-240x144.onnx", "diff_identity"}}, "240x144",
       "*", nullptr},
      {"empty store", {}, "240x144", "No 240x144 model found in edb or kwargs.", nullptr},
  };
  const cv::Mat img = image(3, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = store(c.entries);
    // The text of ONNX Runtime's error isn't pinned down, only that it is a runtime_error other
    // than the missing-network message. An exception of another type escapes the catch and fails
    // the test.
    if (c.error && std::string(c.error) == "*") {
      try {
        quietly(db, c.size);
        ADD_FAILURE() << "built";
      } catch (const std::runtime_error& e) {
        EXPECT_STRNE(e.what(), "No 240x144 model found in edb or kwargs.");
      }
      continue;
    }
    if (c.error) {
      EXPECT_THROW_MSG(quietly(db, c.size), std::runtime_error, c.error);
      continue;
    }
    auto engine = quietly(db, c.size);
    EXPECT_FALSE(engine->_multi_model().has_value());
    const cv::Mat depth = engine->inferDepth(img);
    // Compares two booleans. With depth_zero first in the store the norm is 0.0 and the name
    // matches, so true equals true; with depth_weighted both sides are false. Picking the wrong
    // model makes them differ.
    EXPECT_EQ(cv::norm(depth, cv::NORM_INF) == 0.0, std::string(c.depth) == "depth_zero");
  }
  // Without a store and without network files nothing can be built.
  EXPECT_THROW_MSG(quietly(nullptr, "240x144"), std::runtime_error,
                   "No 240x144 model found in edb or kwargs.");
}

// The store also has a depth entry of the right size, yet at 160x96 it isn't opened: the handle is
// null and inferDepth throws. The optional tells the layouts apart, being empty in a separate
// engine and holding a session in a combined one.
TEST_F(Engines, CombinedLayoutHasOnlyTheCombinedSession) {
  auto engine = quietly(store({{"depth-160x96.onnx", "depth_weighted"},
                               {"multi-160x96.onnx", "multi_probe"}}),
                        "160x96");
  ASSERT_TRUE(engine->_multi_model().has_value());
  EXPECT_TRUE(*engine->_multi_model());
  EXPECT_FALSE(engine->_depth_model());
  EXPECT_FALSE(engine->_diff_model());
  EXPECT_FALSE(engine->_flow_model());
  EXPECT_THROW(engine->inferDepth(image(3, 1)), std::runtime_error);
  EXPECT_THROW(engine->inferMarker(image(1, 1), image(1, 2)), std::runtime_error);
  // The reverse holds as well: three separate networks are not put together to answer a combined
  // pass.
  auto separate = quietly(separateStore(), "240x144");
  EXPECT_THROW(separate->inferAllInOne(image(3, 1), image(3, 2), image(1, 3)), std::runtime_error);
}

// ---------------------------------------------------------------- passes

TEST_F(Engines, SeparatePassesConvertLayoutAndPrecision) {
  auto engine = quietly(separateStore(), "240x144");
  const cv::Mat img = image(3, 11);
  // Compared again at the end, since an engine that converted or rounded in the caller's own
  // buffer would go unnoticed otherwise.
  const cv::Mat img_copy = img.clone();

  // Marker-free: the network returns its input, i.e. what it received.
  expectSame(engine->inferDiff(img), halved(img));

  // Depth: 1 x 1 x h x w of float64 -> h x w float32.
  const cv::Mat depth = engine->inferDepth(img);
  ASSERT_EQ(depth.type(), CV_32FC1);
  const cv::Mat h = halved(img);
  for (int r = 0; r < kH; ++r) {
    for (int x = 0; x < kW; ++x) {
      const auto p = h.at<cv::Vec3f>(r, x);
      // The weights 1, 2 and 4 make channel order visible: a pixel (0.5, 0.25, 1) gives 5, but 3.5
      // if its channels were reversed. The small tolerance leaves room for rounding in the sum.
      EXPECT_NEAR(depth.at<float>(r, x), p[0] + 2 * p[1] + 4 * p[2], 1e-5) << r << "," << x;
    }
  }

  // Flow: (deform - ref, ref, deform) in float16 -> channels last, float32.
  // Masks of 0/1 with a few other values.
  cv::Mat deform = image(1, 12) > 0.5;
  cv::Mat ref = image(1, 13) > 0.5;
  // A cv::Mat comparison yields bytes of 0 or 255, so the scale turns them into floats of 0 and 1.
  deform.convertTo(deform, CV_32F, 1.0 / 255);
  ref.convertTo(ref, CV_32F, 1.0 / 255);
  // 0 and 1 survive half precision unchanged; this one value can't, so it proves that the mask
  // really is rounded on its way in.
  ref.at<float>(3, 4) = 0.3f;
  const cv::Mat deform_copy = deform.clone();
  const cv::Mat ref_copy = ref.clone();
  // The deformed mask goes first and the reference second, while the network returns them in the
  // opposite order in channels 1 and 2.
  const cv::Mat flow = engine->inferMarker(deform, ref);
  ASSERT_EQ(flow.type(), CV_32FC3);
  ASSERT_EQ(flow.size(), cv::Size(kW, kH));
  const cv::Mat hd = halved(deform);
  const cv::Mat hr = halved(ref);
  for (int r = 0; r < kH; ++r) {
    for (int x = 0; x < kW; ++x) {
      const auto f = flow.at<cv::Vec3f>(r, x);
      // A swap of the two input names would exchange channels 1 and 2.
      EXPECT_EQ(f[1], hr.at<float>(r, x));
      EXPECT_EQ(f[2], hd.at<float>(r, x));
      // The difference is rounded a second time because the network subtracts in float16. Two
      // halves can differ by a value that is no half itself: 1 - 1229/4096 = 2867/4096 needs 12
      // significant bits, and a half holds 11.
      EXPECT_EQ(f[0], detail::halfToFloat(detail::floatToHalf(hd.at<float>(r, x) - hr.at<float>(r, x))));
    }
  }
  EXPECT_EQ(hr.at<float>(3, 4), detail::halfToFloat(detail::floatToHalf(0.3f)));
  expectSame(img, img_copy);  // nothing the caller passed changes
  expectSame(deform, deform_copy);
  expectSame(ref, ref_copy);
}

TEST_F(Engines, CombinedPassAndMarkerFreeThroughIt) {
  // Here one network produces all five results, each computed from its own mix of inputs, so that
  // swapped inputs or outputs show up as wrong values.
  auto engine = quietly(store({{"multi-160x96.onnx", "multi_probe"}}), "160x96");
  const cv::Mat img = image(3, 21);
  const cv::Mat ref = image(3, 22);
  cv::Mat mask = image(1, 23);
  const cv::Mat img_copy = img.clone();
  const cv::Mat ref_copy = ref.clone();
  const cv::Mat mask_copy = mask.clone();

  const AllInOneResult r = engine->inferAllInOne(img, ref, mask);
  expectSame(r.img_marker_free, halved(img));
  expectSame(r.img_obj_enhance, halved(ref));
  expectSame(r.img_marker_enhance, halved(mask));  // two axes
  ASSERT_EQ(r.img_depth.type(), CV_32FC1);         // int32 -> float32, two axes
  const cv::Mat h = halved(img);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The network scales the first channel by 1000 and cuts it to an integer, towards zero.
      // Examples: 0.5 gives 500, and -0.1, which is about -0.099976 as a half, gives -99 and not
      // -100.
      EXPECT_EQ(r.img_depth.at<float>(y, x),
                static_cast<float>(static_cast<int>(h.at<cv::Vec3f>(y, x)[0] * 1000.0f)));
    }
  }
  cv::Mat diff;
  // Only the inputs are rounded here. The difference itself is compared in float32 without the
  // second rounding that the separate flow network needs.
  cv::subtract(halved(img), halved(ref), diff);
  expectSame(r.flow, diff);
  expectSame(img, img_copy);
  expectSame(ref, ref_copy);
  expectSame(mask, mask_copy);

  // Without a marker-free network, inferDiff is the combined pass given the
  // image twice and a zero mask.
  const cv::Mat zeros = cv::Mat::zeros(kH, kW, CV_32FC1);
  expectSame(engine->inferDiff(img), engine->inferAllInOne(img, img, zeros).img_marker_free);
  // The third result fed back as the reference mask: a single-channel Mat
  // is H x W x 1 already.
  EXPECT_NO_THROW(engine->inferAllInOne(img, ref, r.img_marker_enhance));
}

TEST_F(Engines, BadArraysAndOutputsFailClearly) {
  auto engine = quietly(separateStore(), "240x144");
  // Three dimensions with one channel hold as many values as an 11 x 7 image with three channels,
  // but the engine accepts only the latter. The Mat stays unfilled because it is refused for its
  // shape.
  const int sizes[] = {kH, kW, 3};
  EXPECT_THROW_MSG(engine->inferDiff(cv::Mat(3, sizes, CV_32FC1)), std::invalid_argument,
                   "image must be a height x width x channels array, not of shape (11, 7, 3)");
  // ONNX Runtime's own refusal of a wrong size reaches the caller.
  EXPECT_THROW(engine->inferDiff(cv::Mat(5, 5, CV_32FC3, cv::Scalar::all(0))), std::runtime_error);

  // diff_flat has the input and output names of a marker-free network, so the engine opens; its
  // output shape can only be found wrong once a pass runs.
  auto flat = quietly(store({{"depth-240x144.onnx", "depth_weighted"},
                             {"diff-240x144.onnx", "diff_flat"},
                             {"flow-240x144.onnx", "flow_delta"}}),
                      "240x144");
  // Of (1, 3, 1, 7) only the axes 3 and 7 are longer than one. That leaves two where height, width
  // and channels are needed, and the error names the output and its full shape.
  EXPECT_THROW_MSG(flat->inferDiff(image(3, 1)), std::runtime_error,
                   "network output \"image_plain\" of shape (1, 3, 1, 7) does not have 3 axes "
                   "longer than one");
}

TEST_F(Engines, ConcurrentCallsGiveTheSameResults) {
  auto engine = quietly(separateStore(), "240x144");
  const cv::Mat img = image(3, 31);
  // Computed before any thread starts, so the concurrent results are measured against an
  // undisturbed call.
  const cv::Mat want = engine->inferDepth(img);
  std::vector<std::thread> threads;
  // The threads only count mismatches, 60 comparisons in all, and the main thread does the single
  // assertion after they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (cv::norm(engine->inferDepth(img), want, cv::NORM_INF) != 0.0) ++wrong;
      }
    });
  }
  // Joining has to come before the count is read, and before the vector goes away: destroying a
  // thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- identity

TEST_F(Engines, OneEnginePerArgumentSet) {
  // make() hands back an existing engine when the arguments amount to the same thing. The test
  // holds on to first throughout, so a different engine can't turn up at the same address and the
  // pointer comparisons mean what they say.
  auto db = separateStore();
  std::shared_ptr<OnnxInfer> first;
  {
    test::StdoutCapture out;
    // The provider line appears when an engine is built, so the empty capture in the next block
    // shows that no second one was built and then dropped.
    first = OnnxInfer::make(db, "240x144", false, {{"fineness", 0.6}, {"binary_threshold", -0.025}});
    EXPECT_EQ(out.text(), "infer session using CPU\n");
  }
  {
    test::StdoutCapture out;  // same store object and values, any order: the same engine
    auto again =
        OnnxInfer::make(db, "240x144", false, {{"binary_threshold", -0.025}, {"fineness", 0.6}});
    EXPECT_EQ(again, first);
    EXPECT_EQ(out.text(), "");
  }
  // Both a changed setting and a changed GPU request, as in the next check, lead to an engine of
  // its own.
  EXPECT_NE(quietly(db, "240x144", false, {{"fineness", 0.7}}), first);
  EXPECT_NE(quietly(db, "240x144", true, {{"fineness", 0.6}, {"binary_threshold", -0.025}}), first);
  // Another store object holding the same networks: the same engine (a
  // sensor opened again reads its store again). Other bytes under the same
  // names: another engine.
  EXPECT_EQ(quietly(separateStore(), "240x144", false,
                    {{"fineness", 0.6}, {"binary_threshold", -0.025}}),
            first);
  auto other = separateStore();
  // Adding under an existing key replaces that entry. diff_flat takes and gives the same names as
  // diff_identity, so it opens without complaint and only its bytes set the two stores apart.
  other->add_data("diff-240x144.onnx", bytesOf("diff_flat"));
  EXPECT_NE(quietly(other, "240x144", false, {{"fineness", 0.6}, {"binary_threshold", -0.025}}),
            first);
  // Entries the engine does not run play no part.
  auto extra = separateStore();
  extra->add_data("model_card", Value("another card"));
  extra->add_data("depth-160x96.onnx", bytesOf("depth_zero"));
  EXPECT_EQ(quietly(extra, "240x144", false, {{"fineness", 0.6}, {"binary_threshold", -0.025}}),
            first);

  // A failed construction keeps nothing: the same arguments try again.
  auto growing = store({{"depth-240x144.onnx", "depth_weighted"},
                        {"diff-240x144.onnx", "diff_identity"}});
  // The store object stays the same across both attempts, so a remembered failure would surface in
  // the second one.
  EXPECT_THROW(quietly(growing, "240x144"), std::runtime_error);
  growing->add_data("flow-240x144.onnx", bytesOf("flow_delta"));
  EXPECT_NO_THROW(quietly(growing, "240x144"));
}

// Settings are part of what identifies an engine, so each value has to be usable in a key. That is
// why network files are passed as a tuple elsewhere in these tests: a list or dict is refused, and
// so is a setting that repeats a named argument.
TEST_F(Engines, KeywordSettingsThatCannotBePartOfTheKey) {
  auto db = separateStore();
  EXPECT_THROW_MSG(OnnxInfer::make(db, "240x144", false,
                                   {{"models", Value::list({model("depth_weighted").string()})}}),
                   std::invalid_argument, "unhashable type: 'list'");
  EXPECT_THROW_MSG(OnnxInfer::make(db, "240x144", false, {{"roi", Value::dict()}}),
                   std::invalid_argument, "unhashable type: 'dict'");
  EXPECT_THROW_MSG(OnnxInfer::make(db, "240x144", false, {{"use_gpu", true}}),
                   std::invalid_argument,
                   "OnnxInfer() got multiple values for keyword argument 'use_gpu'");
  // This store has no RKNN entry at all, yet the error is about the repeated argument, so the
  // arguments are checked before a network is looked for.
  EXPECT_THROW_MSG(RknnInfer::make(db, "160x96", "rk3588", {{"target", "rk3576"}}),
                   std::invalid_argument, "RknnInfer() got multiple values for argument 'target'");
}

TEST_F(Engines, NetworkFilesReplaceTheStore) {
  // Files named by kind anywhere in their path; the store is not read.
  auto unreadable = store({{"depth-240x144.onnx", "broken"}});
  // The order is deliberately not depth, diff, flow: a file's kind comes from its path, not from
  // its place in the tuple.
  const Value files = Value::tuple({model("flow_delta").string(), model("diff_identity").string(),
                                    model("depth_weighted").string()});
  auto engine = quietly(unreadable, "160x96", false, {{"models", files}});
  EXPECT_FALSE(engine->_multi_model().has_value());  // separate layout, even at 160x96
  expectSame(engine->inferDiff(image(3, 5)), halved(image(3, 5)));

  // A directory named "diff…" puts every file in it in the marker-free list:
  // the depth file serves as both.
  const fs::path set = dir_->path() / "diff-set";
  fs::create_directories(set);
  fs::copy_file(model("depth_weighted"), set / "depth.onnx", fs::copy_options::overwrite_existing);
  // It is refused when the engine opens, naming the file.
  const std::string depth_file = (set / "depth.onnx").string();
  EXPECT_THROW_MSG(quietly(nullptr, "240x144", false,
                           {{"models", Value::tuple({depth_file, model("flow_delta").string()})}}),
                   std::runtime_error,
                   "The network file " + depth_file +
                       " holds no marker-free network: it takes \"image_diff\" and gives \"image_depth\", "
                       "where the marker-free network takes \"image\" and gives \"image_plain\"");

  struct Case {
    const char* name;
    Value models;
  };
  const Case missing[] = {
      {"no marker-free network",
       Value::tuple({model("depth_weighted").string(), model("flow_delta").string()})},
      {"empty", Value::tuple({})},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(quietly(nullptr, "240x144", false, {{"models", c.models}}),
                     std::runtime_error, "No 240x144 model found in edb or kwargs.");
  }
  // The missing file has "depth" in its name, so it is taken as the depth network and reading it
  // fails first. The OSError therefore comes before the engine notices that the other two kinds
  // are absent.
  EXPECT_THROW(quietly(nullptr, "240x144", false,
                       {{"models", Value::tuple({(dir_->path() / "nothing-depth.onnx").string()})}}),
               utils::OSError);
}

// A store whose entries were swapped and sealed again with the store's
// password opens, but each entry holds another network than its key says:
// the engine refuses it when it opens, naming the store, the entry, what
// the entry's network takes and gives and what the engine feeds and asks.
TEST_F(Engines, StoreEntriesHoldingAnotherNetworkAreRefusedNamingStoreAndEntry) {
  // Each fragment continues a sentence that ends in "it takes ", so the same text serves both for
  // what was found and for what was expected. The marker <store> is filled in for each run below.
  const std::string depth = "\"image_diff\" and gives \"image_depth\"";
  const std::string diff = "\"image\" and gives \"image_plain\"";
  const std::string flow = "\"image_ref\", \"image_deform\" and gives \"flow\"";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string size;
    std::string refusal;
  };
  const Case cases[] = {
      {"depth and marker-free swapped",
       {{"depth-240x144.onnx", "diff_identity"}, {"diff-240x144.onnx", "depth_weighted"},
        {"flow-240x144.onnx", "flow_delta"}},
       "240x144",
       "The entry \"depth-240x144.onnx\" of the model store <store> holds no depth network: it takes " + diff +
           ", where the depth network takes " + depth},
      {"flow in the marker-free entry",
       {{"depth-240x144.onnx", "depth_weighted"}, {"diff-240x144.onnx", "flow_delta"},
        {"flow-240x144.onnx", "diff_identity"}},
       "240x144",
       "The entry \"diff-240x144.onnx\" of the model store <store> holds no marker-free network: it takes " +
           flow + ", where the marker-free network takes " + diff},
      {"a separate network as the combined one",
       {{"multi-160x96.onnx", "diff_identity"}},
       "160x96",
       "The entry \"multi-160x96.onnx\" of the model store <store> holds no combined network: it takes " + diff +
           ", where the combined network takes \"image\", \"img_ref\", \"img_ref_binary\" and gives "
           "\"img_marker_free\", \"img_obj_enhance\", \"img_deform_binary\", \"img_depth\", \"flow\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The space and the non-ASCII letter check that the path reaches the message unchanged. The
    // first two cases share a size and so a path, which means the second save has to replace the
    // first file.
    const fs::path path = dir_->path() / ("vertauscht " + std::string(c.size) + " ü.edb");
    {
      test::StdoutCapture quiet;
      store(c.entries)->save(path.string());
    }
    // Opening the store again from disk ties it to a file name, which the message must quote.
    // save() is given no password, so the one from the settings has to open what it wrote.
    auto sealed = std::make_shared<EncryptDB>(false, path.string(), kitSetting("store_password"));
    std::string want = c.refusal;
    // 7 is the length of "<store>". Without the marker in the text find() gives npos and replace()
    // throws, so a new refusal string must contain it.
    want.replace(want.find("<store>"), 7, path.string());
    EXPECT_THROW_MSG(quietly(sealed, c.size), std::runtime_error, want);
    // The same entries in a store read from no file.
    want = c.refusal;
    // 23 is the length of "the model store <store>". The whole phrase is exchanged, since a store
    // built in memory has no path to name.
    want.replace(want.find("the model store <store>"), 23, "a model store read from no file");
    EXPECT_THROW_MSG(quietly(store(c.entries), c.size), std::runtime_error, want);
  }
}

// ONNX Runtime's function table is the seam: a CUDA provider that the
// runtime accepts, which the npm build never does.
class FakeCuda {
 public:
  // Copies the whole function table before changing three entries, so the destructor can put
  // everything back in one assignment. The table belongs to the shared runtime: while this object
  // lives, every session opened in the process sees the replaced functions.
  FakeCuda() : rt_(detail::ort::runtime()), saved_(rt_->api()) {
    rt_->api().CreateCUDAProviderOptions = [](detail::ort::OrtCUDAProviderOptionsV2** out)
        -> detail::ort::OrtStatus* {
      *out = nullptr;
      // A null status means success in ONNX Runtime's C API, so the caller believes that the
      // provider was accepted.
      return nullptr;
    };
    // Has to be replaced along with the create function, so that the real release isn't handed a
    // pointer it did not allocate.
    rt_->api().ReleaseCUDAProviderOptions = [](detail::ort::OrtCUDAProviderOptionsV2*) {};
    rt_->api().SessionOptionsAppendExecutionProvider_CUDA_V2 =
        [](detail::ort::OrtSessionOptions*, const detail::ort::OrtCUDAProviderOptionsV2*)
        -> detail::ort::OrtStatus* { return nullptr; };
  }
  ~FakeCuda() { rt_->api() = saved_; }

 private:
  // Declared before saved_ because members are initialised in this order and the copy is read
  // through this pointer. Holding it also keeps the table alive until it is restored.
  std::shared_ptr<detail::ort::Runtime> rt_;
  detail::ort::Api saved_;
};

TEST_F(Engines, ProviderReport) {
  struct Case {
    const char* name;
    bool fake_cuda;
    bool use_gpu;
    bool files;
    const char* line;
  };
  // The line reports what the runtime accepted, not what was asked: a refused GPU request quietly
  // falls back to the CPU. In the last row the GPU is used although use_gpu is false, because
  // network files are given.
  const Case cases[] = {
      {"CPU asked", false, false, false, "infer session using CPU\n"},
      {"GPU refused by the runtime", false, true, false, "infer session using CPU\n"},
      {"GPU accepted", true, true, false, "infer session using GPU\n"},
      {"CPU asked while the GPU is there", true, false, false, "infer session using CPU\n"},
      {"network files always ask for the GPU", true, false, true, "infer session using GPU\n"},
  };
  const Value files = Value::tuple({model("depth_weighted").string(),
                                    model("diff_identity").string(), model("flow_delta").string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the engine, so the engine handle is released first and the real function
    // table comes back afterwards, at the end of each round.
    std::optional<FakeCuda> fake;
    if (c.fake_cuda) fake.emplace();
    test::StdoutCapture out;
    // A setting of the case's own: each case builds an engine of its own.
    auto engine = c.files ? OnnxInfer::make(nullptr, "240x144", c.use_gpu,
                                            {{"models", files}, {"case", c.name}})
                          : OnnxInfer::make(separateStore(), "240x144", c.use_gpu, {{"case", c.name}});
    // The expected provider is derived from the expected line, so the printed text, using_cpu()
    // and the provider list are held to one answer.
    const bool gpu = std::string(c.line).find("GPU") != std::string::npos;
    EXPECT_EQ(out.text(), c.line);
    EXPECT_EQ(engine->using_cpu().has_value(), !gpu);  // present only when true
    EXPECT_EQ(engine->using_cpu().value_or(false), !gpu);
    const auto& providers = engine->_depth_model()->get_providers();
    // The CPU stays last in the list as the fallback even when the GPU is accepted. With the CPU
    // alone, front and back are the same element.
    EXPECT_EQ(providers.back(), "CPUExecutionProvider");
    EXPECT_EQ(providers.front() == "CUDAExecutionProvider", gpu);
  }
}

// ---------------------------------------------------------------- loaders

TEST_F(Engines, OnnxLoaders) {
  auto db = store({{"depth-240x144.onnx", "depth_weighted"}});
  db->add_data("model_card", Value("text"));
  // A key that is absent and a key whose value isn't bytes are reported with different exception
  // types, so callers can tell them apart.
  EXPECT_THROW_MSG(load_to_onnx(*db, "depth-160x96.onnx"), std::out_of_range,
                   "depth-160x96.onnx not found");
  EXPECT_THROW(load_to_onnx(*db, "model_card"), std::invalid_argument);
  auto a = load_to_onnx(*db, "depth-240x144.onnx", false);
  auto b = load_to_onnx(*db, "depth-240x144.onnx", false);
  // Unlike OnnxInfer::make(), the loader opens a new session on every call, even for the same
  // store and key.
  EXPECT_NE(a, b);
  EXPECT_NE(a->binding(), b->binding());
  EXPECT_EQ(a->inputNames(), std::vector<std::string>{"image_diff"});
  EXPECT_EQ(a->outputNames(), std::vector<std::string>{"image_depth"});
  EXPECT_EQ(a->get_providers(), std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_THROW(load_onnx((dir_->path() / "missing.onnx").string()), utils::OSError);
}

// ---------------------------------------------------------------- NPU engine

class Npu : public Engines {
 protected:
  void SetUp() override {
    Engines::SetUp();
    // Temporary files go to a directory of the test's own.
    tmp_.emplace("TMPDIR", tmp_dir_.path().string());
  }
  // The loader's files left in the temporary directory (other libraries may
  // keep files of their own there).
  std::string tempFilesLeft() const {
    // Returns the names rather than a count, so a failed comparison with "" shows which files were
    // left behind.
    std::string names;
    for (const auto& e : fs::directory_iterator(tmp_dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("tavix-rknn-")) names += name + " ";
    }
    return names;
  }
  static Value container(const std::string& name) {
    // Wraps the ONNX bytes of a tiny model in the container format that the runtime behind
    // makeRknnRuntime() loads.
    return Value::bytes(packRknnModel(utils::readFileBytes(model(name))));
  }
  // Takes finished values instead of model names, because one store may mix containers, bare ONNX
  // bytes and plain text.
  static std::shared_ptr<EncryptDB> npuStore(
      const std::vector<std::pair<std::string, Value>>& entries) {
    auto db = std::make_shared<EncryptDB>();
    for (const auto& [k, v] : entries) db->add_data(k, v);
    return db;
  }

  // Declared before the guard, so the guard is destroyed first and TMPDIR is dealt with while the
  // directory still exists.
  test::TempDir tmp_dir_;
  std::optional<test::EnvGuard> tmp_;
};

TEST_F(Npu, StandInRuntime) {
  const fs::path good = tmp_dir_.write("good", std::string(container("rknn_probe").asBytes()));
  std::string bad_version = container("rknn_probe").asBytes();
  // The version byte follows directly after the magic. Changing only this byte leaves the rest of
  // the container intact, so the refusal is down to the version.
  bad_version[kRknnMagic.size()] = 2;
  const fs::path v2 = tmp_dir_.write("v2", bad_version);
  const fs::path onnx = tmp_dir_.write("plain", utils::readFileBytes(model("rknn_probe")));

  struct Case {
    const char* name;
    fs::path path;
    int status;
  };
  const Case loads[] = {{"container", good, 0},
                        {"other version", v2, -1},
                        {"bare ONNX", onnx, -1},
                        {"missing", tmp_dir_.path() / "none", -1}};
  // Failures to load come back as a status, not as an exception, even for a path that doesn't
  // exist. Each row gets a new runtime, so no earlier load can influence it.
  for (const auto& c : loads) {
    EXPECT_EQ(makeRknnRuntime()->load_rknn(c.path.string()), c.status) << c.name;
  }

  auto rt = makeRknnRuntime();
  // The steps must run in the order load, init, inference. Starting before a load returns -1,
  // while running inference before a successful start throws.
  EXPECT_EQ(rt->init_runtime("rk3588"), -1);  // nothing loaded
  ASSERT_EQ(rt->load_rknn(good.string()), 0);
  // Each image gains a leading axis of one, for example 11 x 7 x 3 becomes 1 x 11 x 7 x 3, which
  // is the layout announced as "nhwc".
  const std::vector<utils::NDArray> inputs = {
      detail::withBatchAxis(image(3, 1), "a"), detail::withBatchAxis(image(3, 2), "b"),
      detail::withBatchAxis(cv::Mat::ones(kH, kW, CV_16FC1), "c")};
  EXPECT_THROW_MSG(rt->inference(inputs, "nhwc"), std::runtime_error,
                   "RKNN runtime is not initialised");
  // Target names are compared with their case, so "RK3588" fails like an unknown chip. These
  // refusals do no lasting harm: the next call on the same object succeeds.
  for (const char* target : {"rk3566", "RK3588", ""}) EXPECT_EQ(rt->init_runtime(target), -1) << target;
  ASSERT_EQ(rt->init_runtime("rk3576"), 0);
  EXPECT_THROW(rt->inference(inputs, "nchw"), std::invalid_argument);
  const auto outputs = rt->inference(inputs, "nhwc");
  // An ASSERT, since the lines below index into the outputs and would read past the end of a
  // shorter list.
  ASSERT_EQ(outputs.size(), 5u);
  for (const auto& o : outputs) EXPECT_EQ(o.dtype(), utils::DType::Float32);
  // Inputs have their channels last, but this output has its channel axis second, so the engine
  // has to rearrange such results itself.
  EXPECT_EQ(outputs[2].shape(), (std::vector<std::int64_t>{1, 1, kH, kW}));
  // The float16 mask was cast to float32 on the way in.
  EXPECT_EQ(outputs[3].ptr<float>()[0], 2.0f);
}

TEST_F(Npu, LoaderChecksStatusesAndLeavesNoFile) {
  auto db = npuStore({{"multi-160x96.rknn", container("rknn_probe")},
                      {"broken.rknn", Value::bytes("TAVXRKNN")},
                      {"text.rknn", Value("not bytes")}});
  struct Case {
    const char* key;
    const char* target;
    const char* error;
  };
  const Case cases[] = {
      {"multi-160x96.rknn", "rk3588", nullptr},
      {"multi-160x96.rknn", "rk3576", nullptr},
      {"multi-160x96.rknn", "rk3566", "init_runtime failed with status -1 for target rk3566"},
      {"broken.rknn", "rk3588", "load_rknn failed with status -1"},
      {"missing.rknn", "rk3588", "missing.rknn not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.target);
    if (c.error) {
      // The expected failures have different exception types, so the row compares only the text,
      // through their common base class.
      try {
        load_to_rknn(*db, c.key, c.target);
        ADD_FAILURE() << "loaded";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_NE(load_to_rknn(*db, c.key, c.target), nullptr);
    }
    // The runtime loads from a path, so the loader has to write the entry to disk first. The check
    // follows successful rows as well as failed ones, because the file must be gone either way.
    EXPECT_EQ(tempFilesLeft(), "");
  }
  EXPECT_THROW(load_to_rknn(*db, "text.rknn", "rk3588"), std::invalid_argument);
}

TEST_F(Npu, EngineChoosesAndReshapes) {
  // The bare ONNX entry comes first and must be passed over, and the container after it must win
  // over the later one. Picking rknn_four would show at once, since a pass on it fails for want of
  // a fifth output.
  auto db = npuStore({{"multi-160x96.onnx", bytesOf("multi_probe")},
                      {"multi-160x96.rknn", container("rknn_probe")},
                      {"later-160x96.rknn", container("rknn_four")}});
  EXPECT_THROW_MSG(RknnInfer::make(npuStore({{"multi-160x96.onnx", bytesOf("multi_probe")}}),
                                   "160x96", "rk3588"),
                   std::runtime_error, "Unsupported infer size: 160x96.");
  EXPECT_THROW_MSG(RknnInfer::make(db, "160x96", "rk3566"), std::runtime_error,
                   "init_runtime failed with status -1 for target rk3566");
  auto engine = RknnInfer::make(db, "160x96", "rk3588", {{"fineness", 0.6}});
  // Engines are shared by argument set here too, just as for OnnxInfer.
  EXPECT_EQ(RknnInfer::make(db, "160x96", "rk3588", {{"fineness", 0.6}}), engine);
  EXPECT_FALSE(engine->using_cpu().has_value());

  const cv::Mat img = image(3, 41);
  const cv::Mat ref = image(3, 42);
  const cv::Mat mask = image(1, 43);
  const cv::Mat img_copy = img.clone();
  const AllInOneResult r = engine->inferAllInOne(img, ref, mask);
  expectSame(r.img_marker_free, img);  // float32 in, float32 out: no rounding
  expectSame(r.img_obj_enhance, ref);
  expectSame(r.img_marker_enhance, mask);
  // The probe network returns the doubled mask as its depth, which ties that result to the third
  // input.
  cv::Mat twice = mask * 2;
  expectSame(r.img_depth, twice);
  cv::Mat diff;
  cv::subtract(img, ref, diff);
  expectSame(r.flow, diff);
  // There is no separate marker-free network on this engine, so the call is answered by the
  // combined one.
  expectSame(engine->inferDiff(img), img);
  expectSame(img, img_copy);

  EXPECT_THROW_MSG(engine->inferDepth(img), std::logic_error, "inferDepth not implemented");
  EXPECT_THROW_MSG(engine->inferMarker(mask, mask), std::logic_error, "inferMarker not implemented");

  // Calls from two threads are serialised on the runtime object.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The flow depends on both images, so input or output buffers mixed up between two
        // overlapping calls could show as a difference.
        if (cv::norm(engine->inferAllInOne(img, ref, mask).flow, diff, cv::NORM_INF) != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A pass must yield exactly five results. Too few reports the number received, too many does not,
// so the two messages differ in form.
TEST_F(Npu, OutputCountMustBeFive) {
  struct Case {
    const char* model;
    const char* error;
  };
  const Case cases[] = {{"rknn_four", "not enough values to unpack (expected 5, got 4)"},
                        {"rknn_six", "too many values to unpack (expected 5)"}};
  for (const auto& c : cases) {
    // Construction succeeds with either container: the number of outputs is only checked when a
    // pass runs.
    auto engine = RknnInfer::make(npuStore({{"x-160x96.rknn", container(c.model)}}), "160x96", "rk3588");
    EXPECT_THROW_MSG(engine->inferAllInOne(image(3, 1), image(3, 2), image(1, 3)),
                     std::runtime_error, c.error);
    // The engine stays usable: the same error again, not a broken state.
    EXPECT_THROW_MSG(engine->inferDiff(image(3, 1)), std::runtime_error, c.error);
  }
}

TEST(InferInterface, OperationsAnEngineLacks) {
  // Overrides nothing, so each call reaches the base class default. An engine therefore implements
  // just the operations it supports, and the others throw a logic_error that names the operation.
  struct Bare : InferBase {};
  Bare bare;
  // The pixels are left unset because the defaults throw whatever they are given.
  const cv::Mat m(3, 3, CV_32FC3);
  EXPECT_THROW_MSG(bare.inferDepth(m), std::logic_error, "inferDepth not implemented");
  EXPECT_THROW_MSG(bare.inferDiff(m), std::logic_error, "inferDiff not implemented");
  EXPECT_THROW_MSG(bare.inferMarker(m, m), std::logic_error, "inferMarker not implemented");
  EXPECT_THROW_MSG(bare.inferAllInOne(m, m, m), std::logic_error, "inferAllInOne not implemented");
  EXPECT_FALSE(bare.using_cpu().has_value());
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
