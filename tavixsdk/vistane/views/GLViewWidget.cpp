/*
 * Hosts a 3D scene in a desktop widget by passing Qt's paint, resize and input events to the
 * handlers and camera of the shared view state. A paint reads the profile of the context Qt
 * actually created, then obtains the matching kit context and draws one guarded frame with it.
 * That kit context is cached per Qt context, so it is replaced when Qt switches contexts. Reading
 * the picture back goes through Qt's own grab.
 */
#include "tavixsdk/vistane/views/GLViewWidget.h"

#include <stdexcept>

#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QResizeEvent>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/qapplication.h"

namespace tavixsdk::vistane::views {

GLViewWidget::GLViewWidget(Color bg, QWidget* parent) : QOpenGLWidget(parent), ViewState(bg) {
  setFocusPolicy(Qt::ClickFocus);
  // The format has to be set before the widget is first shown, because Qt creates the context from
  // it then.
  QSurfaceFormat format = toolkitSurfaceFormat();
  format.setSamples(4);
  setFormat(format);
  setWindowIcon(QIcon(QString::fromStdString(
      (get_path() / "resources" / "textures" / "triangle.png").string())));
}

GLViewWidget::~GLViewWidget() {
  disconnect(kit_drop_);
  kit_.reset();
}

void GLViewWidget::requestUpdate() {
  ++update_requests_;
  update();
}

void GLViewWidget::reset() {
  camera().set_view_matrix(Matrix4x4::lookAt(QVector3D(0, 0, 10), QVector3D(0, 0, 0),
                                             QVector3D(0, 1, 0)));
  camera().set_proj_matrix({.fov = 45});
}

// The fraction is cut off, not rounded: a width of 333 at ratio 1.5 is 499.5 and gives 499.
int GLViewWidget::deviceWidth() const {
  return static_cast<int>(width() * devicePixelRatioF());
}

int GLViewWidget::deviceHeight() const {
  return static_cast<int>(height() * devicePixelRatioF());
}

QImage GLViewWidget::readQImage() { return grabFramebuffer(); }

cv::Mat GLViewWidget::readImage() {
  QImage image = grabFramebuffer();
  if (image.isNull()) throw std::runtime_error("the view has no frame yet");
  image = image.convertToFormat(QImage::Format_ARGB32);
  // Wraps the QImage's memory without copying, so `image` must outlive it; the colour conversion
  // below gives the result its own pixels.
  const cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.bits(),
                     static_cast<std::size_t>(image.bytesPerLine()));
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

bool GLViewWidget::isCurrent() const {
  // Without the null test, a view not yet shown would count as current whenever the thread has no
  // current context, as both sides would be null.
  return context() != nullptr && context() == QOpenGLContext::currentContext();
}

void GLViewWidget::makeCurrent() { QOpenGLWidget::makeCurrent(); }

void GLViewWidget::doneCurrent() { QOpenGLWidget::doneCurrent(); }

std::shared_ptr<GLContext> GLViewWidget::kitContext() {
  QOpenGLContext* qt = context();
  if (!qt) throw std::logic_error("the view has no GL context before it is shown");
  if (!kit_ || kit_for_ != qt) {
    disconnect(kit_drop_);
    kit_ = GLContext::create();
    kit_for_ = qt;
    kit_drop_ = connect(qt, &QOpenGLContext::aboutToBeDestroyed, this, [this, qt] {
      // Only the context the kit was made for may drop it.
      if (kit_for_ != qt) return;
      kit_.reset();
      kit_for_ = nullptr;
    });
  }
  return kit_;
}

void GLViewWidget::resizeEvent(QResizeEvent* event) {
  updateProjection();
  QOpenGLWidget::resizeEvent(event);
}

void GLViewWidget::paintGL() {
  const QSurfaceFormat format = context()->format();
  if (format.profile() == QSurfaceFormat::CoreProfile) {
    // The flag is never cleared, so later paints return silently.
    if (!refused_) {
      refused_ = true;
      utils::printLine(fmt::format(
          "Error: the 3D view needs an OpenGL compatibility context, got {}.{} core; "
          "create the application with getQApplication before any window",
          format.majorVersion(), format.minorVersion()));
    }
    return;
  }
  guardedFrame(kitContext(), camera(), bg_color);
}

void GLViewWidget::mousePressEvent(QMouseEvent* event) { onPress(event->position()); }

void GLViewWidget::mouseMoveEvent(QMouseEvent* event) {
  onMove(event->position(), event->modifiers(), event->buttons());
}

void GLViewWidget::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  // Horizontal movement wins: a delta of (120, -240) passes on 120.
  onWheel(delta.x() != 0 ? delta.x() : delta.y(), event->modifiers());
}

void GLViewWidget::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  if (text == "1") {
    utils::printLine("camera:  " + formatPose(camera().get_vector6d()));
  } else if (text == "2") {
    camera().set_vector6d({0.0, 0.0, -10.0, 0.0, 0.0, 0.0});
  }
}

}  // namespace tavixsdk::vistane::views
