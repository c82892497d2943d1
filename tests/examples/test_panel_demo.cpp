#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "panel_demo/panel_tool.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace panel_demo {
namespace {

using tavixsdk::vistane::utils::toolbox::ToolCollapsibeGroup;
using tavixsdk::vistane::utils::toolbox::ToolGroupBox;
using tavixsdk::vistane::utils::toolbox::ToolWindowFrameless;

::testing::AssertionResult near(QColor c, QColor want, int tolerance) {
  if (std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
      std::abs(c.blue() - want.blue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << c.name().toStdString() << " is not near " << want.name().toStdString();
}

// Mean (r, g, b) of a rectangle of an image.
cv::Scalar meanOf(const QImage& image, const QRect& r) {
  const QImage rgb = image.copy(r).convertToFormat(QImage::Format_RGB888);
  const cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                     static_cast<size_t>(rgb.bytesPerLine()));
  return cv::mean(view);
}

// The demo binary writes its screenshot at the deepest press; the same
// panel built here tells where its parts lie.
TEST(PanelDemo, ScreenshotShowsThePanelAndThePeakFrame) {
  tavixsdk::test::TempDir dir;
  const QString png = QString::fromStdString((dir.path() / "panel_demo.png").string());
  tavixsdk::test::Subprocess demo(
      TAVIX_PANEL_DEMO, {"--screenshot", png.toStdString()},
      {{"QT_QPA_PLATFORM", "offscreen"}, {"LSAN_OPTIONS", std::string("suppressions=") + TAVIX_LSAN_SUPPRESSIONS}});
  // A guard against a hang, inside ctest's limit: seconds alone, minutes on
  // a loaded machine.
  const auto exit = demo.wait(std::chrono::minutes(8));
  ASSERT_TRUE(exit.has_value()) << "the demo did not end";
  ASSERT_TRUE(exit->code == 0 && exit->signal == 0) << demo.err();
  const QString printed = QString::fromStdString(demo.out());
  EXPECT_TRUE(printed.startsWith("ToolBox Key Bindings:\n    - Key_Space: toggle_pause\n"
                                 "    - Key_Escape: close_all\n"))
      << printed.toStdString();
  const QImage shot(png);
  ASSERT_FALSE(shot.isNull());

  PanelTool tool(true);
  ASSERT_EQ(tool.recording().peakPress(), 39);
  for (int i = 1; i <= 39; ++i) tool.showFrame(i);
  QApplication::processEvents();
  ASSERT_EQ(shot.size(), tool.window->size());
  EXPECT_EQ(tool.index_bar->get(), tavixsdk::vistane::utils::toolbox::Number(39LL));
  EXPECT_EQ(tool.plot->series_dict()[0].second->count(), 40);

  // The window's own title bar, dark blue.
  auto* window = qobject_cast<ToolWindowFrameless*>(tool.window);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(near(shot.pixelColor(window->title_bar->label->geometry().right() - 5, 2), QColor(0x0f, 0x56, 0x87), 2));

  // The "Replay" group box's left border, half-way down.
  ToolGroupBox* replay = nullptr;
  for (ToolGroupBox* box : window->findChildren<ToolGroupBox*>()) {
    if (box->title() == "Replay") replay = box;
  }
  ASSERT_NE(replay, nullptr);
  const QPoint edge = replay->mapTo(window, QPoint(1, replay->height() / 2));
  EXPECT_TRUE(near(shot.pixelColor(edge), QColor(0x0f, 0x56, 0x87), 2));

  // The collapsible group's grey bar, right of its caption.
  auto* keys = window->findChild<ToolCollapsibeGroup*>();
  ASSERT_NE(keys, nullptr);
  const QPoint bar = keys->title_bar->mapTo(window, QPoint(keys->title_bar->width() - 5, 3));
  EXPECT_TRUE(near(shot.pixelColor(bar), QColor(0xc0, 0xc0, 0xc0), 2));

  // The image view shows the peak frame: the mean colour of its pixmap's
  // area is the frame's.
  const QRect content = tool.view->contentsRect();
  const QSize drawn = tool.view->pixmap().size();
  const QRect area(tool.view->mapTo(window, QPoint(content.left(), content.top() + (content.height() - drawn.height()) / 2)),
                   drawn);
  const cv::Scalar shown = meanOf(shot, area);
  // The frames as a second replay camera of its own gives them.
  PressRecording reference;
  const cv::Mat peak_frame = reference.frame(39);
  const cv::Mat rest_frame = reference.frame(0);
  const cv::Scalar frame = cv::mean(peak_frame);  // BGR
  EXPECT_NEAR(shown[0], frame[2], 1.5);
  EXPECT_NEAR(shown[1], frame[1], 1.5);
  EXPECT_NEAR(shown[2], frame[0], 1.5);
  // ... and the press in it, where the first frame has none: compare the
  // contact area (frame pixels 150..250 x 280..380) with the frame's.
  const double scale = static_cast<double>(drawn.width()) / peak_frame.cols;
  const QRect contact(area.left() + qRound(150 * scale), area.top() + qRound(280 * scale), qRound(100 * scale),
                      qRound(100 * scale));
  const cv::Scalar shown_contact = meanOf(shot, contact);
  const cv::Rect frame_contact(150, 280, 100, 100);
  const cv::Scalar peak = cv::mean(peak_frame(frame_contact));
  const cv::Scalar rest = cv::mean(rest_frame(frame_contact));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(shown_contact[c], peak[2 - c], 3.0) << "channel " << c;
  EXPECT_GT(std::abs(peak[0] - rest[0]) + std::abs(peak[1] - rest[1]) + std::abs(peak[2] - rest[2]), 15.0);
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The replay camera plays forward only: going back starts it again, going
// forward skips, and either gives the frame a plain replay gives there.
TEST(PressRecording, SeeksGiveTheFramesOfAPlainReplay) {
  PressRecording plain;
  ASSERT_EQ(plain.frames(), 120);
  std::vector<cv::Mat> in_order;
  for (int i = 0; i < 12; ++i) in_order.push_back(plain.frame(i));
  ASSERT_EQ(in_order[0].size(), cv::Size(400, 700));
  ASSERT_EQ(in_order[0].type(), CV_8UC3);
  EXPECT_FALSE(sameImage(in_order[10], in_order[11]));  // the press moves

  PressRecording seeking;
  for (int index : {3, 4, 9, 2, 2, 11, 0, 10}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(sameImage(seeking.frame(index), in_order[static_cast<std::size_t>(index)]));
    EXPECT_EQ(seeking.position(), index + 1);
  }
  // The last frame, then the first again.
  seeking.frame(119);
  EXPECT_EQ(seeking.position(), 0);
  EXPECT_TRUE(sameImage(seeking.frame(0), in_order[0]));

  EXPECT_THROW(seeking.frame(-1), std::out_of_range);
  EXPECT_THROW(seeking.frame(120), std::out_of_range);
  EXPECT_THROW(seeking.depthMm(120), std::out_of_range);
  // The truth as the renderer wrote it: the deepest press first reached at
  // 39, held while the shear grows to 15 px.
  EXPECT_EQ(seeking.peakPress(), 39);
  EXPECT_DOUBLE_EQ(seeking.depthMm(0), 0.0);
  EXPECT_DOUBLE_EQ(seeking.depthMm(39), 1.0);
  EXPECT_DOUBLE_EQ(seeking.shearPx(39), 0.0);
  EXPECT_DOUBLE_EQ(seeking.shearPx(69), 15.0);
}

// A recording directory whose truth does not fit its recording fails with
// the file and the row, never plays on past its end.
TEST(PressRecording, TruthThatDoesNotFitIsRefused) {
  const std::filesystem::path kit = PressRecording::defaultDirectory();
  std::string truth = tavixsdk::utils::readFileBytes(kit / "truth.csv");
  const std::string header = truth.substr(0, truth.find('\n') + 1);
  std::vector<std::string> rows;
  {
    std::istringstream in(truth.substr(header.size()));
    for (std::string line; std::getline(in, line);) rows.push_back(line + "\n");
  }
  ASSERT_EQ(rows.size(), 120u);
  auto joined = [&](std::size_t count) {
    std::string out = header;
    for (std::size_t i = 0; i < count; ++i) out += rows[i];
    return out;
  };
  std::string bad_cell = joined(3);
  bad_cell.replace(bad_cell.find("\n2,") + 1, 0, "x");
  std::string swapped = header + rows[0] + rows[2] + rows[1];

  tavixsdk::test::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "Größe press";
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(kit / "press.h5", dir / "press.h5");
  const std::string csv = (dir / "truth.csv").string();

  // A truth of 121 frames for a recording of 120: frame 120 never comes.
  tavixsdk::utils::writeFileAtomic(dir / "truth.csv", joined(120) + "120" + rows[119].substr(rows[119].find(',')));
  {
    PressRecording longer(dir);
    EXPECT_EQ(longer.frames(), 121);
    EXPECT_THROW_MSG(longer.frame(120), std::runtime_error,
                     (dir / "press.h5").string() + " ends after frame 119, its truth lists 121");
  }
  // A shorter truth plays only its frames.
  tavixsdk::utils::writeFileAtomic(dir / "truth.csv", joined(5));
  {
    PressRecording shorter(dir);
    EXPECT_EQ(shorter.frames(), 5);
    EXPECT_NO_THROW(shorter.frame(4));
    EXPECT_THROW(shorter.frame(5), std::out_of_range);
  }

  const struct {
    const char* what;
    std::string content;
    std::string message;
  } cases[] = {
      {"a cell that is no number", bad_cell, csv + ": row 2 holds 'x2' where a number belongs"},
      {"rows out of order", swapped, csv + ": row 1 is frame 2"},
      {"a short row", header + "0,0.0,0.0\n", csv + ": row 0 has 3 cells, not 7"},
      {"no shear column", "frame,time_s,depth_mm\n0,0.0,0.0\n", csv + " has no column 'shear_px'"},
      {"the header only", header, csv + " lists no frame"},
      {"an empty file", "", csv + " cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavixsdk::utils::writeFileAtomic(dir / "truth.csv", c.content);
    EXPECT_THROW_MSG(PressRecording{dir}, std::runtime_error, c.message);
  }
  std::filesystem::remove(dir / "truth.csv");
  EXPECT_THROW_MSG(PressRecording{dir}, std::runtime_error, csv + " cannot be read");
  std::filesystem::remove(dir / "press.h5");
  EXPECT_THROW(PressRecording{dir}, tavixsdk::utils::FileNotFoundError);
}

TEST(PanelDemo, SpaceAndEscapeDriveTheTool) {
  PanelTool tool(false);
  EXPECT_FALSE(tool.paused());
  QTest::keyClick(tool.window, Qt::Key_Space);
  EXPECT_TRUE(tool.paused());
  EXPECT_TRUE(tool.pause_button->isChecked());
  tool.pause_button->click();
  EXPECT_FALSE(tool.paused());
  const int before = tool.shownIndex();
  QTRY_VERIFY_WITH_TIMEOUT(tool.shownIndex() > before + 2, 20000);
  QTest::keyClick(tool.window, Qt::Key_Escape);
  EXPECT_FALSE(tool.window->isVisible());
  EXPECT_TRUE(tavixsdk::vistane::utils::toolbox::ToolBox::windowAllClosed());
}

// The window, its replay timer and its items go with the tool; the key
// binding the tool leaves in the registry does nothing after it. Under
// AddressSanitizer a call into the gone tool ends the process.
TEST(PanelDemo, NothingCallsIntoAToolThatWent) {
  using tavixsdk::vistane::utils::toolbox::ToolBox;
  auto tool = std::make_unique<PanelTool>(false);
  const QPointer<QWidget> window = tool->window;
  const QPointer<QObject> timer = ToolBox::get_widget("player");
  ASSERT_FALSE(timer.isNull());
  const int before = tool->shownIndex();
  QTRY_VERIFY_WITH_TIMEOUT(tool->shownIndex() > before, 20000);  // the replay runs

  tool.reset();
  EXPECT_TRUE(window.isNull());
  EXPECT_TRUE(timer.isNull());
  EXPECT_THROW(ToolBox::get_widget("player"), std::runtime_error);
  // Events for a few frame periods: a timer left behind would step the
  // gone tool.
  QTest::qWait(200);
  // Another tool's panel window hands Space to the binding still there.
  QWidget* other = nullptr;
  {
    auto w = ToolBox::window({.label = QString::fromUtf8("Zweites Werkzeug ü")});
    other = w.widget();
  }
  ASSERT_NE(other, nullptr);
  QTest::keyClick(other, Qt::Key_Space);
  QTest::keyClick(other, Qt::Key_Escape);
  EXPECT_TRUE(ToolBox::windowAllClosed());
}

}  // namespace
}  // namespace panel_demo
