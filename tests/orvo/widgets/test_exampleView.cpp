// The example viewer on the test's own X server: its scene, its ticks, show
// and its loop, the 2D window, and the view drawn again after it moved into
// that window.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLayout>
#include <QTest>
#include <QTimer>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/items/GLWedgeSensorItem.h"
#include "tavixsdk/orvo/widgets/widgets.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"
#include "tests/orvo/widgets/viewer_test.h"
#include "tests/support/press_replay.h"
#include "tests/support/support.h"
#include "tests/vistane/views/view_fixture.h"
#include "tavix_paths.h"

namespace tavixsdk::test {
namespace {

using orvo::widgets::ExampleView;
using orvo::widgets::ExampleViewOptions;
using tavixInterface::OutputType;
using tavixInterface::SensorTypes;
using vistane::utils::toolbox::ToolBox;

// Every test gets its own fixture, so no files or types are shared between tests. Views made in a
// test body are locals and are destroyed before the fixture's members, so the types and the
// directory outlive them.
class Viewer : public ::testing::Test {
 protected:
  void SetUp() override {
    viewApp();
    // The files are empty and only their names differ, and they must exist before fromDirectory()
    // reads the directory. "Other" is written like the rest, although the viewer is expected to
    // refuse it.
    for (const char* n : {"Orvo", "OrvoB", "Quillon", "Finger", "XFingerY", "Other"}) dir.write(n, "");
    types = std::make_unique<SensorTypes>(SensorTypes::fromDirectory(dir.path()));
  }
  std::unique_ptr<TypedView> make(const std::string& type, const std::string& machine = "x86_64") {
    return std::make_unique<TypedView>(type, *types, ExampleViewOptions{.machine = machine});
  }
  void showAndWait(QWidget* w) {
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 10000));
  }
  TempDir dir;
  std::unique_ptr<SensorTypes> types;
};

// --- scene -------------------------------------------------------------------------------

TEST_F(Viewer, SceneOrderOnADesktopAndOnAarch64) {
  struct Case {
    const char* machine;
    int items;
  };
  // Only the exact machine name "aarch64" reduces the scene to the sensor item. "armv7l" is also
  // an ARM name and still gets all four items.
  for (const Case c : {Case{"x86_64", 4}, Case{"aarch64", 1}, Case{"armv7l", 4}}) {
    SCOPED_TRACE(c.machine);
    auto view = make("Orvo", c.machine);
    const auto& items = view->item_group().items();
    // This has to be an ASSERT, since the checks below index into the items and would read past
    // the end of a shorter list.
    ASSERT_EQ(static_cast<int>(items.size()), c.items);
    // The group keeps equal depth values in the order they were added; the
    // title's depth value (100) puts it last.
    if (c.items == 4) {
      EXPECT_EQ(items[0], view->griditem);
      EXPECT_EQ(items[1], view->axis);
      EXPECT_EQ(items[2], view->orvo_sensor);
      EXPECT_EQ(items[3], view->text);
    } else {
      EXPECT_EQ(items[0], view->orvo_sensor);
    }
    // The axis belongs to the scene but starts hidden, on every machine. With "aarch64" the item
    // still exists as a member, though it is not in the group.
    EXPECT_FALSE(view->axis->visible());
    // The light reaches the view through the sensor item's tree only.
    const auto& lights = view->light_group().items();
    EXPECT_NE(std::find(lights.begin(), lights.end(), view->light), lights.end());
    for (const auto& item : items) EXPECT_NE(item, view->light);
  }
}

TEST_F(Viewer, BackgroundCameraAndPlacements) {
  auto view = make("Orvo");
  // One step of an 8-bit channel is 1/255, about 0.0039, so the tolerance of 1e-3 tells 237 from
  // 236 or 238.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(view->bg_color[i], 237 / 255.0, 1e-3);
  EXPECT_EQ(view->bg_color[3], 1);
  const auto pose = view->camera().get_vector6d();
  const double want[6] = {-0.17, -2.948, -10.364, -82.569, -63.994, -5.507};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(pose[i], want[i], 1e-4) << i;

  using vistane::GLGraphicsItem;
  const Eigen::Vector3d X(1, 0, 0), Z(0, 0, 1);
  // An item built at the origin supplies the transform that the item class applies by itself. The
  // expectations below then cover only what the viewer adds around it.
  const Eigen::Matrix4d text0 = GLGraphicsItem::create<vistane::items::GLTextItem>(
                                    {}, vistane::items::TextOptions{.text = "x", .pos = {0, 0, 0}})
                                    ->transform()
                                    .matrix44();
  const Eigen::Matrix4d grid0 = GLGraphicsItem::create<vistane::items::GLGridItem>({})->transform().matrix44();
  // With column vectors the rightmost factor acts first: turn, scale, the item's own transform,
  // then the move. If text0 were the identity, (1, 0, 0) would turn to (0, 1, 0), shrink to (0,
  // 0.12, 0) and land at (2.2, -4.94, 0.05).
  expectNear(view->text->transform().matrix44(), T(2.2, -5.06, 0.05) * text0 * S(0.12) * R(90, Z));
  // The turn stands to the left of grid0, so it acts after the grid's own transform and about the
  // outer X axis. It takes +Y to +Z.
  expectNear(view->griditem->transform().matrix44(), R(90, X) * grid0);
  const auto dome = std::dynamic_pointer_cast<orvo::OrvoSensorItem>(view->orvo_sensor);
  ASSERT_TRUE(dome);
  EXPECT_FALSE(dome->_has1DTexture());
}

TEST_F(Viewer, ItemByTypeThroughTheViewer) {
  EXPECT_TRUE(std::dynamic_pointer_cast<orvo::GLWedgeSensorItem>(make("Quillon")->orvo_sensor));
  // "Finger" sits in the middle of this name, so the choice of item cannot depend on the whole
  // name or on its start.
  EXPECT_TRUE(std::dynamic_pointer_cast<orvo::GLFingerTipItem>(make("XFingerY")->orvo_sensor));
  // The temporary view is gone at the end of this statement. The cast returns a shared_ptr that
  // shares ownership, so the item stays alive for the checks below.
  const auto b = std::dynamic_pointer_cast<orvo::OrvoSensorItem>(make("OrvoB")->orvo_sensor);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->_has1DTexture());
  EXPECT_THROW_MSG(make("Other"), std::runtime_error, "No sensor type SensorType.Other!");
}

TEST_F(Viewer, BuiltForTheKitsPressSensor) {
  PressReplay replay = openPressReplay(TAVIX_PRESS_DIR);
  ASSERT_EQ(replay.sensor->sensor_type().name(), "Orvo");
  const long before = replay.sensor.use_count();
  ExampleView view(replay.sensor);
  EXPECT_EQ(view.sensor, replay.sensor);
  // The view must add exactly one owner. A further shared_ptr kept by an item or a callback would
  // raise the count by more and fail here.
  EXPECT_EQ(replay.sensor.use_count(), before + 1);
  const auto dome = std::dynamic_pointer_cast<orvo::OrvoSensorItem>(view.orvo_sensor);
  ASSERT_TRUE(dome);
  EXPECT_FALSE(dome->_has1DTexture());
  EXPECT_EQ(view.app, QApplication::instance()) << "the running application is reused";
}

TEST_F(Viewer, NullSensorIsRefused) {
  EXPECT_THROW_MSG(ExampleView(nullptr), std::invalid_argument, "ExampleView needs a sensor, got None");
}

TEST_F(Viewer, TimerIsRegisteredAndOwnedByTheView) {
  auto view = make("Orvo");
  QObject* timer = ToolBox::get_widget("timer");
  ASSERT_NE(timer, nullptr);
  // A QObject parent deletes its children, so the timer goes away together with the view.
  EXPECT_EQ(timer->parent(), view.get());
  EXPECT_EQ(qobject_cast<QTimer*>(timer)->interval(), 10);
}

// --- ticks -------------------------------------------------------------------------------

TEST_F(Viewer, TickWithoutCallbackOnlyRepaints) {
  auto view = make("Orvo");
  const auto before = view->updateRequests();
  // The slot is called directly and no event loop runs in between, which makes the exact count of
  // repaint requests predictable.
  view->onTimeout();
  EXPECT_EQ(view->updateRequests(), before + 1);
}

TEST_F(Viewer, SecondCallbackReplacesTheFirst) {
  auto view = make("Orvo");
  int first = 0, second = 0;
  view->setCallback([&] { ++first; });
  view->onTimeout();
  view->setCallback([&] { ++second; });
  view->onTimeout();
  view->onTimeout();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST_F(Viewer, FailingCallbackRequestsNoRepaintAndIsReportedOncePerFailure) {
  auto view = make("Orvo");
  std::string message = "boom";
  bool fail = true;
  // The lambda captures by reference, so changing message or fail later steers the callback
  // already installed.
  view->setCallback([&] {
    if (fail) throw std::runtime_error(message);
  });
  const auto before = view->updateRequests();
  // Each call captures afresh and returns only the reports of its own ticks. Both streams are
  // searched, so it does not matter which one carries the report.
  const auto reportsDuring = [&](int ticks) {
    StreamCapture out(StreamCapture::Stream::Out);
    StreamCapture err(StreamCapture::Stream::Err);
    for (int i = 0; i < ticks; ++i) view->onTimeout();
    const std::string text = out.text() + err.text();
    int count = 0;
    for (auto at = text.find("std::runtime_error: "); at != std::string::npos;
         at = text.find("std::runtime_error: ", at + 1)) {
      ++count;
    }
    return count;
  };
  // Five ticks fail with the same text and give one report, so repeats are suppressed by comparing
  // with the previous failure.
  EXPECT_EQ(reportsDuring(5), 1);
  EXPECT_EQ(view->updateRequests(), before);
  message = "another";
  EXPECT_EQ(reportsDuring(3), 1) << "a new text is reported";
  fail = false;
  EXPECT_EQ(reportsDuring(1), 0);
  // The eight failing ticks so far (5 + 3) added no request, and the single good one added one.
  EXPECT_EQ(view->updateRequests(), before + 1);
  fail = true;
  EXPECT_EQ(reportsDuring(2), 1) << "after a good tick the same failure is reported again";
}

TEST_F(Viewer, ShowReturnsWhenTheLoopEndsAndTicksOnlyRunInIt) {
  auto view = make("Orvo");
  view->resize(200, 150);
  int ticks = 0;
  bool shown = false;
  view->setCallback([&] {
    // Visibility is recorded inside the tick because the window may already be closed once show()
    // returns.
    shown = view->isVisible();
    // A few ticks, then the loop is asked to end (Qt 6 closes the windows).
    if (++ticks == 3) QCoreApplication::quit();
  });
  QCoreApplication::processEvents();
  EXPECT_EQ(ticks, 0) << "no tick before the loop runs";
  view->show();
  // A lower bound, because a further tick may still run between the request to quit and the end of
  // the loop.
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(shown);
}

// --- setters on the real items --------------------------------------------------------------

TEST_F(Viewer, SettersReachTheRealItems) {
  auto view = make("Orvo");
  const int sizes[] = {14, 26, 3};
  view->setMarker(cv::Mat(3, sizes, CV_32F, cv::Scalar(12.5f)));
  // The 14 x 26 grid of three-component markers is flattened to one pose per marker, 14 * 26 =
  // 364.
  EXPECT_EQ(view->orvo_sensor->marker->poses().rows, 364);
  view->setMarkerUnorder((cv::Mat_<float>(2, 2) << 10, 20, 390, 680));
  // Two rows of coordinates give two poses, so the unordered markers replace the earlier 364
  // instead of adding to them.
  EXPECT_EQ(view->orvo_sensor->marker->poses().rows, 2);
  // This call and the two after it have no expectation of their own. They fail the test only by
  // throwing.
  view->setForceFlow(cv::Mat(35, 20, CV_32FC3, cv::Scalar(0.1, 0, 0)), cv::Mat(1, 6, CV_64F, cv::Scalar(1)),
                     cv::Mat(35, 20, CV_32FC3, cv::Scalar(1, 2, 3)));
  view->setDepth(cv::Mat(701, 401, CV_32F, cv::Scalar(0.5)));
  view->setMarkerFlow(cv::Mat(5, 3, CV_32F, cv::Scalar(1)), cv::Mat(5, 3, CV_32F, cv::Scalar(2)));
}

TEST_F(Viewer, FingertipViewRefusesUnorderedMarkersWithoutChangingTheItem) {
  auto view = make("Finger");
  view->setMarker(cv::Mat(7, 3, CV_32F, cv::Scalar(1)));
  EXPECT_THROW_MSG(view->setMarkerUnorder(cv::Mat(4, 2, CV_32F, cv::Scalar(1))), std::logic_error,
                   "'GLFingerTipItem' object has no attribute 'get_3d_marker'");
  // Still the seven poses from setMarker, not four, so the refusal must come before the item is
  // touched.
  EXPECT_EQ(view->orvo_sensor->marker->poses().rows, 7);
}

TEST_F(Viewer, WedgeTakesItsForceGridThroughTheViewer) {
  auto view = make("Quillon");
  view->setForceFlow(cv::Mat(20, 11, CV_32FC3, cv::Scalar(0, 0, 0.3)), cv::Mat(1, 6, CV_64F, cv::Scalar(0)),
                     cv::Mat(20, 11, CV_32FC3, cv::Scalar(1, 2, 3)));
  // The grids keep the shape accepted above, which leaves the seventh force value as the only
  // reason to refuse. Their contents are never filled in, as only the shapes matter here.
  EXPECT_THROW_MSG(view->setForceFlow(cv::Mat(20, 11, CV_32FC3), cv::Mat(1, 7, CV_64F), cv::Mat(20, 11, CV_32FC3)),
                   std::invalid_argument, "res_force must hold six values (Fx, Fy, Fz, Tx, Ty, Tz), got shape (1, 7)");
}

}  // namespace
}  // namespace tavixsdk::test
