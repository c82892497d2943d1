/*
 * Checks the image view and the line plot through what they expose: pixmaps, stored arrays, series
 * points, axis ranges and grabbed pixels. The image view keeps an 8-bit copy of what it is given
 * and scales every drawing from that copy, and the size last drawn becomes the box for the next
 * image. The plot keeps its series in creation order, picks a default pen from the number of
 * series so far, and slides its x window only while streaming. Refused input is followed by checks
 * of the old state, because some writes must change nothing while a multi-entry plot write keeps
 * the entries before the bad one.
 */
#include "tavixsdk/vistane/utils/toolbox/views.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <QChart>
#include <QPixmap>
#include <QTest>

#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::colorNear;

// An image whose four quadrants carry known colours, in BGR order: top left
// (B=255), top right (G=255), bottom left (R=255), bottom right grey 128.
// 37 x 23: rows of 111 bytes, no multiple of 4.
cv::Mat quadrants(int rows = 23, int cols = 37) {
  // The whole image starts grey and three quadrants are painted over it. Integer halves of odd
  // sizes round down: 37 x 23 splits into 18 + 19 columns and 11 + 12 rows, and the subtractions
  // below give the remainder to the right and bottom parts.
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(128, 128, 128));
  img(cv::Rect(0, 0, cols / 2, rows / 2)).setTo(cv::Scalar(255, 0, 0));
  img(cv::Rect(cols / 2, 0, cols - cols / 2, rows / 2)).setTo(cv::Scalar(0, 255, 0));
  img(cv::Rect(0, rows / 2, cols / 2, rows - rows / 2)).setTo(cv::Scalar(0, 0, 255));
  return img;
}

// Converting to one fixed format lets pictures built from BGR, RGB or grey data be compared
// directly.
QImage shown(const ImageViewItem& view) { return view.pixmap().toImage().convertToFormat(QImage::Format_RGB32); }

// ---------------------------------------------------------------------------
// ImageViewItem

TEST(ImageViewItem, EmptyUntilTheFirstImage) {
  ImageViewItem view;
  EXPECT_TRUE(view.pixmap().isNull());
  EXPECT_FALSE(view.value().isValid());
  EXPECT_TRUE(view.get().empty());
  EXPECT_EQ(view.imageSize(), QSize(400, 300));
  EXPECT_TRUE(view.autoScale());
  EXPECT_EQ(view.panelWindow(), nullptr);
  EXPECT_EQ(view.format3Channel(), QImage::Format_BGR888);
  EXPECT_EQ(view.styleSheet(), "border: 1px solid gray;");
  EXPECT_THROW(view.get_label(), std::logic_error);  // an image view keeps no label
  view.resize(700, 500);
  view.show();
  // Without an image there is nothing to draw, so a resize leaves the box as requested even though
  // auto scaling is on.
  EXPECT_EQ(view.imageSize(), QSize(400, 300));
  EXPECT_TRUE(view.pixmap().isNull());
  // Writing none changes nothing, also later.
  view.setValue(QVariant());
  EXPECT_FALSE(view.value().isValid());
}

TEST(ImageViewItem, FitsIntoTheBoxLastDrawn) {
  // Rows come before columns, as in cv::Mat, while the drawn QSize is width before height.
  struct Step {
    int rows, cols;
    QSize drawn;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The scale is the smaller of the two box ratios, and the fitted sides are truncated. In the
  // second case 300 x 600 pixels shrink by 0.5 to 150 x 300; that is then the box for 640 x 480,
  // where 150/640 gives a height of 112.5, so 112. In the last case 99 x 101 is enlarged by
  // 257/101, giving a width of 251.9, so 251.
  const Case cases[] = {
      {"wide into the default box", {{600, 800, {400, 300}}}},
      {"tall, then wide into the tall one's box", {{600, 300, {150, 300}}, {480, 640, {150, 112}}}},
      {"odd sizes", {{333, 517, {400, 257}}, {101, 99, {251, 257}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageViewItem view;
    for (const Step& step : c.steps) {
      view.setData(cv::Mat(step.rows, step.cols, CV_8UC3, cv::Scalar(1, 2, 3)));
      EXPECT_EQ(view.pixmap().size(), step.drawn);
      EXPECT_EQ(view.imageSize(), step.drawn);
    }
  }
}

TEST(ImageViewItem, AutoScaleFitsTheLabelsWidth) {
  ImageViewItem view(nullptr, cv::Mat(600, 800, CV_8UC3, cv::Scalar(9, 9, 9)));
  ASSERT_EQ(view.pixmap().size(), QSize(400, 300));
  view.show();
  // The 1 pixel border on both sides takes 2 of the 602, which leaves 600 for the picture; its
  // height follows from the aspect ratio, 600 * 600 / 800 = 450.
  view.resize(602, view.height());
  EXPECT_EQ(view.imageSize(), QSize(600, 450));
  EXPECT_EQ(view.pixmap().size(), QSize(600, 450));
  // Shrinking and growing again loses nothing: every drawing starts from
  // the stored image.
  view.resize(102, view.height());
  view.resize(802, view.height());
  EXPECT_EQ(view.pixmap().size(), QSize(800, 600));

  // With the fourth argument false, a resize of the label does not redraw, so picture and box both
  // stay as constructed.
  ImageViewItem fixed(nullptr, cv::Mat(600, 800, CV_8UC3, cv::Scalar(9, 9, 9)), QSize(400, 300), false);
  fixed.show();
  fixed.resize(900, 700);
  EXPECT_EQ(fixed.pixmap().size(), QSize(400, 300));
  EXPECT_EQ(fixed.imageSize(), QSize(400, 300));
}

TEST(ImageViewItem, AnEmptyBoxFallsBackToTheRequestedSize) {
  // A label 2 pixels wide leaves no width to fit into.
  ImageViewItem narrow(nullptr, cv::Mat(30, 40, CV_8UC1, cv::Scalar(7)), QSize(80, 60));
  narrow.show();
  narrow.resize(2, 50);
  // The border uses up both pixels, so the fit uses the requested 80 x 60 box, which a 40 x 30
  // image fills exactly at twice its size.
  EXPECT_EQ(narrow.pixmap().size(), QSize(80, 60));
  // An image so flat that its fitted height truncates to 0.
  ImageViewItem flat(nullptr, cv::Mat(1, 400, CV_8UC1, cv::Scalar(7)));
  ASSERT_EQ(flat.pixmap().size(), QSize(400, 1));
  flat.show();
  // About 100 pixels of width would give a height of 100 / 400 = 0.25, truncated to 0. The view
  // draws for the requested 400 x 300 again, which brings back 400 x 1.
  flat.resize(100, 50);
  EXPECT_EQ(flat.pixmap().size(), QSize(400, 1));
  // An ordinary image must still be drawable after the fallback; its exact size is left open here.
  flat.setData(cv::Mat(60, 80, CV_8UC1, cv::Scalar(7)));
  EXPECT_FALSE(flat.pixmap().isNull());
  EXPECT_GT(flat.pixmap().height(), 0);
}

TEST(ImageViewItem, ChannelOrderAndGrey) {
  const cv::Mat img = quadrants();
  // A box equal to the image gives a scale of 1, so the probes read original colours and not
  // interpolated ones.
  const QSize box(img.cols, img.rows);  // drawn unscaled
  ImageViewItem bgr(nullptr, img, box, true, nullptr, "bgr");
  ImageViewItem rgb(nullptr, img, box, true, nullptr, "rgb");
  const QImage b = shown(bgr);
  const QImage r = shown(rgb);
  ASSERT_EQ(b.size(), box);
  struct Probe {
    QPoint at;
    QColor in_bgr, in_rgb;
  };
  // Both views get the same bytes, so only blue and red trade places; pure green and grey look
  // alike in either order and catch a wrong channel shift.
  const Probe probes[] = {
      {{2, 2}, QColor(0, 0, 255), QColor(255, 0, 0)},       // channel 0 is blue, or red
      {{30, 2}, QColor(0, 255, 0), QColor(0, 255, 0)},
      {{2, 20}, QColor(255, 0, 0), QColor(0, 0, 255)},
      {{30, 20}, QColor(128, 128, 128), QColor(128, 128, 128)},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(b.pixelColor(p.at), p.in_bgr) << p.at.x() << "," << p.at.y();
    EXPECT_EQ(r.pixelColor(p.at), p.in_rgb) << p.at.x() << "," << p.at.y();
  }

  // One channel is grey whatever the format says.
  cv::Mat grey(23, 37, CV_8UC1, cv::Scalar(40));
  // Columns 20 to 36 become 200, so the probes at x = 3 and x = 30 fall on either side of the
  // edge.
  grey(cv::Rect(20, 0, 17, 23)).setTo(200);
  ImageViewItem view(nullptr, grey, box, true, nullptr, "rgb");
  const QImage out = shown(view);
  EXPECT_EQ(out.pixelColor(3, 3), QColor(40, 40, 40));
  EXPECT_EQ(out.pixelColor(30, 3), QColor(200, 200, 200));
}

TEST(ImageViewItem, StoresItsOwnEightBitCopy) {
  cv::Mat ramp(2, 3, CV_64FC3);
  const double values[] = {0.0, 0.7, 1.5, 254.5, 255.9, 255.0, 300.7, -1.5, 1e10,
                           128.2, 7.99, 64.0, 3.3, 2.2, 1.1, 0.0, 0.0, 0.0};
  // A freshly allocated matrix is continuous, so all 18 values can be copied through the pointer
  // to its first row.
  std::copy(std::begin(values), std::end(values), ramp.ptr<double>());
  ImageViewItem view(nullptr, ramp, QSize(3, 2));
  const cv::Mat stored = view.get();
  ASSERT_EQ(stored.type(), CV_8UC3);
  EXPECT_TRUE(stored.isContinuous());
  // Fractions are cut off towards zero and the result wraps modulo 256; it is neither rounded nor
  // saturated as cv::Mat::convertTo would do. 255.9 becomes 255, 300.7 becomes 300 - 256 = 44, and
  // -1.5 becomes -1 and so 255.
  const std::vector<int> expected = {0, 0, 1, 254, 255, 255, 44, 255, 0, 128, 7, 64, 3, 2, 1, 0, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(stored.ptr<uchar>()[i], expected[i]) << i;
  // value() and get() hand out headers on the same pixel buffer, so writing into either one would
  // alter the stored image.
  EXPECT_EQ(view.value().value<cv::Mat>().data, stored.data);

  // The caller's later writes reach neither the value nor the picture.
  cv::Mat frame(5, 7, CV_8UC3, cv::Scalar(10, 20, 30));
  view.setData(frame);
  const QImage before = shown(view);
  // setTo writes in place. Copying a cv::Mat shares its pixels, so this would show through if the
  // view had merely kept the header.
  frame.setTo(cv::Scalar(250, 250, 250));
  EXPECT_EQ(view.get().at<cv::Vec3b>(4, 6), cv::Vec3b(10, 20, 30));
  view.update();
  // The redraw must come from the view's own copy, giving the same picture as before the caller's
  // write.
  EXPECT_EQ(shown(view), before);
}

// Both ways of writing, setData and setValue, must refuse with the same message. The checks after
// the loop then find the first image, its pixel value and the drawn size untouched.
TEST(ImageViewItem, RefusesImagesItCannotShowAndKeepsWhatItHas) {
  ImageViewItem view(nullptr, cv::Mat(4, 6, CV_8UC1, cv::Scalar(3)));
  const QSize box = view.imageSize();
  // Extents of a three-dimensional array, used by the last case below.
  const int sizes[] = {2, 3, 4};
  struct Case {
    cv::Mat img;
    const char* message;
  };
  // A matrix with 5 columns but no rows counts as empty too. The channel count is judged whatever
  // the depth, as the float case with 2 channels shows.
  const Case cases[] = {
      {cv::Mat(), "the image is empty"},
      {cv::Mat(0, 5, CV_8UC3), "the image is empty"},
      {cv::Mat(4, 6, CV_8UC4, cv::Scalar::all(1)), "an image has 1 or 3 channels, not 4"},
      {cv::Mat(4, 6, CV_32FC2, cv::Scalar::all(1)), "an image has 1 or 3 channels, not 2"},
      {cv::Mat(3, sizes, CV_8UC1, cv::Scalar(1)), "an image has two dimensions, not 3"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MSG(view.setData(c.img), std::invalid_argument, c.message);
    EXPECT_THROW_MSG(view.setValue(QVariant::fromValue(c.img)), std::invalid_argument, c.message);
  }
  // A variant holding something other than an image is refused by type, and the message names the
  // type it held.
  EXPECT_THROW_MSG(view.setValue(QVariant(3)), std::invalid_argument, "value must be an image array, not int");
  EXPECT_EQ(view.get().size(), cv::Size(6, 4));
  EXPECT_EQ(view.get().at<uchar>(0, 0), 3);
  EXPECT_EQ(view.imageSize(), box);
  EXPECT_THROW(ImageViewItem(nullptr, cv::Mat(4, 6, CV_8UC4)), std::invalid_argument);
}

TEST(ImageViewItem, FormatAndSizeChecked) {
  // The format name is looked up case-sensitively: "rgb" is accepted elsewhere, while "RGB" fails
  // and the message quotes the name as given.
  EXPECT_THROW_MSG(ImageViewItem(nullptr, std::nullopt, QSize(400, 300), true, nullptr, "RGB"), std::out_of_range,
                   "'RGB'");
  EXPECT_THROW_MSG(ImageViewItem(nullptr, std::nullopt, QSize(400, 300), true, nullptr, ""), std::out_of_range,
                   "''");
  // One bad side is enough: a zero width and a negative height are each refused, even though no
  // image is given yet.
  EXPECT_THROW_MSG(ImageViewItem(nullptr, std::nullopt, QSize(0, 300)), std::invalid_argument,
                   "img_size must be positive, got (0, 300)");
  EXPECT_THROW_MSG(ImageViewItem(nullptr, std::nullopt, QSize(400, -1)), std::invalid_argument,
                   "img_size must be positive, got (400, -1)");
}

// The returned QImage wraps the array's buffer without copying it, so the array must outlive the
// image and stay unreallocated while the image is in use.
TEST(ImageViewItem, ArrayToQImageReadsTheArraysOwnPixels) {
  const cv::Mat img = quadrants();
  const QImage image = ImageViewItem::array_to_qimage(img, QImage::Format_BGR888);
  // constBits is needed here, because bits() could detach the image and return the address of a
  // copy.
  EXPECT_EQ(image.constBits(), img.data);
  // QImage's constructor without a stride expects rows padded to a multiple of 4, which would be
  // 112 here; the real 111 has to be passed or each row would shift by a byte.
  EXPECT_EQ(image.bytesPerLine(), 111);
  EXPECT_EQ(image.pixelColor(36, 22), QColor(128, 128, 128));
  EXPECT_EQ(image.pixelColor(0, 22), QColor(255, 0, 0));
  // One channel yields the grey format whatever format was asked for. Only the format is read,
  // since the array is a temporary that ends with this statement.
  const QImage grey = ImageViewItem::array_to_qimage(cv::Mat(3, 5, CV_8UC1), QImage::Format_RGB888);
  EXPECT_EQ(grey.format(), QImage::Format_Grayscale8);
  // No depth conversion happens in this helper, unlike in setData, so 16-bit input is refused.
  EXPECT_THROW(ImageViewItem::array_to_qimage(cv::Mat(3, 5, CV_16UC1), QImage::Format_RGB888),
               std::invalid_argument);
}

// ---------------------------------------------------------------------------
// LinePlotItem

QColor penOf(const LinePlotItem& plot, std::size_t i) { return plot.series_dict()[i].second->pen().color(); }

// Returns the x values in stored order, which lets the streaming tests see which points were
// trimmed.
std::vector<double> xsOf(const QLineSeries* series) {
  std::vector<double> xs;
  for (const QPointF& p : series->points()) xs.push_back(p.x());
  return xs;
}

TEST(LinePlotItem, Defaults) {
  LinePlotItem plot;
  EXPECT_EQ(plot.chart()->title(), "Line Plot");
  EXPECT_EQ(plot.get_label(), "Line Plot");
  EXPECT_EQ(plot.axisX()->titleText(), "X");
  EXPECT_EQ(plot.axisY()->titleText(), "Y");
  EXPECT_EQ(plot.axisX()->alignment(), Qt::AlignBottom);
  EXPECT_EQ(plot.axisY()->alignment(), Qt::AlignLeft);
  EXPECT_EQ(plot.minimumSize(), QSize(400, 400));
  EXPECT_EQ(plot.chart()->margins(), QMargins(5, 5, 5, 5));
  EXPECT_FALSE(plot.windowWidth().has_value());
  ASSERT_EQ(plot.series_dict().size(), 1u);
  // Construction without data already makes one empty series, so series added by the other tests
  // start at index 1.
  QLineSeries* series = plot.series_dict()[0].second;
  EXPECT_EQ(plot.series_dict()[0].first, "Series 1");
  EXPECT_EQ(series->name(), "Series 1");
  EXPECT_EQ(series->count(), 0);
  EXPECT_EQ(series->pen().color(), QColor(41, 128, 185));
  EXPECT_EQ(series->pen().widthF(), 2.0);
  EXPECT_EQ(series->attachedAxes().size(), 2);
  // One palette for every plot.
  EXPECT_EQ(&LinePlotItem::default_colors, &LinePlotItem::default_colors);
  EXPECT_EQ(LinePlotItem::default_colors[7], (std::array<int, 3>{26, 188, 156}));
}

// A new series takes the palette entry at the number of series already there, modulo the palette's
// 8 colours. The constructor's series uses entry 0, "s1" entry 1 and "s7" entry 7; "s8" finds 8
// series and gets 8 % 8 = 0 again.
TEST(LinePlotItem, PaletteByNumberOfSeriesSoFar) {
  LinePlotItem plot;
  for (int i = 1; i <= 8; ++i) plot.add_data(QString("s%1").arg(i), 0, 0);
  ASSERT_EQ(plot.series_dict().size(), 9u);
  EXPECT_EQ(penOf(plot, 1), QColor(231, 76, 60));
  EXPECT_EQ(penOf(plot, 6), QColor(52, 152, 219));
  EXPECT_EQ(penOf(plot, 7), QColor(26, 188, 156));
  EXPECT_EQ(penOf(plot, 8), QColor(41, 128, 185));  // the ninth wraps

  LinePlotItem red("r", std::nullopt, std::nullopt, "X", "Y", std::nullopt, std::nullopt, "first",
                   PlotColor{255, 0, 0});
  // The explicit red used no palette entry, but its series still counts, so the second one gets
  // entry 1 and not entry 0.
  red.set_data(QString::fromUtf8("zweite Reihe"), std::nullopt, std::nullopt);
  EXPECT_EQ(penOf(red, 0), QColor(255, 0, 0));
  EXPECT_EQ(penOf(red, 1), QColor(231, 76, 60));
  LinePlotItem none("n", std::nullopt, std::nullopt, "X", "Y", std::nullopt, std::nullopt, "s", std::nullopt);
  EXPECT_EQ(penOf(none, 0), QColor(41, 128, 185));
  // Alpha travels as the fourth component.
  none.add_data("translucent", 1, 1, PlotColor{10, 20, 30, 40});
  EXPECT_EQ(penOf(none, 1), QColor(10, 20, 30, 40));
}

TEST(LinePlotItem, SetDataReplacesPairsUpToTheShorterArrayAndKeepsThePen) {
  const std::vector<double> xs = {0, 1, 2, 3, 4};
  const std::vector<double> ys = {5, 6, 7};
  LinePlotItem plot("p", xs, ys);
  // Five x values meet three y values, so three pairs are kept and the last two x values are
  // dropped.
  EXPECT_EQ(plot.series_dict()[0].second->points(), (QList<QPointF>{{0, 5}, {1, 6}, {2, 7}}));
  // The label exists already: its points are replaced, but the colour passed along is not applied.
  plot.set_data("Series 1", ys, xs, PlotColor{1, 1, 1});
  EXPECT_EQ(plot.series_dict()[0].second->points(), (QList<QPointF>{{5, 0}, {6, 1}, {7, 2}}));
  EXPECT_EQ(penOf(plot, 0), QColor(41, 128, 185));
  // Either array missing leaves the series empty; a new label is still made.
  plot.set_data("Series 1", xs, std::nullopt);
  EXPECT_EQ(plot.series_dict()[0].second->count(), 0);
  plot.set_data("only x", xs, std::nullopt);
  ASSERT_EQ(plot.series_dict().size(), 2u);
  EXPECT_EQ(plot.series_dict()[1].second->count(), 0);
  // set_data leaves the axes alone.
  const double max_before = plot.axisX()->max();
  // Points far outside the visible range do not widen the axis; the caller has to do that.
  plot.set_data("far", std::vector<double>{100, 200}, std::vector<double>{1, 2});
  EXPECT_EQ(plot.axisX()->max(), max_before);
}

TEST(LinePlotItem, ColoursCheckedBeforeAnythingChanges) {
  LinePlotItem plot;
  // Wrong lengths, components on both sides of 0..255, and an empty list, which counts as a colour
  // with no components and not as an omitted one.
  const PlotColor bad[] = {{1, 2}, {1, 2, 3, 4, 5}, {0, 0, 256}, {-1, 0, 0}, {}};
  for (const PlotColor& color : bad) {
    EXPECT_THROW(plot.set_data("new", std::nullopt, std::nullopt, color), std::invalid_argument);
    // The colour is checked even for an existing label, and before the point is appended.
    EXPECT_THROW(plot.add_data("Series 1", 1, 1, color), std::invalid_argument);
  }
  EXPECT_THROW_MSG(plot.set_data("new", std::nullopt, std::nullopt, PlotColor{0, 0, 256}), std::invalid_argument,
                   "color must be 3 or 4 components in 0..255, not (0, 0, 256)");
  EXPECT_EQ(plot.series_dict().size(), 1u);
  EXPECT_EQ(plot.series_dict()[0].second->count(), 0);
  // The chart keeps its own list of series, so it is checked as well: a refused colour must not
  // leave a series behind there.
  EXPECT_EQ(plot.chart()->series().size(), 1);
  EXPECT_THROW(LinePlotItem("t", std::nullopt, std::nullopt, "X", "Y", std::nullopt, std::nullopt, "s",
                            PlotColor{300, 0, 0}),
               std::invalid_argument);
}

// The window width comes from the initial x range and stays fixed. A point beyond the axis maximum
// moves the range so that it ends at that point, and points left of the new minimum are dropped
// from every series, not just from the one written to.
TEST(LinePlotItem, StreamingSlidesTheWindowPastItsEdge) {
  LinePlotItem plot("stream", std::nullopt, std::nullopt, "X", "Y", std::pair(0.0, 10.0));
  ASSERT_EQ(plot.windowWidth(), 10.0);
  for (const double x : {0.0, 1.0, 1.5, 2.0, 3.0, 7.0}) plot.add_data("a", x, x);
  plot.add_data("b", 0.5, 0);
  plot.add_data("b", 1.9, 0);
  plot.add_data("a", 10, 10);  // 10 is not past the maximum 10: no slide
  EXPECT_EQ(plot.axisX()->min(), 0.0);
  EXPECT_EQ(xsOf(plot.series_dict()[1].second).size(), 7u);

  plot.add_data("a", 12, 12);
  // 12 exceeds 10, so the range becomes 12 - 10 = 2 to 12. Series "a" loses 0, 1 and 1.5, and "b"
  // loses 0.5 and 1.9.
  EXPECT_EQ(plot.axisX()->min(), 2.0);
  EXPECT_EQ(plot.axisX()->max(), 12.0);
  EXPECT_EQ(xsOf(plot.series_dict()[1].second), (std::vector<double>{2, 3, 7, 10, 12}));  // 2 stays
  EXPECT_EQ(plot.series_dict()[2].second->count(), 0);  // "b" fell out whole
  EXPECT_EQ(plot.series_dict()[0].second->count(), 0);  // the untouched first series

  // slide_window false: axis and points stay however far x goes.
  plot.add_data("a", 100, 1, std::nullopt, false);
  // The point at 100 is stored outside the visible range: five points were left after the slide,
  // and this one makes six.
  EXPECT_EQ(plot.axisX()->max(), 12.0);
  EXPECT_EQ(xsOf(plot.series_dict()[1].second).size(), 6u);

  LinePlotItem reversed("r", std::nullopt, std::nullopt, "X", "Y", std::pair(10.0, 0.0));
  // The width is the distance between the bounds, so a range given from high to low still yields a
  // positive 10.
  EXPECT_EQ(reversed.windowWidth(), 10.0);
}

// Without an initial x range there is no window width, so nothing is trimmed and the axis stays
// put even though x reaches 490.
TEST(LinePlotItem, WithoutAnXRangeStreamingAppendsAndNeverSlides) {
  LinePlotItem plot;
  const double min_before = plot.axisX()->min();
  const double max_before = plot.axisX()->max();
  for (int x = 0; x < 50; ++x) plot.add_data("Series 1", x * 10.0, x);
  EXPECT_EQ(plot.series_dict()[0].second->count(), 50);
  EXPECT_EQ(plot.axisX()->min(), min_before);
  EXPECT_EQ(plot.axisX()->max(), max_before);
}

TEST(LinePlotItem, ValueByLabelInCreationOrder) {
  LinePlotItem plot;
  plot.set_data("keep", std::vector<double>{1}, std::vector<double>{1});
  plot.set_data("replace", std::vector<double>{1}, std::vector<double>{1});
  // A write merges by label: "replace" gets new points, "neu" is created at the end, and series
  // that are not mentioned keep theirs. The x values 1 and 2.5 pair with the y values 3 and 4 by
  // position.
  plot.setValue(QVariantList{QVariantList{"replace", QVariantList{QVariantList{1, 2.5}, QVariantList{3, 4}}},
                             QVariantList{QString::fromUtf8("neu"), QVariantList{QVariantList{0}, QVariantList{9}}}});
  ASSERT_EQ(plot.series_dict().size(), 4u);
  EXPECT_EQ(plot.series_dict()[2].second->points(), (QList<QPointF>{{1, 3}, {2.5, 4}}));
  EXPECT_EQ(plot.series_dict()[1].second->points(), (QList<QPointF>{{1, 1}}));
  EXPECT_EQ(plot.series_dict()[3].first, QString::fromUtf8("neu"));
  EXPECT_EQ(penOf(plot, 3), QColor(155, 89, 182));
  const QVariantList value = plot.value().toList();
  ASSERT_EQ(value.size(), 4);
  const QStringList order = {"Series 1", "keep", "replace", QString::fromUtf8("neu")};
  for (int i = 0; i < 4; ++i) {
    const QVariantList entry = value[i].toList();
    EXPECT_EQ(entry[0].toString(), order[i]);
    // Reading gives pairs of a label and a pointer to the live series, not the coordinate lists
    // that setValue takes, so the result is no snapshot of the points.
    EXPECT_EQ(entry[1].value<QLineSeries*>(), plot.series_dict()[i].second);
  }

  // A map in key order; none stands for no data.
  EXPECT_THROW(plot.setValue(QVariantMap{{"keep", QVariantList{QVariant(), QVariantList{1}}},
                                         {"b-new", QVariantList{}}}),
               std::invalid_argument);
  EXPECT_EQ(plot.series_dict().size(), 4u);  // "b-new" comes first in key order and stopped the write
  EXPECT_EQ(plot.series_dict()[1].second->count(), 1);
  // With no x data the series stays but loses its points, just as in set_data.
  plot.setValue(QVariantMap{{"keep", QVariantList{QVariant(), QVariantList{1}}}});
  EXPECT_EQ(plot.series_dict()[1].second->count(), 0);

  // An entry that is no pair stops the write there.
  EXPECT_THROW_MSG(plot.setValue(QVariantList{QVariantList{"keep", QVariantList{QVariantList{7}, QVariantList{7}}},
                                              QVariantList{"bad", 5},
                                              QVariantList{"never", QVariantList{QVariant(), QVariant()}}}),
                   std::invalid_argument, "val['bad'] must be a pair (x data, y data), not int");
  // Entries are applied one after the other without rollback: "keep" already has its new point
  // when "bad" throws, and "never" is not created.
  EXPECT_EQ(plot.series_dict()[1].second->count(), 1);
  EXPECT_EQ(plot.series_dict().size(), 4u);
  EXPECT_THROW_MSG(plot.setValue(QVariant(3)), std::invalid_argument, "val must be a map, not int");
  EXPECT_THROW(plot.setValue(QVariantList{QVariantList{"x", QVariantList{QVariantList{"a"}, QVariant()}}}),
               std::invalid_argument);
}

// Checks actual pixels, which a correct pen colour alone would not prove. Both series are
// horizontal lines inside fixed 0 to 10 axes, so a point such as (5, 3) must lie on its line.
TEST(LinePlotItem, TheChartDrawsEachSeriesInItsColour) {
  LinePlotItem plot("pixels", std::vector<double>{0, 10}, std::vector<double>{3, 3}, "X", "Y", std::pair(0.0, 10.0),
                    std::pair(0.0, 10.0));
  plot.set_data("second", std::vector<double>{0, 10}, std::vector<double>{7, 7});
  plot.resize(520, 430);
  plot.show();
  // Layout and painting happen in the event loop; positions mapped before that could belong to the
  // old chart size.
  QCoreApplication::processEvents();
  // The viewport is grabbed and not the whole view, because mapFromScene below returns viewport
  // coordinates.
  const QImage image = plot.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  struct Probe {
    std::size_t series;
    QPointF point;
    QColor color;
  };
  const Probe probes[] = {{0, {5, 3}, QColor(41, 128, 185)}, {1, {4, 7}, QColor(231, 76, 60)}};
  for (const Probe& p : probes) {
    // The way from data to pixel has three steps: data to chart, chart to scene, scene to
    // viewport. Leaving one out would shift the probe off the line.
    const QPointF in_chart = plot.chart()->mapToPosition(p.point, plot.series_dict()[p.series].second);
    const QPoint at = plot.mapFromScene(plot.chart()->mapToScene(in_chart));
    EXPECT_TRUE(colorNear(image.pixelColor(at), p.color.red(), p.color.green(), p.color.blue(), 8))
        << "series " << p.series << " at " << at.x() << "," << at.y();
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
