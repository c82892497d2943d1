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
      link_(view->link_),
      kit_(GLContext::create()),
      camera_(GLGraphicsItem::create<items::Camera>()) {}

QQuickGLViewRenderer::~QQuickGLViewRenderer() {
  // The view may already be gone when Qt Quick releases its resources.
  std::scoped_lock lock(link_->mutex);
  if (link_->view) {
    QQuickGLViewRenderer* self = this;
    link_->view->renderer_instance_.compare_exchange_strong(self, nullptr);
  }
}

QOpenGLFramebufferObject* QQuickGLViewRenderer::createFramebufferObject(const QSize& size) {
  QOpenGLFramebufferObjectFormat format;
  format.setAttachment(QOpenGLFramebufferObject::Depth);
  format.setSamples(4);
  fbo = new QOpenGLFramebufferObject(size, format);
  std::scoped_lock link(link_->mutex);
  if (QQuickGLView* view = link_->view) {
    const auto state = view->lockState();
    view->frame_buffer_ =
        QQuickGLView::FrameBuffer{fbo->size(), fbo->attachment(), fbo->format().samples()};
  }
  return fbo;
}

void QQuickGLViewRenderer::synchronize(QQuickFramebufferObject*) {
  // The GUI thread waits while this runs: the only safe moment to read what
  // its handlers change. They change it under the state lock, which orders
  // this copy after them also where Qt's own wait cannot be seen (a
  // ThreadSanitizer build: Qt is not instrumented).
  std::scoped_lock link(link_->mutex);
  QQuickGLView* view = link_->view;
  if (!view) return;
  const auto state = view->lockState();
  items::Camera& source = view->camera();
  camera_->_aspect = source._aspect;
  camera_->_fov = source._fov;
  camera_->_ortho_space = source._ortho_space;
  camera_->_perspective = source._perspective;
  camera_->_near_far_wrt_distance = source._near_far_wrt_distance;
  camera_->perspective_far = source.perspective_far;
  camera_->setTransform(source.transform(false));
  bg_color_ = view->bg_color;
}

void QQuickGLViewRenderer::render() {
  // The GUI thread goes on meanwhile and may destroy the view: its
  // destructor waits for this frame, and no frame draws a view that is gone.
  std::scoped_lock link(link_->mutex);
  if (link_->view) link_->view->guardedFrame(kit_, *camera_, bg_color_);
  // Qt Quick's renderer expects its own GL state back.
  QQuickOpenGLUtils::resetOpenGLState();
}

QQuickGLView::QQuickGLView(Color bg, QQuickItem* parent)
    : QQuickFramebufferObject(parent),
      ViewState(bg),
      link_(std::make_shared<detail::QuickViewLink>()) {
  link_->view = this;
  setAcceptedMouseButtons(Qt::AllButtons);
  setMirrorVertically(true);
}

QQuickGLView::~QQuickGLView() {
  std::scoped_lock lock(link_->mutex);
  link_->view = nullptr;
}

QQuickFramebufferObject::Renderer* QQuickGLView::createRenderer() const {
  auto* renderer = new QQuickGLViewRenderer(const_cast<QQuickGLView*>(this));
  renderer_instance_ = renderer;
  return renderer;
}

std::optional<QQuickGLView::FrameBuffer> QQuickGLView::frameBuffer() const {
  const auto lock = lockState();
  return frame_buffer_;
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
