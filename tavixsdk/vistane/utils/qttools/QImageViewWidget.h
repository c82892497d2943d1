#pragma once

// QImageViewWidget: a label that shows one array as a picture, fitted into
// the widget with its proportions kept and centred, with a read-out of the
// pixel under the pointer in its top-left corner and signals for keys and
// for mouse presses, releases and drags in image pixel coordinates.
//
// Threads: GUI thread only.

#include <optional>
#include <string>

#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QSize>
#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"

class QKeyEvent;
class QMouseEvent;
class QResizeEvent;

namespace tavixsdk::vistane::qttools {

class TAVIX_EXPORT QImageViewWidget : public QLabel {
  Q_OBJECT

 public:
  /// Without a parent the widget is a top-level window. The size policy is
  /// Ignored both ways: the window or layout decides the size, the picture
  /// follows it.
  explicit QImageViewWidget(QWidget* parent = nullptr, bool auto_scale = false, bool show_text = true);
  ~QImageViewWidget() override;

  /// Stores an 8-bit copy of `img` (numpy's astype(uint8): integers keep
  /// their low 8 bits, reals truncate) and shows it fitted to the widget.
  /// rows x cols is grey, three values per pixel B, G, R. Other forms show
  /// without failing: two values per pixel as the grey of the first, four
  /// or more as the B, G, R of the first three; an array with no pixels
  /// clears the picture. The overlay text changes only at the next move.
  /// \throws std::invalid_argument for an element type numpy has no cast
  /// for (what astypeUint8 throws).
  void setData(const cv::Mat& img);

  /// The stored array itself (rows x cols, rows x cols x 1 as a 3-D Mat,
  /// rows x cols x channels as a channelled Mat), or none before the first
  /// setData.
  const std::optional<cv::Mat>& get_img() const { return _img_np; }

  /// (columns, rows) of the stored array; (640, 480) before the first one.
  QSize img_size() const;

  /// A QImage over the 8-bit array's memory, without a copy: grey for one
  /// channel, Format_BGR888 for three. The array must outlive the image.
  /// \throws std::invalid_argument for another element type or channel
  /// count, or an array that is not rows x cols (x 1).
  static QImage array_to_qimage(const cv::Mat& arr);

  int x_mouse = 0;
  int y_mouse = 0;
  int x_img = 0;
  int y_img = 0;
  bool auto_scale = false;
  bool mouse_pressed = false;
  bool show_text = true;
  QLabel* text_view = nullptr;

 signals:
  void sigKeyPressed(QKeyEvent* event);
  void sigMousePressed(QPoint pos);
  void sigMouseReleased(QPoint pos);
  void sigMousePressedMove(QPoint pos);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void _update_image();
  void _update_text();

  std::optional<cv::Mat> _img_np;
};

}  // namespace tavixsdk::vistane::qttools
