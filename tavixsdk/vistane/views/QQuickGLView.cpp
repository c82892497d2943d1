#include "tavixsdk/vistane/views/QQuickGLView.h"

#include <stdexcept>

#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFramebufferObjectFormat>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QWheelEvent>

namespace tavixsdk::vistane::views {

QQuickGLViewRenderer::QQuickGLViewRenderer(QQuickGLView* view)
    : widget(view),
      context(QOpenGLContext::currentContext()),
      window(context ? context->surface() : nullptr),
      kit_(GLContext::create()),
      camera_(GLGraphicsItem::create<items::Camera>()) {}

QQuickGLViewRenderer::~QQuickGLViewRenderer() {
  // The view may already be gone when Qt Quick releases its resources.
  if (widget) {
    QQuickGLViewRenderer* self = this;
    widget->renderer_instance_.compare_exchange_strong(self, nullptr);
  }
}

QOpenGLFramebufferObject* QQuickGLViewRenderer::createFramebufferObject(const QSize& size) {
  QOpenGLFramebufferObjectFormat format;
  format.setAttachment(QOpenGLFramebufferObject::Depth);
  format.setSamples(4);
  fbo = new QOpenGLFramebufferObject(size, format);
  return fbo;
}

void QQuickGLViewRenderer::synchronize(QQuickFramebufferObject*) {
  // The GUI thread waits while this runs: the only safe moment to read what
  // its handlers change.
  items::Camera& source = widget->camera();
  camera_->_aspect = source._aspect;
  camera_->_fov = source._fov;
  camera_->_ortho_space = source._ortho_space;
  camera_->_perspective = source._perspective;
  camera_->_near_far_wrt_distance = source._near_far_wrt_distance;
  camera_->perspective_far = source.perspective_far;
  camera_->setTransform(source.transform(false));
  bg_color_ = widget->bg_color;
}

void QQuickGLViewRenderer::render() {
  widget->guardedFrame(kit_, *camera_, bg_color_);
  // Qt Quick's renderer expects its own GL state back.
  QQuickOpenGLUtils::resetOpenGLState();
}

QQuickGLView::QQuickGLView(Color bg, QQuickItem* parent)
    : QQuickFramebufferObject(parent), ViewState(bg) {
  setAcceptedMouseButtons(Qt::AllButtons);
  setMirrorVertically(true);
}

QQuickGLView::~QQuickGLView() {
  if (QQuickGLViewRenderer* renderer = renderer_instance_.load()) renderer->widget = nullptr;
}

QQuickFramebufferObject::Renderer* QQuickGLView::createRenderer() const {
  auto* renderer = new QQuickGLViewRenderer(const_cast<QQuickGLView*>(this));
  renderer_instance_ = renderer;
  return renderer;
}

qreal QQuickGLView::devicePixelRatioF() const {
  return window() ? window()->devicePixelRatio() : 1.0;
}

int QQuickGLView::deviceWidth() const { return static_cast<int>(width() * devicePixelRatioF()); }

int QQuickGLView::deviceHeight() const {
  return static_cast<int>(height() * devicePixelRatioF());
}

void QQuickGLView::resize(double, double) {}

void QQuickGLView::makeCurrent() {}

void QQuickGLView::doneCurrent() {}

std::shared_ptr<GLContext> QQuickGLView::kitContext() {
  throw std::logic_error("the Qt Quick view draws on Qt Quick's render thread only");
}

void QQuickGLView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  updateProjection();
  QQuickFramebufferObject::geometryChange(newGeometry, oldGeometry);
}

void QQuickGLView::mousePressEvent(QMouseEvent* event) { onPress(event->position()); }

void QQuickGLView::mouseMoveEvent(QMouseEvent* event) {
  onMove(event->position(), event->modifiers(), event->buttons());
}

void QQuickGLView::wheelEvent(QWheelEvent* event) {
  onWheel(event->angleDelta().y(), event->modifiers());
}

}  // namespace tavixsdk::vistane::views
