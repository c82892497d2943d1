#pragma once

// QQuickGLView: the 3D view as an item of a Qt Quick scene. Qt Quick asks it
// for a renderer, which draws the same frame as the desktop view into a
// 4-sample frame buffer, on Qt Quick's render thread where it uses one.
//
// Threads: the renderer copies the camera and the background colour in its
// synchronisation step (the GUI thread waits then), under the view's state
// lock, so input and setBackgroundColor on the GUI thread never race the
// frame; the groups are read under the read side of `rw_lock`. Items shown
// here change under that lock's write side or their own lock, also on the
// GUI thread: Qt Quick's render thread draws while it goes on. What the
// render thread learns of its frame buffer reaches other threads through
// frameBuffer(). A view destroyed while its renderer draws waits for that
// frame to end; its renderer draws nothing after.
//
// asQQuickGLView: a view extension written once as a class template over its
// base view type serves both hosts, e.g.
//   template <typename Base> class MarkerView : public Base { ... };
//   using MarkerWidget = MarkerView<GLViewWidget>;
//   using MarkerQuick = asQQuickGLView<MarkerWidget>;  // MarkerView<QQuickGLView>
// Q_OBJECT belongs in non-template classes only.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#ifndef Q_MOC_RUN  // moc cannot read concepts
#include <concepts>
#endif

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QQuickFramebufferObject>
#include <QSurface>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/views/viewstate.h"

namespace tavixsdk::vistane::views {

class QQuickGLView;

namespace detail {
/// What a view and its renderers share: Qt Quick deletes a renderer on its
/// render thread, possibly after the view has gone, and may draw a frame
/// while the GUI thread destroys the view.
struct QuickViewLink {
  std::mutex mutex;              // held by a frame, and by the view's destructor
  QQuickGLView* view = nullptr;  // guarded by mutex; none once the view is gone
};
}  // namespace detail

class TAVIX_EXPORT QQuickGLViewRenderer : public QQuickFramebufferObject::Renderer {
 public:
  explicit QQuickGLViewRenderer(QQuickGLView* view);
  ~QQuickGLViewRenderer() override;

  QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override;
  void synchronize(QQuickFramebufferObject* item) override;
  void render() override;

  /// The view it was made for; only valid while that view lives.
  QQuickGLView* widget;
  QOpenGLContext* context;
  QSurface* window;
  /// Render thread only; other threads ask the view's frameBuffer().
  QOpenGLFramebufferObject* fbo = nullptr;

 private:
  std::shared_ptr<detail::QuickViewLink> link_;
  std::shared_ptr<GLContext> kit_;
  // The view camera as of the last synchronisation; items draw with it.
  std::shared_ptr<items::Camera> camera_;
  ViewState::Color bg_color_{};
};

class TAVIX_EXPORT QQuickGLView : public QQuickFramebufferObject, public ViewState {
  Q_OBJECT

 public:
  explicit QQuickGLView(Color bg_color = {0.7f, 0.7f, 0.7f, 1.0f}, QQuickItem* parent = nullptr);
  ~QQuickGLView() override;

  Renderer* createRenderer() const override;

  qreal devicePixelRatioF() const;
  int deviceWidth() const override;
  int deviceHeight() const override;
  /// Accepted and ignored: the item's geometry is its scene's.
  void resize(double width, double height);

  /// The newest renderer, cleared when it is destroyed. Only the render
  /// thread's own calls change it; any thread may read it (what it points
  /// to belongs to the render thread).
  QQuickGLViewRenderer* renderer_instance() const { return renderer_instance_.load(); }

  /// The frame buffer a renderer of this view made last, as it was made.
  struct FrameBuffer {
    QSize size;  // device pixels
    QOpenGLFramebufferObject::Attachment attachment = QOpenGLFramebufferObject::NoAttachment;
    int samples = 0;
    bool operator==(const FrameBuffer&) const = default;
  };
  /// None before the first. Any thread.
  std::optional<FrameBuffer> frameBuffer() const;

  // items::OffscreenHost: the render thread's context belongs to that
  // thread; off-screen cameras are not attached to this view.
  void makeCurrent() override;
  void doneCurrent() override;
  std::shared_ptr<GLContext> kitContext() override;

 signals:
  void render_finished();

 protected:
  double logicalWidth() const override { return width(); }
  double logicalHeight() const override { return height(); }
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  friend class QQuickGLViewRenderer;
  // Written on the render thread (made and destroyed there), read on the
  // GUI thread outside the synchronisation step, e.g. while it is hidden.
  mutable std::atomic<QQuickGLViewRenderer*> renderer_instance_{nullptr};
  std::shared_ptr<detail::QuickViewLink> link_;
  std::optional<FrameBuffer> frame_buffer_;  // guarded by the state lock
};

#ifndef Q_MOC_RUN
class GLViewWidget;

/// What asQQuickGLView makes of a type: `type` only for a convertible one.
template <typename Desktop>
struct QuickViewOf {};

template <template <typename> class View, typename Base>
  requires std::derived_from<Base, GLViewWidget>
struct QuickViewOf<View<Base>> {
  using type = View<QQuickGLView>;
};

/// A desktop view type asQQuickGLView converts: a one-parameter class
/// template over its base view, instantiated over GLViewWidget or a desktop
/// view derived from it, whose Qt Quick form derives from QQuickGLView.
/// A plain class derived from GLViewWidget is not one: what it declares
/// cannot be moved onto another base.
template <typename Desktop>
concept QuickConvertible = requires { typename QuickViewOf<Desktop>::type; } &&
                           std::derived_from<typename QuickViewOf<Desktop>::type, QQuickGLView>;

/// The Qt Quick form of a desktop view type: the same template over
/// QQuickGLView alone. What the template declares (constructors, handlers
/// such as wheelEvent, accessors, static values) is carried unchanged and
/// takes the place of QQuickGLView's member of the same name; what the
/// desktop type only inherits (from GLViewWidget, from its Qt base, or from
/// a desktop view between them) is not, the result has QQuickGLView's.
///   asQQuickGLView<MarkerView<DefaultViewWidget>> is MarkerView<QQuickGLView>.
/// An extension whose own members use what only the desktop view offers
/// (readImage, keyPressEvent, paintGL, ...) converts, but its Qt Quick form
/// fails to compile where such a member is used. The result carries no
/// name of its own (a template cannot hold Q_OBJECT): an application
/// registering it for QML names it there.
template <typename Desktop>
  requires QuickConvertible<Desktop>
using asQQuickGLView = typename QuickViewOf<Desktop>::type;
#endif

}  // namespace tavixsdk::vistane::views
