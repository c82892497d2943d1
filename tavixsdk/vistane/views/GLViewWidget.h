#pragma once

// GLViewWidget: the desktop host of a 3D scene, a QOpenGLWidget that draws
// its light and item groups with its own camera whenever Qt paints it, moves
// the camera with mouse, wheel and keys, and hands its picture out.
//
// The widget asks for the toolkit's surface format (3.3 compatibility with
// deprecated functions, see getQApplication) with 4 samples; a context
// without the compatibility profile is refused at the first frame with one
// printed error, and nothing is drawn.

#include <cstddef>

#include <QImage>
#include <QOpenGLWidget>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/views/viewstate.h"

class QOpenGLContext;

namespace tavixsdk::vistane::views {

class TAVIX_EXPORT GLViewWidget : public QOpenGLWidget, public ViewState {
  Q_OBJECT

 public:
  static constexpr Color kDefaultBackground = {0.7f, 0.7f, 0.7f, 1.0f};

  explicit GLViewWidget(Color bg_color = kDefaultBackground, QWidget* parent = nullptr);
  ~GLViewWidget() override;

  /// Qt's deferred repaint request, counted. QWidget::update is not
  /// virtual, so views that ask for their own repaint (a data operation)
  /// go through here, and the requests can be observed.
  void requestUpdate();
  /// The requestUpdate calls so far.
  std::size_t updateRequests() const { return update_requests_; }

  /// Camera back to (0, 0, 10) looking at the origin, field of view 45.
  void reset();

  int deviceWidth() const override;
  int deviceHeight() const override;

  /// The frame as Qt grabs it (drawn once more).
  QImage readQImage();
  /// The grabbed frame as height x width x 3 BGR bytes, from the grabbed
  /// image's own size.
  /// \throws std::runtime_error "the view has no frame yet" before the
  /// widget was shown.
  cv::Mat readImage();
  /// Whether this view's context is current on the calling thread.
  bool isCurrent() const;

  // items::OffscreenHost
  void makeCurrent() override;
  void doneCurrent() override;
  std::shared_ptr<GLContext> kitContext() override;

 protected:
  double logicalWidth() const override { return width(); }
  double logicalHeight() const override { return height(); }
  void resizeEvent(QResizeEvent* event) override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The kit's record of Qt's context, made for the first frame and dropped
  // when Qt is about to destroy that context.
  std::shared_ptr<GLContext> kit_;
  QOpenGLContext* kit_for_ = nullptr;
  // Cut in the destructor: Qt destroys the context inside ~QOpenGLWidget,
  // when this object is no longer a GLViewWidget.
  QMetaObject::Connection kit_drop_;
  bool refused_ = false;
  std::size_t update_requests_ = 0;  // GUI thread only, like update()
};

}  // namespace tavixsdk::vistane::views
