#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include "tavixsdk/vistane/utils/parameter_tuner/VideoControlWidget.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;
using tavixsdk::vistane::utils::toolbox::fixture::GuardReports;
using tavixsdk::test::TempDir;

class VideoControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    clip_ = dir_->path() / "clip.avi";
    test::writeMjpegClip(clip_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { test::app(); }

  static QImage standard(const QWidget& widget, QStyle::StandardPixmap which) {
    return test::iconPixels(widget.style()->standardIcon(which));
  }
  static int next(InputSource& source) { return test::frameIndex(source.get_frame()->first); }

  static TempDir* dir_;
  static fs::path clip_;
};

TempDir* VideoControlTest::dir_ = nullptr;
fs::path VideoControlTest::clip_;

// The icons this suite tells apart must look different in the style in use.
TEST_F(VideoControlTest, StandardIconsDiffer) {
  QWidget widget;
  EXPECT_NE(standard(widget, QStyle::SP_MediaPlay), standard(widget, QStyle::SP_MediaPause));
  EXPECT_NE(standard(widget, QStyle::SP_DialogYesButton),
            standard(widget, QStyle::SP_DialogNoButton));
}

TEST_F(VideoControlTest, Layout) {
  InputSource source(clip_, "video");
  QWidget window;
  VideoControlWidget bar(&window, source);
  EXPECT_EQ(bar.parentWidget(), &window);
  EXPECT_EQ(&bar.input_widget, &source);
  ASSERT_EQ(bar.layout(), bar.hbox);
  EXPECT_EQ(bar.hbox->direction(), QBoxLayout::LeftToRight);
  EXPECT_EQ(bar.hbox->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(bar.hbox->spacing(), 10);

  struct Item {
    QWidget* widget;
    QString text;
    QStyle::StandardPixmap icon;
    bool checkable;
    int max_width;
  };
  const std::vector<Item> items = {
      {bar.backButton, "", QStyle::SP_MediaSeekBackward, false, 100},
      {bar.playButton, "", QStyle::SP_MediaPlay, true, 100},
      {bar.forwardButton, "", QStyle::SP_MediaSeekForward, false, 100},
      {bar.recordButton, "record", QStyle::SP_DialogNoButton, true, 120},
  };
  ASSERT_EQ(bar.hbox->count(), 5);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto* button = qobject_cast<::QPushButton*>(items[i].widget);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(bar.hbox->itemAt(i)->widget(), button);
    EXPECT_EQ(bar.hbox->stretch(i), 1);
    EXPECT_EQ(button->text(), items[i].text);
    EXPECT_EQ(test::iconPixels(button->icon()), standard(bar, items[i].icon));
    EXPECT_EQ(button->isCheckable(), items[i].checkable);
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(button->maximumWidth(), items[i].max_width);
    EXPECT_TRUE(button->toolTip().isEmpty());
    EXPECT_TRUE(button->shortcut().isEmpty());
  }
  EXPECT_EQ(bar.hbox->itemAt(4)->widget(), bar.stamp_label);
  EXPECT_EQ(bar.hbox->stretch(4), 1);
  EXPECT_EQ(bar.stamp_label->maximumWidth(), QWIDGETSIZE_MAX);
  EXPECT_TRUE(bar.stamp_label->text().isEmpty());
}

TEST_F(VideoControlTest, PauseToggleTwiceReturnsToTheStart) {
  InputSource source(clip_, "video");
  VideoControlWidget bar(nullptr, source);
  QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);
  next(source);
  next(source);  // frame 1 was the last one returned

  bar.pause_toggle();
  EXPECT_TRUE(bar.playButton->isChecked());
  EXPECT_EQ(test::iconPixels(bar.playButton->icon()), standard(bar, QStyle::SP_MediaPause));
  EXPECT_TRUE(source.paused);
  EXPECT_EQ(next(source), 2);

  bar.pause_toggle();
  EXPECT_FALSE(bar.playButton->isChecked());
  EXPECT_EQ(test::iconPixels(bar.playButton->icon()), standard(bar, QStyle::SP_MediaPlay));
  EXPECT_FALSE(source.paused);
  EXPECT_EQ(next(source), 4);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(VideoControlTest, PlayButtonClicksPauseAndResume) {
  InputSource source(clip_, "video");
  VideoControlWidget bar(nullptr, source);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar, 10000));
  QTest::mouseClick(bar.playButton, Qt::LeftButton);
  EXPECT_TRUE(source.paused);
  EXPECT_EQ(test::iconPixels(bar.playButton->icon()), standard(bar, QStyle::SP_MediaPause));
  QTest::mouseClick(bar.playButton, Qt::LeftButton);
  EXPECT_FALSE(source.paused);
  EXPECT_EQ(test::iconPixels(bar.playButton->icon()), standard(bar, QStyle::SP_MediaPlay));
}

TEST_F(VideoControlTest, RecordButtonReportsItsState) {
  InputSource source(clip_, "video");
  VideoControlWidget bar(nullptr, source);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar, 10000));
  QSignalSpy record(&bar, &VideoControlWidget::sigRecordVideo);
  QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);

  QTest::mouseClick(bar.recordButton, Qt::LeftButton);
  ASSERT_EQ(record.count(), 1);
  EXPECT_EQ(record.at(0).at(0).toBool(), true);
  EXPECT_EQ(test::iconPixels(bar.recordButton->icon()), standard(bar, QStyle::SP_DialogYesButton));
  EXPECT_EQ(bar.recordButton->text(), "record");

  QTest::mouseClick(bar.recordButton, Qt::LeftButton);
  ASSERT_EQ(record.count(), 2);
  EXPECT_EQ(record.at(1).at(0).toBool(), false);
  EXPECT_EQ(test::iconPixels(bar.recordButton->icon()), standard(bar, QStyle::SP_DialogNoButton));
  EXPECT_EQ(bar.recordButton->text(), "record");
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(source.paused);
}

// Each seek or step moves the source, then reports once with true. `last`
// is the frame returned before, `after` the one returned next.
TEST_F(VideoControlTest, SeeksAndStepsReportOnce) {
  struct Case {
    std::string name;
    std::function<void(VideoControlWidget&)> act;
    int last;
    int after;
  };
  const std::vector<Case> cases = {
      {"back button", [](VideoControlWidget& b) { b.backButton->click(); }, 40, 16},
      {"forward button", [](VideoControlWidget& b) { b.forwardButton->click(); }, 20, 44},
      {"on_back", [](VideoControlWidget& b) { b.on_back(); }, 40, 16},
      {"on_forward", [](VideoControlWidget& b) { b.on_forward(); }, 20, 44},
      {"on_forward_frame", [](VideoControlWidget& b) { b.on_forward_frame(); }, 20, 22},
      {"on_back_frame", [](VideoControlWidget& b) { b.on_back_frame(); }, 20, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputSource source(clip_, "video");
    VideoControlWidget bar(nullptr, source);
    for (int i = 0; i <= c.last; ++i) next(source);
    // The signal reaches its receiver before the operation returns, with
    // the source already moved.
    int64_t seen = -1;
    QObject::connect(&bar, &VideoControlWidget::sigVideoChanged, &bar, [&](bool) {
      seen = std::get<tavixsdk::vistane::utils::VideoReader>(source.input_source).index();
    });
    QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);
    c.act(bar);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    EXPECT_EQ(seen, c.after - 1);
    EXPECT_EQ(next(source), c.after);
  }
}

// A failure of the source under a click is reported and stops there; the
// same operation called directly lets it through.
TEST_F(VideoControlTest, SourceFailuresStayInsideClicks) {
  InputSource source(clip_, "video");
  VideoControlWidget bar(nullptr, source);
  source.release();
  QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);
  {
    GuardReports reports;
    bar.backButton->click();
    bar.forwardButton->click();
    ASSERT_EQ(reports.texts.size(), 2u);
    for (const auto& text : reports.texts) {
      EXPECT_NE(text.find("The video reader has been released."), std::string::npos) << text;
    }
  }
  EXPECT_EQ(changed.count(), 0);
  EXPECT_THROW(bar.on_back(), std::exception);
}

// The read-out's widths are minimum widths; the Part's example pieces are
// "frame: ", two blanks and 12, "/", a blank and 300, " | time:", two blanks
// and 0.4, "/", a blank and 10.0.
TEST_F(VideoControlTest, StampReadOut) {
  struct Case {
    test::ClipParams clip;
    std::function<void(InputSource&)> move;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.frames = 301, .fps = 30, .size = {33, 17}},
       [](InputSource& s) {
         for (int i = 0; i <= 12; ++i) s.get_frame();
       },
       "frame:   12/ 300 | time:  0.4/ 10.0"},
      {{.frames = 20001, .fps = 1000, .size = {17, 16}},
       [](InputSource& s) {
         s.get_frame();
         s.forward(12.345);
         s.get_frame();
       },
       "frame: 12345/20000 | time: 12.3/ 20.0"},
      {{.frames = 72, .fps = 24, .size = {701, 401}},
       [](InputSource&) {}, "frame:    0/  71 | time:  0.0/  3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path path = dir_->path() / "stamps.avi";
    test::writeMjpegClip(path, c.clip);
    InputSource source(path, "video");
    VideoControlWidget bar(nullptr, source);
    c.move(source);
    bar.update_stamp();
    EXPECT_EQ(bar.stamp_label->text().toStdString(), c.text);
  }
}

TEST_F(VideoControlTest, ImageSourceLeavesTheLabelEmpty) {
  InputSource source(cv::Mat(401, 701, CV_8UC3, cv::Scalar::all(3)), "image");
  VideoControlWidget bar(nullptr, source);
  QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);
  bar.update_stamp();
  bar.backButton->click();
  bar.playButton->click();
  bar.forwardButton->click();
  bar.recordButton->click();
  bar.on_forward_frame();
  bar.on_back_frame();
  bar.pause_toggle();
  bar.update_stamp();
  EXPECT_TRUE(bar.stamp_label->text().isEmpty());
  // The bar still reports every seek and step, and its play button still
  // toggles, while the image never pauses.
  EXPECT_EQ(changed.count(), 4);
  EXPECT_FALSE(bar.playButton->isChecked());
  EXPECT_FALSE(source.paused);
  bar.pause_toggle();
  EXPECT_TRUE(bar.playButton->isChecked());
  EXPECT_EQ(test::iconPixels(bar.playButton->icon()), standard(bar, QStyle::SP_MediaPause));
  EXPECT_FALSE(source.paused);
}

// A feed whose rate and stamp the test sets.
class FakeFeed : public LiveFeed {
 public:
  double fps() const override { return fps_; }
  double stamp() const override { return stamp_; }
  double fps_ = 0, stamp_ = 0;
};

// A "gelslim" source reads out its feed's rate and stamp, each rounded to
// one decimal in a minimum width, live: the next read-out follows the feed.
// The texts are Python's str.format of the same values (round half to even
// on the binary value: 0.35 and -0.05 are not the halves they look like).
TEST_F(VideoControlTest, GelSlimReadOut) {
  auto feed = std::make_shared<FakeFeed>();
  InputSource source(feed, "gelslim");
  ASSERT_TRUE(source.is_connected());
  VideoControlWidget bar(nullptr, source);
  EXPECT_TRUE(bar.stamp_label->text().isEmpty()) << "nothing before the first read-out";
  struct Case {
    double fps, stamp;
    std::string text;
  };
  const std::vector<Case> cases = {
      {30, 0.04, "GelSlim fps:  30.0 | Stamp:    0.0"},
      {29.97, 1234.56, "GelSlim fps:  30.0 | Stamp: 1234.6"},
      {1234.56, -0.05, "GelSlim fps: 1234.6 | Stamp:   -0.1"},
      {0.25, 0.35, "GelSlim fps:   0.2 | Stamp:    0.3"},
      {100000.0, 12345678.9, "GelSlim fps: 100000.0 | Stamp:12345678.9"},
      {0, 2.675, "GelSlim fps:   0.0 | Stamp:    2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    feed->fps_ = c.fps;
    feed->stamp_ = c.stamp;
    bar.update_stamp();
    EXPECT_EQ(bar.stamp_label->text().toStdString(), c.text);
  }
  // The transport leaves a feed alone and still reports.
  QSignalSpy changed(&bar, &VideoControlWidget::sigVideoChanged);
  bar.on_back();
  bar.pause_toggle();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(source.paused);
  EXPECT_FALSE(source.get_frame().has_value());

  // A feed replaces a video, whose read-out it then takes over; an empty
  // feed is refused before anything changes.
  InputSource video(clip_, "video");
  VideoControlWidget video_bar(nullptr, video);
  video.get_frame();
  EXPECT_THROW_MSG(video.update_source(std::shared_ptr<LiveFeed>(), "gelslim"),
                   std::invalid_argument, "source must not be an empty feed");
  EXPECT_EQ(video.type, "video");
  video_bar.update_stamp();
  EXPECT_EQ(video_bar.stamp_label->text().left(7), "frame: ");
  video.update_source(feed, "gelslim");
  video_bar.update_stamp();
  EXPECT_EQ(video_bar.stamp_label->text().toStdString(), cases.back().text);
}

// A source of another kind, or a video source without its reader, leaves
// the label as it was.
TEST_F(VideoControlTest, StampKeepsTheTextForOtherSources) {
  InputSource source(clip_, "video");
  VideoControlWidget bar(nullptr, source);
  source.get_frame();
  bar.update_stamp();
  const QString shown = bar.stamp_label->text();
  EXPECT_FALSE(shown.isEmpty());
  source.update_source(fs::path("x"), "gelslim");
  source.get_frame();
  bar.update_stamp();
  EXPECT_EQ(bar.stamp_label->text(), shown);
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
