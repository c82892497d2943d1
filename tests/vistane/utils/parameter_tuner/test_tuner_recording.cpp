#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeType.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/parameter_tuner/tuner_window.h"
#include "tests/vistane/utils/qttools/qt_events.h"
#include "tests/vistane/utils/video_fixture.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::StderrCapture;
using tavixsdk::test::StdoutCapture;
using test::entry;
using tavixsdk::utils::Value;
using qttools::VisualizeType;

/// The frame indices of a video, decoded by OpenCV.
std::vector<int> indicesOf(const fs::path& video) {
  std::vector<int> indices;
  for (const cv::Mat& frame : tavixsdk::vistane::utils::test::readAllFrames(video)) {
    indices.push_back(test::frameIndex(frame));
  }
  return indices;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TunerRecordingTest : public test::TunerWindowTest {
 protected:
  /// A paused tuner with recording views: frames come only from the steps
  /// the test makes.
  std::unique_ptr<ParameterTuner> pausedTuner(TunerFunction func = {}) {
    auto window = std::make_unique<ParameterTuner>(func ? std::move(func) : function_.function(), Value::dict(),
                                                   source(), test::recordingViews(routed_));
    window->timer->stop();
    window->video->pause_toggle(true);
    return window;
  }

  /// `n` frames, one per step forward.
  static void steps(ParameterTuner& window, int n) {
    for (int i = 0; i < n; ++i) window.vc_widget->on_forward_frame();
  }

};

// The whole tool on a clip of odd size with the kit's views: play, pause,
// step, seek, sample, record the source, close.
TEST_F(TunerRecordingTest, EndToEndOnAnOddClip) {
  const Value params = Value::dict(
      {{"thr", entry({"int", 30, 0, 255, 1})}, {"blur", entry({"float", 0.5, 0.0, 5.0, 0.1})}});
  auto window = std::make_unique<ParameterTuner>(function_.function(), params, source());
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
  auto& calls = *function_.calls;

  // Playing: the timer hands the function frame after frame.
  QTRY_VERIFY_WITH_TIMEOUT(calls.size() >= 3, 60000);
  EXPECT_EQ(window->vis_widget->tab_widget->currentIndex(), VisualizeType::Image);
  EXPECT_EQ(window->vis_widget->qrect(), QRect(0, 0, 701, 401));

  ASSERT_TRUE(test::pressKey(window.get(), Qt::Key_Space, Qt::NoModifier, " "));
  ASSERT_TRUE(window->video->paused);
  const int held = test::frameIndex(window->video->img_curr);
  const std::size_t before = calls.size();
  for (int i = 0; i < 3; ++i) window->on_timeout();
  EXPECT_EQ(calls.size(), before);

  test::pressKey(window.get(), Qt::Key_F, Qt::ShiftModifier, "F");
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().index, held + 1);
  test::pressKey(window.get(), Qt::Key_D, Qt::NoModifier, "d");
  EXPECT_NEAR(calls.back().index, held + 1 + 24, 1);
  test::pressKey(window.get(), Qt::Key_A, Qt::NoModifier, "a");
  EXPECT_NEAR(calls.back().index, held + 1, 1);
  EXPECT_EQ(calls.size(), before + 3);
  const int shown = calls.back().index;

  {
    StdoutCapture out;
    test::pressKey(window.get(), Qt::Key_J, Qt::NoModifier, "j");
    EXPECT_EQ(out.text(), "save sample.jpg\n");
  }
  const cv::Mat sample = cv::imread("sample.jpg");
  ASSERT_FALSE(sample.empty());
  EXPECT_EQ(sample.size(), cv::Size(701, 401));
  EXPECT_EQ(test::frameIndex(sample), shown);

  // Record the source: the start frame opens the file, four are written,
  // the frame after the stop finishes it.
  window->panel->set("Record Source Image", true);
  std::string printed;
  {
    StdoutCapture out;
    window->vc_widget->recordButton->click();
    EXPECT_EQ(window->record_flag, 1);
    for (int i = 0; i < 5; ++i) test::pressKey(window.get(), Qt::Key_F, Qt::NoModifier, "f");
    EXPECT_EQ(window->record_flag, 2);
    window->vc_widget->recordButton->click();
    EXPECT_EQ(window->record_flag, 3);
    test::pressKey(window.get(), Qt::Key_F, Qt::NoModifier, "f");
    printed = out.text();
  }
  EXPECT_EQ(printed, "[INFO] Start recording video\n[INFO] Video saved at video_0000.mp4\n");
  EXPECT_EQ(window->record_flag, 0);
  EXPECT_EQ(window->video_writer, nullptr);
  const test::ProbedVideo probed = test::probe("video_0000.mp4");
  EXPECT_EQ(probed.codec, "h264");
  EXPECT_EQ(probed.width, 700);
  EXPECT_EQ(probed.height, 400);
  EXPECT_EQ(probed.pix_fmt, "yuv420p");
  EXPECT_EQ(probed.frames, 4);
  EXPECT_EQ(indicesOf("video_0000.mp4"), (std::vector<int>{shown + 2, shown + 3, shown + 4, shown + 5}));

  StdoutCapture out;
  ASSERT_TRUE(test::pressKey(window.get(), Qt::Key_Escape, Qt::NoModifier, QString(QChar(27))));
  EXPECT_EQ(out.text(), "Final Parameters:\n{'thr': 30, 'blur': 0.5}\n");
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(namesIn(work_->path()), (std::vector<std::string>{"sample.jpg", "video_0000.mp4"}));
}

// A recording of the view takes what the view renders, not the screen: a
// window laid over the tuner leaves no trace in it.
TEST_F(TunerRecordingTest, RecordedViewShowsNoCoveringWindow) {
  cv::Mat depth(121, 161, CV_32F);
  for (int r = 0; r < depth.rows; ++r) {
    for (int c = 0; c < depth.cols; ++c) {
      const double dx = (c - 80) / 30.0, dy = (r - 60) / 30.0;
      depth.at<float>(r, c) = static_cast<float>(std::exp(-(dx * dx + dy * dy)));
    }
  }
  *function_.result = TunerResult(depth, std::nullopt, std::nullopt, VisualizeType::Surface);
  auto window = std::make_unique<ParameterTuner>(function_.function(), Value::dict(), source());
  window->timer->stop();
  window->video->pause_toggle(true);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
  steps(*window, 1);
  ASSERT_EQ(window->vis_widget->tab_widget->currentIndex(), VisualizeType::Surface);
  const QRect rect = window->vis_widget->qrect();
  const std::optional<cv::Mat> uncovered = window->vis_widget->grab_frame();
  ASSERT_TRUE(uncovered);

  const QColor magenta(255, 0, 255);
  const auto cover = tavixsdk::test::coverWindow(window->geometry(), magenta);
  ASSERT_NE(cover, nullptr);
  {
    StdoutCapture out;
    window->vc_widget->recordButton->click();
    steps(*window, 4);
    window->vc_widget->recordButton->click();
    steps(*window, 1);
    EXPECT_EQ(out.text(), "[INFO] Start recording video\n[INFO] Video saved at video_0000.mp4\n");
  }
  const test::ProbedVideo probed = test::probe("video_0000.mp4");
  EXPECT_EQ(probed.width, rect.width() - rect.width() % 2);
  EXPECT_EQ(probed.height, rect.height() - rect.height() % 2);
  EXPECT_EQ(probed.frames, 3);

  const std::vector<cv::Mat> frames = tavixsdk::vistane::utils::test::readAllFrames("video_0000.mp4");
  ASSERT_EQ(frames.size(), 3u);
  const cv::Rect even(0, 0, probed.width, probed.height);
  for (const cv::Mat& frame : frames) {
    // No pixel anywhere near the cover's colour.
    cv::Mat near_cover;
    cv::inRange(frame, cv::Scalar(200, 0, 200), cv::Scalar(255, 80, 255), near_cover);
    EXPECT_EQ(cv::countNonZero(near_cover), 0);
    // The same picture as the view without the cover, up to the coding.
    EXPECT_LT(cv::norm(frame, (*uncovered)(even), cv::NORM_L1) / frame.total() / 3, 6.0);
  }
}

// Grabs of a view one pixel wider and higher than the recording lose that
// column and row; a view that changes its size during the recording is
// scaled to the recording's size.
TEST_F(TunerRecordingTest, ViewGrabsMeetTheRecordingSize) {
  auto size = std::make_shared<cv::Size>(701, 401);
  auto window = pausedTuner([size](cv::Mat& frame, const Value&) -> TunerResult {
    cv::Mat out;
    cv::resize(frame, out, *size, 0, 0, cv::INTER_AREA);
    return out;
  });
  StdoutCapture out;
  window->vc_widget->recordButton->click();
  steps(*window, 3);
  *size = cv::Size(351, 201);
  steps(*window, 2);
  window->vc_widget->recordButton->click();
  steps(*window, 1);
  const test::ProbedVideo probed = test::probe("video_0000.mp4");
  EXPECT_EQ(probed.width, 700);
  EXPECT_EQ(probed.height, 400);
  EXPECT_EQ(probed.frames, 4);
  const int first = test::frameIndex(window->video->img_curr) - 5;
  EXPECT_EQ(indicesOf("video_0000.mp4"), (std::vector<int>{first + 1, first + 2, first + 3, first + 4}));
}

TEST_F(TunerRecordingTest, ClosingWhileRecordingFinishesTheFile) {
  auto window = pausedTuner();
  window->panel->set("Record Source Image", true);
  window->vc_widget->recordButton->click();
  steps(*window, 3);
  ASSERT_EQ(window->record_flag, 2);
  std::string printed;
  {
    StdoutCapture out;
    window->close();
    printed = out.text();
  }
  EXPECT_EQ(printed, "Final Parameters:\n{}\n");
  EXPECT_EQ(window->record_flag, 2);
  EXPECT_EQ(window->video_writer, nullptr);
  EXPECT_FALSE(window->timer->isActive());
  EXPECT_EQ(test::probe("video_0000.mp4").frames, 2);

  // Nothing writes into the finished file afterwards.
  window->update();
  steps(*window, 2);
  EXPECT_EQ(test::probe("video_0000.mp4").frames, 2);
  EXPECT_EQ(namesIn(work_->path()), (std::vector<std::string>{"video_0000.mp4"}));
}

// Recordings take the first free numbered name; "video.mp4" itself is
// neither used nor changed.
TEST_F(TunerRecordingTest, NumberedNames) {
  tavixsdk::utils::writeFileAtomic("video.mp4", "keep");
  tavixsdk::utils::writeFileAtomic("video_0000.mp4", "taken");
  auto window = pausedTuner();
  window->panel->set("Record Source Image", true);
  StdoutCapture out;
  for (int i = 0; i < 2; ++i) {
    window->vc_widget->recordButton->click();
    steps(*window, 3);
    window->vc_widget->recordButton->click();
    steps(*window, 1);
  }
  EXPECT_EQ(out.text(),
            "[INFO] Start recording video\n[INFO] Video saved at video_0001.mp4\n"
            "[INFO] Start recording video\n[INFO] Video saved at video_0002.mp4\n");
  EXPECT_EQ(tavixsdk::utils::readFileBytes("video.mp4"), "keep");
  EXPECT_EQ(tavixsdk::utils::readFileBytes("video_0000.mp4"), "taken");
  EXPECT_EQ(test::probe("video_0001.mp4").frames, 2);
  EXPECT_EQ(test::probe("video_0002.mp4").frames, 2);
}

// A writer that cannot be made leaves the start pending: the next frame
// tries again, and no file is left behind.
TEST_F(TunerRecordingTest, WriterThatCannotOpenLeavesTheStartPending) {
  // A view of one pixel rounds down to no picture at all.
  *function_.result = TunerResult(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(9)));
  auto window = pausedTuner();
  window->vc_widget->recordButton->click();
  StdoutCapture out;
  StderrCapture err;
  steps(*window, 2);
  EXPECT_EQ(out.text(), "[INFO] Start recording video\n[INFO] Start recording video\n");
  EXPECT_NE(err.text(), "");
  EXPECT_EQ(window->record_flag, 1);
  EXPECT_EQ(window->video_writer, nullptr);
  EXPECT_TRUE(fs::is_empty(work_->path()));
  function_.result->reset();
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
