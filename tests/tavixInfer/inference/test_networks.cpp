// The kit's analytic reference networks, as the build writes them into the
// model stores (the analytic stores, and the shipped ones for every type
// without trained weights): what they do to synthetic sensor images,
// against numpy/SciPy versions of the same operators written from the
// optical model (fixtures.py).

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/modelCard.h"
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/text.h"
#include "tests/support/support.h"
#include "tests/tavixInfer/inference/pyfixtures.h"
#include "tavix_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using reference::Parameters;
using utils::EncryptDB;
using utils::Value;

const reference::SensorModel kOrvo{"Orvo", 400, 700, -0.025};

fs::path storeDir() { return PROJ_DIR() / "tavixInterface" / "guiConfig"; }
// The analytic networks' stores, beside the shipped ones whatever is trained.
fs::path analyticDir() { return PROJ_DIR() / "tavixInterface" / "analytic"; }

std::shared_ptr<EncryptDB> storeIn(const fs::path& dir, const std::string& file) {
  return std::make_shared<EncryptDB>(false, (dir / file).string(), kitSetting("store_password"));
}

// An H x W x C float Mat from a C x H x W (or H x W) numpy array.
cv::Mat hwc(const Value& v) {
  const utils::NDArray& a = v.asArray();
  const auto& s = a.shape();
  const bool planar = s.size() == 3;
  const int c = planar ? static_cast<int>(s[0]) : 1;
  const int h = static_cast<int>(s[planar ? 1 : 0]);
  const int w = static_cast<int>(s[planar ? 2 : 1]);
  cv::Mat out(h, w, CV_32FC(c));
  const float* src = a.ptr<float>();
  for (int ch = 0; ch < c; ++ch) {
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) out.ptr<float>(r)[x * c + ch] = src[(ch * h + r) * w + x];
    }
  }
  return out;
}

cv::Mat channel(const cv::Mat& m, int c) {
  cv::Mat out;
  cv::extractChannel(m, out, c);
  return out;
}

double median(cv::Mat m) {
  std::vector<float> v(m.begin<float>(), m.end<float>());
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

class Networks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::fixturesAvailable()) return;
    test::TempDir dir;
    utils::ValueDict p;
    p.set("height", 240);
    p.set("width", 144);
    p.set("rect_width", kOrvo.rectified_width);
    p.set("rect_height", kOrvo.rectified_height);
    std::vector<Value> az, el, strength, ambient;
    for (const auto& l : optics::kLights) {
      az.emplace_back(l.azimuth_deg);
      el.emplace_back(l.elevation_deg);
      strength.emplace_back(l.strength);
      ambient.emplace_back(l.ambient);
    }
    p.set("azimuth", Value::list(az));
    p.set("elevation", Value::list(el));
    p.set("strength", Value::list(strength));
    p.set("ambient", Value::list(ambient));
    p.set("closing", Parameters::kClosingSize);
    p.set("blur", Parameters::kBlurSize);
    p.set("sigma", Parameters::kBlurSigma);
    p.set("cell", Parameters::kDepthCell);
    p.set("radius", Parameters::greenRadius(240, 144));
    p.set("sphere_radius_mm", kSphereRadiusMm);
    p.set("sphere_depth_mm", kSphereDepthMm);
    p.set("dent_col", kDentCol);
    p.set("dent_row", kDentRow);
    p.set("shift_x", kShiftX);
    p.set("shift_y", kShiftY);
    p.set("area_ratio", kAreaRatio);
    p.set("flow_pool", Parameters::kFlowPool);
    p.set("flow_reach", Parameters::kFlowReach);
    p.set("flow_cell", Parameters::kFlowCell);
    p.set("flow_stride", Parameters::kFlowStride);
    p.set("flow_sharpness", Parameters::kFlowSharpness);
    p.set("flow_prior", Parameters::kFlowPrior);
    p.set("flow_floor", Parameters::kFlowFloor);
    p.set("flow_gain", Parameters::kFlowGain);
    p.set("flow_cover", Parameters::kFlowCover);
    p.set("area_growth", optics::kMarkerAreaGrowthPerMm);
    test::savePickleFile(dir.path() / "p.pkl", Value::dict(p));
    test::runFixtures({"networks", (dir.path() / "p.pkl").string(), (dir.path() / "o.pkl").string()});
    scenes_ = new Value(test::loadPickleFile(dir.path() / "o.pkl"));
  }
  static void TearDownTestSuite() {
    delete scenes_;
    scenes_ = nullptr;
  }
  void SetUp() override {
    TAVIX_REQUIRE_FIXTURES();
    test::StdoutCapture quiet;
    engine_ = OnnxInfer::make(storeIn(analyticDir(), "orvo.edb"), "240x144", false);
  }
  static cv::Mat scene(const char* name) { return hwc(scenes_->at(Value(name))); }

  static constexpr double kSphereRadiusMm = 6.0;
  static constexpr double kSphereDepthMm = 0.3;
  static constexpr double kDentCol = 61.3;  // off centre, between pixels
  static constexpr double kDentRow = 131.6;
  static constexpr double kShiftX = 2.0;  // inference pixels
  static constexpr double kShiftY = -1.5;
  static constexpr double kAreaRatio = 1.5;

  static Value* scenes_;
  std::shared_ptr<OnnxInfer> engine_;
};
Value* Networks::scenes_ = nullptr;

TEST_F(Networks, MarkerFreeRemovesDotsAndKeepsShading) {
  const cv::Mat image = scene("dots_image");
  const cv::Mat out = engine_->inferDiff(image);
  ASSERT_EQ(out.type(), CV_32FC3);
  // The same operators in SciPy (grey closing, Gaussian, edges replicated).
  EXPECT_LT(cv::norm(out, scene("dots_free"), cv::NORM_INF), 1e-4);
  // Dots gone: the output is the shading, away from the border the closing
  // window cannot see past.
  const cv::Rect inner(4, 4, image.cols - 8, image.rows - 8);
  cv::Mat err;
  cv::absdiff(out(inner), scene("dots_shading")(inner), err);
  double worst;
  cv::minMaxLoc(err.reshape(1), nullptr, &worst);
  EXPECT_LT(worst, 0.03);
  cv::Mat before;
  cv::absdiff(image(inner), scene("dots_shading")(inner), before);
  double dots;
  cv::minMaxLoc(before.reshape(1), nullptr, &dots);
  EXPECT_GT(dots, 0.2);  // the dots were there
}

TEST_F(Networks, DepthOfASphericalDent) {
  const cv::Mat depth = engine_->inferDepth(scene("dent_enhanced"));
  ASSERT_EQ(depth.type(), CV_32FC1);
  ASSERT_EQ(depth.size(), cv::Size(144, 240));
  // Against the same integration in numpy (least squares over the lights,
  // free-space Poisson-Green kernel, bilinear resize).
  const cv::Mat reference = scene("dent_reference");
  double peak_ref;
  cv::minMaxLoc(reference, nullptr, &peak_ref);
  EXPECT_LT(cv::norm(depth, reference, cv::NORM_INF), 1e-3 * peak_ref);

  // Against the true dent, shaded without linearisation.
  double peak;
  cv::Point at;
  cv::minMaxLoc(depth, nullptr, &peak, nullptr, &at);
  EXPECT_NEAR(peak, kSphereDepthMm, 0.25 * kSphereDepthMm);
  EXPECT_LE(std::hypot(at.x - kDentCol, at.y - kDentRow), 3.0) << at;
  // Flat gel far from the dent stays near zero.
  EXPECT_LT(std::abs(depth.at<float>(20, 120)), 0.1 * kSphereDepthMm);
  // The dent keeps its volume and brings no negative halo: the force models
  // sum the depth over the whole gel. A Green kernel shorter than the frame
  // sums to zero and so gives every map zero volume.
  const cv::Mat truth = scene("dent_depth");
  ASSERT_EQ(truth.size(), depth.size());
  EXPECT_NEAR(cv::sum(depth)[0], cv::sum(truth)[0], 0.25 * cv::sum(truth)[0]);
  double lowest;
  cv::minMaxLoc(depth, &lowest);
  EXPECT_GT(lowest, -0.05 * kSphereDepthMm);
}

TEST_F(Networks, MarkerFlowFollowsAShiftedLattice) {
  const cv::Mat ref = scene("lattice_ref");
  const cv::Mat cur = scene("lattice_cur");
  const cv::Mat flow = engine_->inferMarker(cur, ref);
  ASSERT_EQ(flow.type(), CV_32FC3);
  ASSERT_EQ(flow.size(), cv::Size(144, 240));
  // The same correlation, soft-argmax and area ratio in numpy.
  EXPECT_LT(cv::norm(flow, scene("lattice_flow"), cv::NORM_INF), 1e-4);
  // Channels 0 and 1: current - reference in rectified pixels / 60.
  const cv::Rect inner(16, 16, 144 - 32, 240 - 32);
  const double want_x = kShiftX * kOrvo.rectified_width / 144.0 / optics::kFlowUnitPx;
  const double want_y = kShiftY * kOrvo.rectified_height / 240.0 / optics::kFlowUnitPx;
  EXPECT_NEAR(median(channel(flow, 0)(inner).clone()), want_x, 0.2 * std::abs(want_x));
  EXPECT_NEAR(median(channel(flow, 1)(inner).clone()), want_y, 0.2 * std::abs(want_y));

  // Swapped inputs: the motion reverses.
  const cv::Mat back = engine_->inferMarker(ref, cur);
  EXPECT_NEAR(median(channel(back, 0)(inner).clone()), -want_x, 0.2 * std::abs(want_x));
  EXPECT_NEAR(median(channel(back, 1)(inner).clone()), -want_y, 0.2 * std::abs(want_y));

  // Same masks: no motion (up to the cells' uneven cover of the dots), no
  // coarse depth.
  const cv::Mat still = engine_->inferMarker(ref, ref);
  for (int c : {0, 1}) {
    EXPECT_LT(std::abs(median(channel(still, c)(inner).clone())), 1e-4);
    EXPECT_LT(cv::norm(channel(still, c)(inner), cv::NORM_INF), 0.01);  // 0.6 rectified pixels
  }
  EXPECT_LT(cv::norm(channel(still, 2), cv::NORM_INF), 1e-3);
  // Channel 2 answers to the markers' area: larger dots read as pressed in.
  const cv::Mat pressed = engine_->inferMarker(scene("lattice_big"), ref);
  const double expected_mm = (kAreaRatio - 1) / optics::kMarkerAreaGrowthPerMm;
  EXPECT_NEAR(median(channel(pressed, 2)(inner).clone()), expected_mm, 0.35 * expected_mm);
}

// The combined network equals the separate networks plus the graph's own
// enhancement and marker mask, at 160 x 96, for ONNX Runtime and the NPU
// stand-in alike.
TEST(NetworkComposition, CombinedEqualsSeparateAndGraphSteps) {
  const int H = 160, W = 96;
  using namespace reference;
  auto session = [](const std::string& bytes) {
    EncryptDB db;
    db.add_data("n", Value::bytes(bytes));
    return load_to_onnx(db, "n", false);
  };
  auto diff = session(diffNetwork(H, W));
  auto depth = session(depthNetwork(kOrvo, H, W));
  auto flow = session(flowNetwork(kOrvo, H, W));
  auto multi = session(multiNetwork(kOrvo, H, W, MultiInputs::HalfChannelsFirst));

  // Inputs exactly representable in half precision, so both paths see the
  // same values: a shaded gel with dots, its reference, a reference mask.
  cv::Mat image(H, W, CV_32FC3), ref(H, W, CV_32FC3), ref_mask(H, W, CV_32FC1);
  for (int r = 0; r < H; ++r) {
    for (int x = 0; x < W; ++x) {
      const bool dot = ((r % 7) - 3) * ((r % 7) - 3) + ((x % 6) - 3) * ((x % 6) - 3) <= 2;
      const bool ref_dot = ((r % 7) - 3) * ((r % 7) - 3) + ((x % 6) - 2) * ((x % 6) - 2) <= 2;
      for (int c = 0; c < 3; ++c) {
        const float shade = 0.4f + 0.1f * std::sin(0.05f * x + c) * std::cos(0.03f * r);
        image.at<cv::Vec3f>(r, x)[c] = std::round((dot ? shade * 0.4f : shade) * 1024) / 1024;
        ref.at<cv::Vec3f>(r, x)[c] = std::round((shade - 0.02f * c) * 1024) / 1024;
      }
      ref_mask.at<float>(r, x) = ref_dot ? 1.0f : 0.0f;
    }
  }
  auto nchw = [](const cv::Mat& m, const char* name) { return detail::toNchwHalf(m, name); };
  auto out = multi->run({"img_marker_free", "img_obj_enhance", "img_deform_binary", "img_depth", "flow"},
                        {{"image", nchw(image, "image")},
                         {"img_ref", nchw(ref, "img_ref")},
                         {"img_ref_binary", nchw(ref_mask, "img_ref_binary")}});
  auto mat = [](const utils::NDArray& a, const char* name, bool last) {
    return detail::fromNchw(a, name, last);
  };
  const cv::Mat mf = mat(out[0], "mf", true);
  const cv::Mat enh = mat(out[1], "enh", true);
  const cv::Mat mask = mat(out[2], "mask", false);
  const cv::Mat dep = mat(out[3], "depth", false);
  const cv::Mat fl = mat(out[4], "flow", true);

  const cv::Mat mf_sep = mat(diff->run({"image_plain"}, {{"image", nchw(image, "image")}})[0], "p", true);
  EXPECT_LT(cv::norm(mf, mf_sep, cv::NORM_INF), 1e-6);

  // The graph's enhancement and mask, in float32 as the graph computes them.
  int marked = 0;
  for (int r = 0; r < H; ++r) {
    for (int x = 0; x < W; ++x) {
      bool all = true;
      for (int c = 0; c < 3; ++c) {
        const float m = mf.at<cv::Vec3f>(r, x)[c];
        const float e = std::clamp((m - ref.at<cv::Vec3f>(r, x)[c]) * 2.5f + 110.0f / 255.0f, 0.0f, 1.0f);
        ASSERT_NEAR(enh.at<cv::Vec3f>(r, x)[c], e, 1e-6) << r << "," << x;
        all = all && (image.at<cv::Vec3f>(r, x)[c] - m) * 2.0f <= static_cast<float>(kOrvo.binary_threshold);
      }
      ASSERT_EQ(mask.at<float>(r, x), all ? 1.0f : 0.0f) << r << "," << x;
      marked += all;
    }
  }
  EXPECT_GT(marked, H * W / 20);  // the dots were found

  const cv::Mat dep_sep =
      mat(depth->run({"image_depth"}, {{"image_diff", nchw(enh, "e")}})[0], "d", false);
  EXPECT_LT(cv::norm(dep, dep_sep, cv::NORM_INF), 2e-3);  // the separate input is rounded to half
  const cv::Mat fl_sep = mat(flow->run({"flow"}, {{"image_ref", nchw(ref_mask, "r")},
                                                  {"image_deform", nchw(mask, "m")}})[0],
                             "f", true);
  EXPECT_LT(cv::norm(fl, fl_sep, cv::NORM_INF), 1e-6);

  // The NPU stand-in's container: float32, channels last, same results.
  auto npu_db = std::make_shared<EncryptDB>();
  npu_db->add_data("multi-160x96.rknn",
                   Value::bytes(packRknnModel(multiNetwork(kOrvo, H, W, MultiInputs::FloatChannelsLast))));
  auto npu = RknnInfer::make(npu_db, "160x96", "rk3576");
  const AllInOneResult r = npu->inferAllInOne(image, ref, ref_mask);
  EXPECT_LT(cv::norm(r.img_marker_free, mf, cv::NORM_INF), 1e-6);
  EXPECT_LT(cv::norm(r.img_obj_enhance, enh, cv::NORM_INF), 1e-6);
  EXPECT_EQ(cv::norm(r.img_marker_enhance, mask, cv::NORM_INF), 0.0);
  EXPECT_LT(cv::norm(r.img_depth, dep, cv::NORM_INF), 1e-5);
  EXPECT_LT(cv::norm(r.flow, fl, cv::NORM_INF), 1e-6);
}

// What the shipped card says of the networks is
// CardSaysWhatTheBuildPutInTheStores's.
TEST(ShippedStores, EveryTypeHasItsNetworksAndCard) {
  const std::string analytic_card = utils::readFileBytes(analyticDir() / "MODEL_CARD.md");
  EXPECT_NE(analytic_card.find("not trained"), std::string::npos);
  EXPECT_NE(analytic_card.find("not calibrated for any real sensor"), std::string::npos);
  for (const fs::path& dir : {storeDir(), analyticDir()}) {
    SCOPED_TRACE(dir.string());
    const std::string card = utils::readFileBytes(dir / "MODEL_CARD.md");
    for (const char* type : {"orvo", "orvob", "quillon", "finger"}) {
      SCOPED_TRACE(type);
      const auto onnx = storeIn(dir, std::string(type) + ".edb");
      EXPECT_EQ(onnx->keys(), (std::vector<std::string>{"depth-240x144.onnx", "diff-240x144.onnx",
                                                        "flow-240x144.onnx", "multi-160x96.onnx",
                                                        "model_card"}));
      EXPECT_EQ(onnx->read_data("model_card").asStr(), card);
      for (const char* suffix : {".8redb", ".redb"}) {
        const auto npu = storeIn(dir, std::string(type) + suffix);
        EXPECT_EQ(npu->keys(), (std::vector<std::string>{"multi-160x96.rknn", "model_card"}));
      }
    }
  }
}

// The card says which networks the stores hold: the analytic ones as what
// ships until a training summary is given, then beside the trained ones,
// which it describes with that summary; the evaluation's table goes in as
// it was written, and the limits come with it.
TEST(ModelCard, SaysWhatTheStoresHold) {
  using reference::CardInputs;
  const std::vector<reference::SensorModel> models{{"Orvo", 400, 700, -0.025}, {"Finger", 320, 560, -0.03}};
  const std::string table = "| networks | engine |\n|---|---|\n| trained | onnx |\n";
  const std::string analytic = reference::modelCard(CardInputs{models, false, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(analytic.rfind("# Model card: the kit's reference networks\n", 0), 0u);
  EXPECT_NE(analytic.find("**not trained**"), std::string::npos);
  EXPECT_NE(analytic.find("No evaluation was included in this build."), std::string::npos);
  EXPECT_EQ(analytic.find("finger.tedb"), std::string::npos);
  // Each type's pixel scale, the force model's, and the gel its frame spans.
  EXPECT_NE(analytic.find("| Finger | 320 x 560 | 0.025 / 0.0214286 | 8 x 12 | -0.03 |"), std::string::npos)
      << analytic;
  EXPECT_NE(analytic.find("| Orvo | 400 x 700 | 0.05 / 0.05 | 20 x 35 | -0.025 |"), std::string::npos);
  EXPECT_EQ(analytic, reference::modelCard(models, false));

  // A training summary alone trains nothing.
  EXPECT_EQ(reference::modelCard(CardInputs{models, false, "Trained.", std::nullopt, {{"Orvo", {}}}}), analytic);

  const std::vector<std::string> all{"depth", "diff", "flow"};
  const std::string trained = reference::modelCard(
      CardInputs{models, true, "Trained on 4000 scenes per type, seed 7.", table, {{"Orvo", all}, {"Finger", all}}});
  EXPECT_EQ(trained.rfind("# Model card: the kit's trained networks\n", 0), 0u);
  EXPECT_EQ(trained.find("Some networks are still"), std::string::npos);
  EXPECT_NE(trained.find("Trained on 4000 scenes per type, seed 7.\n"), std::string::npos);
  EXPECT_NE(trained.find(table), std::string::npos);
  EXPECT_NE(trained.find("finger.tedb"), std::string::npos);
  EXPECT_NE(trained.find("## The analytic reference networks (for comparison)"), std::string::npos);
  EXPECT_NE(trained.find("**Synthetic gel only.**"), std::string::npos);
  EXPECT_NE(trained.find("real sensors need networks trained on their own recordings"), std::string::npos);
  // Sections in order: data, analytic networks, scores, limits.
  const std::size_t data = trained.find("## Trained networks"), scores = trained.find("## How they score"),
                    limits = trained.find("## What they cannot do");
  EXPECT_LT(data, trained.find("## The analytic"));
  EXPECT_LT(trained.find("## The analytic"), scores);
  EXPECT_LT(scores, limits);

  // Networks trained for one type only are listed, kind by kind.
  const std::string partly = reference::modelCard(models, false, {{"Orvo", {"depth", "flow"}}, {"Finger", {}}});
  EXPECT_NE(partly.find("| Orvo | depth, flow | diff |\n| Finger | - | depth, diff, flow |\n"), std::string::npos)
      << partly;
  EXPECT_NE(partly.find("This build was given no training summary"), std::string::npos);
  EXPECT_EQ(partly.find("### Architecture and cost"), std::string::npos);

  // The trainer's summary and the cost table sit inside the training
  // section: their headings two levels down, whatever they start with.
  CardInputs with_report{models, false, "# Training report\nSeed 7.\n## Data\n- 300 scenes", std::nullopt,
                         {{"Orvo", all}, {"Finger", all}}};
  with_report.architecture = "| Type | Network |\n|---|---|";
  const std::string reported = reference::modelCard(with_report);
  EXPECT_NE(reported.find("\n### Training report\nSeed 7.\n#### Data\n- 300 scenes\n\n### Architecture and cost\n\n"
                          "| Type | Network |\n|---|---|\n\n## The analytic"),
            std::string::npos)
      << reported;
  EXPECT_EQ(reported.find("\n# Training report"), std::string::npos);
}

// The shipped card carries the committed evaluation table as it is.
TEST(ShippedStores, CardIncludesTheEvaluation) {
  const std::string card = utils::readFileBytes(storeDir() / "MODEL_CARD.md");
  const std::string table = utils::readFileBytes(TAVIX_EVALUATION_RESULTS);
  ASSERT_FALSE(table.empty());
  EXPECT_NE(card.find(table), std::string::npos);
}

// The shipped card tells the truth about what this build put in the stores,
// whatever weights were there: a type's network of a kind is trained
// exactly when it is not the analytic one (which the analytic stores always
// hold), and the card's title, what it says of the shipped networks and its
// list of trained kinds follow from that alone.
TEST(ShippedStores, CardSaysWhatTheBuildPutInTheStores) {
  bool any = false, all = true;
  std::string rows;
  for (const char* type : {"Orvo", "OrvoB", "Quillon", "Finger"}) {
    const std::string lower = utils::asciiLower(type);
    const auto shipped = storeIn(storeDir(), lower + ".edb");
    const auto analytic = storeIn(analyticDir(), lower + ".edb");
    std::string on, off;
    for (const char* kind : {"depth", "diff", "flow"}) {
      const std::string key = std::string(kind) + "-240x144.onnx";
      const bool trained = shipped->read_data(key).asBytes() != analytic->read_data(key).asBytes();
      any = any || trained;
      all = all && trained;
      std::string& list = trained ? on : off;
      list += (list.empty() ? "" : ", ") + std::string(kind);
    }
    rows += fmt::format("| {} | {} | {} |\n", type, on.empty() ? "-" : on, off.empty() ? "-" : off);
  }
  const std::string card = utils::readFileBytes(storeDir() / "MODEL_CARD.md");
  const std::string says_analytic = "The model stores beside this file hold **analytic reference networks**";
  if (!any) {
    EXPECT_EQ(card.rfind("# Model card: the kit's reference networks\n", 0), 0u) << card;
    EXPECT_NE(card.find(says_analytic), std::string::npos) << card;
    EXPECT_NE(card.find("**Not trained, not calibrated.**"), std::string::npos) << card;
    return;
  }
  EXPECT_EQ(card.rfind("# Model card: the kit's trained networks\n", 0), 0u) << card;
  EXPECT_EQ(card.find(says_analytic), std::string::npos) << card;
  EXPECT_EQ(card.find("**Not trained, not calibrated.**"), std::string::npos) << card;
  EXPECT_NE(card.find("**trained on synthetic frames**"), std::string::npos) << card;
  EXPECT_NE(card.find("**Synthetic gel only.**"), std::string::npos) << card;
  // Kind by kind when some are still analytic; no such list when none is.
  EXPECT_EQ(card.find(rows) != std::string::npos, !all) << rows << "\nin\n" << card;
  EXPECT_EQ(card.find("Some networks are still the analytic") != std::string::npos, !all) << card;
}

// What the model card reports of a network's cost: on a graph whose counts
// are known by hand (a plain, a grouped and a strided convolution), and on
// the analytic networks against onnx's own shape inference in Python.
TEST(NetworkCost, CountsWeightsAndConvolutionMultiplyAdds) {
  reference::Graph g("cost");
  const std::string x = g.input("x", onnx::TensorProto::FLOAT, {1, 3, 10, 12});
  const std::string a = g.conv(x, 3, 8, 3, std::vector<float>(8 * 3 * 9, 0.1f), std::vector<float>(8, 0.f), 1, 1);
  const std::string b = g.conv(a, 8, 8, 3, std::vector<float>(8 * 2 * 9, 0.1f), std::vector<float>(8, 0.f), 4, 1);
  const std::string c =
      g.conv(b, 8, 4, 1, 1, std::vector<float>(4 * 8, 0.1f), std::vector<float>(4, 0.f), 1, 0, 0, 2);
  g.output(c, "y", {1, 4, 5, 6});
  const reference::NetworkCost cost = reference::networkCost(g.finish());
  EXPECT_EQ(cost.weights, (216 + 8) + (144 + 8) + (32 + 4));
  EXPECT_EQ(cost.conv_multiply_adds, 8 * 10 * 12 * 27 + 8 * 10 * 12 * 18 + 4 * 5 * 6 * 8);
  EXPECT_THROW(reference::networkCost("not a model"), std::invalid_argument);

  TAVIX_REQUIRE_FIXTURES();
  const std::string script = R"(
import sys, onnx, numpy as np
from onnx import shape_inference
m = shape_inference.infer_shapes(onnx.load(sys.argv[1]), strict_mode=True)
shape = {}
for v in list(m.graph.input) + list(m.graph.value_info) + list(m.graph.output):
    shape[v.name] = [d.dim_value for d in v.type.tensor_type.shape.dim]
weights = 0
for t in m.graph.initializer:
    shape[t.name] = list(t.dims)
    if t.data_type in (onnx.TensorProto.FLOAT, onnx.TensorProto.FLOAT16):
        weights += int(np.prod(t.dims, dtype=np.int64))
macs = 0
for n in m.graph.node:
    if n.op_type == "Conv":
        macs += int(np.prod(shape[n.output[0]], dtype=np.int64)) * int(np.prod(shape[n.input[1]][1:], dtype=np.int64))
print(weights, macs)
)";
  test::TempDir dir;
  const std::pair<const char*, std::string> networks[] = {
      {"depth", reference::depthNetwork(kOrvo, 240, 144)},
      {"diff", reference::diffNetwork(240, 144)},
      {"flow", reference::flowNetwork(kOrvo, 240, 144)}};
  for (const auto& [kind, bytes] : networks) {
    SCOPED_TRACE(kind);
    const fs::path file = dir.path() / (std::string(kind) + ".onnx");
    utils::writeFileAtomic(file, bytes);
    const reference::NetworkCost mine = reference::networkCost(bytes);
    EXPECT_GT(mine.conv_multiply_adds, 0);
    EXPECT_EQ(test::runPython(script, {file.string()}),
              fmt::format("{} {}\n", mine.weights, mine.conv_multiply_adds));
  }
}

// The analytic stores hold exactly the analytic networks.
TEST(ShippedStores, TheAnalyticStoresHoldTheAnalyticNetworks) {
  for (const char* type : {"Orvo", "OrvoB", "Quillon", "Finger"}) {
    SCOPED_TRACE(type);
    const auto model = reference::readSensorModel(TAVIX_MODEL_SOURCES, type);
    const std::string lower = utils::asciiLower(model.name);
    const auto onnx = storeIn(analyticDir(), lower + ".edb");
    EXPECT_EQ(onnx->read_data("depth-240x144.onnx").asBytes(), reference::depthNetwork(model, 240, 144));
    EXPECT_EQ(onnx->read_data("diff-240x144.onnx").asBytes(), reference::diffNetwork(240, 144));
    EXPECT_EQ(onnx->read_data("flow-240x144.onnx").asBytes(), reference::flowNetwork(model, 240, 144));
    EXPECT_EQ(onnx->read_data("multi-160x96.onnx").asBytes(),
              reference::multiNetwork(model, 160, 96, reference::MultiInputs::HalfChannelsFirst));
    EXPECT_EQ(storeIn(analyticDir(), lower + ".8redb")->read_data("multi-160x96.rknn").asBytes(),
              packRknnModel(reference::multiNetwork(model, 160, 96, reference::MultiInputs::FloatChannelsLast)));
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
