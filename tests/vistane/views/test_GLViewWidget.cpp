// The desktop view on the test's own X server: geometry, input against the
// camera's table, screenshots of a known scene, and the lock under a writer
// thread.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include <Eigen/Geometry>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
#include "tests/support/lit_scene.h"
#include "tests/support/support.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::views {
namespace {

using items::Camera;

class ViewTest : public ::testing::Test {
 protected:
  // The application comes first because Qt cannot construct a widget without one. Showing is left
  // to the tests, so a test can fill the scene beforehand or work on a hidden view.
  void SetUp() override {
    test::viewApp();
    view = std::make_unique<GLViewWidget>();
    view->resize(800, 600);
  }
  void show() {
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), 10000));
  }
  // sendEvent delivers synchronously, so the camera can be checked on the next line. A move
  // changes no button, hence NoButton, while `buttons` says which ones are held.
  void move(QPointF to, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = {}) {
    QMouseEvent e(QEvent::MouseMove, to, view->mapToGlobal(to), Qt::NoButton, buttons, mods);
    QCoreApplication::sendEvent(view.get(), &e);
  }
  // `delta` is the angle delta, 120 for one notch of a common wheel; the pixel delta stays empty.
  void wheel(QPoint delta, Qt::KeyboardModifiers mods = {}) {
    QWheelEvent e(QPointF(400, 300), view->mapToGlobal(QPointF(400, 300)), QPoint(), delta,
                  Qt::NoButton, mods, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.get(), &e);
  }
  Eigen::Matrix3d rotation() { return view->camera().get_view_matrix().matrix33(); }
  std::unique_ptr<GLViewWidget> view;
};

Eigen::Matrix3d rot(double deg, Eigen::Vector3d axis) {
  return Eigen::AngleAxisd(deg * std::numbers::pi / 180, axis.normalized()).toRotationMatrix();
}

TEST_F(ViewTest, GeometryAt800By600) {
  show();
  EXPECT_EQ(view->deviceWidth(), 800);
  EXPECT_EQ(view->deviceHeight(), 600);
  EXPECT_DOUBLE_EQ(view->deviceRatio(), 0.75);
  EXPECT_EQ(view->getViewport(), (std::array<int, 4>{0, 0, 800, 600}));
  // The camera's aspect divides by height + 1, hence 601, whereas deviceRatio above is plain
  // height over width.
  EXPECT_NEAR(view->camera()._aspect, 800.0 / 601.0, 1e-12);
  // At distance 10 with a 45 degree field of view the visible height is 2 * 10 * tan(22.5°) =
  // 8.2843, and over 600 pixels that gives 0.0138071 per pixel.
  EXPECT_NEAR(view->pixelSize(), 0.0138071187, 1e-7);
  EXPECT_EQ(view->pixelSize(Eigen::Vector3d(0, 0, 20)), 0.0) << "behind the camera";
  EXPECT_EQ(view->bg_color, (ViewState::Color{0.7f, 0.7f, 0.7f, 1.0f}));
  // Integer channels are scaled from 0..255 to 0..1, and the omitted alpha becomes 1.
  view->setBackgroundColor({255, 0, 0});
  EXPECT_EQ(view->bg_color, (ViewState::Color{1, 0, 0, 1}));
  EXPECT_TRUE(view->context()->format().profile() == QSurfaceFormat::CompatibilityProfile);
}

TEST_F(ViewTest, MouseWheelAndKeysMoveTheCameraAsTheTableSays) {
  show();
  struct Drag {
    const char* name;
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers mods;
    Eigen::Matrix3d expected;
  };
  // Every row drags 10 pixels to the right. A plain left drag turns one degree per pixel about y,
  // Alt turns 0.2 degrees per pixel about z, and Ctrl divides either by ten. With the right button
  // held, alone or with the left, the view must not turn.
  const Drag drags[] = {
      {"left", Qt::LeftButton, {}, rot(10, {0, 1, 0})},
      {"left ctrl", Qt::LeftButton, Qt::ControlModifier, rot(1, {0, 1, 0})},
      {"left alt", Qt::LeftButton, Qt::AltModifier, rot(2, {0, 0, 1})},
      {"left ctrl alt", Qt::LeftButton, Qt::ControlModifier | Qt::AltModifier, rot(0.2, {0, 0, 1})},
      {"right", Qt::RightButton, {}, Eigen::Matrix3d::Identity()},
      {"left and right", Qt::LeftButton | Qt::RightButton, {}, Eigen::Matrix3d::Identity()},
  };
  for (const Drag& d : drags) {
    SCOPED_TRACE(d.name);
    view->reset();
    // The press is the same for every row; the buttons and modifiers sent with the move select the
    // action.
    QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(100, 100));
    move(QPointF(110, 100), d.buttons, d.mods);
    EXPECT_LE((rotation() - d.expected).cwiseAbs().maxCoeff(), 1e-5);
    // Orbiting keeps the distance: the view matrix still puts the centre 10 units in front of the
    // eye.
    EXPECT_NEAR(view->camera().get_view_matrix()(2, 3), -10, 1e-5);
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(110, 100));
  }

  // Shift locks to the dominant axis from the press (equal: vertical).
  view->reset();
  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(100, 100));
  move(QPointF(103, 96), Qt::LeftButton, Qt::ShiftModifier);
  // Offsets from the press are (+3, -4) and then (+7, -7). Vertical wins both times, so the total
  // is -7 degrees about x and the horizontal part is dropped.
  move(QPointF(107, 93), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_LE((rotation() - rot(-7, {1, 0, 0})).cwiseAbs().maxCoeff(), 1e-5);
  // Without Shift, then with: from the press again, (+10, +1) locked.
  view->reset();
  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(100, 100));
  move(QPointF(110, 100), Qt::LeftButton);
  // The last step alone is (0, +1), which would lock to vertical. Measured from the press it is
  // (+10, +1), so horizontal wins and the 10 degree turn stands without a tilt.
  move(QPointF(110, 101), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_LE((rotation() - rot(10, {0, 1, 0})).cwiseAbs().maxCoeff(), 1e-5);

  // Middle button pans with the pointer.
  view->reset();
  QTest::mousePress(view.get(), Qt::MiddleButton, {}, QPoint(100, 100));
  move(QPointF(110, 120), Qt::MiddleButton);
  const Matrix4x4 v = view->camera().get_view_matrix();
  // World units per pixel of panning: 0.002 * distance 10 * tan(22.5°) = 0.0082843. Window y grows
  // downwards and camera y upwards, hence the minus sign on the 20 pixels below.
  const double s = 0.002 * 10 * std::tan(std::numbers::pi / 8);
  EXPECT_NEAR(v(0, 3), 10 * s, 1e-5);
  EXPECT_NEAR(v(1, 3), -20 * s, 1e-5);

  // Wheel: dolly, Ctrl zooms within 1..179 degrees, x first.
  view->reset();
  // The dolly uses the same scale as the pan: 120 * 0.0082843 = 0.99411, taking the distance from
  // 10 to 9.00589.
  wheel(QPoint(0, 120));
  EXPECT_NEAR(view->camera().get_view_matrix()(2, 3), -9.00589, 1e-4);
  view->reset();
  // Zooming multiplies the field of view by 0.999 per delta unit: 45 * 0.999^120 = 39.909.
  wheel(QPoint(120, 0), Qt::ControlModifier);
  EXPECT_NEAR(view->camera()._fov, 39.909, 1e-3);
  // With both deltas set, x = 30 is used and y = -120 ignored; otherwise the angle would grow.
  wheel(QPoint(30, -120), Qt::ControlModifier);
  EXPECT_NEAR(view->camera()._fov, 39.909 * std::pow(0.999, 30), 1e-3);
  wheel(QPoint(0, 100000), Qt::ControlModifier);
  EXPECT_EQ(view->camera()._fov, 1.0);
  wheel(QPoint(0, -100000), Qt::ControlModifier);
  EXPECT_EQ(view->camera()._fov, 179.0);

  // Keys: "1" prints the pose, "2" puts the camera back, fov kept.
  view->camera().set_vector6d({1.5, -2, 10, 0.25, 45, -90});
  {
    // Capturing is confined to this block, so the text compared is what the key press printed.
    test::StdoutCapture out;
    QTest::keyClick(view.get(), Qt::Key_1);
    EXPECT_EQ(out.text(), "camera:  [  1.500,  -2.000,  10.000,   0.250,  45.000, -90.000]\n");
  }
  QTest::keyClick(view.get(), Qt::Key_2);
  const auto pose = view->camera().get_vector6d();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(pose[i], i == 2 ? -10 : 0, 1e-4);
  // The 179 is left over from the wheel clamp above, so this check depends on no reset() in
  // between.
  EXPECT_EQ(view->camera()._fov, 179.0);
}

// Without a press there is no start point to measure a drag from, so the move must leave the
// camera as it was and merely record the pointer position.
TEST_F(ViewTest, AMoveBeforeAnyPressIsIgnored) {
  const Matrix4x4 before = view->camera().get_view_matrix();
  move(QPointF(300, 300), Qt::LeftButton);
  EXPECT_EQ(view->camera().get_view_matrix(), before);
  EXPECT_EQ(view->last_pos, QPointF(300, 300));
}

TEST_F(ViewTest, ScreenshotsShowTheLitQuadWhereTheCameraPutsIt) {
  auto light = GLGraphicsItem::create<items::PointLight>(
      {}, items::PointLightOptions{.pos = {0, 0, 2}, .ambient = {1, 1, 1}, .diffuse = {1, 1, 1},
                                   .specular = {1, 1, 1}});
  items::MeshItemOptions options = test::planeOptions(2, 2);
  options.lights = {light};
  options.material = test::colourMaterial({0.5, 0.25, 0.1});
  auto quad = GLGraphicsItem::create<items::GLMeshItem>({}, std::move(options));
  // Adding the mesh also brings its light into the view's light group; the light is not added
  // separately.
  view->addItem(quad);
  EXPECT_EQ(quad->view(), view.get());
  EXPECT_EQ(view->light_group().items().size(), 1u);
  show();
  cv::Mat image = view->readImage();
  ASSERT_EQ(image.size(), cv::Size(800, 600));
  const cv::Vec3b bg(179, 179, 179);  // 0.7 in BGR
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(799, 0), cv::Point(0, 599),
                                  cv::Point(799, 599)}) {
    EXPECT_LE(cv::norm(image.at<cv::Vec3b>(corner), bg, cv::NORM_INF), 1) << corner;
  }
  // Head-on white light at distance 2; the eye at (0, 0, 10) makes the
  // specular term spec = 1 at the centre.
  const double att = 1 / (1 + 0.02 + 0.004);
  // The colour is listed in reverse because the image is BGR. Red, for example, comes to 0.5 * 1.2
  // * 0.9766 * 255, about 149.
  const cv::Vec3d expected = cv::Vec3d(0.1, 0.25, 0.5) * 1.2 * att * 255;
  // at() takes row before column, so this is the pixel x = 400, y = 300.
  const cv::Vec3b centre = image.at<cv::Vec3b>(300, 400);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(centre[i], expected[i], 2.0) << i;

  // After an orbit the quad's corner lands where the camera projects it.
  view->camera().orbit(0, 30, 0);
  image = view->readImage();
  const Matrix4x4 pv = view->camera().get_proj_view_matrix();
  // The quad spans -1 to 1 in x and y, so 0.8 lies just inside its corner and the 1.2 used below
  // just outside. Together they bracket the edge after the orbit.
  const double corner[3] = {0.8, 0.8, 0};
  const std::vector<double> ndc = pv * std::span<const double>(corner);
  const int px = static_cast<int>((ndc[0] + 1) / 2 * 800);
  // NDC y points up and image rows run down, hence 1 - y; y = 1 maps to row 0 and y = 0 to row
  // 300.
  const int py = static_cast<int>((1 - ndc[1]) / 2 * 600);
  EXPECT_GT(cv::norm(image.at<cv::Vec3b>(py, px), bg, cv::NORM_INF), 20);
  const std::vector<double> out = pv * std::span<const double>(std::array<double, 3>{1.2, 1.2, 0});
  const int qx = static_cast<int>((out[0] + 1) / 2 * 800);
  const int qy = static_cast<int>((1 - out[1]) / 2 * 600);
  EXPECT_LE(cv::norm(image.at<cv::Vec3b>(qy, qx), bg, cv::NORM_INF), 1);

  view->removeItem(quad);
  EXPECT_EQ(quad->view(), nullptr);
  EXPECT_EQ(quad->light_count(), 0);
  EXPECT_EQ(view->light_group().items().size(), 1u) << "lights stay";
}

// Draws nothing and counts paint calls, which lets another thread wait until a new frame has been
// painted.
class FrameCounter : public GLGraphicsItem {
 public:
  explicit FrameCounter(Passkey key) : GLGraphicsItem(key) {}
  void paint(Camera&) override { frames.increment(); }
  test::Counter frames;
};

// The GUI thread paints from a timer while a second thread changes the item list, so both contend
// for the view's lock. The atomics carry the writer's outcome back to the GUI thread.
TEST_F(ViewTest, AWriterThreadAddsAndRemovesWhileTimerRepaints) {
  auto counter = GLGraphicsItem::create<FrameCounter>();
  view->addItem(counter);
  show();
  test::StdoutCapture out;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, view.get(), [&] { view->update(); });
  timer.start(10);
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
  auto item = GLGraphicsItem::create<GLGraphicsItem>();
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      view->addItem(item);
      view->removeItem(item);
      // Every hundred changes wait for a frame, so frames and changes
      // interleave however fast either side runs.
      if (i % 100 == 99 && !counter->frames.waitFor(counter->frames.value() + 1,
                                                    std::chrono::seconds(60))) {
        // Breaking out still sets `done`, so the GUI loop ends promptly and `stalled` tells this
        // case from a normal finish.
        stalled = true;
        break;
      }
    }
    done = true;
  });
  // The wait has to keep the event loop running: the frames the writer waits for are painted on
  // this thread.
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < 180000) QTest::qWait(5);
  timer.stop();
  // Joined ahead of the assertions, because a failing ASSERT returns early and destroying a
  // joinable std::thread terminates the program.
  writer.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(stalled) << "no frame came while the writer waited";
  // 1000 changes with a wait after each hundred make ten waits, and each of them needs a further
  // frame.
  EXPECT_GE(counter->frames.value(), 10);
  EXPECT_EQ(out.text(), "") << "every frame completed";
  EXPECT_EQ(item->view(), nullptr);
  // The counter is the one item left; the writer's item went out with its last removal.
  EXPECT_EQ(view->item_group().items().size(), 1u);
  EXPECT_EQ(view->rw_lock.readers(), 0);
  EXPECT_FALSE(view->rw_lock.writeHeld());
}

// Refuses to be attached but accepts a null view, so detaching it during cleanup still works.
class Refuser : public GLGraphicsItem {
 public:
  explicit Refuser(Passkey key) : GLGraphicsItem(key) {}
  void setView(GLViewHost* v) override {
    if (v) throw std::runtime_error("not here");
    GLGraphicsItem::setView(v);
  }
};

TEST_F(ViewTest, ARefusingItemLeavesTheLockFree) {
  auto parent = GLGraphicsItem::create<GLGraphicsItem>();
  // The refusing item is a child, so the exception arises while addItem is working through the
  // parent's tree. The returned handle is dropped; the parent keeps the child alive.
  GLGraphicsItem::create<Refuser>({parent});
  EXPECT_THROW_MSG(view->addItem(parent), std::runtime_error, "not here");
  EXPECT_FALSE(view->rw_lock.writeHeld());
  view->clear();  // would wait for ever on a held lock
  EXPECT_TRUE(view->item_group().items().empty());
}

}  // namespace
}  // namespace tavixsdk::vistane::views
