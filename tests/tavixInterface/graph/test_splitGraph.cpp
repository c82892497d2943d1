// The split graph's image-level nodes with a scripted camera, a counting
// engine and the real marker tracker.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;
using test::FakeSensor;

// Runs image requests on a SplitDAGRunner and checks the shapes, values, shared arrays and network
// call counts they produce. Split::make goes through DAGBase::build directly, so no choice by
// connection type is involved. It passes the sensor as a weak_ptr, and each test therefore keeps
// its own shared_ptr while it makes requests. Construction already reads a frame and runs the
// difference network, so a frame must be pushed first and counters are reset or compared with an
// earlier value. Replacing the camera or the settings afterwards affects the following requests.
struct Split : DAGBase {
  static std::shared_ptr<SplitDAGRunner> make(const std::shared_ptr<GraphSensor>& sensor) {
    return DAGBase::build<SplitDAGRunner>(std::weak_ptr<GraphSensor>(sensor));
  }
};

// The one frame pushed here serves both the capture at construction and the requests that follow.
std::shared_ptr<FakeSensor> sensorWithFrames() {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(test::dotFrame(481, 643));
  return sensor;
}

TEST(SplitGraph, ConstructionCapturesTheReference) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  EXPECT_EQ(sensor->camera->reads, 1);
  EXPECT_EQ(sensor->engine->diff_calls, 1);
  // The reference is kept at the inference size, not at the camera's 481 x 643 or the rectified
  // 400 x 700.
  EXPECT_EQ(runner->reference_image().size(), cv::Size(144, 240));

  auto empty = std::make_shared<FakeSensor>();
  EXPECT_THROW(Split::make(empty), std::runtime_error);
}

TEST(SplitGraph, EveryImageOutputOnceWithItsShape) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  // Construction used the difference network once for the reference; from here the counter shows
  // the request alone.
  sensor->engine->diff_calls = 0;
  const std::vector<OT> types{OT::Depth, OT::Rectify, OT::Difference, OT::FineDepth,
                              OT::Marker2D, OT::Marker2DFlip};
  const auto values = runner->selectSensorInfoList(types);
  EXPECT_EQ(sensor->camera->raw_reads, 1);
  EXPECT_EQ(sensor->engine->diff_calls, 1);
  EXPECT_EQ(sensor->engine->depth_calls, 1);
  EXPECT_EQ(sensor->engine->marker_calls, 1);
  struct Shape {
    OT type;
    cv::Size size;
    int mat_type;
  };
  // Listed in the order of the requested types, because values[i] is matched with shapes[i];
  // change both lists together. cv::Size takes the width first, so {14, 26} means 26 rows of 14
  // markers.
  const std::vector<Shape> shapes{
      {OT::Depth, {400, 700}, CV_32FC1},     {OT::Rectify, {400, 700}, CV_8UC3},
      {OT::Difference, {400, 700}, CV_8UC3}, {OT::FineDepth, {400, 700}, CV_32FC1},
      {OT::Marker2D, {14, 26}, CV_32FC2},    {OT::Marker2DFlip, {14, 26}, CV_32FC2},
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const cv::Mat m = values[i].toMat();
    EXPECT_EQ(m.size(), shapes[i].size) << outputTypeString(shapes[i].type);
    EXPECT_EQ(m.type(), shapes[i].mat_type) << outputTypeString(shapes[i].type);
  }
}

TEST(SplitGraph, MarkerNodeWritesFourEntriesFromOneCall) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  GraphCache cache;
  runner->selectSensorInfo({OT::Marker2D}, &cache);
  EXPECT_EQ(sensor->engine->marker_calls, 1);
  for (OT t : {OT::CoarseDepth, OT::Flow, OT::Marker2D, OT::Marker2DFlip}) {
    EXPECT_TRUE(cache.contains(t)) << outputTypeString(t);
  }
  // Flow is a view of the network output without 4 px on every side.
  const cv::Mat flow = cache.mat(OT::Flow);
  const cv::Mat out = sensor->engine->last_flow;
  EXPECT_EQ(flow.size(), cv::Size(out.cols - 8, out.rows - 8));
  EXPECT_EQ(flow.channels(), 3);
  // The view starts at row 4 and 4 whole pixels in; elemSize covers all channels of a pixel. A
  // copy would have another address.
  EXPECT_EQ(flow.data, out.ptr<std::uint8_t>(4) + 4 * out.elemSize());
  // The grid moved by trunc(0.1 * 60) = 6 and trunc(-0.05 * 60) = -3.
  const cv::Mat grid = cache.mat(OT::Marker2D);
  const cv::Mat init = sensor->tracker.grid_init();
  for (int r : {0, 13, 25}) {
    for (int c : {0, 7, 13}) {
      const auto g = grid.at<cv::Vec2f>(r, c);
      const auto i = init.at<cv::Vec2i>(r, c);
      EXPECT_EQ(g, cv::Vec2f(float(i[0] + 6), float(i[1] - 3))) << r << "," << c;
    }
  }
  // A second request updates again from the initial grid: the same grid.
  const cv::Mat again = runner->selectSensorInfo({OT::Marker2D}).toMat();
  EXPECT_EQ(cv::norm(again, grid, cv::NORM_INF), 0.0);
  EXPECT_EQ(sensor->engine->marker_calls, 2);
  // The marker network got (this frame's mask, the reference mask).
  std::scoped_lock lock(sensor->engine->mutex_);
  EXPECT_EQ(sensor->engine->marker_args[1].data, runner->reference_image_binary().data);
}

TEST(SplitGraph, DepthBlendsByFineness) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  struct Case {
    bool markers;
    double fineness;
  };
  // The two ends of the blend, a value between them, and the same value with markers off, where
  // fineness must have no effect.
  for (const Case& c : {Case{true, 1.0}, Case{true, 0.0}, Case{true, 0.6}, Case{false, 0.6}}) {
    SCOPED_TRACE(std::to_string(c.markers) + " " + std::to_string(c.fineness));
    sensor->markers = c.markers;
    sensor->config.kwargs.set(utils::Value("fineness"), utils::Value(c.fineness));
    const int calls = sensor->engine->marker_calls;
    GraphCache cache;
    runner->selectSensorInfo({OT::Depth}, &cache);
    EXPECT_EQ(sensor->engine->marker_calls, calls + 1);  // the tracker moves in every case
    const cv::Mat depth = cache.mat(OT::Depth);
    const cv::Mat fine = cache.mat(OT::FineDepth);
    // This entry exists even with markers off, because the marker node runs in either case.
    const cv::Mat coarse = cache.mat(OT::CoarseDepth);
    if (!c.markers) {
      EXPECT_EQ(depth.data, fine.data);
      continue;
    }
    // The blend is a new array even at fineness 1.0, where its values match FineDepth.
    EXPECT_NE(depth.data, fine.data);
    const auto f = static_cast<float>(c.fineness);
    // With fineness 0.6, a fine depth of 1.0 and a coarse depth of 2.0 give 0.6 + 0.8 = 1.4.
    cv::Mat expected = fine * f + coarse * (1.0f - f);
    EXPECT_LE(cv::norm(depth, expected, cv::NORM_INF), 1e-5);
  }
}

TEST(SplitGraph, RawIsTheFrameAndRectifyComesFromIt) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  const cv::Mat frame = test::dotFrame(481, 643, 3);
  // A new camera holding only this frame replaces the one used at construction, so the pointer
  // check below can refer to no other frame.
  sensor->camera = std::make_shared<test::ScriptedCamera>();
  sensor->camera->push(frame);
  GraphCache cache;
  runner->selectSensorInfo({OT::Rectify}, &cache);
  EXPECT_EQ(cache.mat(OT::Raw).data, frame.data);
  EXPECT_EQ(cache.mat(OT::Rectify).size(), cv::Size(400, 700));
}

TEST(SplitGraph, DifferenceTruncatesInsteadOfRounding) {
  // The entry is trunc(resize(255 x ImgObjEnhance)); an odd inference size.
  auto sensor = std::make_shared<FakeSensor>(DAGType::Split, cv::Size(141, 237));
  sensor->camera->push(test::dotFrame(481, 643));
  auto runner = Split::make(sensor);
  // A reference a little darker than the frames' marker-free images.
  const cv::Mat img = convertUint8ToInfer(test::dotFrame(481, 643), {141, 237});
  // Handing both images in replaces the captured reference, and must happen before the request
  // that compares against it.
  runner->resetReferenceImage(img, img + cv::Scalar::all(0.05f - 0.0013f));
  GraphCache cache;
  sensor->camera->push(test::dotFrame(481, 643, 1));
  runner->selectSensorInfo({OT::Difference}, &cache);
  const cv::Mat enh = cache.mat(OT::ImgObjEnhance);
  // Scaling and resizing both stay in float and truncation comes last; truncating before the
  // resize would interpolate values that had already lost their fractions.
  cv::Mat scaled = enh * 255.0f;
  cv::Mat big;
  cv::resize(scaled, big, {400, 700}, 0, 0, cv::INTER_LINEAR);
  const cv::Mat diff = cache.mat(OT::Difference);
  int rounded_differs = 0;
  for (int r = 0; r < big.rows; ++r) {
    for (int c = 0; c < big.cols; ++c) {
      for (int k = 0; k < 3; ++k) {
        const float v = big.at<cv::Vec3f>(r, c)[k];
        ASSERT_EQ(diff.at<cv::Vec3b>(r, c)[k], static_cast<std::uint8_t>(v)) << r << "," << c;
        // Counts the elements where rounding would give another result, such as 12.7, which
        // truncates to 12 and rounds to 13. With none, the loop would pass for either rule.
        if (cvRound(v) != static_cast<int>(v)) ++rounded_differs;
      }
    }
  }
  EXPECT_GT(rounded_differs, 0);  // the fixture does tell truncation from rounding
}

TEST(SplitGraph, FailuresNameTheirCause) {
  auto sensor = sensorWithFrames();
  auto runner = Split::make(sensor);
  // No frame.
  sensor->camera = std::make_shared<test::ScriptedCamera>();
  try {
    runner->selectSensorInfo({OT::Rectify});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the camera returned no frame");
  }
  // A caller's Rectify skips the camera.
  const int reads = sensor->camera->raw_reads;
  GraphCache cache;
  cache.set(OT::Rectify, test::dotFrame(700, 400));
  EXPECT_NO_THROW(runner->selectSensorInfo({OT::Difference}, &cache));
  EXPECT_EQ(sensor->camera->raw_reads, reads);
  // A missing setting is named.
  sensor->config.kwargs = {};
  GraphCache again;
  // Rectify is supplied again because the camera is still empty and would fail before the setting
  // is looked up.
  again.set(OT::Rectify, test::dotFrame(700, 400));
  try {
    runner->selectSensorInfo({OT::Depth}, &again);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "binary_threshold");
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
