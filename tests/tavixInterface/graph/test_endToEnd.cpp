// The runners on the kit's own model store through ONNX Runtime, with the
// real tracker and dome FEM model, on drawn gel frames: a dot lattice at
// rest and the same lattice moved.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;

// The graph's plumbing is what these tests judge, on a hand-drawn lattice
// that no rendered gel looks like: the analytic networks, set by hand from
// the optics, read such a frame as the optics say; trained ones are judged
// on scenes like those they learnt from (tavix_evaluate_networks).
std::shared_ptr<const tavixInfer::InferBase> storeEngine(const std::string& size) {
  auto store = std::make_shared<utils::EncryptDB>(
      false, (PROJ_DIR() / "tavixInterface" / "analytic" / "orvo.edb").string(),
      kitSetting("store_password"));
  return tavixInfer::OnnxInfer::make(store, size, false);
}

// A rectified gel frame (700 x 400): soft shading with a lattice of dark
// dots on the default marker layout's pitch (43 x 36 px), moved right by
// `shift` px.
cv::Mat gelFrame(int shift) {
  cv::Mat f(700, 400, CV_8UC3);
  for (int y = 0; y < f.rows; ++y) {
    for (int x = 0; x < f.cols; ++x) {
      const int s = 150 + (x + y) / 40;
      f.at<cv::Vec3b>(y, x) = cv::Vec3b(s, s + 8, s + 15);
    }
  }
  for (int y = 23; y < 690; y += 36) {
    for (int x = 27 + shift; x < 395; x += 43) {
      cv::circle(f, {x, y}, 7, cv::Scalar(45, 50, 55), cv::FILLED, cv::LINE_AA);
    }
  }
  return f;
}

struct EndToEndRig {
  std::shared_ptr<test::FakeSensor> sensor;
  std::shared_ptr<DAGBase> runner;
  EndToEndRig(DAGType dag, cv::Size infer, const std::string& size) {
    sensor = std::make_shared<test::FakeSensor>(dag, infer);
    sensor->camera = std::make_shared<test::ScriptedCamera>(cv::Size(400, 700));
    sensor->camera->push(gelFrame(0));
    sensor->real_engine = storeEngine(size);
    runner = DAGManager::create(sensor);
  }
};

// Rows x columns x channels and element type of each public output.
struct Shape {
  int rows, cols, channels, depth;
};

void expectShapes(DAGBase& runner, const std::map<OT, Shape>& shapes) {
  const std::vector<OT> all = runner.requestableTypes();
  const std::vector<utils::Value> values = runner.selectSensorInfoList(all);
  ASSERT_EQ(values.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(outputTypeString(all[i]));
    if (all[i] == OT::TimeStamp) {
      EXPECT_TRUE(values[i].isFloat());
      continue;
    }
    const cv::Mat m = values[i].toMat();
    auto it = shapes.find(all[i]);
    ASSERT_NE(it, shapes.end());
    if (it->second.rows >= 0) EXPECT_EQ(m.rows, it->second.rows);
    EXPECT_EQ(m.cols, it->second.cols);
    EXPECT_EQ(m.channels(), it->second.channels);
    EXPECT_EQ(m.depth(), it->second.depth);
  }
}

TEST(EndToEnd, SplitRunnerGivesEveryPublicOutput) {
  EndToEndRig rig(DAGType::Split, {144, 240}, "240x144");
  const std::map<OT, Shape> shapes{
      {OT::Rectify, {700, 400, 3, CV_8U}},        {OT::Difference, {700, 400, 3, CV_8U}},
      {OT::Depth, {700, 400, 1, CV_32F}},         {OT::FineDepth, {700, 400, 1, CV_32F}},
      {OT::Marker2D, {26, 14, 2, CV_32F}},        {OT::Marker2DFlip, {26, 14, 2, CV_32F}},
      {OT::Marker2DInit, {26, 14, 2, CV_32S}},    {OT::Marker3D, {26, 14, 3, CV_64F}},
      {OT::Marker3DFlow, {26, 14, 3, CV_64F}},    {OT::Marker3DInit, {26, 14, 3, CV_64F}},
      {OT::MarkerUnorder, {-1, 2, 1, CV_32S}},    {OT::MarkerUnorderNonFix, {-1, 2, 1, CV_32S}},
      {OT::Force, {35, 20, 3, CV_64F}},           {OT::ForceNorm, {35, 20, 3, CV_64F}},
      {OT::ForceResultant, {6, 1, 1, CV_64F}},    {OT::Mesh3D, {35, 20, 3, CV_64F}},
      {OT::Mesh3DFlow, {35, 20, 3, CV_64F}},      {OT::Mesh3DInit, {35, 20, 3, CV_64F}},
      {OT::CoarseDepth, {700, 400, 1, CV_32F}},
  };
  expectShapes(*rig.runner, shapes);
  // The drawn lattice is found blob by blob.
  const cv::Mat blobs = rig.runner->selectSensorInfo({OT::MarkerUnorder}).toMat();
  EXPECT_GT(blobs.rows, 100);
}

TEST(EndToEnd, AllInOneRunnerGivesEveryPublicOutput) {
  EndToEndRig rig(DAGType::AllInOne, {96, 160}, "160x96");
  const std::map<OT, Shape> shapes{
      {OT::Rectify, {700, 400, 3, CV_8U}},        {OT::Difference, {160, 96, 3, CV_8U}},
      {OT::Depth, {160, 96, 1, CV_32F}},          {OT::FineDepth, {160, 96, 1, CV_32F}},
      {OT::Marker2D, {26, 14, 2, CV_32F}},        {OT::Marker2DFlip, {26, 14, 2, CV_32F}},
      {OT::Marker2DInit, {26, 14, 2, CV_32S}},    {OT::Marker3D, {26, 14, 3, CV_64F}},
      {OT::Marker3DFlow, {26, 14, 3, CV_64F}},    {OT::Marker3DInit, {26, 14, 3, CV_64F}},
      {OT::MarkerUnorder, {-1, 2, 1, CV_32S}},    {OT::Force, {35, 20, 3, CV_64F}},
      {OT::ForceNorm, {35, 20, 3, CV_64F}},       {OT::ForceResultant, {6, 1, 1, CV_64F}},
      {OT::Mesh3D, {35, 20, 3, CV_64F}},          {OT::Mesh3DFlow, {35, 20, 3, CV_64F}},
      {OT::Mesh3DInit, {35, 20, 3, CV_64F}},
  };
  expectShapes(*rig.runner, shapes);
}

TEST(EndToEnd, AShiftedLatticeMovesTheGridByAboutTheShift) {
  for (DAGType dag : {DAGType::Split, DAGType::AllInOne}) {
    SCOPED_TRACE(dag == DAGType::Split ? "split" : "all-in-one");
    EndToEndRig rig(dag, dag == DAGType::Split ? cv::Size(144, 240) : cv::Size(96, 160),
            dag == DAGType::Split ? "240x144" : "160x96");
    auto grid_shift = [&](int shift) {
      GraphCache cache;
      cache.set(OT::Rectify, gelFrame(shift));
      const cv::Mat grid = rig.runner->selectSensorInfo({OT::Marker2D}, &cache).toMat();
      cv::Mat init;
      rig.sensor->tracker.grid_init().convertTo(init, CV_32F);
      // The interior markers: the border ones see the lattice's edge.
      const cv::Rect inner(3, 3, 8, 20);
      const cv::Scalar mean = cv::mean((grid - init)(inner));
      return cv::Vec2d(mean[0], mean[1]);
    };
    const cv::Vec2d rest = grid_shift(0);
    EXPECT_NEAR(rest[0], 0.0, 1.0);
    EXPECT_NEAR(rest[1], 0.0, 1.0);
    for (int k : {4, 8}) {
      const cv::Vec2d moved = grid_shift(k);
      EXPECT_NEAR(moved[0], k, 2.0) << k;
      EXPECT_NEAR(moved[1], 0.0, 1.0) << k;
    }
  }
}

// The engine it wraps, counting the marker-free runs.
class CountingDiff : public tavixInfer::InferBase {
 public:
  explicit CountingDiff(std::shared_ptr<const tavixInfer::InferBase> inner) : inner_(std::move(inner)) {}
  cv::Mat inferDiff(const cv::Mat& image) const override {
    ++runs;
    return inner_->inferDiff(image);
  }
  cv::Mat inferDepth(const cv::Mat& image) const override { return inner_->inferDepth(image); }
  cv::Mat inferMarker(const cv::Mat& deform, const cv::Mat& ref) const override {
    return inner_->inferMarker(deform, ref);
  }
  const tavixInfer::InferBase& inner() const { return *inner_; }
  mutable std::atomic<int> runs{0};

 private:
  std::shared_ptr<const tavixInfer::InferBase> inner_;
};

// A request on the reference's very frame takes the capture's marker-free
// image: every image output is bit for bit what running the network again
// gives, through ONNX Runtime.
TEST(EndToEnd, TheCapturesMarkerFreeImageGivesWhatRunningTheNetworkAgainGives) {
  auto sensor = std::make_shared<test::FakeSensor>(DAGType::Split, cv::Size(144, 240));
  sensor->camera = std::make_shared<test::ScriptedCamera>(cv::Size(400, 700));
  sensor->camera->push(gelFrame(0));  // repeats
  auto engine = std::make_shared<CountingDiff>(storeEngine("240x144"));
  sensor->real_engine = engine;
  auto runner = DAGManager::create(sensor);
  ASSERT_EQ(engine->runs, 1);
  static constexpr OT kAsked[] = {OT::Depth, OT::Difference, OT::MarkerUnorder};
  const GraphCache taken = runner->selectSensorInfoDict(kAsked);
  EXPECT_EQ(engine->runs, 1);
  const GraphCache run = runner->selectSensorInfoDict(kAsked);
  EXPECT_EQ(engine->runs, 2);
  for (OT t : {OT::ImgFloat, OT::ImgMarkerFree, OT::ImgObjEnhance, OT::Difference, OT::FineDepth,
               OT::ImgMarkerEnhance, OT::CoarseDepth, OT::Depth, OT::MarkerUnorder}) {
    SCOPED_TRACE(outputTypeString(t));
    const cv::Mat x = taken.mat(t), y = run.mat(t);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_EQ(x.type(), y.type());
    ASSERT_TRUE(x.isContinuous() && y.isContinuous());
    EXPECT_EQ(std::memcmp(x.data, y.data, x.total() * x.elemSize()), 0);
  }
  // And the network itself, once more on that input.
  const cv::Mat again = engine->inner().inferDiff(taken.mat(OT::ImgFloat));
  const cv::Mat free = taken.mat(OT::ImgMarkerFree);
  ASSERT_EQ(again.size(), free.size());
  EXPECT_EQ(std::memcmp(again.data, free.data, free.total() * free.elemSize()), 0);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
