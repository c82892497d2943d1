/*
 * Keeps an 8-bit copy of the last array, draws it scaled into the label, and maps the pointer back
 * to a pixel of that array. setData stores and draws; a resize redraws from the stored copy only
 * with auto_scale on. Mouse moves compute x_img and y_img from the size of the pixmap on show, and
 * the press, release and drag signals send those two fields, so they report the pixel of the
 * latest move.
 */
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QResizeEvent>

#include "tavixsdk/vistane/functions/arrays.h"
#include "tavixsdk/vistane/utils/qttools/module.h"

namespace tavixsdk::vistane::qttools {
namespace {

// How the stored array reads as pixels: rows and columns are its first two
// axes, every value behind them belongs to one pixel.
struct PixelLayout {
  int rows = 0;
  int cols = 0;
  std::size_t values = 1;  // values per pixel
  bool plain = false;      // rows x cols: the value reads without brackets
};

// A 480 x 640 x 1 array gives 480 rows, 640 columns and one value per pixel but is not plain, so
// its value reads as "[7]" where a 480 x 640 array reads "7". Fewer than two dimensions give 0 x
// 0, which callers treat as no pixels.
PixelLayout layoutOf(const cv::Mat& m) {
  PixelLayout layout;
  layout.rows = m.dims >= 2 ? m.size[0] : 0;
  layout.cols = m.dims >= 2 ? m.size[1] : 0;
  layout.values = static_cast<std::size_t>(m.channels());
  for (int d = 2; d < m.dims; ++d) layout.values *= static_cast<std::size_t>(m.size[d]);
  layout.plain = m.dims == 2 && m.channels() == 1;
  return layout;
}

// The picture of a pixel layout Qt has no format for: the first value of two
// as grey, the first three of four or more as B, G, R. Nothing past a
// pixel's own values is read.
cv::Mat displayable(const cv::Mat& stored, const PixelLayout& layout) {
  // One or three values wrap the stored memory without a copy, so the result must not outlive
  // `stored`.
  if (layout.values == 1) return cv::Mat(layout.rows, layout.cols, CV_8UC1, stored.data);
  if (layout.values == 3) return cv::Mat(layout.rows, layout.cols, CV_8UC3, stored.data);
  const int shown = layout.values == 2 ? 1 : 3;
  cv::Mat out(layout.rows, layout.cols, CV_8UC(shown));
  const std::uint8_t* in = stored.data;
  std::uint8_t* to = out.data;
  const std::size_t pixels = static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.cols);
  for (std::size_t p = 0; p < pixels; ++p, in += layout.values, to += shown) {
    std::copy_n(in, shown, to);
  }
  return out;
}

// Python's a // b for b > 0: the floor, also for a negative a.
int floorHalf(int a) { return static_cast<int>(std::floor(a / 2.0)); }

std::string valueText(const std::uint8_t* pixel, const PixelLayout& layout) {
  if (layout.values == 1) {
    const std::string v = std::to_string(pixel[0]);
    return layout.plain ? v : "[" + v + "]";
  }
  // B, G, R storage reads as R, G, B; other counts read in storage order.
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < layout.values; ++i) {
    // Storage B 5, G 120, R 30 is picked as 30, 120, 5 and, padded to the widest value, reads "[
    // 30 120   5]".
    const std::size_t at = layout.values == 3 ? 2 - i : i;
    parts.push_back(std::to_string(pixel[at]));
  }
  std::size_t width = 0;
  for (const std::string& p : parts) width = std::max(width, p.size());
  std::string text = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += ' ';
    text += std::string(width - parts[i].size(), ' ') + parts[i];
  }
  return text + "]";
}

std::string padded3(int v) {
  const std::string s = std::to_string(v);
  return s.size() >= 3 ? s : std::string(3 - s.size(), ' ') + s;
}

}  // namespace

QImageViewWidget::QImageViewWidget(QWidget* parent, bool auto_scale_, bool show_text_) : QLabel(parent) {
  loadQtTools();
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  // Without tracking, moves arrive only while a button is held and the read-out would not follow a
  // free pointer.
  setMouseTracking(true);
  setAlignment(Qt::AlignCenter);
  auto_scale = auto_scale_;
  show_text = show_text_;
  text_view = new QLabel(this);
  text_view->setStyleSheet(QStringLiteral("color: white; background-color: transparent;"));
  text_view->move(10, 10);
  text_view->setFixedWidth(180);
  text_view->setFixedHeight(40);
  text_view->setVisible(show_text);
  // Lets moves and clicks over the overlay reach the picture beneath it.
  text_view->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QImageViewWidget::~QImageViewWidget() = default;

void QImageViewWidget::setData(const cv::Mat& img) {
  _img_np = astypeUint8(img);
  _update_image();
}

QSize QImageViewWidget::img_size() const {
  if (!_img_np) return {640, 480};
  const PixelLayout layout = layoutOf(*_img_np);
  return {layout.cols, layout.rows};
}

QImage QImageViewWidget::array_to_qimage(const cv::Mat& arr) {
  if (arr.dims > 3 || arr.depth() != CV_8U || (arr.dims == 3 && (arr.size[2] != 1 || arr.channels() != 1)) ||
      (arr.channels() != 1 && arr.channels() != 3)) {
    throw std::invalid_argument("array_to_qimage takes an 8-bit array of rows x columns, one or three channels");
  }
  const int channels = arr.channels();
  const QImage::Format format = channels == 1 ? QImage::Format_Grayscale8 : QImage::Format_BGR888;
  // The row stride is passed because QImage otherwise expects rows padded to 4 bytes: 5 columns of
  // 3 channels take 15 bytes here, not 16.
  return QImage(arr.data, arr.size[1], arr.size[0], static_cast<qsizetype>(arr.size[1]) * channels, format);
}

// Needs a stored array; both callers make sure of it.
void QImageViewWidget::_update_image() {
  const PixelLayout layout = layoutOf(*_img_np);
  if (layout.rows == 0 || layout.cols == 0) {
    setPixmap(QPixmap());
    return;
  }
  const cv::Mat shown = displayable(*_img_np, layout);
  // fromImage copies the pixels before `shown` goes away.
  setPixmap(QPixmap::fromImage(array_to_qimage(shown)).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Needs a stored array. The ratio comes from the height alone, since the scaling keeps
// proportions. A 640 x 480 image in a 1280 x 1000 widget is drawn at 1280 x 960, so left is 0, top
// 20 and ratio 2; a pointer at (100, 120) lands on pixel (50, 50), and one at (100, 10), above the
// picture, is clamped to row 0.
void QImageViewWidget::_update_text() {
  const PixelLayout layout = layoutOf(*_img_np);
  if (layout.rows == 0 || layout.cols == 0) return;  // no pixel to read out
  const QSize picture = pixmap().size();
  const int left = floorHalf(width() - picture.width());
  const int top = floorHalf(height() - picture.height());
  // The lower bound keeps the divisions below defined when the pixmap has no height.
  const double ratio = std::max(static_cast<double>(picture.height()) / layout.rows, 0.0001);
  x_img = static_cast<int>(std::clamp((x_mouse - left) / ratio, 0.0, layout.cols - 1.0));
  y_img = static_cast<int>(std::clamp((y_mouse - top) / ratio, 0.0, layout.rows - 1.0));
  // Byte offset of the pixel: x 2, y 1 in a 640-column image of three values is (640 + 2) * 3 =
  // 1926.
  const std::size_t at = (static_cast<std::size_t>(y_img) * static_cast<std::size_t>(layout.cols) +
                          static_cast<std::size_t>(x_img)) * layout.values;
  const std::string text = valueText(_img_np->data + at, layout);
  // Only the label depends on show_text; x_img and y_img are updated regardless, because the
  // signals use them.
  if (show_text) {
    text_view->setText(QString::fromStdString("Pos: [" + padded3(x_img) + " " + padded3(y_img) + "]\nRGB: " + text));
  }
}

void QImageViewWidget::resizeEvent(QResizeEvent* event) {
  if (_img_np && auto_scale) _update_image();
  QLabel::resizeEvent(event);
}

void QImageViewWidget::keyPressEvent(QKeyEvent* event) {
  emit sigKeyPressed(event);
  event->accept();
}

void QImageViewWidget::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  x_mouse = at.x();
  y_mouse = at.y();
  if (_img_np) _update_text();
  // Sent after the update above, so a drag reports the pixel now under the pointer.
  if (mouse_pressed) emit sigMousePressedMove(QPoint(x_img, y_img));
}

void QImageViewWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  show_text = !show_text;
  text_view->setVisible(show_text);
  // The base handler forwards to mousePressEvent, so a double click also emits sigMousePressed.
  QLabel::mouseDoubleClickEvent(event);
}

void QImageViewWidget::mousePressEvent(QMouseEvent* event) {
  mouse_pressed = true;
  emit sigMousePressed(QPoint(x_img, y_img));
  QLabel::mousePressEvent(event);
}

void QImageViewWidget::mouseReleaseEvent(QMouseEvent* event) {
  mouse_pressed = false;
  emit sigMouseReleased(QPoint(x_img, y_img));
  QLabel::mouseReleaseEvent(event);
}

}  // namespace tavixsdk::vistane::qttools
