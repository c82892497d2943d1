// The colour-map and grid panels, and the visualisation frame over a
// recording set of views: its layout, the routing of set_data per tab (the
// reduction of tall images against OpenCV's Python binding), the panels per
// tab, the grid edits, type, qrect and grab_frame.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/utils/qttools/QColormapPanel.h"
#include "tavixsdk/vistane/utils/qttools/QGridMovepanel.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tavixsdk/vistane/utils/qttools/editors.h"
#include "tests/support/numpy_script.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/qttools/qt_events.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using tavixsdk::utils::pyRepr;
using tavixsdk::utils::Value;
using tavixsdk::utils::ValueDict;

// Comparing the printed form checks keys, their order and the kind of each value at once: an
// untouched switch prints as 1, a clicked one as False.
std::string reprOf(const ValueDict& d) { return pyRepr(Value::dict(d)); }

// ---------------------------------------------------------------------------
// Panels

class Panels : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is constructed, so this runs ahead of
  // every test body.
  void SetUp() override { test::viewApp(); }
};

TEST_F(Panels, TheColourMapPanelHoldsTheViewsColourSettings) {
  std::unique_ptr<QTablePanel> panel(QColormapPanel());
  // The panel comes without a parent, so the unique_ptr is its sole owner. A parent widget would
  // delete it as well.
  EXPECT_EQ(panel->parentWidget(), nullptr);
  EXPECT_EQ(reprOf(panel->table()), "{'channel': 0, 'colormap': 'coolwarm', 'cm_scale': 130, 'cm_bias': 0.2}");
  auto* colormap = static_cast<QOptionSelector*>(panel->widget("colormap"));
  ASSERT_NE(colormap, nullptr);
  EXPECT_EQ(colormap->name_label->text(), "cm");
  EXPECT_EQ(colormap->hbox->stretch(0), 1);
  EXPECT_EQ(colormap->hbox->stretch(1), 3);
  const int stretchs[] = {2, 3, 6, 6};
  // The stretches are shares of the free width, here out of 2 + 3 + 6 + 6 = 17. The streamed index
  // tells which entry failed.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(panel->box->stretch(i), stretchs[i]) << i;
  EXPECT_EQ(panel->box->spacing(), 20);
  EXPECT_EQ(panel->box->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(panel->maximumSize(), QSize(900, 30));
  // The cast yields null unless the layout is horizontal, which the stretch and spacing checks
  // above could not tell.
  EXPECT_NE(qobject_cast<QHBoxLayout*>(panel->box), nullptr);
  // The scale never reaches 0, so the views never divide by it.
  const auto spins = panel->widget("cm_scale")->findChildren<QDoubleSpinBox*>();
  // Stops the test here, since the indexing below would run past the end of an empty list.
  ASSERT_EQ(spins.size(), 1);
  EXPECT_EQ(spins[0]->minimum(), 1);
  EXPECT_EQ(spins[0]->maximum(), 250);
}

TEST_F(Panels, ColourEditsStoreAndReportTheirKey) {
  std::unique_ptr<QTablePanel> panel(QColormapPanel());
  QSignalSpy changed(panel.get(), &QTablePanel::sigTableChanged);
  // The leading :: selects Qt's own check box, whatever a QCheckBox would resolve to inside the
  // enclosing namespaces.
  const auto boxes = panel->widget("channel")->findChildren<::QCheckBox*>();
  ASSERT_EQ(boxes.size(), 3);
  EXPECT_EQ(boxes[1]->text(), "G");
  // click() takes the same path as a user's press, so the panel has to store the value and emit
  // the signal by itself.
  boxes[1]->click();
  // Exactly one report: choosing G also clears the first box, and that side effect must not be
  // reported as a second edit.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), "channel");
  EXPECT_EQ(panel->table().at("channel"), Value(1));
  EXPECT_FALSE(boxes[0]->isChecked());

  const auto combos = panel->widget("colormap")->findChildren<QComboBox*>();
  ASSERT_EQ(combos.size(), 1);
  // Has to be an entry other than the one shown, because a combo box emits no index change when
  // the same index is set again.
  combos[0]->setCurrentIndex(2);
  EXPECT_EQ(changed.last().at(0).toString(), "colormap");
  EXPECT_EQ(panel->table().at("colormap"), Value("viridis"));
}

TEST_F(Panels, TheGridPanelHoldsTheViewsGridSettings) {
  std::unique_ptr<QTablePanel> panel(QGridMovepanel());
  EXPECT_EQ(panel->parentWidget(), nullptr);
  // The switches start as the integers 1 and 0, not as booleans. A click replaces the entry with a
  // boolean.
  EXPECT_EQ(reprOf(panel->table()), "{'grid1': 1, 'grid2': 0, 'grid1_z': -5, 'grid2_z': 255}");
  const int stretchs[] = {1, 1, 5, 5};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(panel->box->stretch(i), stretchs[i]) << i;
  EXPECT_EQ(panel->box->spacing(), 30);
  EXPECT_EQ(panel->box->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(panel->maximumSize(), QSize(800, 30));
  auto* grid1 = qobject_cast<QAbstractButton*>(panel->widget("grid1"));
  ASSERT_NE(grid1, nullptr);
  EXPECT_TRUE(grid1->isCheckable());
  EXPECT_TRUE(grid1->isChecked());
  EXPECT_EQ(grid1->text(), "grid1");
  EXPECT_FALSE(qobject_cast<QAbstractButton*>(panel->widget("grid2"))->isChecked());
  QSignalSpy changed(panel.get(), &QTablePanel::sigTableChanged);
  grid1->click();
  EXPECT_EQ(changed.at(0).at(0).toString(), "grid1");
  EXPECT_EQ(panel->table().at("grid1"), Value(false));
}

// Each fresh panel is a panel of its own.
TEST_F(Panels, EveryCallBuildsANewPanel) {
  std::unique_ptr<QTablePanel> a(QColormapPanel());
  std::unique_ptr<QTablePanel> b(QColormapPanel());
  EXPECT_NE(a.get(), b.get());
  // Writes straight into the first panel's table. Were the defaults one shared table, the second
  // panel would read 2 below instead of 0.
  a->table().set("channel", 2);
  EXPECT_EQ(b->table().at("channel"), Value(0));
}

// ---------------------------------------------------------------------------
// The frame over recording views

struct Routed {
  // One call of setData as it looked when it happened. The panel states are stored with it because
  // afterwards nobody could tell whether a panel was shown before or after the data arrived.
  int tab;
  ViewData data;
  bool colour_panel_shown;
  bool grid_panel_shown;
};

// Plain widgets on the 3D tabs (a solid colour each, so their pictures are
// known); the real image viewer on the image tab, fed what is routed to it.
class RecordingViews : public FrameViews {
 public:
  QWidget* create(int tab, QWidget* parent) override {
    if (tab == VisualizeType::Image) return image = new QImageViewWidget(parent, true);
    auto* view = new QWidget(parent);
    // A plain child widget paints no background of its own by default. Without this the palette
    // colour below would not appear in a grabbed picture.
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    // Red depends on the tab, so each view has its own colour: the quiver tab, index 3, gets (30,
    // 40, 200).
    palette.setColor(QPalette::Window, QColor(10 * tab, 40, 200));
    view->setPalette(palette);
    return view;
  }
  void setData(int tab, QWidget* view, const ViewData& data) override {
    // A tab widget moves its pages into an inner stack, so the climb is page, stack, tab widget,
    // frame. The unchecked cast holds just as long as the frame keeps the tab widget as its direct
    // child.
    auto* frame = static_cast<VisualizeWidget*>(view->parentWidget()->parentWidget()->parentWidget());
    // isHidden() rather than isVisible(): most tests never show the host window, and then
    // isVisible() is false for every child whatever the frame decided.
    routed.push_back({tab, data, !frame->color_map_panel->isHidden(), !frame->grid_move_panel->isHidden()});
    // Passing the image on lets qrect and grab_frame be tested on a real viewer. The dereference
    // relies on the frame routing nothing to the image tab when there is no image.
    if (tab == VisualizeType::Image) image->setData(*data.img);
  }
  void setGrid(int tab, QWidget*, const ValueDict& grid) override { grids.emplace_back(tab, grid); }

  QImageViewWidget* image = nullptr;
  std::vector<Routed> routed;
  std::vector<std::pair<int, ValueDict>> grids;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    test::viewApp();
    host = std::make_unique<QWidget>();
    auto recording = std::make_unique<RecordingViews>();
    // Taken before the move, which leaves the local pointer null. The frame owns the object from
    // then on, so this pointer must not be used after the frame is gone.
    views = recording.get();
    frame = std::make_unique<VisualizeWidget>(host.get(), std::move(recording));
    (new QVBoxLayout(host.get()))->addWidget(frame.get());
    host->resize(640, 520);
  }

  // The frame is both a child of the host and held by its own unique_ptr. Members are destroyed in
  // reverse order, so the frame goes first and detaches itself from the host. With the two
  // declarations swapped, the host would delete the frame and the unique_ptr would delete it
  // again.
  std::unique_ptr<QWidget> host;  // made once the application exists
  std::unique_ptr<VisualizeWidget> frame;
  RecordingViews* views = nullptr;
};

cv::Mat depthMap(int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  // The values lie in [0, 5). The routing tests look at shape and identity, not at particular
  // depths.
  cv::randu(m, 0, 5);
  return m;
}

cv::Mat points(int n) {
  cv::Mat m(n, 3, CV_64F);
  cv::randu(m, 0, 300);
  return m;
}

TEST_F(Frame, BuildsSixTabsAndTwoHiddenPanels) {
  EXPECT_EQ(frame->parentWidget(), host.get());
  ASSERT_EQ(frame->tab_widget->count(), 6);
  const char* texts[] = {"image", "surface", "pointcloud", "quiver", "surfacequiver", "sensor"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame->tab_widget->tabText(i), texts[i]);
  EXPECT_EQ(frame->tab_widget->currentIndex(), VisualizeType::Image);
  EXPECT_EQ(frame->tab_widget->widget(0), frame->image_view);
  EXPECT_TRUE(frame->image_view->auto_scale);
  EXPECT_EQ(frame->vbox->itemAt(0)->widget(), frame->tab_widget);
  EXPECT_EQ(frame->vbox->itemAt(1)->widget(), frame->color_map_panel);
  EXPECT_EQ(frame->vbox->itemAt(2)->widget(), frame->grid_move_panel);
  EXPECT_EQ(frame->vbox->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(frame->vbox->spacing(), 0);
  EXPECT_TRUE(frame->color_map_panel->isHidden());
  EXPECT_TRUE(frame->grid_move_panel->isHidden());
  // Building the frame and its panels must not reach the views: data and grid settings go out on a
  // set_data call or an edit.
  EXPECT_TRUE(views->routed.empty());
  EXPECT_TRUE(views->grids.empty());
}

TEST_F(Frame, RoutesEachTabWhatItTakes) {
  const cv::Mat start = points(7), stop = points(7);
  struct Case {
    const char* name;
    int tab;
    std::optional<cv::Mat> img, start, stop;
    bool routed;
    // Zero rows stand for a case in which points are routed without an image.
    int rows, cols;  // of the image that arrives
    bool settings;
  };
  // Images above 800 rows are halved, rounding up, until they fit: 801 x 37 becomes 401 x 19, and
  // 1700 x 41 goes through 850 x 21 to 425 x 11. Height alone decides, so 100 x 5000 passes
  // untouched. The surfacequiver tab keeps 1700 rows, as its arrows come with the image. In the
  // case by position, the start points land in the image argument and the stop points in the start
  // argument, leaving no stop points and nothing to route.
  const Case cases[] = {
      {"surface, 800 rows", 1, depthMap(800, 37), {}, {}, true, 800, 37, true},
      {"surface, 801 rows", 1, depthMap(801, 37), {}, {}, true, 401, 19, true},
      {"surface, 1700 rows", 1, depthMap(1700, 41), {}, {}, true, 425, 11, true},
      {"surface, wide", 1, depthMap(100, 5000), {}, {}, true, 100, 5000, true},
      {"pointcloud, 801 rows", 2, depthMap(801, 3), {}, {}, true, 401, 2, true},
      {"image, any height", 0, depthMap(1700, 13), {}, {}, true, 1700, 13, false},
      {"quiver, points", 3, std::nullopt, start, stop, true, 0, 0, false},
      {"quiver, image alone", 3, depthMap(10, 10), {}, {}, false, 0, 0, false},
      {"quiver, two arrays by position", 3, start, stop, {}, false, 0, 0, false},
      {"surfacequiver, no end points", 4, depthMap(10, 10), start, {}, false, 0, 0, false},
      {"surfacequiver, all three at full size", 4, depthMap(1700, 9), start, stop, true, 1700, 9, true},
      {"sensor, no points", 5, depthMap(30, 17), {}, {}, true, 30, 17, false},
      {"sensor, no image", 5, std::nullopt, start, stop, false, 0, 0, false},
      {"surface, nothing", 1, std::nullopt, start, stop, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    views->routed.clear();
    std::optional<cv::Mat> caller;
    // Copying a cv::Mat shares its pixels, so a change made inside set_data would show in the
    // case's own image too. Only a clone keeps the old values to compare with.
    if (c.img) caller = c.img->clone();
    frame->set_data(c.img, c.start, c.stop, c.tab);
    // The tab changes even when the data are not enough for it and nothing is routed.
    EXPECT_EQ(frame->tab_widget->currentIndex(), c.tab);
    if (!c.routed) {
      EXPECT_TRUE(views->routed.empty());
      continue;
    }
    ASSERT_EQ(views->routed.size(), 1u);
    const Routed& r = views->routed[0];
    EXPECT_EQ(r.tab, c.tab);
    if (c.rows) {
      ASSERT_TRUE(r.data.img);
      EXPECT_EQ(r.data.img->rows, c.rows);
      EXPECT_EQ(r.data.img->cols, c.cols);
      EXPECT_EQ(cv::norm(*c.img, *caller, cv::NORM_INF), 0) << "the caller's array is not changed";
    } else {
      EXPECT_FALSE(r.data.img);
    }
    EXPECT_EQ(r.data.start_pts.has_value(), c.start.has_value() && c.tab != VisualizeType::Image);
    EXPECT_EQ(r.data.stop_pts.has_value(), c.stop.has_value() && c.tab != VisualizeType::Image);
    EXPECT_EQ(r.data.settings.has_value(), c.settings);
    // The settings sent along are the panel's whole table at that moment, not just the entries a
    // view happens to need.
    if (c.settings) EXPECT_EQ(reprOf(*r.data.settings), reprOf(frame->color_map_panel->table()));
  }
}

TEST_F(Frame, ReductionIsOpenCvsPyramidStep) {
  TAVIX_REQUIRE_NUMPY();
  // Tall enough for two steps, 1700 to 850 to 425 rows, with an odd width that tests the rounding:
  // 333 to 167 to 84.
  cv::Mat img(1700, 333, CV_32F);
  cv::randu(img, -3, 9);
  frame->set_data(img, std::nullopt, std::nullopt, VisualizeType::Surface);
  ASSERT_EQ(views->routed.size(), 1u);
  test::NumpyScript python;
  python.put("img", img);
  python.run("import cv2\na = np.load('img.npy')\nwhile a.shape[0] > 800:\n  a = cv2.pyrDown(a)\nnp.save('out.npy', a)\n");
  const cv::Mat expected = python.get("out");
  // The sizes come first because cv::norm throws on arrays of different size.
  ASSERT_EQ(expected.size(), views->routed[0].data.img->size());
  // The largest single difference is bounded, so one wrong border pixel fails the test. The small
  // tolerance leaves room for float rounding between two builds of the library.
  EXPECT_LE(cv::norm(expected, *views->routed[0].data.img, cv::NORM_INF), 1e-5);
}

TEST_F(Frame, ATabChosenWithTheDataShowsItsPanelsBeforeTheDataArrive) {
  frame->set_data(depthMap(900, 20), std::nullopt, std::nullopt, VisualizeType::Surface);
  ASSERT_EQ(views->routed.size(), 1u);
  // The frame starts on the image tab with both panels hidden. They can be shown here only if
  // set_data changes the tab first and hands over the data afterwards.
  EXPECT_TRUE(views->routed[0].colour_panel_shown);
  EXPECT_TRUE(views->routed[0].grid_panel_shown);
  EXPECT_EQ(views->routed[0].data.img->rows, 450);
}

TEST_F(Frame, PanelsFollowTheTab) {
  struct Case {
    int tab;
    bool colours, grid;
  };
  // Each case starts from the tab before it, so the order matters: 2 to 3 must hide the colours
  // but keep the grid, 3 to 4 must bring them back, and 4 to 5 must hide both.
  for (const Case c : {Case{1, true, true}, Case{2, true, true}, Case{3, false, true}, Case{4, true, true},
                       Case{5, false, false}, Case{0, false, false}}) {
    frame->tab_widget->setCurrentIndex(c.tab);
    EXPECT_EQ(!frame->color_map_panel->isHidden(), c.colours) << c.tab;
    EXPECT_EQ(!frame->grid_move_panel->isHidden(), c.grid) << c.tab;
  }
  // The frame hands the tab index over unchecked: Qt keeps the current tab.
  frame->set_data(std::nullopt, std::nullopt, std::nullopt, 9);
  EXPECT_EQ(frame->tab_widget->currentIndex(), 0);
  // The tab is still the image one, and with no image given it receives nothing either.
  EXPECT_TRUE(views->routed.empty());
}

TEST_F(Frame, GridEditsGoToTheCurrentViewOnly) {
  frame->tab_widget->setCurrentIndex(VisualizeType::Surface);
  auto* grid1 = qobject_cast<QAbstractButton*>(frame->grid_move_panel->widget("grid1"));
  grid1->click();
  ASSERT_EQ(views->grids.size(), 1u);
  EXPECT_EQ(views->grids[0].first, VisualizeType::Surface);
  // The view gets the complete table, including the three entries the click did not touch.
  EXPECT_EQ(reprOf(views->grids[0].second), "{'grid1': False, 'grid2': 0, 'grid1_z': -5, 'grid2_z': 255}");
  // Changing the tab passes nothing on.
  frame->tab_widget->setCurrentIndex(VisualizeType::PointCloud);
  EXPECT_EQ(views->grids.size(), 1u);
  frame->tab_widget->setCurrentIndex(VisualizeType::Quiver);
  qobject_cast<QAbstractButton*>(frame->grid_move_panel->widget("grid2"))->click();
  ASSERT_EQ(views->grids.size(), 2u);
  // The second edit goes to the quiver view alone. The surface view, edited earlier, is not told
  // again.
  EXPECT_EQ(views->grids[1].first, VisualizeType::Quiver);
}

TEST_F(Frame, ColourEditsShowWithTheNextData) {
  frame->tab_widget->setCurrentIndex(VisualizeType::PointCloud);
  frame->color_map_panel->widget("colormap")->findChild<QComboBox*>()->setCurrentIndex(1);
  // Changing a colour does not send the last data again; the new value waits in the panel's table.
  EXPECT_TRUE(views->routed.empty());
  // Without a tab argument the data go to the current tab, here the point cloud, which takes the
  // colour settings.
  frame->set_data(depthMap(5, 5));
  ASSERT_EQ(views->routed.size(), 1u);
  EXPECT_EQ(views->routed[0].data.settings->at("colormap"), Value("jet"));
}

TEST_F(Frame, TypeIsTheCurrentTabsText) {
  const char* texts[] = {"image", "surface", "pointcloud", "quiver", "surfacequiver", "sensor"};
  for (int i = 0; i < 6; ++i) {
    frame->tab_widget->setCurrentIndex(i);
    EXPECT_EQ(frame->type(), texts[i]);
  }
}

TEST_F(Frame, QrectOfTheImageTabIsTheImagesSize) {
  // The size reported before an image is set. It is not the host's, which is 640 by 520.
  EXPECT_EQ(frame->qrect(), QRect(0, 0, 640, 480));
  // cv::Mat takes rows before columns while QRect takes width before height, so 700 x 400 here
  // reads as 400 by 700 below.
  frame->set_data(cv::Mat(700, 400, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_EQ(frame->qrect(), QRect(0, 0, 400, 700));
  host->show();
  // Global positions are settled only once the window system has placed and exposed the window.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get(), 10000));
  frame->tab_widget->setCurrentIndex(VisualizeType::Quiver);
  QWidget* view = frame->tab_widget->currentWidget();
  const QPoint at = view->mapToGlobal(view->pos());
  EXPECT_EQ(frame->qrect(), QRect(at, view->size()));
}

TEST_F(Frame, GrabFrameOfTheImageTabIsTheStoredArray) {
  // With no image stored yet there is no picture, and the empty optional says so.
  EXPECT_FALSE(frame->grab_frame().has_value());
  const cv::Mat grey(31, 17, CV_8UC1, cv::Scalar(9));
  frame->set_data(grey);
  const std::optional<cv::Mat> got = frame->grab_frame();
  ASSERT_TRUE(got);
  // Equal data pointers mean the returned array shares the viewer's pixels instead of copying
  // them, so writing into it would alter the stored image.
  EXPECT_EQ(got->data, frame->image_view->get_img()->data);
  // A grey image comes back with its single channel, not converted to colour for display.
  EXPECT_EQ(got->type(), CV_8UC1);
  EXPECT_EQ(got->size(), cv::Size(17, 31));
}

TEST_F(Frame, GrabFrameOfAViewIsItsOwnPictureNotTheScreen) {
  host->move(0, 0);
  host->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get(), 10000));
  frame->tab_widget->setCurrentIndex(VisualizeType::Quiver);
  // A window over the frame (a prompt, a notification) is no part of it.
  const cv::Mat got = test::grabUnderCover(*frame, *host, Qt::red);
  // Guards the pixel reads below, which need a picture of real extent.
  ASSERT_GT(got.rows, 10);
  // BGR of the view's colour (30, 40, 200), everywhere.
  EXPECT_EQ(got.at<cv::Vec3b>(got.rows / 2, got.cols / 2), cv::Vec3b(200, 40, 30));
  // The far corner shows that the view's picture reaches its edges. A pixel of the red cover would
  // read (0, 0, 255) instead.
  EXPECT_EQ(got.at<cv::Vec3b>(got.rows - 1, got.cols - 1), cv::Vec3b(200, 40, 30));
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
