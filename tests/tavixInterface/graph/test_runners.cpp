// The all-in-one runner, the camera-less solver runners and the choice of
// runner, with a scripted camera and a counting engine.

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using OT = OutputType;
using test::FakeSensor;

// Builds runners through DAGManager::create around a FakeSensor and checks which class comes back,
// what one all-in-one network call leaves in the cache, and how solver runners work with no
// camera. Creating a runner for a local sensor reads a frame, so aioSensor pushes one before it
// hands the sensor out. Tests that look at intermediate results pass their own GraphCache to
// selectSensorInfo and read the entries afterwards, while call counts come from the engine the
// sensor holds. Test and runner share the sensor, so markers, settings and scripted outputs
// changed between requests take effect in the next one.
std::shared_ptr<FakeSensor> aioSensor(cv::Size infer = {96, 160}) {
  auto sensor = std::make_shared<FakeSensor>(DAGType::AllInOne, infer);
  sensor->camera->push(test::dotFrame(481, 643));
  return sensor;
}

TEST(RunnerChoice, ByConnectionAndGraphType) {
  struct Case {
    std::optional<ConnectionType> connection;
    DAGType dag;
    const char* runner;
    int captures;  // camera reads while building
  };
  // The connection decides before the graph type does: Remote gives the remote runner for both
  // graph types, while Solver and Local each split by graph type. An unset connection is treated
  // like Local.
  const Case cases[] = {
      {ConnectionType::Remote, DAGType::Split, "remote", 0},
      {ConnectionType::Remote, DAGType::AllInOne, "remote", 0},
      {ConnectionType::Solver, DAGType::Split, "solver", 0},
      {ConnectionType::Solver, DAGType::AllInOne, "solver all-in-one", 0},
      {ConnectionType::Local, DAGType::Split, "split", 1},
      {ConnectionType::Virtual, DAGType::Split, "split", 1},
      {ConnectionType::Local, DAGType::AllInOne, "all-in-one", 1},
      {std::nullopt, DAGType::AllInOne, "all-in-one", 1},
  };
  // A dynamic_cast also succeeds for a base of the object's class, so the solver kinds are asked
  // before the plain ones; the reverse order would misname a solver runner that derives from a
  // plain one.
  auto kind = [](DAGBase* r) -> std::string {
    if (dynamic_cast<RemoteDAGRunner*>(r)) return "remote";
    if (dynamic_cast<SolverAllInOneDAGRunner*>(r)) return "solver all-in-one";
    if (dynamic_cast<SolverDAGRunner*>(r)) return "solver";
    if (dynamic_cast<AllInOneDAGRunner*>(r)) return "all-in-one";
    if (dynamic_cast<SplitDAGRunner*>(r)) return "split";
    return "?";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner);
    auto sensor = std::make_shared<FakeSensor>(c.dag);
    sensor->camera->push(test::dotFrame(481, 643));
    sensor->config.sensor_config.connection_type = c.connection;
    sensor->remote = std::make_shared<test::ScriptedRemoteCamera>();
    auto a = DAGManager::create(sensor);
    EXPECT_EQ(kind(a.get()), c.runner);
    // Both read counters are summed, so the check holds whichever way the capture reads. It has to
    // come before the second create, which captures again for a local sensor.
    EXPECT_EQ(sensor->camera->reads + sensor->camera->raw_reads, c.captures);
    EXPECT_TRUE(sensor->remote->asked.empty());
    EXPECT_EQ(sensor->remote->resets, 0);
    EXPECT_EQ(a->reference_image().empty(), c.captures == 0);
    auto b = DAGManager::create(sensor);
    // The first runner is still held here, so its address cannot have been reused and different
    // pointers do mean different runners.
    EXPECT_NE(a.get(), b.get());
  }
  // A failing capture fails the creation.
  auto dark = std::make_shared<FakeSensor>();
  // No frame was pushed to this sensor, so the reference capture has nothing to read, and the
  // error leaves create instead of a runner without a reference.
  EXPECT_THROW(DAGManager::create(dark), std::runtime_error);
}

TEST(AllInOneGraph, OneCallWritesEveryImageEntryAtTheNetworkSize) {
  auto sensor = aioSensor();
  auto runner = DAGManager::create(sensor);
  // Counted from here, so that a network call made while building the runner is left out.
  const int calls = sensor->engine->allinone_calls;
  const cv::Mat grid_before = sensor->tracker.grid_curr();
  GraphCache cache;
  const cv::Mat diff = runner->selectSensorInfo({OT::Difference}, &cache).toMat();
  EXPECT_EQ(sensor->engine->allinone_calls, calls + 1);
  // The request writes Flow but does not move the tracker: the grid follows only when a node that
  // needs the markers runs.
  EXPECT_EQ(cv::norm(sensor->tracker.grid_curr(), grid_before, cv::NORM_INF), 0.0);
  for (OT t : {OT::ImgFloat, OT::ImgMarkerFree, OT::ImgMarkerEnhance, OT::Flow, OT::FineDepth,
               OT::CoarseDepth, OT::Depth}) {
    EXPECT_TRUE(cache.contains(t)) << outputTypeString(t);
  }
  // Difference is made straight from the network's object-enhanced image here, so this graph
  // stores no ImgObjEnhance entry.
  EXPECT_FALSE(cache.contains(OT::ImgObjEnhance));
  EXPECT_EQ(diff.size(), cv::Size(96, 160));
  EXPECT_EQ(diff.type(), CV_8UC3);
  // Flow loses 4 px on every side: 96 x 160 becomes 88 x 152.
  EXPECT_EQ(cache.mat(OT::Flow).size(), cv::Size(96 - 8, 160 - 8));
  EXPECT_EQ(cache.mat(OT::Flow).channels(), 2);
  // Equal data pointers show that the entry is the network's own array, neither copied nor
  // resized.
  EXPECT_EQ(cache.mat(OT::FineDepth).data, sensor->engine->last_allinone.img_depth.data);
  EXPECT_EQ(cache.mat(OT::ImgMarkerFree).data, sensor->engine->last_allinone.img_marker_free.data);
  // CoarseDepth: channel 2 (row / 100) without 3 px on every side, back at
  // the fine depth's size.
  const cv::Mat coarse = cache.mat(OT::CoarseDepth);
  ASSERT_EQ(coarse.size(), cv::Size(96, 160));
  // The crop is 160 - 6 = 154 rows by 96 - 6 = 90 columns. Its row y is row y + 3 of the network
  // output, so the values run from 0.03 in row 0 to 1.56 in row 153.
  cv::Mat crop(154, 90, CV_32FC1);
  for (int y = 0; y < crop.rows; ++y) crop.row(y).setTo(static_cast<float>(y + 3) / 100.0f);
  cv::Mat expected;
  cv::resize(crop, expected, {96, 160}, 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(cv::norm(coarse, expected, cv::NORM_INF), 1e-6);
}

TEST(AllInOneGraph, DifferenceTruncatesAndSaturates) {
  auto sensor = aioSensor();
  cv::Mat obj(160, 96, CV_32FC3, cv::Scalar::all(0.5f));
  // Times 255 these are 254.745, 306 and -25.5, which become 254, 255 and 0. The 0.5 background
  // gives 127.5 and must become 127, where rounding would give 128.
  obj.at<cv::Vec3f>(0, 0) = cv::Vec3f(0.999f, 1.2f, -0.1f);
  obj.at<cv::Vec3f>(7, 95) = cv::Vec3f(254.9f / 255.0f, 1.0f, 0.0f);
  sensor->engine->aio_obj = obj;
  auto runner = DAGManager::create(sensor);
  const cv::Mat diff = runner->selectSensorInfo({OT::Difference}).toMat();
  EXPECT_EQ(diff.at<cv::Vec3b>(0, 0), cv::Vec3b(254, 255, 0));
  EXPECT_EQ(diff.at<cv::Vec3b>(7, 95), cv::Vec3b(254, 255, 0));
  EXPECT_EQ(diff.at<cv::Vec3b>(100, 50), cv::Vec3b(127, 127, 127));
}

// Every element of the network's object-enhanced image, whatever it holds,
// becomes trunc(255 x value) saturated to 0..255 (NaN 0): on an odd width,
// so the rows end past the last whole vector.
TEST(AllInOneGraph, DifferenceOfAwkwardValuesTruncatesAndSaturatesEverywhere) {
  const cv::Size infer(37, 23);
  auto sensor = aioSensor(infer);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 3e38 overflows to infinity when multiplied by 255, and 0.99999994 lands just below 255, so it
  // must give 254.
  const float awkward[] = {nan, -nan, inf, -inf, -0.0f, 0.0f, 1e-45f, -1e-45f, 0.999f,
                           1.0f, 1.2f, -0.1f, 254.9f / 255.0f, 1.0f / 255.0f, 0.99999994f,
                           3e38f, -3e38f, 0.5f, 255.5f / 255.0f, 2.0f / 255.0f - 1e-9f};
  cv::Mat obj(infer, CV_32FC3);
  // One pointer may walk the whole image only because a newly allocated Mat has no gaps between
  // its rows.
  auto* v = obj.ptr<float>();
  for (std::size_t i = 0; i < obj.total() * 3; ++i) {
    // Each awkward value at every lane position, and plain ones between.
    v[i] = i % 3 == 0 ? awkward[(i / 3) % std::size(awkward)] : static_cast<float>(i % 301) / 300.0f;
  }
  sensor->engine->aio_obj = obj;
  auto runner = DAGManager::create(sensor);
  const cv::Mat diff = runner->selectSensorInfo({OT::Difference}).toMat();
  ASSERT_EQ(diff.size(), infer);
  ASSERT_EQ(diff.type(), CV_8UC3);
  const auto* d = diff.ptr<std::uint8_t>();
  for (std::size_t i = 0; i < obj.total() * 3; ++i) {
    // The rule in double, element by element: the product is float32's.
    const double x = static_cast<double>(v[i] * 255.0f);
    // Comparisons with NaN are false, so the negated test sends NaN to 0 along with zero and
    // negative values. The upper bound is tested before the cast because converting infinity or a
    // huge value to int is undefined.
    const int want = !(x > 0.0) ? 0 : x >= 255.0 ? 255 : static_cast<int>(x);
    ASSERT_EQ(static_cast<int>(d[i]), want) << "element " << i << " holding " << v[i];
  }
}

TEST(AllInOneGraph, DepthAndMarkers) {
  auto sensor = aioSensor();
  auto runner = DAGManager::create(sensor);
  // Without markers Depth is the FineDepth array and no CoarseDepth exists.
  sensor->markers = false;
  GraphCache plain;
  runner->selectSensorInfo({OT::Depth}, &plain);
  EXPECT_EQ(plain.mat(OT::Depth).data, plain.mat(OT::FineDepth).data);
  EXPECT_FALSE(plain.contains(OT::CoarseDepth));
  // With markers and fineness 0, Depth holds CoarseDepth's values.
  sensor->markers = true;
  // Fineness is the weight of FineDepth in the blend, so 0 leaves CoarseDepth alone and the
  // difference below is exactly 0.
  sensor->config.kwargs.set(utils::Value("fineness"), utils::Value(0.0));
  GraphCache blended;
  runner->selectSensorInfo({OT::Depth}, &blended);
  EXPECT_EQ(cv::norm(blended.mat(OT::Depth), blended.mat(OT::CoarseDepth), cv::NORM_INF), 0.0);
  // Marker3D: one network call although Depth and Marker2D both lead to it;
  // the grid moved by trunc(0.1 x 60) = 6, trunc(-0.05 x 60) = -3.
  const int calls = sensor->engine->allinone_calls;
  // A new cache is needed for the count: entries left from an earlier request would be used as
  // they are, and the network would not run.
  GraphCache cache;
  runner->selectSensorInfo({OT::Marker3D, OT::Marker2DFlip}, &cache);
  EXPECT_EQ(sensor->engine->allinone_calls, calls + 1);
  const cv::Mat grid = cache.mat(OT::Marker2D);
  const cv::Mat init = sensor->tracker.grid_init();
  // The move is measured from the initial grid, so the Depth requests made above have added
  // nothing to it.
  EXPECT_EQ(grid.at<cv::Vec2f>(5, 3),
            cv::Vec2f(float(init.at<cv::Vec2i>(5, 3)[0] + 6), float(init.at<cv::Vec2i>(5, 3)[1] - 3)));
  EXPECT_EQ(cache.mat(OT::Marker3D).size(), cv::Size(14, 26));
}

TEST(SolverRunners, BuildWithoutCameraAndTakeHandedInReferences) {
  for (DAGType dag : {DAGType::Split, DAGType::AllInOne}) {
    SCOPED_TRACE(dag == DAGType::Split ? "split" : "all-in-one");
    auto sensor = std::make_shared<FakeSensor>(dag);
    sensor->config.sensor_config.connection_type = ConnectionType::Solver;
    // The camera goes before the runner is built, so construction has to manage without one.
    sensor->camera.reset();  // the camera-less facade has none
    auto runner = DAGManager::create(sensor);
    EXPECT_EQ(sensor->engine->diff_calls + sensor->engine->allinone_calls, 0);
    EXPECT_TRUE(runner->reference_image().empty());
    EXPECT_TRUE(runner->reference_image_binary().empty());
    // The references are set through SolverRunner, not DAGBase. The assertion ends the test before
    // a null pointer could be used below.
    auto* solver = dynamic_cast<SolverRunner*>(runner.get());
    ASSERT_NE(solver, nullptr);

    // Before the references: Difference fails, TimeStamp and init serve.
    GraphCache early;
    // With Rectify supplied, the missing reference is what fails. Without it the missing camera
    // would raise a runtime_error too, and the check could not tell the two apart.
    early.set(OT::Rectify, test::dotFrame(700, 400));
    EXPECT_THROW(runner->selectSensorInfo({OT::Difference}, &early), std::runtime_error);
    EXPECT_TRUE(runner->selectSensorInfo({OT::TimeStamp}).isFloat());
    EXPECT_NO_THROW(runner->selectSensorInfo({OT::Marker2DInit}));

    // The reference has to be at the inference size, so the 481 x 643 frame is converted first.
    const cv::Mat ref = convertUint8ToInfer(test::dotFrame(481, 643), sensor->infer_size());
    const cv::Mat ref_binary(ref.size(), CV_32FC1, cv::Scalar(0.0f));
    solver->setReferenceImage(ref, ref_binary);
    runner->resetReferenceImage();  // does nothing
    // The same data pointers after the reset show that the runner holds the arrays it was given
    // and that the reset neither cleared nor replaced them.
    EXPECT_EQ(runner->reference_image().data, ref.data);
    EXPECT_EQ(runner->reference_image_binary().data, ref_binary.data);

    GraphCache cache;
    cache.set(OT::Rectify, test::dotFrame(700, 400));
    const cv::Mat depth = runner->selectSensorInfo({OT::Depth}, &cache).toMat();
    EXPECT_FALSE(depth.empty());
    // Without a Rectify entry the camera node runs, and there is none.
    try {
      runner->selectSensorInfo({OT::Depth});
      // Reached only if nothing was thrown. EXPECT_THROW would check the type alone, and here the
      // message matters.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the sensor has no camera to read a frame from");
    }
  }
}

TEST(SolverRunners, SplitSolverComputesAsTheSplitRunner) {
  auto live = std::make_shared<FakeSensor>();
  live->camera->push(test::dotFrame(481, 643));
  auto split = DAGManager::create(live);
  auto offline = std::make_shared<FakeSensor>();
  offline->config.sensor_config.connection_type = ConnectionType::Solver;
  // The connection type must be set before create, which picks the runner by it. This sensor has
  // no frame pushed, so a capture would fail.
  auto solver = DAGManager::create(offline);
  // Both runners get the same reference, which leaves the runner class as the only difference. The
  // reference cast throws if create chose a runner that is no SolverRunner.
  dynamic_cast<SolverRunner&>(*solver).setReferenceImage(split->reference_image(),
                                                         split->reference_image_binary());
  const cv::Mat rectified = test::dotFrame(700, 400, 4);
  // Two caches, so that the second request computes its own entries instead of finding those of
  // the first.
  GraphCache a, b;
  a.set(OT::Rectify, rectified);
  b.set(OT::Rectify, rectified);
  const cv::Mat d1 = split->selectSensorInfo({OT::Depth}, &a).toMat();
  const cv::Mat d2 = solver->selectSensorInfo({OT::Depth}, &b).toMat();
  EXPECT_EQ(cv::norm(d1, d2, cv::NORM_INF), 0.0);
  EXPECT_EQ(offline->engine->marker_calls, 1);  // the tracker moved as in a live request
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
