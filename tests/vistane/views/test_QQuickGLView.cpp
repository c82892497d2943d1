// The Qt Quick view in a window of its own: the lit quad drawn by the
// renderer on Qt Quick's render thread (or the GUI thread), right side up;
// the frame buffer a resize brings, the depth cleared after an item that
// turned depth writes off; desktop view types turned into Qt Quick ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <QOpenGLFramebufferObject>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <QWheelEvent>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tavixsdk/vistane/views/QQuickGLView.h"
#include "tests/support/lit_scene.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::views {
namespace {

// A view extension written once over its base view type: the desktop form
// is Blue<GLViewWidget>, the Qt Quick form Blue<QQuickGLView>.
template <typename Base>
class Blue : public Base {
 public:
  template <typename Parent>
  explicit Blue(Parent* parent) : Base({0.0f, 0.0f, 1.0f, 1.0f}, parent) {}
  int frameWidth() const { return this->getViewport()[2]; }
};

TEST(QuickView, ShowsTheSceneUprightWithTheCopiedCamera) {
  test::viewApp();
  QQuickWindow window;
  window.resize(320, 240);
  auto* view = new Blue<QQuickGLView>(window.contentItem());
  view->setSize(QSizeF(320, 240));
  EXPECT_EQ(view->deviceWidth(), 320);
  EXPECT_EQ(view->frameWidth(), 320);
  EXPECT_EQ(view->bg_color, (ViewState::Color{0, 0, 1, 1}));
  Blue<GLViewWidget> desktop(static_cast<QWidget*>(nullptr));
  EXPECT_EQ(desktop.bg_color, view->bg_color);
  EXPECT_NEAR(view->camera()._aspect, 320.0 / 241.0, 1e-12);
  view->resize(10, 10);
  EXPECT_EQ(view->width(), 320);

  auto light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {0, 2, 2}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                                   .specular = {1, 1, 1}});
  items::MeshItemOptions options = test::planeOptions(2, 1);
  options.lights = {light};
  options.material = test::colourMaterial({0.2, 0.6, 0.4});
  auto quad = GLGraphicsItem::create<items::GLMeshItem>({}, std::move(options));
  quad->translate(0, 2, 0);  // upper half only
  view->addItem(quad);

  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
  view->update();
  const QImage grabbed = window.grabWindow().convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(grabbed.width(), 320);
  EXPECT_NE(view->renderer_instance(), nullptr);
  auto pixel = [&](int x, int y) {
    const QColor c = grabbed.pixelColor(x, y);
    return cv::Vec3i(c.red(), c.green(), c.blue());
  };
  EXPECT_EQ(pixel(2, 2), cv::Vec3i(0, 0, 255));
  EXPECT_EQ(pixel(317, 237), cv::Vec3i(0, 0, 255));
  // The quad's centre (0, 2, 0) projects into the upper half.
  const std::vector<double> ndc = view->camera().get_proj_view_matrix() *
                                  std::span<const double>(std::array<double, 3>{0, 2, 0});
  const int px = static_cast<int>((ndc[0] + 1) / 2 * 320);
  const int py = static_cast<int>((1 - ndc[1]) / 2 * 240);
  ASSERT_LT(py, 120);
  const cv::Vec3i at = pixel(px, py);
  EXPECT_NE(at, cv::Vec3i(0, 0, 255)) << "the quad is drawn, not mirrored away";
  EXPECT_GT(at[1], at[0]);
  EXPECT_EQ(pixel(px, 240 - py), cv::Vec3i(0, 0, 255));
  view->removeItem(quad);
}

// ---------------------------------------------------------------------------
// Frames: flat colours (no lights: the diffuse 0.6 of the colour) on blue.

cv::Vec3i pixelOf(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return {c.red(), c.green(), c.blue()};
}

bool near(const cv::Vec3i& got, const cv::Vec3i& want, int tolerance = 4) {
  return cv::norm(got - want, cv::NORM_INF) <= tolerance;
}

const cv::Vec3i kBlue(0, 0, 255), kGreen(0, 153, 0), kRed(153, 0, 0), kYellow(153, 153, 0);

std::shared_ptr<items::GLMeshItem> flatQuad(double w, double h, double z, cv::Vec3d colour,
                                            const char* preset = "opaque") {
  items::MeshItemOptions options = test::planeOptions(w, h, z);
  options.material = test::colourMaterial(colour);
  options.glOptions = std::string(preset);
  return GLGraphicsItem::create<items::GLMeshItem>({}, std::move(options));
}

// Where a world point shows in the window, from the view's camera as it is
// now (the window's own size).
cv::Point shownAt(QQuickGLView& view, double x, double y, double z) {
  const std::vector<double> ndc = view.camera().get_proj_view_matrix() *
                                  std::span<const double>(std::array<double, 3>{x, y, z});
  return {static_cast<int>((ndc[0] + 1) / 2 * view.width()),
          static_cast<int>((1 - ndc[1]) / 2 * view.height())};
}

QImage frameOf(QQuickWindow& window, QQuickGLView& view) {
  view.update();
  return window.grabWindow().convertToFormat(QImage::Format_RGB888);
}

// The resize test's scene: a green quad turned a twelfth about z, nearer
// and added first, and a red one beside it, farther and drawn after it.
struct TwoQuads {
  std::shared_ptr<items::GLMeshItem> near_quad = flatQuad(3, 3, 1, {0, 1, 0});
  std::shared_ptr<items::GLMeshItem> far_quad = flatQuad(3, 3, 0, {1, 0, 0});
  explicit TwoQuads(QQuickGLView& view) : view_(view) {
    near_quad->translate(-0.75, 0, 0);
    near_quad->rotate(30, 0, 0, 1, true);
    far_quad->translate(0.75, 0, 0);
    view.addItem(near_quad);
    view.addItem(far_quad);
  }
  ~TwoQuads() {
    view_.removeItem(near_quad);
    view_.removeItem(far_quad);
  }
  QQuickGLView& view_;
};

// The window's picture at `size`; a resized window takes it a frame or two
// after its own size.
QImage frameAtSize(QQuickWindow& window, QQuickGLView& view, QSize size) {
  QImage frame;
  const bool sized = QTest::qWaitFor(
      [&] {
        frame = frameOf(window, view);
        return frame.size() == size;
      },
      5000);
  return sized ? frame : QImage();
}

// A resize brings a frame buffer of the new size, again with a depth buffer
// and samples: the picture is the one a view made at that size shows (a
// first frame buffer kept and stretched blurs every edge), the nearer quad
// hides the farther one drawn after it, the far quad's edge lies where the
// new projection puts it, and the turned quad's edges are blended.
TEST(QuickView, AResizeBringsAFrameBufferWithDepthAndSamples) {
  test::viewApp();
  QQuickWindow window;
  window.resize(320, 240);
  auto* view = new Blue<QQuickGLView>(window.contentItem());
  view->setSize(QSizeF(320, 240));
  TwoQuads scene(*view);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));

  for (const QSize size : {QSize(320, 240), QSize(491, 367), QSize(211, 163)}) {
    SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
    window.resize(size);
    view->setSize(QSizeF(size));
    const QImage frame = frameAtSize(window, *view, size);
    ASSERT_FALSE(frame.isNull()) << "the window never showed its new size";
    ASSERT_NE(view->renderer_instance(), nullptr);
    // The frame buffer belongs to the render thread: its facts come through
    // the view.
    EXPECT_EQ(view->frameBuffer(),
              (QQuickGLView::FrameBuffer{size, QOpenGLFramebufferObject::Depth, 4}));

    auto at = [&](double x, double y, double z) {
      const cv::Point p = shownAt(*view, x, y, z);
      return pixelOf(frame, std::clamp(p.x, 0, size.width() - 1), std::clamp(p.y, 0, size.height() - 1));
    };
    EXPECT_TRUE(near(at(-0.2, 0, 1), kGreen)) << at(-0.2, 0, 1) << ": the near quad hides the far one";
    EXPECT_TRUE(near(at(2.0, 0, 0), kRed)) << at(2.0, 0, 0);
    EXPECT_TRUE(near(at(2.4, 0, 0), kBlue)) << at(2.4, 0, 0) << ": past the far quad's edge";
    EXPECT_TRUE(near(pixelOf(frame, 1, 1), kBlue));
    EXPECT_TRUE(near(pixelOf(frame, size.width() - 2, size.height() - 2), kBlue));
    // Left of the far quad: pixels between the blue background and the
    // green quad exist only where samples are blended.
    int blended = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width() / 2; ++x) {
        const cv::Vec3i c = pixelOf(frame, x, y);
        if (c[0] < 8 && c[1] > 25 && c[1] < 128 && c[2] > 40 && c[2] < 230) ++blended;
      }
    }
    EXPECT_GT(blended, 10) << "the edges are blended";

    // The same scene in a window made at this size.
    QQuickWindow fresh;
    fresh.resize(size);
    auto* reference = new Blue<QQuickGLView>(fresh.contentItem());
    reference->setSize(QSizeF(size));
    TwoQuads same(*reference);
    fresh.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh, 10000));
    const QImage expected = frameAtSize(fresh, *reference, size);
    ASSERT_FALSE(expected.isNull());
    int differing = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        if (!near(pixelOf(frame, x, y), pixelOf(expected, x, y), 12)) ++differing;
      }
    }
    EXPECT_LE(differing, size.width() * size.height() / 1000) << "pixels unlike a view made at this size";
  }
}

// An item with the "ontop" preset, drawn last, leaves depth writes off;
// the next frame clears the depth all the same, so a farther quad where a
// nearer one was is drawn.
TEST(QuickView, TheDepthIsClearedAfterAnItemThatTurnedDepthWritesOff) {
  test::viewApp();
  QQuickWindow window;
  window.resize(320, 240);
  auto* view = new Blue<QQuickGLView>(window.contentItem());
  view->setSize(QSizeF(320, 240));
  auto near_quad = flatQuad(3, 3, 2, {0, 1, 0});
  auto far_quad = flatQuad(3, 3, -1, {1, 0, 0});
  far_quad->setVisible(false);
  auto marker = flatQuad(0.5, 0.5, 0, {1, 1, 0}, "ontop");
  marker->translate(-2.5, 1.5, 0);
  marker->setDepthValue(1);  // drawn last
  view->addItems({near_quad, far_quad, marker});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));

  const QImage first = frameOf(window, *view);
  const cv::Point centre = shownAt(*view, 0, 0, 0);
  const cv::Point corner = shownAt(*view, -2.5, 1.5, 0);
  ASSERT_TRUE(near(pixelOf(first, centre.x, centre.y), kGreen)) << pixelOf(first, centre.x, centre.y);
  ASSERT_TRUE(near(pixelOf(first, corner.x, corner.y), kYellow)) << pixelOf(first, corner.x, corner.y);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    {
      // Qt Quick's render thread may be drawing meanwhile.
      WriteLocker lock(view->rw_lock);
      near_quad->setVisible(frame % 2 == 1);
      far_quad->setVisible(frame % 2 == 0);
    }
    const QImage next = frameOf(window, *view);
    const cv::Vec3i want = frame % 2 == 0 ? kRed : kGreen;
    EXPECT_TRUE(near(pixelOf(next, centre.x, centre.y), want)) << pixelOf(next, centre.x, centre.y);
    EXPECT_TRUE(near(pixelOf(next, corner.x, corner.y), kYellow));
  }
  view->removeItem(near_quad);
  view->removeItem(far_quad);
  view->removeItem(marker);
}

// ---------------------------------------------------------------------------
// A view destroyed while Qt Quick's render thread draws it

// What the held frame and the view's destruction tell each other.
struct FrameHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;    // the next frame drawn off the GUI thread is held
  bool started = false;  // a held frame is drawing
  bool dying = false;    // the view's destruction has begun
  bool ended = false;    // the held frame's item has finished drawing
  QThread* painter = nullptr;  // where the item was first drawn

  bool is(bool FrameHold::*flag) {
    std::scoped_lock lock(mutex);
    return this->*flag;
  }
  void set(bool FrameHold::*flag) {
    {
      std::scoped_lock lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
};

// Once armed, draws on the render thread until the view's destruction has
// begun, and a while longer: time for a destructor that did not wait for
// the frame to finish while the frame still used the view.
class HeldFrameItem : public GLGraphicsItem {
 public:
  HeldFrameItem(Passkey key, std::shared_ptr<FrameHold> hold)
      : GLGraphicsItem(key), hold_(std::move(hold)) {}
  void paint(items::Camera&) override {
    std::unique_lock lock(hold_->mutex);
    if (!hold_->painter) hold_->painter = QThread::currentThread();
    if (!hold_->armed || hold_->started) return;
    hold_->started = true;
    hold_->changed.notify_all();
    // A backstop only: the test destroys the view as soon as it sees the
    // frame start.
    hold_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold_->dying; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hold_->set(&FrameHold::ended);
  }

 private:
  std::shared_ptr<FrameHold> hold_;
};

// Tells the held frame when its destruction begins (before the Qt Quick
// view's own destructor runs).
template <typename Base>
class Dying : public Base {
 public:
  Dying(std::shared_ptr<FrameHold> hold, QQuickItem* parent)
      : Base({0.0f, 0.0f, 1.0f, 1.0f}, parent), hold_(std::move(hold)) {}
  ~Dying() override { hold_->set(&FrameHold::dying); }

 private:
  std::shared_ptr<FrameHold> hold_;
};

// Qt Quick keeps drawing an item's last frame on its render thread while the
// GUI thread destroys the item: the view's destruction waits for that frame
// to finish, which would otherwise go on with the view's groups and lock
// freed under it. (Where Qt Quick draws on the GUI thread, frames never
// overlap the destruction and nothing is held.)
TEST(QuickView, DestroyingAViewWaitsForTheFrameItsRendererDraws) {
  test::viewApp();
  QQuickWindow window;
  window.resize(160, 120);
  auto hold = std::make_shared<FrameHold>();
  auto* view = new Dying<QQuickGLView>(hold, window.contentItem());
  view->setSize(QSizeF(160, 120));
  auto item = GLGraphicsItem::create<HeldFrameItem>({}, hold);
  view->addItem(item);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
  frameOf(window, *view);
  const QThread* painter = [&] {
    std::scoped_lock lock(hold->mutex);
    return hold->painter;
  }();
  ASSERT_NE(painter, nullptr) << "the item was never drawn";
  if (painter == QThread::currentThread()) {
    delete view;
    EXPECT_EQ(item->view(), nullptr);
    return;
  }

  hold->set(&FrameHold::armed);
  view->update();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hold->is(&FrameHold::started); }, 20000));
  delete view;
  EXPECT_TRUE(hold->is(&FrameHold::ended)) << "the view was destroyed while its frame drew";
  EXPECT_EQ(item->view(), nullptr);
}

// ---------------------------------------------------------------------------
// Desktop view types turned into Qt Quick view types

// Declares nothing but its base's constructors.
template <typename Base>
class Plain : public Base {
 public:
  using Base::Base;
};

// Its own wheel handling: counts, and leaves the camera alone.
template <typename Base>
class Wheeled : public Base {
 public:
  using Base::Base;
  static constexpr int kind = 7;
  int wheels = 0;

 protected:
  void wheelEvent(QWheelEvent* event) override {
    ++wheels;
    event->accept();
  }
};

// A desktop view with an operation of its own, below an extension.
class Tilted : public GLViewWidget {
 public:
  using GLViewWidget::GLViewWidget;
  int tilt() const { return 3; }
};

template <typename T>
concept HasTilt = requires(const T& v) { v.tilt(); };
template <typename T>
concept HasFrameWidth = requires(const T& v) { v.frameWidth(); };
template <typename T>
concept HasReadImage = requires(T& v) { v.readImage(); };

static_assert(std::same_as<asQQuickGLView<Plain<GLViewWidget>>, Plain<QQuickGLView>>);
static_assert(std::same_as<asQQuickGLView<Blue<GLViewWidget>>, Blue<QQuickGLView>>);
static_assert(std::same_as<asQQuickGLView<Wheeled<Tilted>>, Wheeled<QQuickGLView>>);
static_assert(std::same_as<asQQuickGLView<Plain<Wheeled<GLViewWidget>>>, Plain<QQuickGLView>>);
// The result stands on the Qt Quick view alone.
static_assert(std::derived_from<asQQuickGLView<Wheeled<Tilted>>, QQuickGLView>);
static_assert(!std::derived_from<asQQuickGLView<Wheeled<Tilted>>, GLViewWidget>);
static_assert(!std::derived_from<asQQuickGLView<Wheeled<Tilted>>, QWidget>);
// What the type declares is carried; what it inherits is not.
static_assert(HasFrameWidth<asQQuickGLView<Blue<GLViewWidget>>>);
static_assert(asQQuickGLView<Wheeled<Tilted>>::kind == 7);
static_assert(HasTilt<Wheeled<Tilted>> && !HasTilt<asQQuickGLView<Wheeled<Tilted>>>);
static_assert(HasReadImage<Plain<GLViewWidget>> && !HasReadImage<asQQuickGLView<Plain<GLViewWidget>>>);
// Types that cannot be converted are told apart.
static_assert(!QuickConvertible<GLViewWidget>);
static_assert(!QuickConvertible<Tilted>);
static_assert(!QuickConvertible<Plain<QQuickGLView>>);
static_assert(!QuickConvertible<std::vector<int>>);
static_assert(QuickConvertible<Plain<Tilted>>);

TEST(QuickView, AConvertedViewKeepsItsOwnConstructorAndHandlers) {
  test::viewApp();
  QQuickWindow window;
  window.resize(320, 240);

  // Its own constructor, over the Qt Quick base.
  auto* blue = new asQQuickGLView<Blue<GLViewWidget>>(window.contentItem());
  EXPECT_EQ(blue->bg_color, (ViewState::Color{0, 0, 1, 1}));
  EXPECT_EQ(blue->parentItem(), window.contentItem());

  // Its own wheel handling, not the Qt Quick view's.
  auto* wheeled = new asQQuickGLView<Wheeled<Tilted>>(ViewState::Color{0.2f, 0.3f, 0.4f, 1},
                                                      window.contentItem());
  // Nothing of its own: the Qt Quick view's handling moves the camera.
  auto* plain = new asQQuickGLView<Plain<GLViewWidget>>(ViewState::Color{0.2f, 0.3f, 0.4f, 1},
                                                        window.contentItem());
  for (QQuickGLView* view : std::initializer_list<QQuickGLView*>{wheeled, plain}) {
    view->setSize(QSizeF(160, 120));
  }
  const double wheeled_before = wheeled->camera().get_distance();
  const double plain_before = plain->camera().get_distance();
  for (QQuickGLView* view : std::initializer_list<QQuickGLView*>{wheeled, plain}) {
    QWheelEvent e(QPointF(80, 60), QPointF(80, 60), QPoint(), QPoint(0, -120), Qt::NoButton, {},
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view, &e);
  }
  EXPECT_EQ(wheeled->wheels, 1);
  EXPECT_EQ(wheeled->camera().get_distance(), wheeled_before);
  EXPECT_GT(plain->camera().get_distance(), plain_before);
}

}  // namespace
}  // namespace tavixsdk::vistane::views
