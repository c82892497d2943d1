// The Torch form of the kit's reference networks (tools/modelgen): the
// catalogue descriptions with the hand-set weights against the ONNX
// networks of the same constants, through ONNX Runtime.

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/detail/layout.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/tavixInfer/torch/nn_block.h"
#include "tavixsdk/tavixInfer/torch/torchInfer.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tests/support/support.h"
#include "tools/modelgen/modelgen.h"
#include "tavix_modelgen_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using reference::SensorModel;
using utils::EncryptDB;
using utils::Value;

const fs::path kDescriptions = TAVIX_MODELGEN_DESCRIPTIONS;
constexpr int H = modelgen::kHeight, W = modelgen::kWidth;
// Two types of different rectified frames: the depth weights follow the
// pixel pitch.
const SensorModel kOrvo{"Orvo", 400, 700, -0.025};
const SensorModel kFinger{"Finger", 352, 640, -0.03};

float roundedToHalf(float v) { return detail::halfToFloat(detail::floatToHalf(v)); }

cv::Mat halfValues(cv::Mat m) {
  for (auto it = m.begin<float>(); it != m.end<float>(); ++it) *it = roundedToHalf(*it);
  return m;
}

// A shaded gel with dark marker dots on a lattice that does not divide the
// frame, values exactly representable in half precision.
cv::Mat dotsFrame() {
  cv::Mat image(H, W, CV_32FC3);
  for (int r = 0; r < H; ++r) {
    for (int x = 0; x < W; ++x) {
      const bool dot = ((r % 11) - 5) * ((r % 11) - 5) + ((x % 9) - 4) * ((x % 9) - 4) <= 5;
      for (int c = 0; c < 3; ++c) {
        const float shade =
            0.45f + 0.15f * std::sin(0.07f * x + c) * std::cos(0.04f * r + 0.5f * c);
        image.at<cv::Vec3f>(r, x)[c] = dot ? 0.35f * shade : shade;
      }
    }
  }
  return halfValues(image.reshape(1)).reshape(3);
}

// The object-enhanced image of a spherical press (radius 6 mm, 0.3 mm deep,
// centred between pixels), shaded by the optical model's lights without
// linearisation: what the graph hands the depth network.
cv::Mat pressFrame(const SensorModel& m) {
  const double pitch_x = optics::rectifiedPixelMm(m.name).x * m.rectified_width / W;
  const double pitch_y = optics::rectifiedPixelMm(m.name).y * m.rectified_height / H;
  const double radius = 6.0, depth = 0.3, cx = 61.3, cy = 131.6;
  const double sink = radius - depth;  // centre of the sphere below the surface
  auto shade = [](int c, double gx, double gy) {
    const auto l = optics::lightDirection(c);
    const double n = std::sqrt(gx * gx + gy * gy + 1);
    return optics::kLights[c].ambient +
           optics::kLights[c].strength * std::max(0.0, (-gx * l[0] - gy * l[1] + l[2]) / n);
  };
  cv::Mat out(H, W, CV_32FC3);
  for (int r = 0; r < H; ++r) {
    for (int x = 0; x < W; ++x) {
      const double dx = (x - cx) * pitch_x, dy = (r - cy) * pitch_y;
      const double rho2 = dx * dx + dy * dy;
      double gx = 0, gy = 0;
      if (rho2 < radius * radius - sink * sink) {
        const double z = std::sqrt(radius * radius - rho2);  // d = z - sink
        gx = -dx / z;
        gy = -dy / z;
      }
      for (int c = 0; c < 3; ++c) {
        const double change = shade(c, gx, gy) - shade(c, 0, 0);
        out.at<cv::Vec3f>(r, x)[c] = static_cast<float>(
            std::clamp(change * optics::kEnhanceGain + optics::kEnhanceGrey, 0.0, 1.0));
      }
    }
  }
  return halfValues(out.reshape(1)).reshape(3);
}

// Marker masks (0 or 1): round dots on a lattice that divides neither axis,
// centres jittered; the current one moved by (dx, dy) pixels, its dots
// grown by `grow` pixels of radius.
cv::Mat latticeMask(double dx, double dy, double grow) {
  cv::Mat mask(H, W, CV_32FC1, cv::Scalar(0));
  const double jitter[][2] = {{0.3, -0.2}, {-0.4, 0.1}, {0.0, 0.35}, {0.2, 0.2}};
  int k = 0;
  for (double cy = 5.1; cy < H; cy += 10.3) {
    for (double cx = 4.6; cx < W; cx += 9.1, ++k) {
      const double y0 = cy + dy + jitter[k % 4][1], x0 = cx + dx + jitter[k % 4][0];
      const double radius = 2.0 + grow;
      for (int r = std::max(0, int(y0 - radius) - 1); r <= std::min(H - 1, int(y0 + radius) + 1); ++r) {
        for (int x = std::max(0, int(x0 - radius) - 1); x <= std::min(W - 1, int(x0 + radius) + 1); ++x) {
          const double ry = r + 0.5 - y0, rx = x + 0.5 - x0;
          if (ry * ry + rx * rx <= radius * radius) mask.at<float>(r, x) = 1.0f;
        }
      }
    }
  }
  return mask;
}

// The ONNX network on half inputs, through ONNX Runtime (float32 weights).
cv::Mat onnxRun(const std::string& bytes, const std::vector<std::pair<const char*, cv::Mat>>& inputs,
                const char* output, bool channels_last) {
  EncryptDB db;
  db.add_data("n", Value::bytes(bytes));
  auto session = load_to_onnx(db, "n", false);
  std::vector<std::pair<std::string, utils::NDArray>> feeds;
  for (const auto& [name, hwc] : inputs) feeds.emplace_back(name, detail::toNchwHalf(hwc, name));
  const auto out = session->run({output}, feeds);
  return detail::fromNchw(out[0], output, channels_last);
}

// The Torch network of float32 weights on the same values, as float32; more
// than one input goes in as a list.
cv::Mat torchRun(torchconf::BaseModel& network, const std::vector<cv::Mat>& inputs, bool channels_last) {
  std::vector<torchconf::LayerValue> items;
  for (const auto& hwc : inputs) {
    cv::Mat m = hwc.clone();
    items.emplace_back(torch::from_blob(m.data, {m.rows, m.cols, m.channels()}, torch::kFloat32)
                           .permute({2, 0, 1})
                           .unsqueeze(0)
                           .clone());
  }
  const torchconf::LayerValue in = items.size() == 1 ? items[0] : torchconf::LayerValue::list(items);
  torch::Tensor out = network.predict(in, 0).tensor().squeeze();
  if (channels_last) out = out.permute({1, 2, 0});
  out = out.contiguous();
  const int channels = out.dim() == 3 ? static_cast<int>(out.size(2)) : 1;
  cv::Mat result(static_cast<int>(out.size(0)), static_cast<int>(out.size(1)), CV_32FC(channels));
  std::memcpy(result.data, out.data_ptr(), static_cast<std::size_t>(out.nbytes()));
  return result;
}

double peakOf(const cv::Mat& m) {
  double lo, hi;
  cv::minMaxLoc(m.reshape(1), &lo, &hi);
  return std::max(std::abs(lo), std::abs(hi));
}

class ReferenceNetworks : public ::testing::Test {
 protected:
  void SetUp() override { register_tactile_blocks(); }
  test::StdoutCapture quiet_;
};

// Float32 weights on both sides: the two runtimes compute one network.
TEST_F(ReferenceNetworks, EachDescriptionEqualsItsOnnxNetwork) {
  struct Case {
    const char* kind;
    SensorModel model;
    std::vector<std::pair<const char*, cv::Mat>> inputs;
    std::string onnx;
    const char* out;
    bool channels_last;
  };
  const cv::Mat ref = latticeMask(0, 0, 0);
  const Case cases[] = {
      {"diff", kOrvo, {{"image", dotsFrame()}}, reference::diffNetwork(H, W), "image_plain", true},
      {"depth", kOrvo, {{"image_diff", pressFrame(kOrvo)}}, reference::depthNetwork(kOrvo, H, W),
       "image_depth", false},
      {"depth", kFinger, {{"image_diff", pressFrame(kFinger)}}, reference::depthNetwork(kFinger, H, W),
       "image_depth", false},
      // Moved by less than the reach, and pressed in (dots grown).
      {"flow", kOrvo, {{"image_ref", ref}, {"image_deform", latticeMask(1.6, -2.3, 0.6)}},
       reference::flowNetwork(kOrvo, H, W), "flow", true},
      {"flow", kFinger, {{"image_ref", ref}, {"image_deform", latticeMask(-3.1, 0.7, 0)}},
       reference::flowNetwork(kFinger, H, W), "flow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.model.name);
    auto network = modelgen::referenceNetwork(kDescriptions, c.kind, c.model);
    std::vector<cv::Mat> images;
    for (const auto& in : c.inputs) images.push_back(in.second);
    const cv::Mat torch_out = torchRun(*network, images, c.channels_last);
    const cv::Mat onnx_out = onnxRun(c.onnx, c.inputs, c.out, c.channels_last);
    ASSERT_EQ(torch_out.size(), onnx_out.size());
    ASSERT_EQ(torch_out.type(), onnx_out.type());
    const double error = cv::norm(torch_out, onnx_out, cv::NORM_INF);
    EXPECT_LT(error, 1e-4);
    EXPECT_GT(peakOf(onnx_out), 0.1);  // not two empty outputs
    std::cerr << c.kind << " " << c.model.name << ": max |torch - onnx| " << error << " of peak "
              << peakOf(onnx_out) << "\n";
  }
}

// The store's entries (fused, float16) through the PyTorch engine against
// the ONNX engine on the analytic store: apart only by half rounding of the
// weights and the outputs.
TEST_F(ReferenceNetworks, TorchEngineAgreesWithTheOnnxEngine) {
  auto store = std::make_shared<EncryptDB>();
  for (const auto& kind : modelgen::kinds())
    modelgen::addNetwork(*store, kDescriptions, kind, kOrvo);
  auto torch_engine = TorchInfer::make(store, "240x144");
  // The analytic networks' ONNX store (the shipped one holds trained
  // networks once their weights are committed).
  auto onnx_engine = OnnxInfer::make(
      std::make_shared<EncryptDB>(
          false, (PROJ_DIR() / "tavixInterface" / "analytic" / "orvo.edb").string(),
          kitSetting("store_password")),
      "240x144", false);

  const cv::Mat frame = dotsFrame();
  const cv::Mat plain_torch = torch_engine->inferDiff(frame);
  const cv::Mat plain_onnx = onnx_engine->inferDiff(frame);
  ASSERT_EQ(plain_torch.size(), plain_onnx.size());
  ASSERT_EQ(plain_torch.type(), CV_32FC3);
  // Taps rounded to half (relative 2^-11 each), the output narrowed to half
  // (values below 1: 2^-11 at most).
  const double plain_error = cv::norm(plain_torch, plain_onnx, cv::NORM_INF);
  EXPECT_LT(plain_error, 1.5e-3);

  const cv::Mat press = pressFrame(kOrvo);
  const cv::Mat depth_torch = torch_engine->inferDepth(press);
  const cv::Mat depth_onnx = onnx_engine->inferDepth(press);
  ASSERT_EQ(depth_torch.size(), cv::Size(W, H));
  const double depth_error = cv::norm(depth_torch, depth_onnx, cv::NORM_INF);
  // Five layers of weights rounded to half and the output narrowed: a few
  // thousandths of the peak.
  EXPECT_LT(depth_error, 5e-3 * peakOf(depth_onnx));
  EXPECT_GT(peakOf(depth_onnx), 0.15);  // the press is seen (0.3 mm deep)

  const cv::Mat moved = latticeMask(1.6, -2.3, 0.6), ref = latticeMask(0, 0, 0);
  const cv::Mat flow_torch = torch_engine->inferMarker(moved, ref);
  const cv::Mat flow_onnx = onnx_engine->inferMarker(moved, ref);
  ASSERT_EQ(flow_torch.size(), cv::Size(W, H));
  ASSERT_EQ(flow_torch.type(), CV_32FC3);
  const double flow_error = cv::norm(flow_torch, flow_onnx, cv::NORM_INF);
  // Motion weights and the prior rounded to half, the output narrowed.
  EXPECT_LT(flow_error, 5e-3 * peakOf(flow_onnx));
  EXPECT_GT(peakOf(flow_onnx), 0.1);
  RecordProperty("diff_max_abs_error", std::to_string(plain_error));
  RecordProperty("depth_max_error_of_peak", std::to_string(depth_error / peakOf(depth_onnx)));
  RecordProperty("flow_max_error_of_peak", std::to_string(flow_error / peakOf(flow_onnx)));
  std::cerr << "TorchInfer vs OnnxInfer: marker free " << plain_error << ", depth " << depth_error
            << " of peak " << peakOf(depth_onnx) << " mm, flow " << flow_error << " of peak "
            << peakOf(flow_onnx) << "\n";
}

// The store's layout: weights before their description, every entry bytes.
TEST_F(ReferenceNetworks, StoreEntriesComeWeightsFirst) {
  EncryptDB store;
  for (const auto& kind : modelgen::kinds())
    modelgen::addNetwork(store, kDescriptions, kind, kFinger);
  std::vector<std::string> want;
  for (const auto& kind : modelgen::kinds()) {
    const std::string key = kind + "-240x144.onnx-fp16.pth";
    want.insert(want.end(), {key, key + ".config", key + ".is_fused"});
  }
  EXPECT_EQ(store.keys(), want);
  const Value* fused = store.data().find(Value("depth-240x144.onnx-fp16.pth.is_fused"));
  ASSERT_NE(fused, nullptr);
  EXPECT_EQ(fused->asBytes(), "");
  // The weights are float16, as a halved network saves them.
  const auto entries =
      utils::weights::readStateDict(store.read_data("depth-240x144.onnx-fp16.pth").asBytes());
  ASSERT_FALSE(entries.entries.empty());
  for (const auto& [name, t] : entries.entries) EXPECT_EQ(t.dtype(), utils::DType::Float16) << name;
}

// The stores the build ships for the PyTorch engine, and the analytic
// networks' stores beside them: every type's three networks in the
// engine's order and the model card, which names them.
TEST_F(ReferenceNetworks, ShippedTorchStores) {
  const fs::path shipped = PROJ_DIR() / "tavixInterface" / "guiConfig",
                 analytic = PROJ_DIR() / "tavixInterface" / "analytic";
  std::vector<std::string> want;
  for (const char* kind : {"depth", "diff", "flow"}) {
    const std::string key = std::string(kind) + "-240x144.onnx-fp16.pth";
    want.insert(want.end(), {key, key + ".config", key + ".is_fused"});
  }
  want.push_back("model_card");
  for (const fs::path& dir : {shipped, analytic}) {
    SCOPED_TRACE(dir.string());
    const std::string card = utils::readFileBytes(dir / "MODEL_CARD.md");
    EXPECT_NE(card.find("orvo.tedb"), std::string::npos);
    for (const char* type : {"orvo", "orvob", "quillon", "finger"}) {
      SCOPED_TRACE(type);
      auto store = std::make_shared<EncryptDB>(false, (dir / (std::string(type) + ".tedb")).string(),
                                               kitSetting("store_password"));
      EXPECT_EQ(store->keys(), want);
      EXPECT_EQ(store->read_data("model_card").asStr(), card);
      if (dir == analytic) {
        EXPECT_EQ(store->read_data("flow-240x144.onnx-fp16.pth.config").asBytes(),
                  utils::readFileBytes(modelgen::descriptionPath(kDescriptions, "flow")));
      }
    }
  }
  EXPECT_NE(utils::readFileBytes(analytic / "MODEL_CARD.md").find("not trained"), std::string::npos);
  // One of the analytic ones runs: a lattice moved to the right reads as
  // motion to the right.
  auto engine = TorchInfer::make(
      std::make_shared<EncryptDB>(false, (analytic / "finger.tedb").string(), kitSetting("store_password")),
      "240x144");
  const cv::Mat flow = engine->inferMarker(latticeMask(2.0, 0, 0), latticeMask(0, 0, 0));
  const cv::Rect inner(16, 16, W - 32, H - 32);
  EXPECT_GT(cv::mean(flow(inner))[0], 0.01);
  EXPECT_LT(std::abs(cv::mean(flow(inner))[1]), 0.005);
}

// A description and the constants that drifted apart fail by name.
TEST_F(ReferenceNetworks, DescriptionAndWeightsMustMatch) {
  test::TempDir dir;
  const std::string depth = utils::readFileBytes(modelgen::descriptionPath(kDescriptions, "depth"));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = depth;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string description;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"fewer Green terms",
       replaced("[2, 24, [1, 119]", "[2, 20, [1, 119]"),
       {"depth.2.weight: shape"}},
      {"a bias the weights lack",
       replaced("[24, 1, 1, {bias: false}]", "[24, 1, 1]"),
       {"depth.4.bias: no hand-set weight"}},
      {"a bias the description lacks",
       replaced("[3, 2, 1]]", "[3, 2, 1, {bias: false}]]"),
       {"depth.0.bias: not in the description"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("depth-240x144.yaml", c.description);
    try {
      modelgen::referenceNetwork(dir.path(), "depth", kOrvo);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      for (const auto& n : c.named)
        EXPECT_NE(std::string(e.what()).find(n), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW_MSG(modelgen::referenceNetwork(kDescriptions, "multi", kOrvo), std::invalid_argument,
                   "no reference network of kind 'multi'");
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
