#include <atomic>

#include "tavixsdk/orvo/camera/realCamera.h"
#include "tavixsdk/orvo/rectifyConfig.h"
#include "tests/orvo/camera/camera_fixture.h"

namespace tavixsdk::orvo {
namespace {

cv::Mat flat(int value) { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(value)); }

// Channel 0 grows with x, channel 1 with y: where a pixel came from.
cv::Mat ramps() {
  cv::Mat frame(480, 640, CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    for (int x = 0; x < frame.cols; ++x) {
      frame.at<cv::Vec3b>(y, x) = {static_cast<uchar>(x * 255 / 639),
                                   static_cast<uchar>(y * 255 / 479), 0};
    }
  }
  return frame;
}

// Every pixel of `image` holds `value`.
void expectAll(const cv::Mat& image, int value) {
  double low = 0;
  double high = 0;
  cv::minMaxLoc(image.reshape(1), &low, &high);
  EXPECT_EQ(low, value);
  EXPECT_EQ(high, value);
}

class OrvoCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models.write("Orvo", test::modelJson("{}", "{}"));
    models.useScript(script);
    // Every read delivers the frame the test set last.
    script->setReader([frame = frame](int) -> std::optional<cv::Mat> { return frame->load(); });
  }

  std::unique_ptr<OrvoCamera> open(int cam_id = 0) {
    return std::make_unique<OrvoCamera>(cam_id, cv::Size(640, 480), std::nullopt,
                                        models.type("Orvo"), models.context());
  }
  std::shared_ptr<Diff> diff() const { return models.context()->diff(); }
  // Shows `image` to the camera and waits until the grab thread has put it.
  void show(const cv::Mat& image) {
    frame->store(image);
    script->waitForReads(script->reads() + 2);
  }

  struct Holder {
    std::mutex mutex;
    cv::Mat image;
    void store(cv::Mat m) {
      std::scoped_lock lock(mutex);
      image = std::move(m);
    }
    cv::Mat load() {
      std::scoped_lock lock(mutex);
      return image;
    }
  };
  std::shared_ptr<Holder> frame = [] {
    auto h = std::make_shared<Holder>();
    h->store(flat(100));
    return h;
  }();
  std::shared_ptr<test::CaptureScript> script = std::make_shared<test::CaptureScript>();
  test::ModelDirectory models;
};

TEST(OrvoCameraGrid, IsTheRecordsTableTurnedAQuarter) {
  const cv::Mat grid = OrvoCamera::builtInGrid();
  ASSERT_EQ(grid.size(), cv::Size(7, 12));
  const std::vector<cv::Vec2d> first_row{{617.078, 23.406},  {628.714, 86.371}, {632.74, 157.826},
                                         {632.705, 229.999}, {632.6, 303.17},   {625.374, 377.848},
                                         {609.587, 445.913}};
  for (int j = 0; j < 7; ++j) EXPECT_EQ(grid.at<cv::Vec2d>(0, j), first_row[j]) << j;
  EXPECT_EQ(grid.at<cv::Vec2d>(11, 0), cv::Vec2d(126.298, 146.471));
  EXPECT_EQ(grid.at<cv::Vec2d>(11, 6), cv::Vec2d(120.174, 291.396));
  // The calibration record's grid is the same turn without the reversal.
  const cv::Mat record = RectifyConfig().get_grid();
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 7; ++j) {
      EXPECT_NEAR(cv::norm(record.at<cv::Vec2d>(11 - i, j) - grid.at<cv::Vec2d>(i, j)), 0, 1e-9);
    }
  }
}

TEST_F(OrvoCameraTest, RectifiesOntoFourHundredBySevenHundredTurnedAQuarter) {
  frame->store(ramps());
  auto cam = open();
  auto [ok, image] = cam->get_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(image.size(), cv::Size(400, 700));
  EXPECT_EQ(image.type(), CV_8UC3);
  // Top left from the image's top right (617, 23); bottom left from its
  // left edge (126, 146).
  EXPECT_NEAR(image.at<cv::Vec3b>(0, 0)[0], 617 * 255 / 639, 2);
  EXPECT_NEAR(image.at<cv::Vec3b>(0, 0)[1], 23 * 255 / 479, 2);
  EXPECT_NEAR(image.at<cv::Vec3b>(699, 0)[0], 126 * 255 / 639, 2);
  EXPECT_NEAR(image.at<cv::Vec3b>(699, 0)[1], 146 * 255 / 479, 2);

  cam->rectify().set({.img_sz = cv::Size(200, 350)});
  EXPECT_EQ(cam->get_frame().second.size(), cv::Size(200, 350));

  cam->release();
  auto [none_ok, none] = cam->get_frame();
  EXPECT_FALSE(none_ok);
  EXPECT_TRUE(none.empty());
}

TEST_F(OrvoCameraTest, DifferenceAgainstTheSharedReference) {
  auto cam = open();
  EXPECT_EQ(diff()->_ref_img(), nullptr);
  cam->set_diff_enabled(true);
  ASSERT_NE(diff()->_ref_img(), nullptr);
  expectAll(cam->get_frame().second, 110);

  struct Case {
    int value;
    int expected;
  };
  for (const auto& c : {Case{101, 111}, Case{99, 108}, Case{200, 255}, Case{20, 0}}) {
    show(flat(c.value));
    expectAll(cam->get_frame().second, c.expected);
  }

  // Off and on again keeps the first reference; off yields plain frames.
  cam->set_diff_enabled(false);
  expectAll(cam->get_frame().second, 20);
  cam->set_diff_enabled(true);
  expectAll(cam->get_frame().second, 0);

  // A second camera shares the reference, and its update replaces it for
  // both.
  auto other = open(1);
  other->set_diff_enabled(true);
  expectAll(other->get_frame().second, 0);
  other->update_diff();
  expectAll(cam->get_frame().second, 110);
  // The reads of `script` are counted over both cameras: with `other`
  // closed, two more reads mean `cam` has read what show() put.
  other->release();
  other->destroyFetchThread();

  // A camera of another context has its own reference; the process's
  // shared difference was never touched.
  show(flat(100));
  test::ModelDirectory elsewhere;
  elsewhere.write("Orvo", test::modelJson("{}", "{}"));
  auto own_script = std::make_shared<test::CaptureScript>();
  own_script->setReader([frame = frame](int) -> std::optional<cv::Mat> { return frame->load(); });
  elsewhere.useScript(own_script);
  OrvoCamera apart(2, {640, 480}, std::nullopt, elsewhere.type("Orvo"), elsewhere.context());
  EXPECT_EQ(elsewhere.context()->diff()->_ref_img(), nullptr);
  apart.set_diff_enabled(true);
  show(flat(102));
  own_script->waitForReads(own_script->reads() + 2);
  expectAll(apart.get_frame().second, 113);  // against 100
  expectAll(cam->get_frame().second, 233);   // still against 20
  EXPECT_EQ(OrvoCamera::diff()->_ref_img(), nullptr);
  apart.release();
  apart.destroyFetchThread();
}

TEST_F(OrvoCameraTest, FrameRecordIsTheProcessedImageOfTheNewestRawFrame) {
  auto cam = open();
  cam->set_diff_enabled(true);
  show(flat(101));
  cam->destroyFetchThread();
  const Frame raw = cam->get_raw_frame_record();
  const Frame processed = cam->get_frame_record();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(processed);
  EXPECT_EQ(processed.sequence, raw.sequence);
  EXPECT_EQ(processed.captured, raw.captured);
  EXPECT_EQ(processed.image.size(), cv::Size(400, 700));
  expectAll(processed.image, 111);
  expectAll(cam->get_frame().second, 111);

  cam->release();
  EXPECT_FALSE(cam->get_frame_record());
  EXPECT_EQ(cam->get_frame_record().sequence, 0u);
}

TEST_F(OrvoCameraTest, NoFrameNoReference) {
  auto cam = open();
  cam->release();
  cam->update_diff();
  cam->set_diff_enabled(true);
  EXPECT_EQ(diff()->_ref_img(), nullptr);
  cam->init(0);
  script->waitForReads(script->reads() + 2);
  // Switched on without a reference: plain rectified frames.
  expectAll(cam->get_frame().second, 100);
}

TEST_F(OrvoCameraTest, AnyOpeningFailureIsReportedAsInitFail) {
  script->setFailing(true);
  {
    // The message is the same for every cause; the log keeps the cause.
    ::tavixsdk::test::StderrCapture log;
    EXPECT_THROW_MSG(open(3), std::runtime_error, "init camera 3 fail");
    EXPECT_THAT(log.text(), testing::HasSubstr("Cannot open camera 3"));
  }
  script->setFailing(false);
  EXPECT_THROW_MSG(OrvoCamera(5, {640, 480}, static_cast<CameraSource>(9), models.type("Orvo"),
                              models.context()),
                   std::runtime_error, "init camera 5 fail");
}

TEST_F(OrvoCameraTest, ReopensThroughTheCameraInterfaceOnIndicesOnly) {
  auto camera = open(2);
  Camera& as_camera = *camera;
  EXPECT_EQ(as_camera.kindName(), "OrvoCamera");
  EXPECT_EQ(as_camera.id(), 2);
  as_camera.init(CameraTarget(4));
  EXPECT_EQ(as_camera.id(), 4);
  EXPECT_THROW_MSG(as_camera.init(CameraTarget(std::string("TX-12"))), std::invalid_argument,
                   "OrvoCamera.init needs a camera index, not 'TX-12'");
  EXPECT_EQ(as_camera.id(), 4);
  EXPECT_EQ(&as_camera._callback_manager(), &camera->RealCamera::_callback_manager());
  EXPECT_THROW_MSG(as_camera.export_runtime(), MissingOperation,
                   "'OrvoCamera' object has no attribute 'export_runtime'");
  camera->release();
  camera->destroyFetchThread();
}

// A kind that offers only what every camera must.
class BareCamera : public Camera {
 public:
  FramePair get_frame() override { return {false, {}}; }
  FramePair get_raw_frame() override { return {false, {}}; }
  Frame get_frame_record() override { return {}; }
  Frame get_raw_frame_record() override { return {}; }
  Rectify& rectify() override { throw std::logic_error("no rectify"); }
  void set_diff_enabled(bool) override {}
  void release() override {}
  void destroyFetchThread() override {}
  std::string kindName() const override { return "VirtualCamera"; }
};

TEST(CameraInterface, KindsWithoutAnOperationRefuseNamingIt) {
  BareCamera camera;
  const auto refused = [](std::string_view op) {
    return "'VirtualCamera' object has no attribute '" + std::string(op) + "'";
  };
  EXPECT_THROW_MSG(camera.init(CameraTarget(std::string("a.h5"))), MissingOperation, refused("init"));
  EXPECT_THROW_MSG(camera.id(), MissingOperation, refused("id"));
  EXPECT_THROW_MSG(camera._connected(), MissingOperation, refused("_connected"));
  EXPECT_THROW_MSG(camera._callback_manager(), MissingOperation, refused("_callback_manager"));
  EXPECT_THROW_MSG(camera.export_runtime(1.0), MissingOperation, refused("export_runtime"));
}

}  // namespace
}  // namespace tavixsdk::orvo
