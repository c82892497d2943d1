#include <QApplication>
#include <QColor>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <opencv2/imgproc.hpp>

#include "panel_demo/panel_tool.h"
#include "tests/support/support.h"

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
  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("LSAN_OPTIONS", "suppressions=" TAVIX_LSAN_SUPPRESSIONS);
  demo.setProcessEnvironment(env);
  demo.start(TAVIX_PANEL_DEMO, {"--screenshot", png});
  ASSERT_TRUE(demo.waitForFinished(120000));
  ASSERT_EQ(demo.exitCode(), 0) << demo.readAllStandardError().toStdString();
  const QString printed = QString::fromUtf8(demo.readAllStandardOutput());
  EXPECT_TRUE(printed.startsWith("ToolBox Key Bindings:\n    - Key_Space: toggle_pause\n"
                                 "    - Key_Escape: close_all\n"))
      << printed.toStdString();
  const QImage shot(png);
  ASSERT_FALSE(shot.isNull());

  PanelTool tool(true);
  for (int i = 1; i <= PressRecording::kPeakPress; ++i) tool.showFrame(i);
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
  const cv::Scalar frame = cv::mean(tool.recording().frame(PressRecording::kPeakPress));  // BGR
  EXPECT_NEAR(shown[0], frame[2], 1.5);
  EXPECT_NEAR(shown[1], frame[1], 1.5);
  EXPECT_NEAR(shown[2], frame[0], 1.5);
  // ... and the press in it, where the first frame has none: compare the
  // contact area (frame pixels 150..250 x 280..380) with the frame's.
  const double scale = static_cast<double>(drawn.width()) / PressRecording::kCols;
  const QRect contact(area.left() + qRound(150 * scale), area.top() + qRound(280 * scale), qRound(100 * scale),
                      qRound(100 * scale));
  const cv::Scalar shown_contact = meanOf(shot, contact);
  const cv::Rect frame_contact(150, 280, 100, 100);
  const cv::Scalar peak = cv::mean(tool.recording().frame(PressRecording::kPeakPress)(frame_contact));
  const cv::Scalar rest = cv::mean(tool.recording().frame(0)(frame_contact));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(shown_contact[c], peak[2 - c], 3.0) << "channel " << c;
  EXPECT_GT(std::abs(peak[0] - rest[0]) + std::abs(peak[1] - rest[1]) + std::abs(peak[2] - rest[2]), 15.0);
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

}  // namespace
}  // namespace panel_demo
