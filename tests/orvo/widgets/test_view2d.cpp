// The viewer's 2D window: its layout, what each image view shows, the
// argument check, and the 3D view drawn again after it moved into the
// window. The panel registry only grows within a process: tests that need
// a fresh "tb" window skip when another test of the run made one (ctest
// runs one test per process).

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLayout>
#include <QOpenGLContext>
#include <QTest>
#include <opencv2/core.hpp>

#include "tavixsdk/orvo/widgets/widgets.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"
#include "tests/orvo/widgets/viewer_test.h"
#include "tests/support/support.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::test {
namespace {

using orvo::widgets::ExampleView;
using orvo::widgets::ExampleViewOptions;
using tavixInterface::OutputType;
using tavixInterface::SensorTypes;
using vistane::utils::toolbox::ImageViewItem;
using vistane::utils::toolbox::ToolBox;

bool windowExists(const char* label) {
  try {
    ToolBox::get_window(label);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

class View2dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowExists("tb")) GTEST_SKIP() << "another test of this run opened the 2D window";
    viewApp();
    for (const char* n : {"Orvo", "OrvoB", "Quillon", "Finger"}) dir.write(n, "");
    types = std::make_unique<SensorTypes>(SensorTypes::fromDirectory(dir.path()));
    view = std::make_unique<TypedView>("Orvo", *types, ExampleViewOptions{.machine = "x86_64"});
  }
  void TearDown() override {
    // The window owns the view once it moved there; give it back first so
    // each is destroyed once.
    if (view && view->parentWidget()) view->setParent(nullptr);
  }
  QWidget* waitForWindow() {
    QWidget* window = ToolBox::get_window("tb");
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    return window;
  }
  TempDir dir;
  std::unique_ptr<SensorTypes> types;
  std::unique_ptr<TypedView> view;
};

int xIn(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(0, 0)).x(); }

TEST_F(View2dTest, ViewsLeftToRightThenThe3dView) {
  const auto v2d = view->create2d({OutputType::Depth, OutputType::Rectify});
  EXPECT_EQ(view->_view2d, v2d);
  QWidget* window = waitForWindow();
  EXPECT_EQ(window->size(), QSize(1100, 600));
  ASSERT_EQ(v2d->winlist.size(), 2u);
  ImageViewItem* depth = v2d->winlist.at(OutputType::Depth);
  ImageViewItem* rectify = v2d->winlist.at(OutputType::Rectify);
  EXPECT_EQ(ToolBox::get_widget("Depth"), depth);
  EXPECT_EQ(ToolBox::get_widget("Rectify"), rectify);
  EXPECT_EQ(ToolBox::get_widget("3d_view"), view.get());
  EXPECT_EQ(view->window(), window);
  EXPECT_LT(xIn(depth, window), xIn(rectify, window));
  EXPECT_LT(xIn(rectify, window), xIn(view.get(), window));
  EXPECT_EQ(depth->imageSize(), QSize(300, 500));
}

TEST_F(View2dTest, NoTypesHoldsOnlyThe3dView) {
  const auto v2d = view->create2d(std::vector<OutputType>{});
  QWidget* window = waitForWindow();
  EXPECT_TRUE(v2d->winlist.empty());
  EXPECT_EQ(window->size(), QSize(1100, 600));
  EXPECT_EQ(view->window(), window);
  QWidget* group = view->parentWidget();
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->layout(), nullptr);
  EXPECT_EQ(group->layout()->count(), 1);
  EXPECT_EQ(group->findChildren<ImageViewItem*>().size(), 0);
}

TEST_F(View2dTest, DepthThroughJetAsBgrTimes255) {
  const auto v2d = view->create2d({OutputType::Depth});
  // 0 and below, the middle, 1 and above: entries 0, 63 and 127.
  const cv::Mat depth = (cv::Mat_<float>(2, 3) << 0, 0.5f, 2, -1, 0.999f, 1);
  const cv::Mat before = depth.clone();
  v2d->setData(OutputType::Depth, depth);
  const cv::Mat shown = v2d->winlist.at(OutputType::Depth)->get();
  ASSERT_EQ(shown.type(), CV_8UC3);
  ASSERT_EQ(shown.size(), cv::Size(3, 2));
  const cv::Mat& jet = vistane::utils::jet_data();
  // The table's float32 quotients times 255 in float32, truncated, in B, G,
  // R order: what numpy's float32 arithmetic and astype(uint8) give.
  const auto bgrOf = [&](int entry) {
    cv::Vec3b bgr;
    for (int c = 0; c < 3; ++c) bgr[2 - c] = static_cast<uchar>(jet.at<float>(entry, c) * 255.0f);
    return bgr;
  };
  const int entries[2][3] = {{0, 63, 127}, {0, 126, 127}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(shown.at<cv::Vec3b>(r, c), bgrOf(entries[r][c])) << r << "," << c;
  }
  // Jet's ends, by hand: dark blue first, dark red last.
  EXPECT_GT(shown.at<cv::Vec3b>(0, 0)[0], 100);
  EXPECT_EQ(shown.at<cv::Vec3b>(0, 0)[2], 0);
  EXPECT_GT(shown.at<cv::Vec3b>(0, 2)[2], 100);
  EXPECT_EQ(shown.at<cv::Vec3b>(0, 2)[0], 0);
  EXPECT_EQ(cv::norm(depth, before, cv::NORM_INF), 0);
}

TEST_F(View2dTest, RectifyIsShownUnchanged) {
  const auto v2d = view->create2d({OutputType::Rectify, OutputType::Depth});
  cv::Mat img(701, 401, CV_8UC3);
  cv::randu(img, 0, 256);
  v2d->setData(OutputType::Rectify, img);
  const cv::Mat shown = v2d->winlist.at(OutputType::Rectify)->get();
  ASSERT_EQ(shown.size(), img.size());
  EXPECT_EQ(cv::norm(shown, img, cv::NORM_INF), 0);
  // No image keeps the one shown; the Depth view is still empty.
  v2d->setData(OutputType::Rectify, cv::Mat());
  EXPECT_EQ(cv::norm(v2d->winlist.at(OutputType::Rectify)->get(), img, cv::NORM_INF), 0);
  EXPECT_TRUE(v2d->winlist.at(OutputType::Depth)->get().empty());
}

TEST_F(View2dTest, SameTypeTwiceUpdatesOnlyTheSecondView) {
  const auto v2d = view->create2d({OutputType::Difference, OutputType::Difference});
  auto* second = v2d->winlist.at(OutputType::Difference).data();
  auto* first = qobject_cast<ImageViewItem*>(ToolBox::get_widget("Difference"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ToolBox::get_widget("Difference_1"), second);
  v2d->setData(OutputType::Difference, cv::Mat(20, 30, CV_8UC3, cv::Scalar(9, 8, 7)));
  EXPECT_TRUE(first->get().empty());
  EXPECT_EQ(second->get().at<cv::Vec3b>(19, 29), cv::Vec3b(9, 8, 7));
}

TEST_F(View2dTest, SecondCreate2dReusesTheWindowAndTheFirstKeepsItsViews) {
  const auto first = view->create2d({OutputType::Depth});
  QWidget* window = waitForWindow();
  QWidget* first_group = view->parentWidget();
  const auto second = view->create2d({OutputType::Rectify});
  EXPECT_EQ(ToolBox::get_window("tb"), window);
  EXPECT_EQ(view->_view2d, second);
  EXPECT_NE(view->parentWidget(), first_group) << "the 3D view moved into the new group";
  EXPECT_EQ(view->window(), window);
  first->setData(OutputType::Depth, cv::Mat(4, 5, CV_32F, cv::Scalar(0)));
  second->setData(OutputType::Rectify, cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_FALSE(first->winlist.at(OutputType::Depth)->get().empty());
  EXPECT_FALSE(second->winlist.at(OutputType::Rectify)->get().empty());
}

TEST_F(View2dTest, SetDataErrors) {
  const auto v2d = view->create2d({OutputType::Depth});
  EXPECT_THROW_MSG(v2d->setData(OutputType::Rectify, cv::Mat(2, 2, CV_8U)), std::out_of_range,
                   "OutputType.Rectify");
  EXPECT_THROW_MSG(v2d->setData(OutputType::Depth, cv::Mat()), std::invalid_argument,
                   "img must be a two-dimensional depth map for OutputType.Depth");
  EXPECT_TRUE(v2d->winlist.at(OutputType::Depth)->get().empty());
}

TEST_F(View2dTest, ValueArgumentsMustAllBeOutputTypes) {
  const std::vector<utils::Value> bad{tavixInterface::outputTypeValue(OutputType::Depth), utils::Value(3)};
  EXPECT_THROW_MSG(view->create2d(bad), std::invalid_argument,
                   "All arguments must be of type {Sensor.OutputType}");
  EXPECT_FALSE(windowExists("tb")) << "no window before the check";
  EXPECT_EQ(view->_view2d, nullptr);
  const std::vector<utils::Value> good{tavixInterface::outputTypeValue(OutputType::Depth),
                                       tavixInterface::outputTypeValue(OutputType::Rectify)};
  const auto v2d = view->create2d(good);
  EXPECT_EQ(v2d->winlist.size(), 2u);
}

TEST_F(View2dTest, ParentIsRequired) {
  EXPECT_THROW_MSG(ExampleView::View2d({OutputType::Depth}, nullptr), std::invalid_argument,
                   "View2d() missing 1 required keyword-only argument: 'parent'");
  EXPECT_FALSE(windowExists("tb"));
}

// Qt destroys a shown QOpenGLWidget's context when it changes window,
// unless the application shares its GL contexts; the items' GL objects
// belong to that context, so the view must draw the same picture in its
// new window.
TEST_F(View2dTest, DrawnViewDrawsTheSamePictureAfterMovingIntoTheWindow) {
  view->setFixedSize(240, 180);
  view->setDepth(cv::Mat(350, 200, CV_32F, cv::Scalar(0.3)));
  view->setMarker(cv::Mat(10, 3, CV_32F, cv::Scalar(5)));
  view->QWidget::show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), 10000));
  const cv::Mat alone = view->readImage();
  ASSERT_EQ(alone.size(), cv::Size(240, 180));
  // Something besides the background is drawn.
  cv::Mat diff;
  cv::absdiff(alone, cv::Scalar(237, 237, 237), diff);
  ASSERT_GT(cv::countNonZero(diff.reshape(1)), 1000);

  int destroyed = 0;
  QObject::connect(view->context(), &QOpenGLContext::aboutToBeDestroyed, [&] { ++destroyed; });
  view->create2d({OutputType::Rectify});
  waitForWindow();
  EXPECT_EQ(destroyed, 0) << "the context outlives the move";
  const cv::Mat moved = view->readImage();
  ASSERT_EQ(moved.size(), alone.size());
  EXPECT_EQ(cv::norm(moved, alone, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace tavixsdk::test
