// The reference capture: what it reads, what it stores, and that a failed
// capture keeps the previous pair whole.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>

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

TEST(References, SensorGoneFailsCleanly) {
  auto sensor = std::make_shared<FakeSensor>();
  BareRunner runner(sensor);
  sensor.reset();
  EXPECT_THROW(runner.resetReferenceImage(), std::runtime_error);
}

}  // namespace
}  // namespace tavixsdk::tavixInterface
