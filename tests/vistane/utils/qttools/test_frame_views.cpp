// The visualisation frame over the kit's own views on the test's X server:
// the six views it builds, what reaches them, the grid panel per view, and
// grab_frame of a rendered 3D view.

#include <gtest/gtest.h>

#include <memory>

#include <QAbstractButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/qttools/qt_events.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

class FrameViewsOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    test::viewApp();
    host = std::make_unique<QWidget>();
    frame = new VisualizeWidget(host.get());
    (new QVBoxLayout(host.get()))->addWidget(frame);
    host->resize(640, 520);
    host->move(0, 0);
  }
  TactileViews& views() { return static_cast<TactileViews&>(frame->views()); }
  void show() {
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get(), 10000));
  }

  std::unique_ptr<QWidget> host;
  VisualizeWidget* frame = nullptr;
};

cv::Mat bowl(int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const double dx = (x - cols / 2.0) / cols, dy = (y - rows / 2.0) / rows;
      m.at<float>(y, x) = static_cast<float>(std::max(0.0, 40 * (0.1 - dx * dx - dy * dy)));
    }
  }
  return m;
}

TEST_F(FrameViewsOnScreen, BuildsTheKitsSixViewsWithTheFrameAsParent) {
  QTabWidget* tabs = frame->tab_widget;
  EXPECT_EQ(tabs->widget(0), views().image_view);
  EXPECT_EQ(tabs->widget(0), frame->image_view);
  EXPECT_EQ(tabs->widget(1), views().surface_view);
  EXPECT_EQ(tabs->widget(2), views().pc_view);
  EXPECT_EQ(tabs->widget(3), views().quiver_view);
  EXPECT_EQ(tabs->widget(4), views().surface_quiver_view);
  EXPECT_EQ(tabs->widget(5), views().gelslim_view);
  for (int i = 0; i < 6; ++i) EXPECT_NE(tabs->widget(i), nullptr) << i;
}

TEST_F(FrameViewsOnScreen, TheSensorTabWithoutAnImageDoesNothing) {
  const cv::Mat pts = cv::Mat::zeros(4, 3, CV_64F);
  EXPECT_NO_THROW(frame->set_data(std::nullopt, pts, pts, VisualizeType::gelslim));
  EXPECT_NO_THROW(frame->set_data(bowl(120, 90), std::nullopt, std::nullopt));
  // The views' own failures reach the caller.
  EXPECT_THROW(frame->set_data(bowl(12, 9), cv::Mat::zeros(4, 2, CV_64F), cv::Mat::zeros(4, 2, CV_64F),
                               VisualizeType::SurfaceQuiver),
               std::invalid_argument);
}

TEST_F(FrameViewsOnScreen, GridEditsReachOnlyTheViewShownAtTheTime) {
  frame->tab_widget->setCurrentIndex(VisualizeType::Surface);
  auto* grid1 = qobject_cast<QAbstractButton*>(frame->grid_move_panel->widget("grid1"));
  ASSERT_TRUE(views().surface_view->grid1->visible());
  grid1->click();
  EXPECT_FALSE(views().surface_view->grid1->visible());
  frame->tab_widget->setCurrentIndex(VisualizeType::PointCloud);
  EXPECT_TRUE(views().pc_view->grid1->visible()) << "the panel shows it off, the view keeps its own";
  EXPECT_FALSE(grid1->isChecked());
}

TEST_F(FrameViewsOnScreen, GrabFrameIsTheRenderedViewAtQrectsSize) {
  show();
  frame->set_data(bowl(301, 203), std::nullopt, std::nullopt, VisualizeType::Surface);
  // A window laid over the frame shows in no recording.
  const cv::Mat picture = test::grabUnderCover(*frame, *host, QColor(255, 0, 255));
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(views().surface_view->size(), QSize(picture.cols, picture.rows));
  cv::Mat magenta;  // a colour no axis, grid or colour map draws
  cv::inRange(picture, cv::Scalar(250, 0, 250), cv::Scalar(255, 5, 255), magenta);
  EXPECT_EQ(cv::countNonZero(magenta), 0);
  // The surface is drawn: the picture is not one colour.
  cv::Scalar mean, spread;
  cv::meanStdDev(picture, mean, spread);
  EXPECT_GT(spread[0] + spread[1] + spread[2], 5);
  // What the view itself reads back, pixel for pixel.
  const cv::Mat own = views().surface_view->readImage();
  ASSERT_EQ(own.size(), picture.size());
  EXPECT_LE(cv::norm(own, picture, cv::NORM_INF), 2);
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
