// The image viewer: the stored 8-bit copy (against numpy's astype), the
// picture's fit and placement, the pixel read-out under the pointer, the
// overlay's texts, the mouse and key signals, and arrays of forms Qt has no
// picture format for.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/qttools/qt_events.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using test::moveTo;

// Feeds QImageViewWidget synthetic arrays and mouse, key and resize events, then reads back its
// fields, overlay label, pixmap and signals. Data enters through setData, which stores an 8-bit
// copy and fits a pixmap to the widget's current size; a pointer move then maps the widget
// position to an image pixel and writes the overlay text. Tests of positions keep that order,
// because new data alone does not renew the read-out. Their expected numbers come from one rule:
// subtract the offset of the centred pixmap, divide by the scale ratio, and clamp to the array.
class ImageView : public ::testing::Test {
 protected:
  // Qt aborts when a widget is built without an application object, so this has to run before a
  // test body.
  void SetUp() override { test::viewApp(); }
};

// Empty until a move has been read, then two lines: the position and the value.
QString overlay(const QImageViewWidget& w) { return w.text_view->text(); }

// Neighbours differ by 7 along a row and by 13 down a column, modulo 256, so a read-out one pixel
// off shows a wrong value. Row 25, column 5 holds (35 + 325) % 256 = 104.
cv::Mat greyRamp(int rows, int cols) {
  cv::Mat m(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
  }
  return m;
}

TEST_F(ImageView, ConstructionSetsUpTheLabelAndItsOverlay) {
  // With another style set first, the check below passes only if something after this line
  // switched to Fusion.
  QApplication::setStyle(QStringLiteral("Windows"));
  QImageViewWidget w;
  // The unit's widgets bring the application style "Fusion" with them.
  EXPECT_EQ(QApplication::style()->name(), "fusion");
  EXPECT_TRUE(w.isWindow());
  // A QLabel's size hint follows its pixmap. Ignored makes a layout disregard it, so a large
  // picture cannot keep the widget from shrinking.
  EXPECT_EQ(w.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_EQ(w.sizePolicy().verticalPolicy(), QSizePolicy::Ignored);
  // Without tracking Qt delivers moves only while a button is held, and the read-out follows a
  // bare pointer.
  EXPECT_TRUE(w.hasMouseTracking());
  EXPECT_EQ(w.alignment(), Qt::AlignCenter);
  EXPECT_EQ(w.focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(w.auto_scale);
  EXPECT_TRUE(w.show_text);
  EXPECT_EQ(w.text_view->parentWidget(), &w);
  EXPECT_EQ(w.text_view->pos(), QPoint(10, 10));
  EXPECT_EQ(w.text_view->minimumSize(), QSize(180, 40));
  EXPECT_EQ(w.text_view->maximumSize(), QSize(180, 40));
  EXPECT_EQ(w.text_view->styleSheet(), "color: white; background-color: transparent;");
  // The overlay lies on top of the picture's corner; moves and presses there still have to reach
  // the viewer.
  EXPECT_TRUE(w.text_view->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_TRUE(overlay(w).isEmpty());
  // The size has a default before any array arrives, so it does not tell whether an image is held;
  // get_img does.
  EXPECT_EQ(w.img_size(), QSize(640, 480));
  EXPECT_FALSE(w.get_img().has_value());

  QWidget parent;
  // The arguments after the parent are auto_scale and show_text. Nothing here is shown, so
  // isVisible would be false either way and isHidden is what tells the label's state.
  QImageViewWidget hidden_text(&parent, true, false);
  EXPECT_FALSE(hidden_text.isWindow());
  EXPECT_TRUE(hidden_text.auto_scale);
  EXPECT_TRUE(hidden_text.text_view->isHidden());
}

// The reference is numpy run on the same arrays, not numbers written out, since casting NaN or an
// out-of-range float to an 8-bit integer has no portable result.
TEST_F(ImageView, StoresAnEightBitCopyAsNumpyCastsIt) {
  TAVIX_REQUIRE_NUMPY();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Odd widths and every element type the viewer is handed.
  std::vector<cv::Mat> inputs;
  // One row with fractions to cut, values past both ends of 0..255, one too large for a 32-bit
  // integer, and NaN.
  inputs.push_back(cv::Mat(1, 7, CV_32F, cv::Scalar(0)));
  inputs.back().at<float>(0, 0) = 1.7f;
  inputs.back().at<float>(0, 1) = 300.7f;
  inputs.back().at<float>(0, 2) = -1.5f;
  inputs.back().at<float>(0, 3) = 1e10f;
  inputs.back().at<float>(0, 4) = -0.99f;
  inputs.back().at<float>(0, 5) = 255.99f;
  inputs.back().at<float>(0, 6) = static_cast<float>(nan);
  inputs.push_back((cv::Mat_<double>(1, 5) << 300.7, -1.5, 1e10, -2147483648.5, nan));
  // Integers wrap modulo 256: 300 becomes 44, -1 becomes 255, 256 becomes 0 and -129 becomes 127.
  inputs.push_back((cv::Mat_<int>(1, 5) << 300, -1, 256, 65535, -129));
  inputs.push_back((cv::Mat_<std::int16_t>(1, 3) << -1, 300, -300));
  inputs.push_back((cv::Mat_<std::uint16_t>(1, 3) << 65535, 256, 511));
  cv::Mat three(3, 5, CV_32FC3);
  cv::randu(three, cv::Scalar::all(-400), cv::Scalar::all(400));
  inputs.push_back(three);

  test::NumpyScript numpy;
  for (std::size_t i = 0; i < inputs.size(); ++i) numpy.put("in" + std::to_string(i), inputs[i]);
  // The index in the file names ties each output to its input. errstate silences the warnings for
  // casts that are invalid on purpose.
  numpy.run("import sys\nfor i in range(" + std::to_string(inputs.size()) +
            "):\n  a = np.load(f'in{i}.npy')\n  with np.errstate(invalid='ignore'):\n"
            "    np.save(f'out{i}.npy', a.astype(np.uint8))\n");
  // One viewer takes the inputs in turn, so setData also has to replace what an earlier one left,
  // including the change from one channel to three.
  QImageViewWidget w;
  w.resize(97, 61);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    w.setData(inputs[i]);
    const cv::Mat expected = numpy.get("out" + std::to_string(i));
    const cv::Mat stored = *w.get_img();
    ASSERT_EQ(stored.depth(), CV_8U) << i;
    // Laid out as one row of single values, a three-channel image compares with numpy's result
    // however its channels are held.
    EXPECT_EQ(cv::norm(stored.reshape(1, 1), expected.reshape(1, 1), cv::NORM_INF), 0) << i;
  }
}

TEST_F(ImageView, TheCopyIsTheViewersOwn) {
  QImageViewWidget w;
  cv::Mat img(300, 400, CV_8UC1, cv::Scalar(5));
  w.setData(img);
  // A cv::Mat copy shares its pixels, so a viewer that kept just the header would read 99 below.
  img.setTo(99);
  EXPECT_EQ(w.get_img()->at<std::uint8_t>(0, 0), 5);
  EXPECT_EQ(w.img_size(), QSize(400, 300));
  // The same array, not a copy, each time it is asked for.
  EXPECT_EQ(w.get_img()->data, w.get_img()->data);
}

TEST_F(ImageView, PictureFitsTheWidgetCentredAndThePointerReadsItsPixel) {
  QImageViewWidget w;
  w.resize(400, 400);
  const cv::Mat img = greyRamp(100, 200);
  w.setData(img);
  // The smaller ratio wins, min(400 / 200, 400 / 100) = 2, which keeps the proportions.
  EXPECT_EQ(w.pixmap().size(), QSize(400, 200));

  struct Case {
    QPoint pointer;
    int col, row;
  };
  // Top edge 100 down, ratio 2: above the picture reads row 0, beyond the
  // corner the last pixel.
  for (const Case& c : {Case{{10, 150}, 5, 25}, Case{{10, 50}, 5, 0}, Case{{399, 390}, 199, 99},
                        Case{{0, 100}, 0, 0}, Case{{-30, 399}, 0, 99}}) {
    // For {399, 390} the column is 399 / 2 = 199.5, cut to 199, and the row (390 - 100) / 2 = 145
    // is clamped to 99.
    moveTo(&w, c.pointer);
    // The raw position is kept as it came, -30 included; the clamping applies to the image pixel.
    EXPECT_EQ(w.x_mouse, c.pointer.x());
    EXPECT_EQ(w.y_mouse, c.pointer.y());
    EXPECT_EQ(w.x_img, c.col) << c.pointer.x() << "," << c.pointer.y();
    EXPECT_EQ(w.y_img, c.row) << c.pointer.x() << "," << c.pointer.y();
  }
  moveTo(&w, {10, 150});
  // The text gives the column first, padded to three places, whereas at() takes the row first.
  EXPECT_EQ(overlay(w), QString("Pos: [  5  25]\nRGB: %1").arg(img.at<std::uint8_t>(25, 5)));
  // A number of more than three digits takes the room it needs.
  w.resize(4000, 2000);
  // Auto scaling is off, so the resize needs new data to refit. The ratio is 2 again and (3000,
  // 1500) falls on pixel (1500, 750).
  w.setData(greyRamp(1000, 2000));
  moveTo(&w, {3000, 1500});
  EXPECT_TRUE(overlay(w).startsWith("Pos: [1500 750]")) << overlay(w).toStdString();
}

TEST_F(ImageView, OffsetsFloorLikePython) {
  // A picture larger than the widget (shrunk without a refit): the offsets
  // are negative and odd, floor(-99 / 2) = -50 where C++ would truncate to
  // -49.
  QImageViewWidget w;
  w.resize(400, 400);
  w.setData(greyRamp(100, 200));
  // The 400 x 200 picture stays and overhangs: (301 - 400) / 2 floors to -50 and (151 - 200) / 2
  // to -25.
  w.resize(301, 151);
  ASSERT_EQ(w.pixmap().size(), QSize(400, 200));
  moveTo(&w, {0, 0});
  // The column tells the two roundings apart, as an offset of -49 would give 24; the row is 12
  // either way.
  EXPECT_EQ(w.x_img, 25);  // (0 + 50) / 2
  EXPECT_EQ(w.y_img, 12);  // (0 + 25) / 2
}

TEST_F(ImageView, ValueTextsByArrayForm) {
  struct Case {
    const char* name;
    cv::Mat img;
    const char* text;
  };
  // A third axis of length 1 is another form than a single channel: its value prints in brackets.
  const int one_sizes[] = {3, 5, 1};
  cv::Mat with_axis(3, one_sizes, CV_8UC1, cv::Scalar(37));
  cv::Mat two(3, 5, CV_8UC2, cv::Scalar(4, 200));
  cv::Mat four(3, 5, CV_8UC4, cv::Scalar(1, 22, 255, 7));
  const Case cases[] = {
      {"rows x cols", cv::Mat(3, 5, CV_8UC1, cv::Scalar(37)), "37"},
      {"rows x cols x 1", with_axis, "[37]"},
      {"B G R read as R G B, padded", cv::Mat(3, 5, CV_8UC3, cv::Scalar(12, 0, 255)), "[255   0  12]"},
      {"equal widths", cv::Mat(3, 5, CV_8UC3, cv::Scalar(9, 9, 9)), "[9 9 9]"},
      {"two values in storage order", two, "[  4 200]"},
      {"four values in storage order", four, "[  1  22 255   7]"},
  };
  for (const Case& c : cases) {
    QImageViewWidget w;
    w.resize(50, 30);
    w.setData(c.img);
    moveTo(&w, {25, 15});
    // Inside brackets each number is padded to the widest one, so 255 makes the 0 take three
    // places while three 9s take one each.
    EXPECT_EQ(overlay(w).section('\n', 1), QString("RGB: ") + c.text) << c.name;
  }
}

TEST_F(ImageView, FormsWithoutAPictureFormatShowAndReadInsideTheArray) {
  const int sizes4[] = {4, 6, 2, 3};
  const int sizes_wide[] = {2, 3, 600};
  cv::Mat five(4, 6, CV_16UC(5));
  // A cv::Scalar has four values, so the five channels are filled through a one-channel header on
  // the same memory.
  five.reshape(1).setTo(300);
  const std::vector<cv::Mat> odd = {cv::Mat(0, 5, CV_8UC1), cv::Mat(4, 0, CV_32FC3), cv::Mat(4, 6, CV_8UC2, cv::Scalar(1, 2)),
                                    five, cv::Mat(4, sizes4, CV_8UC1, cv::Scalar(8)),
                                    cv::Mat(3, sizes_wide, CV_8UC1, cv::Scalar(3))};
  for (const cv::Mat& img : odd) {
    QImageViewWidget w;
    w.resize(120, 80);
    ASSERT_NO_THROW(w.setData(img));
    for (const QPoint at : {QPoint(0, 0), QPoint(119, 79), QPoint(60, 40)}) moveTo(&w, at);
    // No upper bound is checked, as an array without rows or columns has no valid index at all.
    EXPECT_GE(w.x_img, 0);
    EXPECT_GE(w.y_img, 0);
  }
  QImageViewWidget w;
  w.resize(120, 80);
  w.setData(cv::Mat(4, 6, CV_8UC2, cv::Scalar(77, 2)));
  // The grey of the first value.
  EXPECT_EQ(w.pixmap().toImage().convertToFormat(QImage::Format_Grayscale8).pixelColor(60, 40).red(), 77);
  // Stored as B, G, R, alpha, so 200 has to come out as red.
  w.setData(cv::Mat(4, 6, CV_8UC4, cv::Scalar(10, 20, 200, 255)));
  EXPECT_EQ(w.pixmap().toImage().pixelColor(60, 40), QColor(200, 20, 10));
  // An empty array also has to clear the picture of the one before.
  w.setData(cv::Mat(0, 6, CV_8UC1));
  EXPECT_TRUE(w.pixmap().isNull());
  EXPECT_TRUE(w.img_size().isEmpty());
}

TEST_F(ImageView, ArrayToQImageWrapsTheArraysMemory) {
  const cv::Mat bgr(5, 333, CV_8UC3, cv::Scalar(1, 2, 3));  // 999 bytes a row, not a multiple of 4
  const QImage image = QImageViewWidget::array_to_qimage(bgr);
  // Equal pointers prove that nothing was copied, so the array's memory has to stay alive as long
  // as the image is used.
  EXPECT_EQ(image.constBits(), bgr.data);
  EXPECT_EQ(image.format(), QImage::Format_BGR888);
  // QImage pads the rows it allocates itself to a multiple of 4 bytes. A wrapper has to carry the
  // array's own row length, or the rows would shear.
  EXPECT_EQ(image.bytesPerLine(), 999);
  EXPECT_EQ(image.size(), QSize(333, 5));
  EXPECT_EQ(image.pixelColor(332, 4), QColor(3, 2, 1));
  // The array is a temporary that ends with this statement, so grey is asked for its format and
  // row length but not for pixels.
  const QImage grey = QImageViewWidget::array_to_qimage(cv::Mat(7, 13, CV_8UC1, cv::Scalar(9)));
  EXPECT_EQ(grey.format(), QImage::Format_Grayscale8);
  EXPECT_EQ(grey.bytesPerLine(), 13);
  EXPECT_THROW(QImageViewWidget::array_to_qimage(cv::Mat(2, 2, CV_32FC1)), std::invalid_argument);
  // setData takes two channels, as tested above, but this conversion refuses them.
  EXPECT_THROW(QImageViewWidget::array_to_qimage(cv::Mat(2, 2, CV_8UC2)), std::invalid_argument);
}

TEST_F(ImageView, AFlatPictureClampsToTheBorders) {
  // Fitted while the widget had no height: the ratio is 0.0001.
  QImageViewWidget w;
  w.resize(400, 0);
  w.setData(greyRamp(10, 20));
  w.resize(400, 100);
  ASSERT_EQ(w.pixmap().height(), 0);
  // A picture without extent puts the offsets at about the centre, (200, 50). 150 lies 50 left of
  // it, and -50 / 0.0001 = -500000 clamps to column 0; 250 gives +500000 and clamps to 19.
  moveTo(&w, {150, 30});
  EXPECT_EQ(w.x_img, 0);
  EXPECT_EQ(w.y_img, 0);
  moveTo(&w, {250, 70});
  EXPECT_EQ(w.x_img, 19);
  EXPECT_EQ(w.y_img, 9);
}

TEST_F(ImageView, HiddenOverlayKeepsItsTextWhileThePointerIsFollowed) {
  QImageViewWidget w(nullptr, false, false);
  w.resize(400, 400);
  w.setData(greyRamp(100, 200));
  QSignalSpy pressed(&w, &QImageViewWidget::sigMousePressed);
  moveTo(&w, {10, 150});
  EXPECT_TRUE(overlay(w).isEmpty());
  EXPECT_EQ(QPoint(w.x_img, w.y_img), QPoint(5, 25));
  test::press(&w, {10, 150});
  ASSERT_EQ(pressed.count(), 1);
  EXPECT_EQ(pressed.at(0).at(0).toPoint(), QPoint(5, 25));
  test::release(&w, {10, 150});

  // A double click shows the overlay again with its old text; the next move
  // refreshes it.
  w.show_text = true;
  w.text_view->show();
  moveTo(&w, {20, 150});
  const QString first = overlay(w);
  QSignalSpy released(&w, &QImageViewWidget::sigMouseReleased);
  test::doubleClick(&w, {20, 150});
  EXPECT_FALSE(w.show_text);
  EXPECT_TRUE(w.text_view->isHidden());
  moveTo(&w, {30, 150});
  EXPECT_EQ(overlay(w), first);
  test::doubleClick(&w, {30, 150});
  EXPECT_TRUE(w.show_text);
  EXPECT_EQ(overlay(w), first);
  moveTo(&w, {40, 150});
  EXPECT_EQ(overlay(w), "Pos: [ 20  25]\nRGB: " + QString::number(greyRamp(100, 200).at<std::uint8_t>(25, 20)));
  // This spy was made after the first release, so the four come from the two double clicks.
  EXPECT_EQ(released.count(), 4);
}

TEST_F(ImageView, DoubleClickEmitsTwoPressReleasePairsAndTogglesOnce) {
  QImageViewWidget w;
  w.resize(100, 100);
  // One list shared by both signals records their order, which two separate spies would not show.
  std::vector<std::string> order;
  QObject::connect(&w, &QImageViewWidget::sigMousePressed, [&](QPoint) { order.push_back("press"); });
  QObject::connect(&w, &QImageViewWidget::sigMouseReleased, [&](QPoint) { order.push_back("release"); });
  test::doubleClick(&w, {50, 50});
  EXPECT_EQ(order, (std::vector<std::string>{"press", "release", "press", "release"}));
  // A toggle on each of the two presses would cancel out and leave the text shown.
  EXPECT_FALSE(w.show_text);
  EXPECT_FALSE(w.mouse_pressed);
}

TEST_F(ImageView, AutoScaleDecidesWhetherAResizeRefits) {
  for (const bool auto_scale : {false, true}) {
    QImageViewWidget w(nullptr, auto_scale);
    w.resize(200, 100);
    w.setData(greyRamp(100, 200));
    const QSize before = w.pixmap().size();
    EXPECT_EQ(before, QSize(200, 100));
    w.resize(600, 300);
    // Qt holds back the resize event of a widget that is not shown, so it is sent by hand.
    QResizeEvent resize(QSize(600, 300), QSize(200, 100));
    QApplication::sendEvent(&w, &resize);
    EXPECT_EQ(w.pixmap().size(), auto_scale ? QSize(600, 300) : before) << auto_scale;
    w.setData(greyRamp(100, 200));
    EXPECT_EQ(w.pixmap().size(), QSize(600, 300));
  }
}

TEST_F(ImageView, NewDataUnderAStillPointerKeepsTheReadOut) {
  QImageViewWidget w;
  w.resize(400, 400);
  w.setData(greyRamp(100, 200));
  moveTo(&w, {399, 390});
  const QString text = overlay(w);
  w.setData(greyRamp(10, 20));
  EXPECT_EQ(overlay(w), text);
  // A press before the next move reports the old position, outside the
  // new image.
  QSignalSpy pressed(&w, &QImageViewWidget::sigMousePressed);
  // The press at (1, 1) emits the pixel stored by the last move, so a listener that indexes the
  // image with it has to check the bounds.
  test::press(&w, {1, 1});
  EXPECT_EQ(pressed.at(0).at(0).toPoint(), QPoint(199, 99));
}

TEST_F(ImageView, DragsEmitEveryMoveWithItsPosition) {
  QImageViewWidget w;
  w.resize(400, 400);
  w.setData(greyRamp(100, 200));
  QSignalSpy dragged(&w, &QImageViewWidget::sigMousePressedMove);
  moveTo(&w, {10, 150});
  EXPECT_EQ(dragged.count(), 0);
  test::press(&w, {10, 150});
  for (const int x : {20, 40, 60}) moveTo(&w, {x, 150}, Qt::LeftButton);
  ASSERT_EQ(dragged.count(), 3);
  // x = 20 at ratio 2 is column 10, and y = 150 lies 50 below the picture's top edge, so row 25.
  EXPECT_EQ(dragged.at(0).at(0).toPoint(), QPoint(10, 25));
  EXPECT_EQ(dragged.at(2).at(0).toPoint(), QPoint(30, 25));
  test::release(&w, {60, 150});
  moveTo(&w, {80, 150});
  EXPECT_EQ(dragged.count(), 3);
  // Without an image a press still reports: (0, 0) before any read-out.
  QImageViewWidget empty;
  QSignalSpy empty_pressed(&empty, &QImageViewWidget::sigMousePressed);
  moveTo(&empty, {30, 30});
  test::press(&empty, {30, 30});
  EXPECT_EQ(empty_pressed.at(0).at(0).toPoint(), QPoint(0, 0));
  EXPECT_EQ(empty.x_mouse, 30);
}

TEST_F(ImageView, KeysAreSignalledAndGoNoFurther) {
  // Qt passes a key on to the parent when the child leaves the event ignored, as QWidget's own
  // handler does; the counter shows whether that happened.
  struct Parent : QWidget {
    int keys = 0;
    void keyPressEvent(QKeyEvent*) override { ++keys; }
  } parent;
  auto* w = new QImageViewWidget(&parent);
  QSignalSpy keys(w, &QImageViewWidget::sigKeyPressed);
  test::sendKey(w, Qt::Key_A);
  EXPECT_EQ(keys.count(), 1);
  EXPECT_EQ(parent.keys, 0);
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
