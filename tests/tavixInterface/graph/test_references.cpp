// The reference capture: what it reads, what it stores, and that a failed
// capture keeps the previous pair whole.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tests/tavixInterface/graph/fakes.h"

namespace tavixsdk::tavixInterface {
namespace {

using test::FakeSensor;

class BareRunner : public DAGBase {
 public:
  explicit BareRunner(std::weak_ptr<GraphSensor> s) : DAGBase(std::move(s)) {}
};

TEST(References, SplitCaptureFromTheCamera) {
  auto sensor = std::make_shared<FakeSensor>(DAGType::Split, cv::Size(143, 241));
  sensor->camera->push(test::dotFrame(701, 403));
  BareRunner runner(sensor);
  EXPECT_TRUE(runner.reference_image().empty());
  runner.resetReferenceImage();
  EXPECT_EQ(sensor->camera->reads, 1);
  EXPECT_EQ(sensor->engine->diff_calls, 1);
  EXPECT_EQ(sensor->engine->allinone_calls, 0);
  const cv::Mat ref = runner.reference_image();
  const cv::Mat mask = runner.reference_image_binary();
  EXPECT_EQ(ref.size(), cv::Size(143, 241));
  EXPECT_EQ(ref.type(), CV_32FC3);
  EXPECT_EQ(mask.size(), cv::Size(143, 241));
  EXPECT_EQ(mask.type(), CV_32FC1);
  // The fake's marker-free image is 0.05 brighter everywhere: all marked.
  EXPECT_EQ(cv::countNonZero(mask != 1.0f), 0);

  // A later capture replaces both; arrays handed out keep their values.
  const cv::Mat kept = ref;
  const cv::Mat kept_copy = ref.clone();
  sensor->camera->push(test::dotFrame(701, 403, 7));
  runner.resetReferenceImage();
  EXPECT_NE(runner.reference_image().data, kept.data);
  EXPECT_EQ(cv::norm(kept, kept_copy, cv::NORM_INF), 0.0);
}

TEST(References, GivenImagesSkipTheirSteps) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(test::dotFrame(701, 403));
  BareRunner runner(sensor);
  const cv::Mat img = convertUint8ToInfer(test::dotFrame(701, 403), {144, 240});
  const cv::Mat free(240, 144, CV_32FC3, cv::Scalar::all(0.0f));

  runner.resetReferenceImage(img, free);  // both: no camera, no network
  EXPECT_EQ(sensor->camera->reads, 0);
  EXPECT_EQ(sensor->engine->diff_calls, 0);
  EXPECT_EQ(runner.reference_image().data, free.data);
  EXPECT_EQ(cv::countNonZero(runner.reference_image_binary()), 0);  // nothing darker than 0

  runner.resetReferenceImage(img);  // image only: no camera
  EXPECT_EQ(sensor->camera->reads, 0);
  EXPECT_EQ(sensor->engine->diff_calls, 1);

  runner.resetReferenceImage(std::nullopt, free);  // reference only: the camera's frame
  EXPECT_EQ(sensor->camera->reads, 1);
  EXPECT_EQ(sensor->engine->diff_calls, 1);
  EXPECT_EQ(runner.reference_image().data, free.data);

  // The threshold is read at every capture.
  sensor->config.kwargs.set(utils::Value("binary_threshold"), utils::Value(-2.0));
  runner.resetReferenceImage(img, img - cv::Scalar::all(0.05f));
  const cv::Mat before = runner.reference_image_binary();
  const cv::Mat before_copy = before.clone();
  EXPECT_EQ(cv::countNonZero(before), 0);  // 0.1 below the threshold -2 nowhere
  sensor->config.kwargs.set(utils::Value("binary_threshold"), utils::Value(0.5));
  runner.resetReferenceImage(img, img - cv::Scalar::all(0.05f));
  EXPECT_EQ(cv::countNonZero(runner.reference_image_binary() != 1.0f), 0);
  EXPECT_EQ(cv::norm(before, before_copy, cv::NORM_INF), 0.0);
}

TEST(References, AllInOneMaskComesFromTheNetwork) {
  auto sensor = std::make_shared<FakeSensor>(DAGType::AllInOne, cv::Size(96, 160));
  sensor->camera->push(test::dotFrame(701, 403));
  BareRunner runner(sensor);
  runner.resetReferenceImage();
  EXPECT_EQ(sensor->engine->allinone_calls, 1);
  const cv::Mat mask = runner.reference_image_binary();
  EXPECT_EQ(mask.size(), cv::Size(96, 160));
  EXPECT_EQ(mask.channels(), 1);
  EXPECT_EQ(mask.at<float>(159, 95), 0.25f);
  // The third input is the frame's channel 0.
  std::scoped_lock lock(sensor->engine->mutex_);
  const auto& args = sensor->engine->allinone_args;
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2].channels(), 1);
  cv::Mat blue;
  cv::extractChannel(args[0], blue, 0);
  EXPECT_EQ(cv::norm(blue, args[2], cv::NORM_INF), 0.0);
  EXPECT_EQ(args[1].data, runner.reference_image().data);
}

TEST(References, FailedCaptureKeepsThePair) {
  auto sensor = std::make_shared<FakeSensor>();
  sensor->camera->push(test::dotFrame(701, 403));
  BareRunner runner(sensor);
  runner.resetReferenceImage();
  const cv::Mat image = runner.reference_image();
  const cv::Mat mask = runner.reference_image_binary();

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"no frame", [&] { sensor->camera->push(cv::Mat()); sensor->camera->push(cv::Mat()); }},
      {"missing setting", [&] {
         sensor->camera->push(test::dotFrame(701, 403));
         sensor->config.kwargs = {};
       }},
      {"no engine", [&] { sensor->engine.reset(); }},
  };
  // Drop the good frame so the first case really reads "no frame".
  sensor->camera = std::make_shared<test::ScriptedCamera>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_ANY_THROW(runner.resetReferenceImage());
    EXPECT_EQ(runner.reference_image().data, image.data);
    EXPECT_EQ(runner.reference_image_binary().data, mask.data);
  }
  // The missing setting is named.
  sensor->engine = std::make_shared<test::CountingEngine>();
  try {
    runner.resetReferenceImage();
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "binary_threshold");
  }
}

// The first marker-free image asked for after a capture is the capture's
// own when the network would see the very same input; in every other case,
// and at every later look, the network runs.
TEST(References, OnlyTheFirstLookAtTheVerySameFrameTakesTheCapturesMarkerFreeImage) {
  // Frames already at the rectified size (700 x 400), so the capture's
  // frame (get_frame) and a request's (rectify of get_raw_frame) agree byte
  // for byte when the camera still holds the frame; an odd inference size.
  const cv::Size infer(143, 241);
  const cv::Mat a = test::dotFrame(700, 400);
  const cv::Mat b = test::dotFrame(700, 400, 3);
  struct Case {
    const char* what;
    std::vector<cv::Mat> frames;  // the camera's, in order; the last repeats
    // Between the capture and the request looked at.
    std::function<void(FakeSensor&, DAGBase&)> between;
    int runs;  // marker-free runs of the request's engine
  };
  const auto nothing = [](FakeSensor&, DAGBase&) {};
  const std::vector<Case> cases{
      {"the very same frame", {a}, nothing, 0},
      {"a new frame", {a, b}, nothing, 1},
      {"a frame whose one byte differs", {a, [&] {
         cv::Mat c = a.clone();
         c.at<cv::Vec3b>(699, 399)[2] ^= 1;
         return c;
       }()}, nothing, 1},
      {"the same frame, rectified otherwise (calibration changed)", {a},
       [](FakeSensor& s, DAGBase&) { s.camera->setRectified({401, 700}); }, 1},
      {"the same frame, another engine", {a},
       [](FakeSensor& s, DAGBase&) { s.engine = std::make_shared<test::CountingEngine>(); }, 1},
      {"the same frame, reference images handed in since", {a},
       [&](FakeSensor&, DAGBase& r) {
         const cv::Mat img = convertUint8ToInfer(a, infer);
         r.resetReferenceImage(img, img + cv::Scalar::all(0.05f));
       }, 1},
      {"the same frame, a second look", {a},
       [](FakeSensor&, DAGBase& r) { r.selectSensorInfo({OutputType::Difference}); }, 1},
      {"the same frame, looked at by another sensor of the same engine", {a},
       [&](FakeSensor& s, DAGBase&) {
         auto other = std::make_shared<FakeSensor>(DAGType::Split, infer);
         other->engine = s.engine;
         other->camera->push(a);
         auto other_runner = DAGManager::create(other);
         // The other sensor's capture and first look are its own ...
         const int before = s.engine->diff_calls;
         other_runner->selectSensorInfo({OutputType::Difference});
         EXPECT_EQ(s.engine->diff_calls, before);
         // ... and a third sensor, whose reference was handed in, has none.
         auto third = std::make_shared<FakeSensor>(DAGType::Split, infer);
         third->engine = s.engine;
         third->camera->push(a);
         auto third_runner = DAGManager::create(third);
         const cv::Mat img = convertUint8ToInfer(a, infer);
         third_runner->resetReferenceImage(img, img + cv::Scalar::all(0.05f));
         const int handed_in = s.engine->diff_calls;
         third_runner->selectSensorInfo({OutputType::Difference});
         EXPECT_EQ(s.engine->diff_calls, handed_in + 1);
       }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sensor = std::make_shared<FakeSensor>(DAGType::Split, infer);
    for (const cv::Mat& f : c.frames) sensor->camera->push(f);
    auto runner = DAGManager::create(sensor);
    ASSERT_EQ(sensor->engine->diff_calls, 1);
    c.between(*sensor, *runner);
    const int before = sensor->engine->diff_calls;
    GraphCache cache;
    runner->selectSensorInfo({OutputType::Difference}, &cache);
    EXPECT_EQ(sensor->engine->diff_calls - before, c.runs);
    // Whichever way it came, the image is the network's for this input.
    const cv::Mat expected = sensor->engine->inferDiff(cache.mat(OutputType::ImgFloat));
    EXPECT_EQ(cv::norm(cache.mat(OutputType::ImgMarkerFree), expected, cv::NORM_INF), 0.0);
    // The reference handed out is not what the request got.
    if (c.runs == 0) {
      EXPECT_NE(cache.mat(OutputType::ImgMarkerFree).data, runner->reference_image().data);
    }
    // Never twice: the next look runs the network.
    const int after = sensor->engine->diff_calls;
    runner->selectSensorInfo({OutputType::Difference});
    EXPECT_EQ(sensor->engine->diff_calls - after, 1);
  }
}

// A caller writing into the reference image or into the frame it handed in
// changes nothing the first look is given.
TEST(References, TheCapturesImageIsServedAsTheNetworkGaveIt) {
  const cv::Size infer(144, 240);
  const cv::Mat a = test::dotFrame(700, 400);
  auto sensor = std::make_shared<FakeSensor>(DAGType::Split, infer);
  sensor->camera->push(a);
  auto runner = DAGManager::create(sensor);
  runner->reference_image().setTo(cv::Scalar::all(7.0f));
  GraphCache cache;
  runner->selectSensorInfo({OutputType::Difference}, &cache);
  EXPECT_EQ(sensor->engine->diff_calls, 1);  // taken, not run again
  const cv::Mat expected = sensor->engine->inferDiff(cache.mat(OutputType::ImgFloat));
  EXPECT_EQ(cv::norm(cache.mat(OutputType::ImgMarkerFree), expected, cv::NORM_INF), 0.0);

  // An inference image handed in (no marker-free one) is copied.
  cv::Mat handed = convertUint8ToInfer(a, infer);
  runner->resetReferenceImage(handed);
  handed.setTo(cv::Scalar::all(0.5f));
  const int before = sensor->engine->diff_calls;
  GraphCache again;
  runner->selectSensorInfo({OutputType::Difference}, &again);
  EXPECT_EQ(sensor->engine->diff_calls, before);  // the frame it was made of
  EXPECT_EQ(cv::norm(again.mat(OutputType::ImgMarkerFree),
                     sensor->engine->inferDiff(again.mat(OutputType::ImgFloat)), cv::NORM_INF),
            0.0);
}

// Requests racing right after a capture: one of them takes the image.
TEST(References, OfRequestsAtOnceOneTakesTheCapturesImage) {
  for (int round = 0; round < 20; ++round) {
    auto sensor = std::make_shared<FakeSensor>(DAGType::Split, cv::Size(144, 240));
    sensor->camera->push(test::dotFrame(700, 400));
    auto runner = DAGManager::create(sensor);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] { runner->selectSensorInfo({OutputType::Difference}); });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(sensor->engine->diff_calls, 1 + 4 - 1) << round;
  }
}

// The all-in-one graph keeps nothing of its capture for later.
TEST(References, TheAllInOneGraphRunsItsNetworkOnEveryRequest) {
  auto sensor = std::make_shared<FakeSensor>(DAGType::AllInOne, cv::Size(96, 160));
  sensor->camera->push(test::dotFrame(700, 400));
  auto runner = DAGManager::create(sensor);
  const int before = sensor->engine->allinone_calls;
  runner->selectSensorInfo({OutputType::Difference});
  EXPECT_EQ(sensor->engine->allinone_calls, before + 1);
}

TEST(References, SensorGoneFailsCleanly) {
  auto sensor = std::make_shared<FakeSensor>();
  BareRunner runner(sensor);
  sensor.reset();
  EXPECT_THROW(runner.resetReferenceImage(), std::runtime_error);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
