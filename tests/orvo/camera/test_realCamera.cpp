/*
 * Drives RealCamera against a scripted capture instead of a device, so that a test decides which
 * reads succeed and can check the log of opens, property sets and releases. The fixture's reader
 * lets the opening read through and fails later ones until the gate opens, which lets a test
 * register callbacks before the grab thread sees a frame. From there the tests reopen, release and
 * stop the camera in varying orders and check announcements, thread counts and frames. Pixel
 * values carry the read index, tying a frame to the read that produced it.
 */
#include "tavixsdk/orvo/camera/realCamera.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <opencv2/videoio.hpp>

#include "tests/orvo/camera/camera_fixture.h"

namespace tavixsdk::orvo {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// The remainder keeps the value within a byte: index 256 gives pixel 0 again, where cv::Scalar
// would otherwise saturate at 255.
cv::Mat tinyFlat(int value) { return cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(value % 256)); }
int valueOf(const cv::Mat& frame) { return frame.at<cv::Vec3b>(0, 0)[0]; }

class RealCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models.useScript(script);
    // This brightness is what shows up in the event log as "set 10 1", 10 being OpenCV's id for
    // brightness.
    models.write("Orvo", test::modelJson(R"({"brightness": 1})", "{}"));
    // The opening read succeeds; the grab thread's reads only once the test
    // opens the gate, after it has registered its callbacks.
    script->setReader([gate = gate](int index) -> std::optional<cv::Mat> {
      // The lambda holds its own reference to the gate, so the flag outlives whichever of fixture
      // and script goes first.
      if (index > 0 && !gate->load()) return std::nullopt;
      return tinyFlat(index);
    });
  }

  std::unique_ptr<RealCamera> open(int cam_id = 0, cv::Size size = {640, 480}) {
    return std::make_unique<RealCamera>(cam_id, size, std::nullopt, models.type("Orvo"),
                                        models.context());
  }
  int countOf(const std::string& event) const {
    // Matches whole event strings, so "release" counts just the closings of a back-end.
    const auto events = script->events();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  std::shared_ptr<test::CaptureScript> script = std::make_shared<test::CaptureScript>();
  // Atomic because the test thread sets it while the grab thread reads it.
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  test::ModelDirectory models;
};

TEST_F(RealCameraTest, OpensWithDefaults) {
  EXPECT_EQ(PLATFORM, "LINUX");
  EXPECT_EQ(DEFAULT_API, CameraSource::CV2_V4L2);
  RealCamera cam(0, {640, 480}, std::nullopt, std::nullopt, models.context());
  EXPECT_EQ(cam.context(), models.context());
  EXPECT_EQ(cam.id(), 0);
  EXPECT_EQ(cam.api(), DEFAULT_API);
  EXPECT_EQ(cam.size(), cv::Size(640, 480));
  EXPECT_EQ(cam.sensorType(), SensorType::Orvo());
  // Camera 0 through API 200 (V4L2), then the frame width (property 3) and height (property 4) as
  // property and value pairs.
  EXPECT_EQ(script->events().front(), "open 0 200 3 640 4 480");
}

TEST_F(RealCameraTest, ReopensKeepingSizeAndSource) {
  // The read index runs on across a reopen, so the first read of the new back-end is no longer
  // index 0 and would fail with the gate closed.
  gate->store(true);
  auto cam = open(0, {320, 240});
  cam->init(2);
  EXPECT_EQ(cam->id(), 2);
  EXPECT_EQ(cam->size(), cv::Size(320, 240));
  // The old back-end is released before the new one opens, and the model's brightness is applied
  // again after each open.
  EXPECT_THAT(script->events(), ElementsAre("open 0 200 3 320 4 240", "set 10 1", "release",
                                            "open 2 200 3 320 4 240", "set 10 1"));
}

TEST_F(RealCameraTest, OpensOnTheThirdRead) {
  // Replaces the fixture's gated reader. Reads 0 and 1 fail, read 2 opens the camera and all later
  // ones fail, so the frame checked below can only be the opening one, kept despite the failures
  // after it.
  script->setReader([](int index) -> std::optional<cv::Mat> {
    if (index == 2) return tinyFlat(2);
    return std::nullopt;
  });
  auto cam = open();
  auto [ok, frame] = cam->get_raw_frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(valueOf(frame), 2);
  EXPECT_EQ(cam->grabThreadsStarted(), 1);
}

TEST_F(RealCameraTest, ThreeFailedReadsRefuseTheCamera) {
  script->setFailing(true);
  EXPECT_THROW_MSG(open(1), std::runtime_error, "[ERROR] Cannot open camera 1");
  // Opening gives up after the third failure; a fourth attempt would show here.
  EXPECT_EQ(script->reads(), 3);

  // On a stopped camera the failed reopen starts no thread; the new
  // back-end stays until a release closes it.
  script->setFailing(false);
  gate->store(true);
  auto cam = open();
  cam->release();
  // Release alone leaves the grab thread running, so both calls are needed to reach the stopped
  // state in which a failed init must not start a thread.
  cam->destroyFetchThread();
  script->setFailing(true);
  script->clearEvents();
  EXPECT_THROW_MSG(cam->init(4), std::runtime_error, "[ERROR] Cannot open camera 4");
  EXPECT_FALSE(cam->fetchThreadAlive());
  EXPECT_EQ(cam->grabThreadsStarted(), 1);
  EXPECT_EQ(countOf("release"), 0);
  cam->release();
  EXPECT_EQ(countOf("release"), 1);
}

TEST_F(RealCameraTest, ReleaseKeepsTheThreadAndDestroyEndsIt) {
  gate->store(true);
  auto cam = open();
  cam->release();
  cam->release();
  // The second release finds no back-end left to close and logs nothing.
  EXPECT_EQ(countOf("release"), 1);

  // Reopened after a release: the idle thread goes on.
  cam->init(0);
  EXPECT_TRUE(cam->fetchThreadAlive());
  EXPECT_EQ(cam->grabThreadsStarted(), 1);

  // Reopened after the thread was stopped: a new one.
  cam->release();
  cam->destroyFetchThread();
  EXPECT_FALSE(cam->fetchThreadAlive());
  cam->destroyFetchThread();
  cam->init(0);
  EXPECT_TRUE(cam->fetchThreadAlive());
  EXPECT_EQ(cam->grabThreadsStarted(), 2);
}

TEST_F(RealCameraTest, ConnectionChangesAreAnnouncedOnceEach) {
  tavixsdk::test::StdoutCapture out;
  auto cam = open();
  tavixsdk::test::Counter calls;
  std::mutex mutex;
  std::vector<bool> seen;
  cam->_callback_manager().register_callback([&] {
    {
      // The callback runs on another thread than the final check, hence the lock. The counter goes
      // up only after the push, so once waitFor returns, the matching entry is in the list.
      std::scoped_lock lock(mutex);
      seen.push_back(cam->_connected());
    }
    calls.increment();
  });
  gate->store(true);
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_TRUE(cam->_connected());
  script->setFailing(true);
  ASSERT_TRUE(calls.waitFor(2));
  script->setFailing(false);
  ASSERT_TRUE(calls.waitFor(3));
  // Repeated successes announce nothing more.
  script->waitForReads(script->reads() + 10);
  cam->release();
  // Read without waiting: release has to announce the disconnection before it returns. The four
  // calls are connect, failure, recovery and release.
  EXPECT_EQ(calls.value(), 4);
  // The callback refers to locals declared after the camera, which are destroyed before it, so the
  // thread has to end while they still exist.
  cam->destroyFetchThread();
  EXPECT_EQ(out.text(),
            "In SDK: [Network] Camera 0 connected\n"
            "In SDK: [Network] Camera 0 disconnected\n"
            "In SDK: [Network] Camera 0 connected\n"
            "In SDK: [Network] Camera 0 disconnected\n");
  std::scoped_lock lock(mutex);
  EXPECT_THAT(seen, ElementsAre(true, false, true, false));
}

TEST_F(RealCameraTest, ResetAnnouncesTheOldIndexThenTheNew) {
  tavixsdk::test::StdoutCapture out;
  auto cam = open(0);
  tavixsdk::test::Counter calls;
  cam->_callback_manager().register_callback([&] { calls.increment(); });
  gate->store(true);
  ASSERT_TRUE(calls.waitFor(1));
  cam->init(2);
  // One call came from the first connection; the reopen adds two, the disconnect of camera 0 and
  // the connect of camera 2.
  ASSERT_TRUE(calls.waitFor(3));
  cam->destroyFetchThread();
  EXPECT_EQ(out.text(),
            "In SDK: [Network] Camera 0 connected\n"
            "In SDK: [Network] Camera 0 disconnected\n"
            "In SDK: [Network] Camera 2 connected\n");
}

TEST_F(RealCameraTest, CameraThatNeverDeliversAnnouncesNothing) {
  tavixsdk::test::StdoutCapture out;
  auto cam = open(1);
  tavixsdk::test::Counter calls;
  cam->_callback_manager().register_callback([&] { calls.increment(); });
  // One successful opening read plus eleven failed ones. The opening read by itself does not count
  // as a connection, or a callback would have fired.
  ASSERT_TRUE(script->waitForReads(12));
  cam->destroyFetchThread();
  EXPECT_FALSE(cam->_connected());
  EXPECT_EQ(calls.value(), 0);
  EXPECT_EQ(out.text(), "");
}

TEST_F(RealCameraTest, ReadersArePacedAndShareTheFrame) {
  auto cam = open();
  const auto start = Clock::now();
  std::vector<FramePair> reads;
  for (int i = 0; i < 6; ++i) reads.push_back(cam->get_raw_frame());
  // Pacing only ever delays: six calls span at least five periods.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  for (const auto& [ok, frame] : reads) {
    ASSERT_TRUE(ok);
    // With the gate closed no later read replaces the opening frame, so all six results must point
    // to the same pixels.
    EXPECT_EQ(frame.data, reads[0].second.data) << "the same frame, not a copy";
  }
}

TEST_F(RealCameraTest, HandedOutFramesAreNeverWrittenAgain) {
  auto cam = open();
  gate->store(true);
  ASSERT_TRUE(script->waitForReads(5));
  auto [ok, frame] = cam->get_raw_frame();
  ASSERT_TRUE(ok);
  // The frame shares its pixels with the camera while the clone does not. Since successive reads
  // carry different values, a reused buffer would differ from the clone after 20 more reads.
  const cv::Mat kept = frame.clone();
  ASSERT_TRUE(script->waitForReads(script->reads() + 20));
  EXPECT_EQ(cv::norm(frame, kept, cv::NORM_INF), 0.0);
}

TEST_F(RealCameraTest, NoStaleFrameAfterReleaseOrThreadDeath) {
  tavixsdk::test::StdoutCapture out;
  auto cam = open();
  tavixsdk::test::Counter calls;
  cam->_callback_manager().register_callback([&] {
    calls.increment();
    // Throws on the first call only, after counting it. Call 2 is the disconnect caused by the
    // dying thread, and call 3 the connect after the reopen.
    if (calls.value() == 1) throw std::runtime_error("callback failed");
  });
  gate->store(true);
  // The failing callback ends the thread, which then counts as disconnected.
  ASSERT_TRUE(calls.waitFor(2));
  cam->destroyFetchThread();
  EXPECT_FALSE(cam->_connected());
  EXPECT_FALSE(cam->get_raw_frame().first);
  EXPECT_EQ(out.text(),
            "In SDK: [Network] Camera 0 connected\n"
            "In SDK: [Network] Camera 0 disconnected\n");

  cam->init(0);
  // The first thread died in the callback, so init has to start a second one.
  EXPECT_EQ(cam->grabThreadsStarted(), 2);
  ASSERT_TRUE(calls.waitFor(3));
  EXPECT_TRUE(cam->get_raw_frame().first);
  cam->release();
  auto [ok, frame] = cam->get_raw_frame();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(frame.empty());
}

TEST_F(RealCameraTest, StoppingFromACallbackDoesNotDeadlock) {
  auto cam = open();
  tavixsdk::test::Counter calls;
  cam->_callback_manager().register_callback([&] {
    // The callback runs on the grab thread, which cannot join itself; waiting for the thread to
    // finish here would never return.
    cam->destroyFetchThread();
    calls.increment();
  });
  gate->store(true);
  ASSERT_TRUE(calls.waitFor(1));
  cam->destroyFetchThread();
  EXPECT_FALSE(cam->fetchThreadAlive());
}

TEST_F(RealCameraTest, FrameRecordsNumberEveryFrameAndShowRepeats) {
  gate->store(true);
  auto cam = open();
  ASSERT_TRUE(script->waitForReads(3));
  // Every read succeeds, so frame n is read n - 1 (its pixels say which).
  std::vector<Frame> seen;
  // Bounded to 200 rounds so that a sequence that stops growing fails the assertion below instead
  // of hanging the test.
  for (int i = 0; i < 200 && (seen.empty() || seen.back().sequence < 15); ++i) {
    script->waitForReads(script->reads() + 1);
    seen.push_back(cam->get_raw_frame_record());
  }
  ASSERT_GE(seen.back().sequence, 15u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]);
    // Numbers start at 1 and read indexes at 0: frame 1 shows pixel 0, and frame 257 shows 0
    // again.
    EXPECT_EQ(static_cast<std::uint64_t>(valueOf(seen[i].image)), (seen[i].sequence - 1) % 256);
    if (i == 0) continue;
    EXPECT_GE(seen[i].sequence, seen[i - 1].sequence);
    EXPECT_GE(seen[i].captured, seen[i - 1].captured);
    // Equal numbers mean the same frame was handed out twice, with an equal time; a new number
    // demands a strictly later time.
    if (seen[i].sequence > seen[i - 1].sequence) {
      EXPECT_GT(seen[i].captured, seen[i - 1].captured);
    }
  }

  // Stopped: the same frame again, with the same number and time.
  cam->destroyFetchThread();
  const Frame last = cam->get_raw_frame_record();
  const Frame again = cam->get_raw_frame_record();
  EXPECT_EQ(again.sequence, last.sequence);
  EXPECT_EQ(again.captured, last.captured);
  EXPECT_EQ(again.image.data, last.image.data);
  EXPECT_EQ(cam->get_raw_frame().second.data, last.image.data);

  // Every read so far was numbered, the stopped thread's last one included.
  EXPECT_EQ(last.sequence, static_cast<std::uint64_t>(script->reads()));

  // A release empties the record; a reopen numbers on. The new grab thread
  // may have read more frames by the time the record is taken: whichever
  // is newest carries the number of its read, counted on from the last.
  cam->release();
  const Frame none = cam->get_raw_frame_record();
  EXPECT_FALSE(none);
  // Zero marks the empty record, as real frames are numbered from 1.
  EXPECT_EQ(none.sequence, 0u);
  cam->init(0);
  const Frame reopened = cam->get_raw_frame_record();
  ASSERT_TRUE(reopened);
  EXPECT_GT(reopened.sequence, last.sequence);
  // The read count is taken after the record, so it can only be equal or ahead.
  EXPECT_LE(reopened.sequence, static_cast<std::uint64_t>(script->reads()));
  EXPECT_EQ(static_cast<std::uint64_t>(valueOf(reopened.image)), (reopened.sequence - 1) % 256)
      << "a read after the reopen went unnumbered or was numbered twice";
}

TEST_F(RealCameraTest, PropertiesGoToTheBackEnd) {
  auto cam = open();
  // The scripted capture answers ten times the property id.
  EXPECT_EQ(cam->get_property("brightness"), cv::CAP_PROP_BRIGHTNESS * 10.0);
  // Minus one is not passed on as a property id, which would answer -10; the result is that of
  // auto exposure, id 21, hence 210.
  EXPECT_EQ(cam->get_property(-1), cv::CAP_PROP_AUTO_EXPOSURE * 10.0);
  const auto all = cam->get_properties();
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, CameraBackend::_property_dict()[i].first);
    EXPECT_EQ(all[i].second, CameraBackend::_property_dict()[i].second * 10.0);
  }

  script->clearEvents();
  cam->set_properties({});
  EXPECT_THROW(cam->set_properties({{"hue", 1.0}, {"gain", 2.0}, {"contrast", 3.0}}),
               std::out_of_range);
  // Properties are applied in the order given: hue (id 13) is set, the unknown "gain" throws, and
  // contrast is never reached. What was set before the throw stays set, and the empty call before
  // it logged nothing.
  EXPECT_THAT(script->events(), ElementsAre("set 13 1"));

  cam->release();
  EXPECT_THROW(cam->get_property("hue"), std::runtime_error);
  EXPECT_THROW(cam->set_property("hue", 1.0), std::runtime_error);
  EXPECT_THROW(cam->get_properties(), std::runtime_error);
  EXPECT_THROW(cam->set_properties({{"hue", 1.0}}), std::runtime_error);
  // With nothing to set, the call succeeds even though no back-end is open.
  cam->set_properties({});
}

TEST_F(RealCameraTest, ResetWhileStreamingKeepsReadsApart) {
  auto cam = open();
  gate->store(true);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      cam->get_raw_frame();
      // An exception leaving the thread function would terminate the whole test program, so the
      // expected one is caught here.
      try {
        cam->get_property("hue");
      } catch (const std::runtime_error&) {
        // Between a reopen's release and its new back-end.
      }
    }
  });
  for (int i = 0; i < 5; ++i) cam->init(0);
  // Has to precede the join, because the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(cam->grabThreadsStarted(), 1);
  EXPECT_TRUE(cam->get_raw_frame().first);
}

// Due times are negative because Windows reads them as relative, in units of 100 ns: 0.016 s is
// 160000 units. Fractions are cut rather than rounded, so 1.9 units give -1 and half a unit gives
// 0.
TEST(AccurateSleep, WaitableTimerDueTimeTruncatesHundredNanosecondUnits) {
  struct Case {
    double seconds;
    long long due;
  };
  for (const auto& c : {Case{0.016, -160000}, Case{2.0, -20000000}, Case{1e-7, -1},
                        Case{1.9e-7, -1}, Case{5e-8, 0}, Case{0.0, 0}}) {
    EXPECT_EQ(detail::waitableTimerDueTime(c.seconds), c.due) << c.seconds;
  }
}

}  // namespace
}  // namespace tavixsdk::orvo
