// The converter of trained catalogue networks to ONNX (no tensor library):
// against plain torch.nn modules in Debian's Python torch built from the
// same description and weights file; the combined network against the
// split engines' chain with the processing graph's own steps; what a bad
// description or weights file gives; the store tool end to end.
//
// How the ONNX engine computes: its inputs are rounded to float16 at the
// engine boundary (toNchwHalf), everything after runs in float32 on the CPU
// with the weights as the store holds them, outputs are float32.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <map>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInfer/inference/tools/modelCard.h"
#include "tavixsdk/tavixInfer/inference/tools/onnxGraph.h"
#include "tavixsdk/tavixInfer/inference/tools/referenceNetworks.h"
#include "tavixsdk/tavixInfer/inference/tools/trainedNetworks.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/text.h"
#include "tavixsdk/utils/weightsFile.h"
#include "tests/support/support.h"
#include "tests/tavixInfer/trained/trainedFixtures.h"
#include "tests/utils/pyoracle.h"
#include "tavix_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;
using reference::SensorModel;
using trained::CatalogueNetwork;
using trained::ConversionError;
using trained::TypeNetworks;
using trained::WeightPrecision;
using utils::EncryptDB;
using utils::Value;

constexpr int H = trained::kHeight, W = trained::kWidth;
const SensorModel kOrvo{"Orvo", 400, 700, -0.025};

std::string placeholder(const std::string& kind, int height = H, int width = W) {
  return utils::readFileBytes(trained::descriptionPath(test::placeholderDescriptions(), kind, height, width));
}

CatalogueNetwork network(const std::string& description, std::uint64_t seed) {
  return CatalogueNetwork(description, "description.yaml",
                          test::randomWeightsFile(description, seed), "weights.pth");
}

// A store with the three split networks; `kind` trained.
std::shared_ptr<EncryptDB> splitStore(const TypeNetworks& networks, WeightPrecision precision) {
  auto store = std::make_shared<EncryptDB>();
  for (const auto& k : trained::kinds()) {
    store->add_data(k + "-240x144.onnx",
                    Value::bytes(trained::kindNetwork(networks, k, precision)));
  }
  return store;
}

std::shared_ptr<OnnxInfer> onnxEngine(std::shared_ptr<EncryptDB> store, const std::string& size) {
  test::StdoutCapture quiet;
  return OnnxInfer::make(std::move(store), size, false);
}

// H x W x C -> C x H x W float32 bytes.
std::string planar(const cv::Mat& hwc) {
  std::vector<cv::Mat> planes;
  cv::split(hwc, planes);
  std::string out;
  for (const auto& p : planes) {
    const cv::Mat c = p.isContinuous() ? p : p.clone();
    out.append(reinterpret_cast<const char*>(c.data), c.total() * sizeof(float));
  }
  return out;
}

// Jobs for the Python reference, run in one interpreter: each a directory
// with the description, the weights file and the inputs.
class PythonReference {
 public:
  // Returns the job's index.
  std::size_t add(const std::string& description, const std::string& weights,
                  const std::vector<cv::Mat>& inputs) {
    const std::string job = "job" + std::to_string(jobs_.size());
    dir_.write(job + "/net.yaml", description);
    dir_.write(job + "/weights.pth", weights);
    std::string list;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const cv::Mat& m = inputs[i];
      const std::string name = "in" + std::to_string(i) + ".bin";
      dir_.write(job + "/" + name, planar(m));
      list += name + " " + std::to_string(m.channels()) + "," + std::to_string(m.rows) + "," +
              std::to_string(m.cols) + "\n";
    }
    dir_.write(job + "/inputs.txt", list);
    jobs_.push_back((dir_.path() / job).string());
    return jobs_.size() - 1;
  }

  // Runs every job (Debian's CPython; a generous deadline, as importing
  // the tensor library is slow on a busy machine).
  void run() {
    std::vector<std::string> args = {
        "-c",
        std::string("exec(open(") + utils::pyRepr(Value(TAVIX_CATALOGUE_REFERENCE)) + ").read())"};
    args.insert(args.end(), jobs_.begin(), jobs_.end());
    test::Subprocess python("/usr/bin/python3", args);
    const auto exit = python.wait(std::chrono::minutes(10));
    if (!exit || exit->code != 0)
      throw std::runtime_error("the Python reference failed: " + python.err());
  }

  // Job `i`'s output (float64, 1 x C x h x w) as an h x w x C float32 Mat,
  // for an output of the same shape as `like`.
  cv::Mat output(std::size_t i, const cv::Mat& like) const {
    const std::string bytes = utils::readFileBytes(fs::path(jobs_[i]) / "out.bin");
    const int c = like.channels(), h = like.rows, w = like.cols;
    if (bytes.size() != static_cast<std::size_t>(c) * h * w * sizeof(double)) {
      throw std::runtime_error("the reference gave " + std::to_string(bytes.size() / 8) +
                               " values, " + std::to_string(c * h * w) + " expected");
    }
    const auto* v = reinterpret_cast<const double*>(bytes.data());
    cv::Mat out(h, w, CV_32FC(c));
    for (int ch = 0; ch < c; ++ch) {
      for (int r = 0; r < h; ++r) {
        for (int x = 0; x < w; ++x) {
          out.ptr<float>(r)[x * c + ch] = static_cast<float>(v[(ch * h + r) * w + x]);
        }
      }
    }
    return out;
  }

 private:
  test::TempDir dir_;
  std::vector<std::string> jobs_;
};

// The largest |got - want| in units of (2^-k |want| + 2^-k max|want|).
double relativeTo(const cv::Mat& got, const cv::Mat& want, int k, double* max_abs = nullptr) {
  double lo, hi;
  cv::minMaxLoc(want.reshape(1), &lo, &hi);
  const double scale = std::max(std::abs(lo), std::abs(hi));
  const cv::Mat g = got.reshape(1), w = want.reshape(1);
  double worst = 0, largest = 0;
  for (int r = 0; r < w.rows; ++r) {
    for (int c = 0; c < w.cols; ++c) {
      const double d = std::abs(double(g.at<float>(r, c)) - w.at<float>(r, c));
      if (std::isnan(d)) return INFINITY;
      largest = std::max(largest, d);
      worst = std::max(worst,
                       d / (std::ldexp(std::abs(w.at<float>(r, c)), -k) + std::ldexp(scale, -k)));
    }
  }
  if (max_abs) *max_abs = largest;
  return worst;
}

// ---------------------------------------------------------------- layer set

std::string layerExample(const std::string& name) {
  return utils::readFileBytes(test::layerExamples() / (name + ".yaml"));
}

struct LayerCase {
  const char* name;
  std::string kind;
  std::string description;
  std::uint64_t seed;
};

// The converted network, through the ONNX engine, against the network built
// from plain torch.nn modules (training form: batch norms and both RepConv
// branches separate) on the same description and weights file, on the same
// float16 inputs. Float32 weights in the graph: the two differ only by
// float32 arithmetic (the reference runs in float64).
TEST(TrainedConverter, AgreesWithPlainTorchModulesOnEveryLayer) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  const LayerCase cases[] = {
      {"placeholder diff", "diff", placeholder("diff"), 11},
      {"placeholder depth", "depth", placeholder("depth"), 12},
      {"placeholder flow", "flow", placeholder("flow"), 13},
      {"convolutions", "depth", layerExample("convolutions"), 14},
      {"routing", "flow", layerExample("routing"), 15},
      {"joins", "diff", layerExample("joins"), 16},
  };
  PythonReference reference;
  std::vector<cv::Mat> outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string weights = test::randomWeightsFile(c.description, c.seed);
    TypeNetworks networks{kOrvo, {}};
    networks.trained.emplace(c.kind,
                             CatalogueNetwork(c.description, c.name, weights, "weights.pth"));
    auto engine = onnxEngine(splitStore(networks, WeightPrecision::Float32), "240x144");
    std::vector<cv::Mat> inputs;
    if (c.kind == "flow") {
      // The network's list is [reference mask, current mask].
      inputs = {test::awkwardMask(H, W, 0, 0, c.seed), test::awkwardMask(H, W, 1.7, -2.4, c.seed)};
      outputs.push_back(engine->inferMarker(inputs[1], inputs[0]));
    } else {
      inputs = {test::awkwardImage(H, W, 3, c.seed)};
      outputs.push_back(c.kind == "diff" ? engine->inferDiff(inputs[0])
                                         : engine->inferDepth(inputs[0]));
    }
    reference.add(c.description, weights, inputs);
  }
  reference.run();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const LayerCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const cv::Mat& got = outputs[i];
    const cv::Mat want = reference.output(i, got);
    double max_abs = 0;
    // Float32 evaluation of sums of up to a few hundred products against
    // float64: a few float32 steps (2^-24) of the sum, far inside 2^-16.
    const double ratio = relativeTo(got, want, 16, &max_abs);
    EXPECT_LE(ratio, 1.0);
    double lo, hi;
    cv::minMaxLoc(want.reshape(1), &lo, &hi);
    EXPECT_GT(hi - lo, 0.05);  // not a constant output
    std::cerr << c.name << ": max |onnx - torch.nn| " << max_abs << " (output range " << lo
              << " .. " << hi << "), " << ratio << " of the float32 bound\n";
    RecordProperty(std::string(c.name) + " max abs", std::to_string(max_abs));
  }
}

// The forms the stores carry give the plain forms' outputs: the same
// products on the same (half-rounded) weights, added in another order, so
// within a few float32 steps, far inside the float16 the engines hand in.
// For the shipped networks (whatever their committed weights), the
// placeholders and the layer examples, on awkward inputs. The marker-free
// network, whose joins and last layer these forms are for, runs in its fast
// form without a join, and with fewer multiply-adds (a split of few outputs
// alone computes a few more, on its padded border).
TEST(TrainedConverter, FastFormsGiveThePlainFormsOutputs) {
  struct Net {
    std::string name, kind;
    CatalogueNetwork net;
  };
  std::vector<Net> nets;
  for (const char* type : {"Orvo", "OrvoB", "Quillon", "Finger"}) {
    TypeNetworks shipped = trained::readTypeNetworks(reference::readSensorModel(TAVIX_MODEL_SOURCES, type),
                                                     TAVIX_SHIPPED_DESCRIPTIONS, TAVIX_SHIPPED_WEIGHTS);
    for (auto& [kind, n] : shipped.trained) nets.push_back({std::string(type) + " " + kind, kind, std::move(n)});
  }
  ASSERT_EQ(nets.size(), 12u) << "every type's three kinds are trained";
  std::uint64_t seed = 41;
  for (const auto& kind : trained::kinds()) nets.push_back({"placeholder " + kind, kind, network(placeholder(kind), seed++)});
  nets.push_back({"joins", "diff", network(layerExample("joins"), seed++)});
  nets.push_back({"convolutions", "depth", network(layerExample("convolutions"), seed++)});
  for (auto& n : nets) {
    SCOPED_TRACE(n.name);
    TypeNetworks networks{kOrvo, {}};
    networks.trained.emplace(n.kind, std::move(n.net));
    cv::Mat got, want;
    std::int64_t fast_cost = 0, plain_cost = 0;
    for (const auto form : {trained::GraphForm::Fast, trained::GraphForm::Plain}) {
      const std::string bytes = trained::kindNetwork(networks, n.kind, WeightPrecision::Half, form);
      (form == trained::GraphForm::Fast ? fast_cost : plain_cost) =
          reference::networkCost(bytes).conv_multiply_adds;
      auto store = std::make_shared<EncryptDB>();
      for (const auto& k : trained::kinds()) {
        store->add_data(k + "-240x144.onnx",
                        Value::bytes(k == n.kind ? bytes : trained::kindNetwork(networks, k)));
      }
      auto engine = onnxEngine(store, "240x144");
      cv::Mat out;
      if (n.kind == "flow") {
        out = engine->inferMarker(test::awkwardMask(H, W, 0.6, -1.3, seed), test::awkwardMask(H, W, 0, 0, seed));
      } else {
        const cv::Mat image = test::awkwardImage(H, W, 3, seed);
        out = n.kind == "diff" ? engine->inferDiff(image) : engine->inferDepth(image);
      }
      (form == trained::GraphForm::Fast ? got : want) = out;
    }
    ++seed;
    double max_abs = 0;
    EXPECT_LE(relativeTo(got, want, 16, &max_abs), 1.0);
    std::cerr << n.name << ": max |fast - plain| " << max_abs << ", multiply-adds " << fast_cost << " of "
              << plain_cost << "\n";
    if (n.name == "Orvo diff") {
      EXPECT_LT(fast_cost, plain_cost);
      const std::string fast = trained::kindNetwork(networks, n.kind);
      EXPECT_EQ(fast.find("Concat"), std::string::npos);
    }
  }
}

// The kind networks carry the names and element types the engines expect.
TEST(TrainedConverter, KindNetworksHaveTheEnginesNamesAndTypes) {
  TypeNetworks networks{kOrvo, {}};
  for (const auto& kind : trained::kinds()) {
    networks.trained.emplace(kind, network(placeholder(kind), 21));
  }
  const std::map<std::string, std::pair<std::vector<std::string>, std::string>> io = {
      {"diff", {{"image"}, "image_plain"}},
      {"depth", {{"image_diff"}, "image_depth"}},
      {"flow", {{"image_ref", "image_deform"}, "flow"}}};
  for (const auto& kind : trained::kinds()) {
    SCOPED_TRACE(kind);
    EncryptDB db;
    db.add_data("n", Value::bytes(trained::kindNetwork(networks, kind)));
    test::StdoutCapture quiet;
    auto session = load_to_onnx(db, "n", false);
    EXPECT_EQ(session->inputNames(), io.at(kind).first);
    EXPECT_EQ(session->outputNames(), std::vector<std::string>{io.at(kind).second});
    // Float16 inputs: float32 ones are refused.
    std::vector<std::pair<std::string, utils::NDArray>> feeds;
    for (const auto& name : io.at(kind).first) {
      feeds.emplace_back(name,
                         utils::NDArray(utils::DType::Float32, {1, kind == "flow" ? 1 : 3, H, W}));
    }
    EXPECT_THROW(session->run({io.at(kind).second}, feeds), std::runtime_error);
    for (auto& [name, a] : feeds) a = utils::NDArray(utils::DType::Float16, a.shape());
    const auto out = session->run({io.at(kind).second}, feeds);
    EXPECT_EQ(out[0].dtype(), utils::DType::Float32);
  }
}

// ---------------------------------------------------------------- combined

cv::Mat resized(const cv::Mat& m, int h, int w) {
  cv::Mat out;
  cv::resize(m, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return out;
}

// A mask at the trained size: resized, then binary again (> 0.5).
cv::Mat maskUp(const cv::Mat& m) {
  const cv::Mat up = resized(m, H, W);
  cv::Mat out(up.size(), CV_32FC1);
  for (int r = 0; r < up.rows; ++r) {
    for (int x = 0; x < up.cols; ++x) out.at<float>(r, x) = up.at<float>(r, x) > 0.5f ? 1.0f : 0.0f;
  }
  return out;
}

// A flow map of the trained size brought to h x w as the graph reads it:
// the graph crops 4 pixels (motion, channels 0 and 1) and 3 (coarse depth,
// channel 2) off every side before it resizes a map, so each crop's inner
// part is resized onto the same crop's inner part (the border repeats its
// edge). A node or pixel of the frame then reads, up to the second linear
// interpolation, what it reads from the trained map; a resize of the whole
// map would move it toward the middle by up to two trained pixels.
cv::Mat flowResized(const cv::Mat& flow, int h, int w) {
  std::vector<cv::Mat> channels;
  cv::split(flow, channels);
  std::vector<cv::Mat> out;
  for (int c = 0; c < 3; ++c) {
    const int crop = c < 2 ? 4 : 3;
    const cv::Mat inner = channels[static_cast<std::size_t>(c)](
        cv::Range(crop, flow.rows - crop), cv::Range(crop, flow.cols - crop));
    cv::Mat small, padded;
    cv::resize(inner, small, cv::Size(w - 2 * crop, h - 2 * crop), 0, 0, cv::INTER_LINEAR);
    cv::copyMakeBorder(small, padded, crop, crop, crop, crop, cv::BORDER_REPLICATE);
    out.push_back(padded);
  }
  cv::Mat merged;
  cv::merge(out, merged);
  return merged;
}

// The combined network (160 x 96) equals the split graph's chain: the split
// engine's passes at the trained size (240 x 144) on the inputs resized to
// it, the processing graph's own enhancement and marker mask at 160 x 96,
// the results resized back (the flow as the graph reads it). For ONNX
// Runtime (float16 channels first) and the NPU stand-in (float32 channels
// last) alike.
TEST(TrainedCombined, EqualsTheSplitChainWithTheGraphSteps) {
  const int h = 160, w = 96;
  TypeNetworks networks{kOrvo, {}};
  for (const auto& kind : trained::kinds()) {
    networks.trained.emplace(kind, network(placeholder(kind), 31 + kind.size()));
  }
  auto split = onnxEngine(splitStore(networks, WeightPrecision::Half), "240x144");
  const cv::Mat image = test::awkwardImage(h, w, 3, 41);
  cv::Mat ref = test::awkwardImage(h, w, 3, 42);
  const cv::Mat ref_binary = test::awkwardMask(h, w, 0.6, 0.3, 43);

  // The chain: the split passes at 240 x 144, the graph's steps at 160 x 96.
  const cv::Mat marker_free = resized(split->inferDiff(resized(image, H, W)), h, w);
  // Random weights give a marker-free image of no meaning: the threshold is
  // set where it marks a third of the pixels, so the mask has both values.
  std::vector<float> darkest;
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) {
      float m = -INFINITY;
      for (int c = 0; c < 3; ++c) {
        m = std::max(m, (image.at<cv::Vec3f>(r, x)[c] - marker_free.at<cv::Vec3f>(r, x)[c]) * 2.0f);
      }
      darkest.push_back(m);
    }
  }
  std::nth_element(darkest.begin(), darkest.begin() + darkest.size() / 3, darkest.end());
  networks.model.binary_threshold = darkest[darkest.size() / 3];
  const float threshold = static_cast<float>(networks.model.binary_threshold);

  auto multi_store = std::make_shared<EncryptDB>();
  multi_store->add_data("multi-160x96.onnx",
                        Value::bytes(trained::multiNetwork(
                            networks, h, w, reference::MultiInputs::HalfChannelsFirst)));
  auto multi = onnxEngine(multi_store, "160x96");
  auto npu_store = std::make_shared<EncryptDB>();
  npu_store->add_data("multi-160x96.rknn",
                      Value::bytes(packRknnModel(trained::multiNetwork(
                          networks, h, w, reference::MultiInputs::FloatChannelsLast))));
  auto npu = RknnInfer::make(npu_store, "160x96", "rk3588");
  const AllInOneResult out = multi->inferAllInOne(image, ref, ref_binary);
  const AllInOneResult on_npu = npu->inferAllInOne(image, ref, ref_binary);

  const cv::Mat enhanced = tavixInterface::convertObjectEnhance(marker_free, ref);
  const cv::Mat depth = resized(split->inferDepth(resized(enhanced, H, W)), h, w);
  const cv::Mat mask = tavixInterface::convertMarkerEnhance(image, marker_free, threshold);
  // The flow of the combined network's own mask: a pixel whose mask flips
  // between two float32 evaluations of a marker-free value at the threshold
  // is looked at separately below.
  const cv::Mat flow =
      flowResized(split->inferMarker(maskUp(out.img_marker_enhance), maskUp(ref_binary)), h, w);

  struct Output {
    const char* name;
    const cv::Mat& got;
    const cv::Mat& want;
    const cv::Mat& npu;
  };
  for (const auto& [name, got, want, npu_got] :
       {Output{"marker free", out.img_marker_free, marker_free, on_npu.img_marker_free},
        Output{"enhanced", out.img_obj_enhance, enhanced, on_npu.img_obj_enhance},
        Output{"depth", out.img_depth, depth, on_npu.img_depth},
        Output{"flow", out.flow, flow, on_npu.flow}}) {
    SCOPED_TRACE(name);
    const auto a = test::halfAgreement(got, want);
    EXPECT_LE(a.ratio, 1.0) << "at " << a.worst_row << "," << a.worst_col;
    std::cerr << "combined vs chain, " << name << ": max abs " << a.max_abs << " of scale "
              << a.scale << " (" << a.ratio << " of the float16 tolerance)\n";
    // The stand-in's float32 inputs hold the same (float16) values.
    EXPECT_LE(test::halfAgreement(npu_got, got).ratio, 1.0) << "NPU stand-in";
  }
  // The mask: equal wherever the decision is not within float32 noise of
  // the threshold.
  int flips = 0, marked = 0;
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) {
      const float got = out.img_marker_enhance.at<float>(r, x), want = mask.at<float>(r, x);
      marked += want > 0;
      if (got == want) continue;
      float margin = INFINITY;
      for (int c = 0; c < 3; ++c) {
        const float d =
            (image.at<cv::Vec3f>(r, x)[c] - marker_free.at<cv::Vec3f>(r, x)[c]) * 2.0f - threshold;
        margin = std::min(margin, std::abs(d));
      }
      EXPECT_LT(margin, 1e-5) << "mask differs at " << r << "," << x;
      ++flips;
    }
  }
  EXPECT_GT(marked, h * w / 50);
  EXPECT_LT(marked, h * w / 2);
  EXPECT_EQ(cv::norm(out.img_marker_enhance, on_npu.img_marker_enhance, cv::NORM_INF), 0.0);
  std::cerr << "combined vs chain, mask: " << flips << " flips at the threshold, " << marked
            << " marked\n";
}

// `m` rounded to float16 element by element, as an engine boundary rounds
// it (float32 in and out).
cv::Mat halfRounded(const cv::Mat& m) {
  cv::Mat half, out;
  m.convertTo(half, CV_16F);
  half.convertTo(out, CV_32F);
  return out;
}

// Networks trained at the combined network's own size run there as they
// are: each of the combined network's results equals that network built
// from plain torch.nn modules and evaluated at 160 x 96 (no resizing
// anywhere) on what the combined network hands it, the graph's steps in
// between, and the split size's networks beside them are not used.
TEST(TrainedCombined, NetworksOfItsOwnSizeRunAsTheyAre) {
  TAVIX_REQUIRE_PYTHON_TORCH();
  const int h = trained::kCombinedHeight, w = trained::kCombinedWidth;
  TypeNetworks networks{kOrvo, {}};
  std::map<std::string, std::pair<std::string, std::string>> files;  // kind: description, weights
  for (const auto& kind : trained::kinds()) {
    networks.trained.emplace(kind, network(placeholder(kind), 71 + kind.size()));
    const std::string text = placeholder(kind, h, w);
    files[kind] = {text, test::randomWeightsFile(text, 91 + kind.size())};
    networks.combined.emplace(kind, CatalogueNetwork(text, kind + "-160x96.yaml", files[kind].second,
                                                     kind + "-160x96.pth"));
  }
  const cv::Mat image = test::awkwardImage(h, w, 3, 51);
  const cv::Mat ref = test::awkwardImage(h, w, 3, 52);
  const cv::Mat ref_binary = test::awkwardMask(h, w, 0.4, -0.7, 53);
  auto multi_store = std::make_shared<EncryptDB>();
  multi_store->add_data("multi-160x96.onnx",
                        Value::bytes(trained::multiNetwork(networks, h, w, reference::MultiInputs::HalfChannelsFirst,
                                                           WeightPrecision::Float32)));
  const AllInOneResult out = onnxEngine(multi_store, "160x96")->inferAllInOne(image, ref, ref_binary);

  // Each network on what the combined network hands it: the depth network
  // the enhanced image rounded to float16 (an engine boundary's rounding,
  // which the combined network keeps), the flow network its own mask.
  PythonReference python;
  const std::size_t diff_job = python.add(files["diff"].first, files["diff"].second, {image});
  const std::size_t depth_job =
      python.add(files["depth"].first, files["depth"].second, {halfRounded(out.img_obj_enhance)});
  const std::size_t flow_job =
      python.add(files["flow"].first, files["flow"].second, {ref_binary, out.img_marker_enhance});
  python.run();
  const cv::Mat enhanced = tavixInterface::convertObjectEnhance(out.img_marker_free, ref);
  struct Output {
    const char* name;
    const cv::Mat& got;
    cv::Mat want;
  };
  for (const auto& [name, got, want] :
       {Output{"marker free", out.img_marker_free, python.output(diff_job, image)},
        Output{"enhanced", out.img_obj_enhance, enhanced},
        Output{"depth", out.img_depth, python.output(depth_job, cv::Mat(h, w, CV_32FC1))},
        Output{"flow", out.flow, python.output(flow_job, cv::Mat(h, w, CV_32FC3))}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.size(), cv::Size(w, h));
    ASSERT_EQ(got.channels(), want.channels());
    // Float32 against float64, as for the split networks above.
    EXPECT_LE(relativeTo(got, want, 16), 1.0);
  }
}

// ---------------------------------------------------------------- errors

std::string withoutEntry(const std::string& description, const std::string& drop,
                         std::uint64_t seed) {
  auto dict = utils::weights::readStateDict(test::randomWeightsFile(description, seed));
  std::erase_if(dict.entries, [&](const auto& e) { return e.first == drop; });
  return utils::weights::writeStateDict(dict, "archive");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no '" + from + "' in the text");
  return text.replace(at, from.size(), to);
}

// What a bad description or weights file gives: a ConversionError naming
// the file and the row or entry at fault.
TEST(TrainedConverter, BadInputsAreNamed) {
  const std::string diff = placeholder("diff");
  const std::string weights = test::randomWeightsFile(diff, 51);
  struct Case {
    const char* what;
    std::string description, weights;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a missing tensor",
       diff,
       withoutEntry(diff, "encode.1.conv1x1.bn.running_var", 51),
       {"weights.pth does not fit net.yaml",
        "encode.1.conv1x1.bn.running_var: missing (a [16] float32"}},
      {"a shape mismatch",
       replaced(diff, "[1, -1, RepConv, [12, 16, 3, 2]]", "[1, -1, RepConv, [12, 16, 5, 2]]"),
       weights,
       {"encode.1.conv1.conv.weight: shape [16, 12, 5, 5] in the description, [16, 12, 3, 3] in "
        "the weights file"}},
      {"an entry the description lacks",
       replaced(diff, "[10, -1, nn.Conv2d, [12, 3, 1]]",
                "[10, -1, nn.Conv2d, [12, 3, 1, {bias: false}]]"),
       weights,
       {"decode.10.bias: in the weights file, not in the description"}},
      {"an unknown layer",
       replaced(diff, "[3, -1, Conv, [24, 24, 3, 1, null, true, relu]]", "[3, -1, nn.GELU, []]"),
       weights,
       {"net.yaml, row 3 of 'encode' (id 3, nn.GELU): the layer type 'nn.GELU' is not converted"}},
      {"a truncated weights file",
       diff,
       weights.substr(0, weights.size() / 2),
       {"weights.pth: not a readable weights file"}},
      {"not a weights file", diff, "forwards: []", {"weights.pth: not a readable weights file"}},
      {"an activation the converter lacks",
       replaced(diff, "[0, -1, Conv, [3, 12, 3, 1, null, true, silu]]",
                "[0, -1, Conv, [3, 12, 3, 1, null, true, softmax]]"),
       weights,
       {"row 0 of 'encode' (id 0, Conv): the activation 'softmax' is not converted"}},
      {"an interpolation the converter lacks",
       replaced(diff, "[7, -1, nn.Upsample, [null, 2.0, bilinear, false]]",
                "[7, -1, nn.Upsample, [null, 2.0, bicubic]]"),
       weights,
       {"row 3 of 'decode' (id 7, nn.Upsample): mode 'bicubic' is not converted"}},
      {"a RepConv whose branches differ in size",
       replaced(diff, "[9, -1, RepConv, [28, 12, 3]]",
                "[9, -1, RepConv, [28, 12, 3, {padding: 1}]]"),
       weights,
       {"row 5 of 'decode' (id 9, RepConv): padding 1 pads the 1 x 1 branch too"}},
      {"a circular padding",
       replaced(diff, "[3, -1, Conv, [24, 24, 3, 1, null, true, relu]]",
                "[3, -1, Conv, [24, 24, 3, 1, null, true, relu, 1, 1, circular]]"),
       weights,
       {"(id 3, Conv): padding mode 'circular' is not converted"}},
      {"an unknown argument",
       replaced(diff, "[4, -1, nn.Upsample, [null, 2.0, nearest]]",
                "[4, -1, nn.Upsample, [null, 2.0, nearest, {antialias: true}]]"),
       weights,
       {"(id 4, nn.Upsample): has no argument 'antialias'"}},
      {"a row that is no row",
       replaced(diff, "[5, [-1, 1], Concat, [1]]", "[5, [-1, 1], Concat]"),
       weights,
       {"row 1 of 'decode': a row is [id, input id(s), layer type, arguments]"}},
      {"an id taken twice",
       replaced(diff, "[6, -1, Conv", "[5, -1, Conv"),
       weights,
       {"(id 5, Conv): the id 5 is taken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      CatalogueNetwork n(c.description, "net.yaml", c.weights, "weights.pth");
      ADD_FAILURE() << "no error";
    } catch (const ConversionError& e) {
      for (const auto& part : c.expected) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
    }
  }
}

// Faults that only show once the layers meet their inputs: named by row
// when the network is written.
TEST(TrainedConverter, ShapeFaultsAreNamedWhenWritten) {
  const std::string diff = placeholder("diff");
  struct Case {
    const char* what;
    std::string kind, description;
    std::string expected;
  };
  const Case cases[] = {
      {"a skip of another size", "diff",
       replaced(diff, "[8, [-1, 0], Concat, [1]]", "[8, [-1, 1], Concat, [1]]"),
       "row 4 of 'decode' (id 8, Concat): cannot join 1 x 16 x 240 x 144 and 1 x 16 x 120 x 72 "
       "along dimension 1"},
      {"channels that do not match", "diff",
       replaced(diff, "[6, -1, Conv, [40, 16,", "[6, -1, Conv, [24, 16,"),
       "row 2 of 'decode' (id 6, Conv): takes 24 channels, gets 1 x 40 x 120 x 72"},
      {"a read before the layer ran", "diff",
       replaced(diff, "[5, [-1, 1], Concat, [1]]", "[5, [-1, 9], Concat, [1]]"),
       "(id 5, Concat): reads the output of id 9, which has not run before it on path 0"},
      {"an in-place change others see", "diff",
       replaced(diff, "[4, -1, nn.Upsample, [null, 2.0, nearest]]",
                "[4, 1, nn.ReLU, [true]]\n  - [40, 3, nn.Upsample, [null, 2.0, nearest]]"),
       "(id 4, nn.ReLU): changes in place a tensor that id 1 also gives to other layers"},
      {"a depth of two channels", "depth",
       replaced(placeholder("depth"), "[12, -1, nn.Conv2d, [12, 1, 3, 1, 1]]",
                "[12, -1, nn.Conv2d, [12, 2, 3, 1, 1]]"),
       "the depth network must give one channel, not 2"},
      {"a marker-free image of another size", "diff",
       replaced(diff, "[10, -1, nn.Conv2d, [12, 3, 1]]", "[10, -1, nn.Conv2d, [12, 3, 3]]"),
       "the diff network must give the 3-channel image at 240 x 144, not 1 x 3 x 238 x 142"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TypeNetworks networks{kOrvo, {}};
    networks.trained.emplace(c.kind, network(c.description, 61));
    try {
      trained::kindNetwork(networks, c.kind);
      ADD_FAILURE() << "no error";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------- store tool

struct ToolRun {
  int code;
  std::string err;
};

ToolRun runTool(const std::vector<std::string>& args) {
  test::Subprocess tool(TAVIX_MAKE_REFERENCE_NETWORKS, args);
  const auto exit = tool.wait(std::chrono::minutes(5));
  return {exit ? exit->code : -1, tool.err()};
}

std::shared_ptr<EncryptDB> openStore(const fs::path& path) {
  return std::make_shared<EncryptDB>(false, path.string(), kitSetting("store_password"));
}

// A type with every kind trained, one with only the marker-free network
// trained, one with nothing: the stores hold exactly the converted and the
// analytic networks, the analytic directory the analytic ones throughout,
// and every engine opens them.
TEST(TrainedStoreTool, TrainedWhereTheWeightsArePresent) {
  test::TempDir dir;
  const fs::path descriptions = test::placeholderDescriptions(), weights = dir.path() / "weights",
                 out = dir.path() / "stores", analytic = dir.path() / "analytic";
  fs::create_directories(out);
  std::uint64_t seed = 71;
  for (const auto& kind : trained::kinds()) {
    dir.write("weights/Orvo/" + kind + ".pth", test::randomWeightsFile(placeholder(kind), seed++));
    // Orvo's all-in-one network of its own networks.
    dir.write("weights/Orvo/" + kind + "-160x96.pth", test::randomWeightsFile(placeholder(kind, 160, 96), seed++));
  }
  dir.write("weights/Finger/diff.pth", test::randomWeightsFile(placeholder("diff"), seed++));
  // The training run's report lies beside the type directories.
  dir.write("weights/REPORT.md", "# Training report\n");
  const ToolRun run =
      runTool({"--trained", descriptions.string(), weights.string(), "--analytic",
               analytic.string(), TAVIX_MODEL_SOURCES, out.string(), "Orvo", "Finger", "Quillon"});
  ASSERT_EQ(run.code, 0) << run.err;

  std::vector<SensorModel> models;
  for (const char* type : {"Orvo", "Finger", "Quillon"}) {
    models.push_back(reference::readSensorModel(TAVIX_MODEL_SOURCES, type));
  }
  const std::string card = utils::readFileBytes(out / "MODEL_CARD.md");
  // The card with what each network costs, trained beside analytic.
  std::vector<TypeNetworks> all;
  for (const auto& model : models) all.push_back(trained::readTypeNetworks(model, descriptions, weights));
  const std::optional<std::string> costs = reference::costTable(all);
  ASSERT_TRUE(costs);
  EXPECT_EQ(card, reference::modelCard(reference::CardInputs{
                      models, false, std::nullopt, std::nullopt,
                      {{"Orvo", {"depth", "diff", "flow"}}, {"Finger", {"diff"}}, {"Quillon", {}}}, costs}));
  for (const auto& model : models) {
    for (const auto& kind : trained::kinds()) {
      const std::string row = "| " + model.name + " | " + kind + " | ";
      const std::size_t at = card.find(row);
      ASSERT_NE(at, std::string::npos) << row << "\nin\n" << card;
      const std::string line = card.substr(at, card.find('\n', at) - at);
      EXPECT_EQ(line.ends_with("| - | - |"), !all[&model - &models[0]].isTrained(kind)) << line;
    }
  }
  std::vector<TypeNetworks> untrained;
  untrained.push_back(TypeNetworks{models[2], {}});
  EXPECT_FALSE(reference::costTable(untrained));
  // Each trained kind's architecture, once, from its description.
  for (const auto& kind : trained::kinds()) {
    const std::string item = "- **" + kind + "** (`" + kind + "-240x144.yaml`, ";
    ASSERT_NE(costs->find(item), std::string::npos) << item << "\nin\n" << *costs;
    EXPECT_EQ(costs->find(item), costs->rfind(item)) << item;
  }
  EXPECT_NE(card.find("| Orvo | depth, diff, flow | - |"), std::string::npos) << card;
  EXPECT_NE(card.find("| Finger | diff | depth, flow |"), std::string::npos);
  EXPECT_EQ(utils::readFileBytes(analytic / "MODEL_CARD.md"), reference::modelCard(models, false));

  for (const auto& model : models) {
    SCOPED_TRACE(model.name);
    const std::string lower = utils::asciiLower(model.name);
    const TypeNetworks expected = trained::readTypeNetworks(model, descriptions, weights);
    EXPECT_EQ(expected.combined.size(), model.name == "Orvo" ? 3u : 0u);
    const auto store = openStore(out / (lower + ".edb"));
    const auto plain = openStore(analytic / (lower + ".edb"));
    EXPECT_EQ(store->keys(),
              (std::vector<std::string>{"depth-240x144.onnx", "diff-240x144.onnx",
                                        "flow-240x144.onnx", "multi-160x96.onnx", "model_card"}));
    EXPECT_EQ(store->read_data("model_card").asStr(), card);
    for (const auto& kind : trained::kinds()) {
      const std::string key = kind + "-240x144.onnx";
      EXPECT_EQ(store->read_data(key).asBytes(), trained::kindNetwork(expected, kind)) << key;
      EXPECT_EQ(plain->read_data(key).asBytes(),
                trained::kindNetwork(TypeNetworks{model, {}}, kind))
          << key;
    }
    EXPECT_EQ(store->read_data("multi-160x96.onnx").asBytes(),
              trained::multiNetwork(expected, 160, 96, reference::MultiInputs::HalfChannelsFirst));
    EXPECT_EQ(plain->read_data("multi-160x96.onnx").asBytes(),
              reference::multiNetwork(model, 160, 96, reference::MultiInputs::HalfChannelsFirst));
    for (const char* suffix : {".8redb", ".redb"}) {
      const auto npu = openStore(out / (lower + suffix));
      EXPECT_EQ(npu->read_data("multi-160x96.rknn").asBytes(),
                packRknnModel(trained::multiNetwork(expected, 160, 96,
                                                    reference::MultiInputs::FloatChannelsLast)));
    }

    // Every engine runs them.
    const cv::Mat frame = test::awkwardImage(H, W, 3, 81);
    auto split = onnxEngine(store, "240x144");
    EXPECT_EQ(split->inferDepth(frame).size(), cv::Size(W, H));
    EXPECT_EQ(
        split->inferMarker(test::awkwardMask(H, W, 1, 1, 82), test::awkwardMask(H, W, 0, 0, 82))
            .channels(),
        3);
    const cv::Mat small = test::awkwardImage(160, 96, 3, 83);
    const AllInOneResult r =
        onnxEngine(store, "160x96")
            ->inferAllInOne(small, small, test::awkwardMask(160, 96, 0, 0, 84));
    EXPECT_EQ(r.flow.size(), cv::Size(96, 160));
    auto npu = RknnInfer::make(openStore(out / (lower + ".redb")), "160x96", "rk3576");
    EXPECT_EQ(
        npu->inferAllInOne(small, small, test::awkwardMask(160, 96, 0, 0, 84)).img_depth.size(),
        cv::Size(96, 160));
  }
}

// A weights file the converter cannot read stops the build, naming it.
TEST(TrainedStoreTool, AFaultyWeightsFileFailsTheBuild) {
  test::TempDir dir;
  const std::string good = test::randomWeightsFile(placeholder("depth"), 91);
  const struct {
    const char* what;
    std::string file, bytes, expected;
  } cases[] = {
      {"truncated", "weights/Orvo/depth.pth", good.substr(0, good.size() - 100),
       "not a readable weights file"},
      {"another network's", "weights/Orvo/flow.pth", good, "flow.pth does not fit"},
      {"without a description", "weights/Orvo/depth.pth", good, ""},
      // Files the build would otherwise pass over, leaving a type analytic.
      {"of a type spelled otherwise", "weights/orvo/depth.pth", good,
       "weights/orvo: not the directory of a sensor type with stores"},
      {"of no kind the stores hold", "weights/Orvo/multi.pth", good,
       "weights/Orvo/multi.pth: not the weights file of a network the stores hold"},
      {"of a size no store holds", "weights/Orvo/depth-120x72.pth", good,
       "weights/Orvo/depth-120x72.pth: not the weights file of a network the stores hold"},
      {"at the all-in-one size without a description", "weights/Orvo/depth-160x96.pth",
       test::randomWeightsFile(placeholder("depth", 160, 96), 92), ""},
      {"a report in a type's directory", "weights/Orvo/REPORT.md", "# Training report\n",
       "weights/Orvo/REPORT.md: not the weights file of a network the stores hold"},
      {"weights beside the type directories", "weights/depth.pth", good,
       "weights/depth.pth: not the directory of a sensor type with stores"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir run_dir;
    run_dir.write(c.file, c.bytes);
    const fs::path out = run_dir.path() / "stores";
    fs::create_directories(out);
    const fs::path descriptions = c.expected.empty() ? run_dir.path() / "no-descriptions"
                                                     : test::placeholderDescriptions();
    const ToolRun run =
        runTool({"--trained", descriptions.string(), (run_dir.path() / "weights").string(),
                 TAVIX_MODEL_SOURCES, out.string(), "Orvo"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("tavix_make_reference_networks: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.expected.empty() ? "has no description: " : c.expected),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(out / "orvo.edb"));
  }
}

// The trainer's summary, where the trainer leaves it beside the weights,
// goes into the shipped card inside its training section (headings two
// levels down); the analytic card never carries it.
TEST(TrainedStoreTool, TheCardTakesInTheTrainersSummary) {
  test::TempDir dir;
  dir.write("weights/Orvo/diff.pth", test::randomWeightsFile(placeholder("diff"), 97));
  dir.write("weights/REPORT.md", "# Training report\n\nSeed 97.\n## Data\n");
  const fs::path out = dir.path() / "stores", analytic = dir.path() / "analytic";
  fs::create_directories(out);
  const ToolRun run = runTool({"--trained", test::placeholderDescriptions().string(),
                               (dir.path() / "weights").string(), "--analytic", analytic.string(), "--training",
                               (dir.path() / "weights" / "REPORT.md").string(), TAVIX_MODEL_SOURCES,
                               out.string(), "Orvo"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string card = utils::readFileBytes(out / "MODEL_CARD.md");
  EXPECT_NE(card.find("\n### Training report\n\nSeed 97.\n#### Data\n\n### Architecture and cost\n"),
            std::string::npos)
      << card;
  EXPECT_EQ(utils::readFileBytes(analytic / "MODEL_CARD.md").find("Seed 97."), std::string::npos);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
