// The tactile views on the test's own X server: what each constructor
// builds and where it places it, what each setData hands its items, the
// calls they refuse (nothing changed, no repaint), and the default view's
// grids on screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/items/GLSurfacePlotItem.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/support.h"
#include "tests/vistane/GLWidgets/view_checks.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::GLWidgets {
namespace {

using tavixsdk::utils::Value;
using tavixsdk::utils::ValueDict;
using vistane::utils::cm;
using test::project;

// Runs viewApp before each test body, since Qt needs its application object before the first
// QWidget is constructed. The tests therefore build their views inside the body and not as fixture
// members.
class TactileViews : public ::testing::Test {
 protected:
  void SetUp() override { test::viewApp(); }
};

// Gives the transform as an Eigen matrix, so that two of them can be subtracted and the largest
// absolute coefficient held against a tolerance.
Eigen::Matrix4d eig(const Matrix4x4& m) { return m.matrix44(); }

// The rows of the colour table at a value, as float64.
cv::Vec3d mapRow(const cv::Mat& rgb) {
  // Flattened to one row of one channel, so the three reads work whether the colour comes as three
  // columns or as one three-channel element. convertTo applies no factor, so the colours are
  // compared in the units the table uses.
  cv::Mat r;
  rgb.reshape(1, 1).convertTo(r, CV_64F);
  return {r.at<double>(0), r.at<double>(1), r.at<double>(2)};
}

// Takes the first three columns of a row, so a fourth one, if the item stores it, stays out of the
// comparison. The rows must be single-channel with at least three columns.
cv::Vec3d colourRow(const cv::Mat& rows, int i) {
  cv::Mat r;
  rows.row(i).colRange(0, 3).convertTo(r, CV_64F);
  return {r.at<double>(0), r.at<double>(1), r.at<double>(2)};
}

// ---------------------------------------------------------------------------
// The default view

TEST_F(TactileViews, DefaultViewBuildsItsCameraAxesAndGrids) {
  DefaultViewWidget view;
  // Compared as sets of pointers: the order in which the view adds its items does not matter, but
  // a missing or an additional item fails.
  std::set<GLGraphicsItem*> held;
  for (const auto& item : view.item_group().items()) held.insert(item.get());
  EXPECT_EQ(held, (std::set<GLGraphicsItem*>{view.axis.get(), view.axis_fixed.get(),
                                             view.grid1.get(), view.grid2.get()}));
  // The far setting is an offset beyond the camera distance: 600 on top of 1000 reaches 1600. The
  // grid corner test below depends on this reach.
  EXPECT_EQ(view.camera().perspective_far, 600);
  EXPECT_NEAR(view.camera().get_distance(), 1000, 1e-3);
  EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(view.bg_color, views::GLViewWidget::kDefaultBackground);
  // Construction asks for no repaint. Other tests count their setData calls from this zero.
  EXPECT_EQ(view.updateRequests(), 0u);
  EXPECT_TRUE(view.axis_fixed->fixToCorner());
  EXPECT_EQ(view.axis->size(), (std::array<float, 3>{100, 100, 100}));
  EXPECT_LE((eig(view.axis->transform()) -
             eig(Matrix4x4::fromTranslation(-240, -320, 0))).cwiseAbs().maxCoeff(), 1e-9);

  // Each grid turned a half about x (its own quarter and the view's), at
  // its height: local y and z reversed.
  struct Grid {
    const char* name;
    std::shared_ptr<items::GLGridItem> item;
    bool visible;
    double z;
  };
  // grid2 starts hidden but is already placed, so its transform is checked as strictly as that of
  // the visible grid1.
  for (const Grid& g : {Grid{"grid1", view.grid1, true, -5}, Grid{"grid2", view.grid2, false, 255}}) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.item->visible(), g.visible);
    // A half turn about x is diag(1, -1, -1), and the height goes into the translation column. For
    // grid1 the corner (240, 320, 0) lands at (240, -320, -5).
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected(1, 1) = expected(2, 2) = -1;
    expected(2, 3) = g.z;
    EXPECT_LE((eig(g.item->transform()) - expected).cwiseAbs().maxCoeff(), 1e-5);
    // The corners of the 480 x 640 plane.
    const Eigen::Vector3d corner = eig(g.item->transform()).topLeftCorner<3, 4>() *
                                   Eigen::Vector4d(240, 320, 0, 1);
    // Absolute values, because the half turn changes the sign of y. Only the extent of the plane
    // matters here, not which corner comes out where.
    EXPECT_NEAR(std::abs(corner.x()), 240, 1e-4);
    EXPECT_NEAR(std::abs(corner.y()), 320, 1e-4);
    EXPECT_NEAR(corner.z(), g.z, 1e-4);
  }
}

// The cases run one after another on the same view, so they also show that each call replaces the
// last height and does not add to it: after 100, a height of 255 for grid2 must give 255 and not
// 355.
TEST_F(TactileViews, SetGridShowsHidesAndMovesBothGridsWithoutARepaint) {
  DefaultViewWidget view;
  struct Case {
    bool grid1, grid2;
    double z1, z2;
  };
  for (const Case& c : {Case{true, true, 0, 100}, Case{false, false, -5, 255},
                        Case{true, false, -255, 255}}) {
    view.set_grid(c.grid1, c.grid2, c.z1, c.z2);
    EXPECT_EQ(view.grid1->visible(), c.grid1);
    EXPECT_EQ(view.grid2->visible(), c.grid2);
    // Reset, then moved: no turn left.
    EXPECT_LE((eig(view.grid1->transform()) - eig(Matrix4x4::fromTranslation(0, 0, c.z1)))
                  .cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LE((eig(view.grid2->transform()) - eig(Matrix4x4::fromTranslation(0, 0, c.z2)))
                  .cwiseAbs().maxCoeff(), 1e-9);
  }
  // Three calls and still no request: set_grid leaves the repaint to its caller, unlike an
  // accepted setData.
  EXPECT_EQ(view.updateRequests(), 0u);
}

TEST_F(TactileViews, TheGridLinesAndTheFarCornerShowWhereTheCameraPutsThem) {
  DefaultViewWidget view;
  // The size is set before the view is shown and read back. The projected points and the bounds
  // below are all in this 800 x 600 picture.
  view.resize(800, 600);
  test::showView(view);
  const cv::Mat image = view.readImage();
  ASSERT_EQ(image.size(), cv::Size(800, 600));

  // The grid's far corner lies beyond the camera's default far plane
  // (distance + 100) and inside this view's (distance + 600).
  const Eigen::Matrix4d v = eig(view.camera().get_view_matrix());
  // Finds the corner deepest in view space. The camera looks along negative z there, so the depth
  // is the negated z. Starting at 0 means that only a corner in front of the camera can be chosen.
  double far_depth = 0;
  Eigen::Vector3d far_corner;
  for (double x : {-240.0, 240.0}) {
    for (double y : {-320.0, 320.0}) {
      const Eigen::Vector3d p(x, y, -5);
      const double depth = -(v * p.homogeneous()).z();
      if (depth > far_depth) {
        far_depth = depth;
        far_corner = p;
      }
    }
  }
  // These two bounds give the drawing check its meaning: the corner has to lie where the default
  // far plane would cut it off and this view's does not. If the camera or the grid moves, they
  // fail before the pixel is blamed.
  EXPECT_GT(far_depth, 1000 + 100);
  EXPECT_LT(far_depth, 1000 + 600);
  // Just inside the corner, so the pixel lies on the plane.
  const Eigen::Vector3d inside = far_corner * 0.97 + Eigen::Vector3d(0, 0, -5) * 0.03;
  // With weights 0.97 and 0.03 the z stays -5, while x shrinks from 240 to 232.8 and y from 320 to
  // 310.4 in size, so the point stays on the plane.
  const cv::Point at = project(view, inside);
  ASSERT_TRUE(cv::Rect(0, 0, 800, 600).contains(at)) << at;
  EXPECT_TRUE(test::drawnNear(image, at, 1)) << "the far corner of grid1 is drawn";

  // Lines every 40 along both axes: near the projected middle of a few of
  // them something other than the plane's colour shows (the plane's colour
  // taken halfway between lines); at the halfway point itself it does not.
  const cv::Point mid = project(view, Eigen::Vector3d(20, 20, -5));
  // The reference colour for the line checks that follow. (20, 20) is halfway between the lines at
  // 0 and 40 on both axes, so neither set of lines should tint it.
  const cv::Vec3b plane = image.at<cv::Vec3b>(mid);
  EXPECT_GT(cv::norm(plane, test::kBackground, cv::NORM_INF), 3) << "the plane is drawn";
  // Shows that the surroundings of the reference pixel are even at the threshold used for the
  // lines. Without it, the positive checks below could pass on any uneven picture.
  EXPECT_FALSE(test::differsNear(image, mid, 1, plane, 12));
  // Each x is a multiple of 40 while y stays at 20, between lines, so only the line along the
  // other axis can cause the difference. The next loop swaps the roles.
  for (double x : {-160.0, 0.0, 120.0}) {
    const cv::Point p = project(view, Eigen::Vector3d(x, 20, -5));
    EXPECT_TRUE(test::differsNear(image, p, 1, plane, 12)) << "line x = " << x;
  }
  for (double y : {-200.0, 0.0, 160.0}) {
    const cv::Point p = project(view, Eigen::Vector3d(20, y, -5));
    EXPECT_TRUE(test::differsNear(image, p, 1, plane, 12)) << "line y = " << y;
  }

  // Hidden, the background shows there again.
  view.set_grid(false, false, -5, 255);
  // Read again after set_grid, which asked for no repaint, so this picture has to reflect the
  // hidden grids by itself. The same pixel was seen drawn above, which makes the background here
  // meaningful.
  const cv::Mat hidden = view.readImage();
  EXPECT_FALSE(test::drawnNear(hidden, at, 1));
}

TEST_F(TactileViews, AfterAWheelStepOutTheWholeOfGrid1IsStillDrawn) {
  DefaultViewWidget view;
  view.resize(800, 600);
  test::showView(view);
  // Kept to show that the wheel event really moved the camera. Without the assertion below, an
  // ignored event would leave the picture at the starting distance and prove nothing new.
  const double before = view.camera().get_distance();
  // An angle delta of -120 is one standard wheel notch in Qt's eighths of a degree. The event is
  // given both the local and the global position, with no button held.
  QWheelEvent e(QPointF(400, 300), view.mapToGlobal(QPointF(400, 300)), QPoint(), QPoint(0, -120),
                Qt::NoButton, {}, Qt::NoScrollPhase, false);
  // sendEvent delivers the event before it returns, so the new distance can be read on the next
  // line without running the event loop.
  QCoreApplication::sendEvent(&view, &e);
  ASSERT_GT(view.camera().get_distance(), before);
  const cv::Mat image = view.readImage();
  for (double x : {-240.0, 240.0}) {
    for (double y : {-320.0, 320.0}) {
      // Points 3 percent inside the corners, at 232.8 and 310.4 from the centre, so a rounded
      // pixel does not fall off the edge. All four must show, which requires the far plane to
      // reach them at the greater distance too.
      const cv::Point at = project(view, Eigen::Vector3d(x * 0.97, y * 0.97, -5));
      ASSERT_TRUE(cv::Rect(0, 0, 800, 600).contains(at)) << at;
      EXPECT_TRUE(test::drawnNear(image, at, 1)) << x << ", " << y;
    }
  }
}

TEST_F(TactileViews, TabFocusesADefaultDerivedViewButNotTheGelSlabView) {
  for (const bool gel : {false, true}) {
    SCOPED_TRACE(gel ? "gel slab" : "surface");
    // The window is on the stack and is the parent of the line edit and the view, so both are
    // deleted with it at the end of each pass. The second view starts in a fresh window.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new QLineEdit(&window);
    layout->addWidget(edit);
    views::GLViewWidget* view = nullptr;
    if (gel) {
      view = new QGelSlimWidget(&window);
    } else {
      view = new QSurfaceWidget(&window);
    }
    layout->addWidget(view);
    window.resize(400, 400);
    window.show();
    window.activateWindow();
    // Keyboard focus only takes effect in an active window, and activation is up to the window
    // system. Both waits are asserted, so a slow or refused activation is not mistaken for a wrong
    // focus policy.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 10000));
    edit->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, 5000));
    // Tab moves on from the line edit in the order in which the widgets were created, so the view
    // is next. Strong focus includes tabbing, click focus does not, and then the view is passed
    // over.
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_EQ(view->hasFocus(), !gel);
    EXPECT_EQ(view->focusPolicy(), gel ? Qt::ClickFocus : Qt::StrongFocus);
  }
}

// ---------------------------------------------------------------------------
// Surface

// A 480 x 640 map with values under 0, in 0..1 and over 1.
cv::Mat rampMap(int rows, int cols) {
  // Along row 0 the values run from -0.5 in the first column to 1.5 in the last, and each row adds
  // a little, less than 0.1 in total. cols must be at least 2, because cols - 1 is the divisor.
  cv::Mat m(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m.at<float>(r, c) = -0.5f + 2.0f * c / (cols - 1) + 0.1f * r / rows;
  }
  return m;
}

// The surface's stored heights (the vertex z) and colours.
struct SurfaceState {
  cv::Mat verts;
  cv::Mat colors;
};
// Both matrices are cloned because copying a cv::Mat shares its data. A shared header could follow
// later changes of the item, and the comparison with the earlier state would then pass for
// nothing.
SurfaceState stateOf(const items::GLColorSurfaceItem& s) {
  return {s.vertexes().data().clone(), s.colors().clone()};
}
// Sizes are compared first, since cv::norm throws on matrices of different sizes, and empty
// matrices skip the norm. The match has to be exact: a refused call must leave every stored number
// alone, not just close.
bool same(const SurfaceState& a, const SurfaceState& b) {
  return a.verts.size() == b.verts.size() && a.colors.size() == b.colors.size() &&
         (a.verts.empty() || cv::norm(a.verts, b.verts, cv::NORM_INF) == 0) &&
         (a.colors.empty() || cv::norm(a.colors, b.colors, cv::NORM_INF) == 0);
}

TEST_F(TactileViews, SurfaceHeightsAreTheRawValuesColoursTheScaledOnes) {
  QSurfaceWidget view;
  EXPECT_EQ(view.updateRequests(), 0u);
  EXPECT_LE((eig(view.surface->transform()) -
             eig(Matrix4x4::fromAxisAndAngle(0, 0, 1, 90))).cwiseAbs().maxCoeff(), 1e-6);
  const cv::Mat map = rampMap(480, 640);
  view.setData(map);
  EXPECT_EQ(view.updateRequests(), 1u);
  EXPECT_EQ(view.surface->shape(), (std::pair<int, int>{480, 640}));
  const cv::Mat colours = view.surface->colors();
  // One colour for each vertex, in row-major order like the vertices, so pixel (x, y) is at y *
  // 640 + x. Pixel (100, 7), for example, is vertex 4580.
  ASSERT_EQ(colours.rows, 480 * 640);
  const cv::Mat heights = view.surface->vertexes().data();
  // The surface is 400 wide over 640 columns, and heights shrink by the same factor as the plane,
  // 0.625. The value -0.5 at the first pixel becomes the height -0.3125, while its colour is still
  // taken from -0.5.
  const double ratio = 400.0 / 640;
  for (const cv::Point p : {cv::Point(0, 0), cv::Point(100, 7), cv::Point(639, 479), cv::Point(320, 240)}) {
    const int k = p.y * 640 + p.x;
    const float v = map.at<float>(p);
    EXPECT_NEAR(heights.at<float>(k, 2), v * ratio, 1e-5) << p;
    EXPECT_LE(cv::norm(colourRow(colours, k) - mapRow(cm::coolwarm(v)), cv::NORM_INF), 1e-3) << p;
  }
  // The first and the last colour at values 0-and-below and 1-and-above.
  EXPECT_LE(cv::norm(colourRow(colours, 0) - mapRow(cm::coolwarm(0.0)), cv::NORM_INF), 1e-3);
  // Vertex 639 is the last column of row 0, where the map holds 1.5, so it has to show the colour
  // of 1.0.
  EXPECT_LE(cv::norm(colourRow(colours, 639) - mapRow(cm::coolwarm(1.0)), cv::NORM_INF), 1e-3);

  // cm_scale 2, cm_bias 0.5: 1 is coloured as 1.0, -1 as 0; heights stay.
  cv::Mat pm = cv::Mat::zeros(4, 5, CV_32F);
  // The colour position is value / cm_scale + cm_bias: 1 gives 1 / 2 + 0.5 = 1, -1 gives 0, and
  // the untouched zeros give 0.5. The heights ignore both settings and use only 400 / 5 = 80 per
  // unit.
  pm.at<float>(0, 0) = 1;
  pm.at<float>(0, 1) = -1;
  view.setData(pm, ColorSettings{.cm_scale = 2, .cm_bias = 0.5});
  const cv::Mat c2 = view.surface->colors();
  EXPECT_LE(cv::norm(colourRow(c2, 0) - mapRow(cm::coolwarm(1.0)), cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(colourRow(c2, 1) - mapRow(cm::coolwarm(0.0)), cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(colourRow(c2, 2) - mapRow(cm::coolwarm(0.5)), cv::NORM_INF), 1e-3);
  const cv::Mat h2 = view.surface->vertexes().data();
  EXPECT_NEAR(h2.at<float>(0, 2), 400.0 / 5, 1e-4);
  EXPECT_NEAR(h2.at<float>(1, 2), -400.0 / 5, 1e-4);
  EXPECT_EQ(view.surface->shape(), (std::pair<int, int>{4, 5})) << "the second shape rebuilt the grid";
  // One request for each accepted setData, also when the map's new shape makes the surface rebuild
  // its grid.
  EXPECT_EQ(view.updateRequests(), 2u);

  // cm_scale 0: the clipped ends and NaN's first colour, never undefined.
  view.setData(pm, ColorSettings{.cm_scale = 0});
  // Dividing by zero gives plus infinity for 1, minus infinity for -1 and NaN for 0. The
  // infinities clip to the last and the first colour; NaN has no order to clip by, so its colour
  // is pinned separately.
  const cv::Mat c0 = view.surface->colors();
  EXPECT_LE(cv::norm(colourRow(c0, 0) - mapRow(cm::coolwarm(1.0)), cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(colourRow(c0, 1) - mapRow(cm::coolwarm(0.0)), cv::NORM_INF), 1e-3);
  EXPECT_LE(cv::norm(colourRow(c0, 2) - mapRow(cm::coolwarm(0.0)), cv::NORM_INF), 1e-3);
}

TEST_F(TactileViews, SurfaceTakesTheChannelOfAThreePlaneImage) {
  // 640 wide over 64 columns makes the height factor 10, which the expected heights below use.
  QSurfaceWidget view(nullptr, 640);
  cv::Mat image(48, 64, CV_8UC3);
  cv::randu(image, 0, 256);
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  // A negative channel counts from the end, so -1 selects the same plane as 2. The random planes
  // differ from each other, so a wrong choice shows in the heights.
  for (const int channel : {2, -1, 0}) {
    SCOPED_TRACE(channel);
    ValueDict settings{{"channel", channel}, {"colormap", "viridis"}, {"cm_scale", 130},
                       {"cm_bias", 0.2}};
    view.setData(image, settings);
    const cv::Mat& plane = planes[channel < 0 ? channel + 3 : channel];
    const cv::Mat heights = view.surface->vertexes().data();
    const cv::Mat colours = view.surface->colors();
    for (int k : {0, 77, 48 * 64 - 1}) {
      // Worked through for a pixel of 65: the height is 650 and the colour position 65 / 130 + 0.2
      // = 0.7. Values from 104 up reach 1.0 and share the last colour.
      const double v = plane.at<uchar>(k / 64, k % 64);
      EXPECT_NEAR(heights.at<float>(k, 2), v * 10, 1e-3);
      EXPECT_LE(cv::norm(colourRow(colours, k) - mapRow(cm::viridis(v / 130 + 0.2)), cv::NORM_INF), 1e-3);
    }
  }
}

TEST_F(TactileViews, RefusedSurfaceCallsChangeNothingAndAskForNoRepaint) {
  QSurfaceWidget view;
  // An accepted call comes first, so the refusals have stored heights and colours to disturb and a
  // request count to raise.
  view.setData(rampMap(6, 7));
  const SurfaceState before = stateOf(*view.surface);
  const std::size_t requests = view.updateRequests();
  const cv::Mat map = rampMap(6, 7);
  // Three columns make this map ambiguous with an image whose last axis holds the channels. Taking
  // one channel from it leaves the one-dimensional shape (5,), which the message checked below
  // reports.
  const cv::Mat narrow = cv::Mat::zeros(5, 3, CV_32F);
  cv::Mat image(6, 7, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
  struct Refused {
    const char* name;
    std::function<void()> call;
  };
  const Refused refused[] = {
      {"unknown map", [&] { view.setData(map, ColorSettings{.colormap = "magma"}); }},
      {"channel 3", [&] { view.setData(image, ColorSettings{.channel = 3}); }},
      {"channel -4", [&] { view.setData(image, ColorSettings{.channel = -4}); }},
      {"three columns", [&] { view.setData(narrow); }},
      {"one row", [&] { view.setData(cv::Mat::zeros(1, 7, CV_32F)); }},
      {"colormap None", [&] { view.setData(map, ValueDict{{"colormap", Value()}}); }},
      {"colormap int", [&] { view.setData(map, ValueDict{{"colormap", 1}}); }},
      {"unknown key", [&] { view.setData(map, ValueDict{{"grid1", true}}); }},
      {"four channels", [&] { view.setData(cv::Mat(6, 7, CV_8UC4, cv::Scalar::all(1))); }},
  };
  // All refusals run on one view and are compared with the same starting state, so a leftover from
  // any of them also fails the later passes. The loop accepts any exception; the checks after it
  // pin type and text for some.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_ANY_THROW(r.call());
    EXPECT_TRUE(same(stateOf(*view.surface), before));
    EXPECT_EQ(view.updateRequests(), requests);
  }
  EXPECT_THROW_MSG(view.setData(narrow, ColorSettings{.channel = 1}), std::invalid_argument,
                   "img must be two-dimensional (rows x columns), got shape (5,)");
  // With three planes the valid channels are -3 to 2, so 3 is the first index past the end, and -4
  // in the table above the first one before the start.
  EXPECT_THROW_MSG(view.setData(image, ColorSettings{.channel = 3}), std::out_of_range,
                   "index 3 is out of bounds for axis 2 with size 3");
  EXPECT_THROW_MSG(view.setData(map, ValueDict{{"colormap", Value()}}), std::invalid_argument,
                   "colormap must be a str, got NoneType");
  EXPECT_THROW_MSG(view.setData(map, ValueDict{{"scale", 2}}), std::invalid_argument,
                   "setData() got an unexpected keyword argument 'scale'");
}

// ---------------------------------------------------------------------------
// Point cloud

TEST_F(TactileViews, PointCloudSamplesOnNumpysGridAndPlacesPixelZeroAtTheAxis) {
  QPointCloudWidget view;
  // The defaults the expected numbers rest on: 40 samples per side make 1600 points, and x_size
  // 640 over a 640-wide image gives scale 1, so positions equal pixel indices.
  EXPECT_EQ(view.xy_cnt, 40);
  EXPECT_EQ(view.x_size, 640);
  EXPECT_TRUE(view.pc->autoSize());
  EXPECT_EQ(view.pc->size(), 50.0f);
  cv::Mat image(480, 640, CV_32F);
  cv::randu(image, -0.5, 1.5);
  view.setData(image);
  EXPECT_EQ(view.updateRequests(), 1u);
  const cv::Mat pos = view.pc->positions();
  ASSERT_EQ(pos.rows, 1600);
  // Positions are stored as 16-bit floats. Reading them with another element type would misread
  // the memory, so each read goes through this conversion to double.
  auto at = [&](int k, int c) { return static_cast<double>(pos.at<cv::float16_t>(k, c)); };
  // Columns 0, 16, 32, 49, ..., 212 (not 213), ..., 425 (not 426), ..., 639;
  // rows 0, 12, 24, 36, 49, ..., 479.
  const struct {
    int index;
    int column;
  } columns[] = {{0, 0}, {1, 16}, {3, 49}, {13, 212}, {26, 425}, {38, 622}, {39, 639}};
  // The step is 639 / 39, about 16.38, and the result is truncated: index 3 gives 49.15 and so 49.
  // Index 13 would be exactly 213, but the floating-point product falls just below it and
  // truncates to 212.
  for (const auto& c : columns) EXPECT_EQ(at(c.index, 0), c.column) << c.index;
  const struct {
    int index;
    int row;
  } rows[] = {{0, 0}, {3, 36}, {4, 49}, {39, 479}};
  // The samples lie row by row with 40 in each, so index * 40 is the first sample of a row. The
  // step here is 479 / 39, about 12.28: index 4 gives 49.1 and so 49.
  for (const auto& r : rows) EXPECT_EQ(at(r.index * 40, 1), r.row) << r.index;
  // Heights and colours of the sampled pixels (heights in half precision).
  const cv::Mat colours = view.pc->colors();
  for (const auto& [k, x, y] : {std::tuple{0, 0, 0}, std::tuple{13 * 40 + 26, 425, 159},
                                std::tuple{1599, 639, 479}}) {
    const float v = image.at<float>(y, x);
    // Between 1 and 2 a 16-bit float has steps of about 0.001, hence the wider tolerance for
    // heights. The colour is expected from the full-precision value, not from the rounded height.
    EXPECT_NEAR(at(k, 2), v, 2e-3) << k;
    EXPECT_LE(cv::norm(colourRow(colours, k) - mapRow(cm::coolwarm(v)), cv::NORM_INF), 1e-3) << k;
  }
  // Sample (0, 0) shows at (-240, -320, v), (639, 479) at (239, 319, v).
  const Eigen::Matrix4d tr = eig(view.pc->transform(false));
  // Columns go to world y and rows to world x: column 639 becomes 639 - 320 = 319 and row 479
  // becomes 479 - 240 = 239. Swapping the two would still put pixel 0 right, so the last sample is
  // needed as well.
  const Eigen::Vector4d first = tr * Eigen::Vector4d(at(0, 0), at(0, 1), at(0, 2), 1);
  EXPECT_LE((first.head<3>() - Eigen::Vector3d(-240, -320, at(0, 2))).norm(), 1e-4);
  const Eigen::Vector4d last = tr * Eigen::Vector4d(at(1599, 0), at(1599, 1), at(1599, 2), 1);
  EXPECT_LE((last.head<3>() - Eigen::Vector3d(239, 319, at(1599, 2))).norm(), 1e-4);
}

TEST_F(TactileViews, PointCloudScalesRepeatsAndReadsItsFieldsAnew) {
  QPointCloudWidget view;
  // 240 x 144 (odd for a 4:3 frame): scale 640 / 144, the cloud reaches
  // about 1062 along rows, so it is not centred.
  cv::Mat tall(240, 144, CV_64F, cv::Scalar(0.25));
  view.setData(tall);
  cv::Mat pos = view.pc->positions();
  // The tolerances follow the steps of 16-bit floats: 0.5 between 512 and 1024, where 635.6 lies,
  // and 1 between 1024 and 2048, where 1062.2 lies.
  EXPECT_NEAR(static_cast<double>(pos.at<cv::float16_t>(1599, 0)), 143 * 640.0 / 144, 0.5);
  EXPECT_NEAR(static_cast<double>(pos.at<cv::float16_t>(1599, 1)), 239 * 640.0 / 144, 1.0);

  // More samples than pixels repeat pixels; one sample is pixel 0.
  view.xy_cnt = 7;
  cv::Mat small(3, 5, CV_32F);
  // Each pixel holds its own index, so pixel 0 can be recognised by the value 0 when a single
  // sample is taken.
  for (int i = 0; i < 15; ++i) small.at<float>(i / 5, i % 5) = static_cast<float>(i);
  view.setData(small);
  pos = view.pc->positions();
  ASSERT_EQ(pos.rows, 49);
  const double scale = 640.0 / 5;
  const int expected_cols[7] = {0, 0, 1, 2, 2, 3, 4};  // linspace(0, 4, 7) truncated
  // The first seven samples are the first row of the sampling grid, so k equals the column index.
  // Source column 1, for example, is expected at 1 * 128.
  for (int c = 0; c < 7; ++c) {
    EXPECT_NEAR(static_cast<double>(pos.at<cv::float16_t>(c, 0)), expected_cols[c] * scale, 0.1);
  }
  view.xy_cnt = 1;
  view.setData(small);
  pos = view.pc->positions();
  ASSERT_EQ(pos.rows, 1);
  EXPECT_EQ(static_cast<double>(pos.at<cv::float16_t>(0, 0)), 0);
  EXPECT_EQ(static_cast<double>(pos.at<cv::float16_t>(0, 2)), 0);

  // x_size 320 after construction: half the extent, the corner stays.
  view.xy_cnt = 40;
  view.x_size = 320;
  view.setData(cv::Mat(480, 640, CV_32F, cv::Scalar(0)));
  pos = view.pc->positions();
  // The scale is now 320 / 640 = 0.5, so the last column lies at 319.5, which a 16-bit float holds
  // exactly. Only the extent follows x_size; the item's own transform stays as it was.
  EXPECT_EQ(static_cast<double>(pos.at<cv::float16_t>(1599, 0)), 319.5);
  const Eigen::Vector4d corner = eig(view.pc->transform(false)) * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_LE((corner.head<3>() - Eigen::Vector3d(-240, -320, 0)).norm(), 1e-6);

  // A three-plane image is sampled on its plane.
  cv::Mat image(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  view.setData(image, ValueDict{{"channel", 2}});
  // The planes are uniform, 10, 20 and 30, so any sample tells which one was read. Channel 2 must
  // give 30.
  EXPECT_EQ(static_cast<double>(view.pc->positions().at<cv::float16_t>(5, 2)), 30);
}

TEST_F(TactileViews, RefusedPointCloudCallsChangeNothing) {
  QPointCloudWidget view;
  view.setData(cv::Mat(20, 30, CV_32F, cv::Scalar(0.5)));
  // Clones, for the same reason as in stateOf: headers that share the item's data could change
  // along with it.
  const cv::Mat pos = view.pc->positions().clone();
  const cv::Mat colours = view.pc->colors().clone();
  const std::size_t requests = view.updateRequests();
  // Holds 2 where the accepted map held 0.5, so heights taken over from a refused call would
  // differ from the stored ones.
  const cv::Mat map(20, 30, CV_32F, cv::Scalar(2));
  struct Refused {
    const char* name;
    std::function<void()> call;
  };
  const Refused refused[] = {
      {"unknown map", [&] { view.setData(map, ColorSettings{.colormap = "Jet"}); }},
      {"colormap None", [&] { view.setData(map, ValueDict{{"colormap", Value()}}); }},
      {"unknown key", [&] { view.setData(map, ValueDict{{"grid2_z", 5}}); }},
      {"channel", [&] { view.setData(cv::Mat(20, 30, CV_8UC3), ColorSettings{.channel = 5}); }},
      {"three columns", [&] { view.setData(cv::Mat::zeros(9, 3, CV_32F)); }},
      {"empty", [&] { view.setData(cv::Mat()); }},
      {"no samples", [&] {
         // This case has to stay last. It leaves xy_cnt at 0 on the view, which would make the
         // other calls fail for the wrong reason, and the message check after the loop relies on
         // that leftover 0.
         view.xy_cnt = 0;
         view.setData(map);
       }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_ANY_THROW(r.call());
    EXPECT_EQ(cv::norm(view.pc->positions(), pos, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(view.pc->colors(), colours, cv::NORM_INF), 0);
    EXPECT_EQ(view.updateRequests(), requests);
  }
  EXPECT_THROW_MSG(view.setData(map), std::invalid_argument, "xy_cnt must be at least 1, got 0");
  // The constructor applies the same limit, so a bad count is refused before there is a view that
  // could use it.
  EXPECT_THROW_MSG(QPointCloudWidget(nullptr, 640, 50, -1), std::invalid_argument,
                   "xy_cnt must be at least 1, got -1");
}

// ---------------------------------------------------------------------------
// Quiver and surface with quiver

cv::Mat points(std::initializer_list<std::array<double, 3>> rows) {
  // Builds n x 3 float64 points, one marker to a row as x, y, z, the layout the marker views are
  // given throughout these tests.
  cv::Mat m(static_cast<int>(rows.size()), 3, CV_64F);
  int i = 0;
  for (const auto& r : rows) {
    for (int c = 0; c < 3; ++c) m.at<double>(i, c) = r[static_cast<std::size_t>(c)];
    ++i;
  }
  return m;
}

// Rows of three as doubles.
cv::Mat asDouble(const cv::Mat& m) {
  cv::Mat out;
  // Total elements times channels, divided by 3, gives the number of points whatever the layout:
  // five elements of three channels and a 5 x 3 matrix of one channel both become five rows.
  m.reshape(1, static_cast<int>(m.total() * m.channels() / 3)).convertTo(out, CV_64F);
  return out;
}

// The world position of an item point.
Eigen::Vector3d placed(const GLGraphicsItem& item, const Eigen::Vector3d& p) {
  // The appended 1 lets the translation act on the point. Dropping the fourth coordinate without
  // dividing is right for the affine transforms used here.
  return (eig(item.transform(false)) * p.homogeneous()).head<3>();
}

// Takes the largest distance of a mesh vertex from the mesh's origin, which is the radius for a
// sphere centred there. It reads the shared mesh, not the instances, so it works before any marker
// is set.
double sphereRadius(const items::GLInstancedMeshItem& item) {
  const cv::Mat v = item.mesh()->_vertexes->data();
  double r = 0;
  for (int i = 0; i < v.rows; ++i) r = std::max(r, cv::norm(v.row(i)));
  return r;
}

TEST_F(TactileViews, QuiverPlacesAFrame640WideOverTheGridsAndColoursByLength) {
  QQuiverWidget view;
  EXPECT_EQ(view.sphere->depthValue(), 1);
  EXPECT_EQ(view.quiver->depthValue(), 0);
  EXPECT_EQ(view.quiver->width(), 2.5);
  EXPECT_NEAR(sphereRadius(*view.sphere), 2.5, 1e-5);
  // Dots and arrows must have the same placement, or the dots would leave the starts of their
  // arrows. Pixel (0, 0) and pixel (639, 479) together fix both the offset and the exchange of the
  // axes.
  for (const auto* item : {static_cast<GLGraphicsItem*>(view.sphere.get()),
                           static_cast<GLGraphicsItem*>(view.quiver.get())}) {
    EXPECT_LE((placed(*item, {0, 0, 0}) - Eigen::Vector3d(-240, -320, 0)).norm(), 1e-6);
    EXPECT_LE((placed(*item, {639, 479, 0}) - Eigen::Vector3d(239, 319, 0)).norm(), 1e-4);
  }
  const cv::Mat start = points({{10, 10, 0}, {20, 20, 1}, {30, 30, 0}, {40, 40, 0}, {50, 50, 0}});
  const cv::Mat end = points({{10, 10, 0}, {23, 24, 1}, {30, 55, 0}, {40, 40, 45}, {110, 50, 0}});
  view.setData(start, end);
  EXPECT_EQ(view.updateRequests(), 1u);
  EXPECT_LE(cv::norm(asDouble(view.quiver->startPoints()), start, cv::NORM_INF), 1e-4);
  EXPECT_LE(cv::norm(asDouble(view.quiver->endPoints()), end, cv::NORM_INF), 1e-4);
  const cv::Mat colours = view.quiver->colors();
  const double at[5] = {0.8, 0.7, 0.3, 0.0, 0.0};  // lengths 0, 5, 25, 45, 60
  // The colour position is 0.8 - length / 50. The second arrow moves by (3, 4), length 5, and gets
  // 0.7; a length of 45 would give -0.1 and clips to 0, as does 60.
  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(cv::norm(colourRow(colours, i) - mapRow(cm::autumn(at[i])), cv::NORM_INF), 1e-3) << i;
  }
  // One dot per start point.
  const cv::Mat poses = view.sphere->poses();
  ASSERT_EQ(poses.rows, 5);
  EXPECT_EQ(poses.at<float>(1, 12), 20.0f);  // column-major: translation at 12..14
  EXPECT_EQ(poses.at<float>(1, 14), 1.0f);

  // Counts that differ: the dots keep theirs, no repaint.
  EXPECT_THROW_MSG(view.setData(start, end.rowRange(0, 4)), std::invalid_argument,
                   "start_pos and end_pos must have the same size");
  EXPECT_THROW_MSG(view.setData(cv::Mat::zeros(5, 2, CV_64F), end), std::invalid_argument,
                   "start_pts must be n x 3 points, got shape (5, 2)");
  EXPECT_EQ(view.sphere->poses().rows, 5);
  EXPECT_EQ(view.updateRequests(), 1u);

  // A wider arrow widens the dots too.
  QQuiverWidget wide(nullptr, {1.2, 1.5}, 5);
  // The dots' radius equals the arrow width, 2.5 by default and 5 here, so a wider shaft does not
  // outgrow its dot.
  EXPECT_NEAR(sphereRadius(*wide.sphere), 5, 1e-5);
  EXPECT_EQ(wide.quiver->width(), 5);
}

TEST_F(TactileViews, SurfaceQuiverDrawsArrowsFromTheCurrentPositionOnward) {
  QSurfaceQuiverWidget view;
  EXPECT_NEAR(sphereRadius(*view.sphere), 2.5, 1e-5);
  EXPECT_EQ(view.quiver->width(), 2.5);
  EXPECT_EQ(view.sphere->depthValue(), 1);
  // The middle of the 640 x 480 frame lands on the world's origin, and z passes through unchanged.
  EXPECT_LE((placed(*view.sphere, {320, 240, 5}) - Eigen::Vector3d(0, 0, 5)).norm(), 1e-4);
  EXPECT_LE((placed(*view.quiver, {0, 0, 0}) - Eigen::Vector3d(-240, -320, 0)).norm(), 1e-6);
  // The frame keeps its 4:3 proportions at any width: 400 along the columns gives 300 along the
  // rows, so the corner lies at half of each, (-150, -200).
  QSurfaceQuiverWidget narrow(nullptr, 400);
  EXPECT_LE((placed(*narrow.quiver, {0, 0, 0}) - Eigen::Vector3d(-150, -200, 0)).norm(), 1e-6);

  // The surface is 640 wide (not the surface view's 400).
  cv::Mat img(48, 64, CV_32FC3, cv::Scalar(0.1, 0.2, 0.9));
  const cv::Mat start = points({{5, 5, 0}, {10, 10, 0}, {20, 20, 0}});
  const cv::Mat end = points({{5, 5, 0}, {13, 14, 0}, {20, 65, 0}});
  // This view ignores keys it does not know, such as the last two, where the plain surface view
  // refuses them. The four colour settings still have to take effect.
  view.setData(img, start, end,
               ValueDict{{"channel", 2}, {"colormap", "jet"}, {"cm_scale", 2}, {"cm_bias", 0.5},
                         {"grid1", true}, {"anything", "else"}});
  EXPECT_EQ(view.updateRequests(), 1u);
  ASSERT_TRUE(view.surface->xy_size().has_value());
  EXPECT_NEAR((*view.surface->xy_size())[0], 640, 1e-6);
  const cv::Mat heights = view.surface->vertexes().data();
  // The surface is 640 wide over 64 columns, so a height is ten times its value: 0.9 becomes 9.
  // The colour is taken at 0.9 / 2 + 0.5 = 0.95.
  EXPECT_NEAR(heights.at<float>(0, 2), 0.9 * 640 / 64, 1e-4) << "heights from the raw plane";
  EXPECT_LE(cv::norm(colourRow(view.surface->colors(), 0) - mapRow(cm::jet(0.9f / 2 + 0.5f)),
                     cv::NORM_INF), 1e-3);
  // Arrows from end to end + (end - start); spheres at end. A 64-wide map
  // on a 640-wide surface: markers at ten times their pixels, rows
  // centred as the surface's 480 are.
  const double s = 640.0 / 64;
  // The second marker went from (10, 10) to (13, 14). Its arrow starts at (130, 140) and points
  // the same way again, to (160, 180), which is ten times 2 * (13, 14) - (10, 10).
  EXPECT_LE(cv::norm(asDouble(view.quiver->startPoints()), cv::Mat(end * s), cv::NORM_INF), 1e-4);
  EXPECT_LE(cv::norm(asDouble(view.quiver->endPoints()), cv::Mat((2 * end - start) * s),
                     cv::NORM_INF), 1e-4);
  const cv::Mat colours = view.quiver->colors();
  // Lengths count in the map's pixels, before the factor of ten. Measured afterwards, the second
  // arrow would be 50 long and clip to 0 instead of showing 0.7.
  const double at[3] = {0.8, 0.7, 0.0};  // lengths 0, 5, 45
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(cv::norm(colourRow(colours, i) - mapRow(cm::autumn(at[i])), cv::NORM_INF), 1e-3) << i;
  }
  EXPECT_EQ(view.sphere->poses().at<float>(1, 12), 130.0f);

  // Refused: nothing changes, not even the surface.
  const SurfaceState before = stateOf(*view.surface);
  const cv::Mat poses = view.sphere->poses().clone();
  EXPECT_THROW_MSG(view.setData(img, start, end.rowRange(0, 2)), std::invalid_argument,
                   "start_pos and end_pos must have the same size");
  EXPECT_THROW_MSG(view.setData(img, start, end, ValueDict{{"colormap", Value()}}),
                   std::invalid_argument, "colormap must be a str, got NoneType");
  EXPECT_ANY_THROW(view.setData(img, start, end, ColorSettings{.colormap = "hot"}));
  // The surface is compared too, because a call touches three items: points and settings have to
  // be found good before the first of them is changed.
  EXPECT_TRUE(same(stateOf(*view.surface), before));
  EXPECT_EQ(cv::norm(view.sphere->poses(), poses, cv::NORM_INF), 0);
  EXPECT_EQ(view.updateRequests(), 1u);
}

// No markers is nothing to draw: every form of an empty point set clears
// the arrows and the dots (after a call that had some) and asks for a
// repaint; the surface view takes its map all the same.
TEST_F(TactileViews, MarkerViewsTakeNoMarkersAsNothingToDraw) {
  const cv::Mat start = points({{10, 10, 0}, {20, 20, 1}, {30, 30, 0}});
  const cv::Mat end = points({{12, 10, 0}, {20, 26, 1}, {30, 30, 4}});
  struct Empty {
    const char* name;
    // The same matrix is passed as start and as end, so the two counts agree at zero and the call
    // is not refused for a mismatch.
    cv::Mat points;
  };
  const Empty empties[] = {
      {"0 x 3 float64", cv::Mat(0, 3, CV_64F)},
      {"0 x 3 float32", cv::Mat(0, 3, CV_32F)},
      {"0 x 1 of three float32 channels", cv::Mat(0, 1, CV_32FC3)},
      {"no row of a marker set", start.rowRange(1, 1)},
  };
  for (const Empty& e : empties) {
    SCOPED_TRACE(e.name);
    QQuiverWidget quiver;
    quiver.setData(start, end);
    // Asserted so that the zero afterwards means cleared and not never filled.
    ASSERT_EQ(quiver.sphere->poses().rows, 3);
    EXPECT_NO_THROW(quiver.setData(e.points, e.points));
    EXPECT_EQ(quiver.sphere->poses().rows, 0) << "no dots left";
    // total() counts elements, so it is 0 for every empty layout, with no need to know how the
    // item stores its points.
    EXPECT_EQ(quiver.quiver->startPoints().total(), 0u);
    EXPECT_EQ(quiver.quiver->endPoints().total(), 0u);
    EXPECT_EQ(quiver.updateRequests(), 2u);

    QSurfaceQuiverWidget surface;
    surface.setData(rampMap(6, 7), start, end);
    ASSERT_EQ(surface.sphere->poses().rows, 3);
    // Differs in shape from the first map, so the new shape below proves that the surface was
    // updated although there were no markers.
    const cv::Mat map = rampMap(9, 11);
    EXPECT_NO_THROW(surface.setData(map, e.points, e.points));
    EXPECT_EQ(surface.surface->shape(), (std::pair<int, int>{9, 11}));
    EXPECT_EQ(surface.sphere->poses().rows, 0);
    EXPECT_EQ(surface.quiver->startPoints().total(), 0u);
    EXPECT_EQ(surface.updateRequests(), 2u);
  }
  // One set empty and the other not stays a refusal that changes nothing.
  QSurfaceQuiverWidget view;
  view.setData(rampMap(6, 7), start, end);
  const SurfaceState before = stateOf(*view.surface);
  // The map handed over has a new size as well, so had the surface been set before the counts were
  // compared, its stored state would show it.
  EXPECT_THROW_MSG(view.setData(rampMap(9, 11), cv::Mat(0, 3, CV_64F), end), std::invalid_argument,
                   "start_pos and end_pos must have the same size");
  EXPECT_TRUE(same(stateOf(*view.surface), before));
  EXPECT_EQ(view.sphere->poses().rows, 3);
  EXPECT_EQ(view.updateRequests(), 1u);
}

// The markers belong to the map handed with them: whatever its size, they
// show where the surface shows their pixels. A 700 x 400 map pressed near
// one corner, markers every 35 pixels, those on the press pushed outward:
// in the picture the press (the only blue of the colour map) lies among
// the moved markers, found as what the picture gains when they are added.
TEST_F(TactileViews, SurfaceQuiverShowsThePressAmongTheMovedMarkers) {
  const int rows = 400, cols = 700;
  const cv::Point2d centre(540, 290);
  const double radius = 50, depth = 30;
  cv::Mat map(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // A paraboloid dent: d2 is the squared distance in units of the radius, so the value is 30
      // at the centre, 22.5 at half the radius and 0 from the radius outward.
      const double d2 = ((c - centre.x) * (c - centre.x) + (r - centre.y) * (r - centre.y)) /
                        (radius * radius);
      map.at<float>(r, c) = static_cast<float>(depth * std::max(0.0, 1 - d2));
    }
  }
  // Gives a marker the map's value at its nearest pixel, so that it sits on the surface and is not
  // buried in it. The clamp keeps the rounded position within the matrix.
  auto heightAt = [&](double x, double y) {
    const int c = std::clamp(static_cast<int>(std::lround(x)), 0, cols - 1);
    const int r = std::clamp(static_cast<int>(std::lround(y)), 0, rows - 1);
    return static_cast<double>(map.at<float>(r, c));
  };
  std::vector<std::array<double, 3>> still_start, moved_start, moved_end;
  for (double y = 12; y < rows; y += 35) {
    for (double x = 17; x < cols; x += 35) {
      const cv::Point2d d = cv::Point2d(x, y) - centre;
      const double r = std::hypot(d.x, d.y);
      // Markers off the press stay still. One exactly at the centre has no outward direction, and
      // dividing by its r of 0 below must not happen, so it stays still too.
      if (r >= radius || r == 0) {
        still_start.push_back({x, y, heightAt(x, y)});
        continue;
      }
      // Moves the marker 9 pixels along the unit vector away from the centre. The one at (542,
      // 292) is (2, 2) from the centre and moves about 6.4 on each axis, to roughly (548.4,
      // 298.4).
      const double ex = x + 9 * d.x / r, ey = y + 9 * d.y / r;
      moved_start.push_back({x, y, heightAt(x, y)});
      moved_end.push_back({ex, ey, heightAt(ex, ey)});
    }
  }
  ASSERT_GE(moved_start.size(), 6u);
  auto rowsOf = [](const std::vector<std::array<double, 3>>& v) {
    cv::Mat m(static_cast<int>(v.size()), 3, CV_64F);
    for (int i = 0; i < m.rows; ++i) {
      for (int c = 0; c < 3; ++c) m.at<double>(i, c) = v[i][c];
    }
    return m;
  };
  const cv::Mat still = rowsOf(still_start);
  cv::Mat all_start, all_end;
  // Start and end are stacked in the same order, still markers first, because the rows pair up by
  // index. The still ones have the same point in both and so no length.
  cv::vconcat(still, rowsOf(moved_start), all_start);
  cv::vconcat(still, rowsOf(moved_end), all_end);

  QSurfaceQuiverWidget view;
  view.resize(800, 600);
  // Seen from straight above, where rows and columns both spread.
  view.camera().set_vector6d({0, 0, -1000, 0, 0, -90});
  test::showView(view);
  // Flat gel red (coolwarm at 1), the press blue (down to coolwarm at 0).
  // The axes' blue shows on the flat map too.
  const ColorSettings colours{.cm_scale = -depth, .cm_bias = 1};
  // Three pictures with one camera and one colour setting: flat, pressed, and pressed with the
  // moved markers. Each differs from the one before in a single respect, so the differences
  // isolate first the press and then the markers.
  view.setData(cv::Mat::zeros(rows, cols, CV_32F), still, still, colours);
  const cv::Mat flat = view.readImage();
  view.setData(map, still, still, colours);
  const cv::Mat without = view.readImage();
  view.setData(map, all_start, all_end, colours);
  const cv::Mat with = view.readImage();
  ASSERT_EQ(with.size(), cv::Size(800, 600));

  // OpenCV orders the channels blue, green, red. The uchar values are promoted to int before 40 is
  // added, so the sum cannot wrap around.
  auto blue = [](const cv::Vec3b& bgr) { return bgr[0] > bgr[2] + 40; };
  cv::Mat press(with.size(), CV_8U, cv::Scalar(0)), gained(with.size(), CV_8U, cv::Scalar(0));
  for (int y = 0; y < with.rows; ++y) {
    for (int x = 0; x < with.cols; ++x) {
      const cv::Vec3b a = with.at<cv::Vec3b>(y, x), b = without.at<cv::Vec3b>(y, x);
      // Blue that was already there on the flat map belongs to the axes and is left out. What
      // remains is blue that came with the press.
      if (blue(b) && !blue(flat.at<cv::Vec3b>(y, x))) press.at<uchar>(y, x) = 255;
      if (cv::norm(a, b, cv::NORM_INF) > 40) gained.at<uchar>(y, x) = 255;
    }
  }
  // With the binary flag each marked pixel counts as 1, so m00 is the number of pixels and m10 /
  // m00 and m01 / m00 are the centroid. The assertions on m00 also keep these divisions away from
  // zero.
  const cv::Moments pm = cv::moments(press, true), gm = cv::moments(gained, true);
  ASSERT_GT(pm.m00, 50) << "the press shows";
  ASSERT_GT(gm.m00, 20) << "the moved markers show";
  const cv::Point2d press_at(pm.m10 / pm.m00, pm.m01 / pm.m00);
  const cv::Point2d moved_at(gm.m10 / gm.m00, gm.m01 / gm.m00);
  // The radius of a disc with as many pixels as the press shows: 314 pixels give about 10, and the
  // centroids may then lie about 3.3 apart. The limit thus follows the size of the press on
  // screen.
  const double press_radius = std::sqrt(pm.m00 / CV_PI);
  EXPECT_LT(cv::norm(press_at - moved_at), press_radius / 3)
      << "press at " << press_at << ", moved markers around " << moved_at << ", press radius "
      << press_radius;
  // Close centroids alone would also fit markers bunched on one side nearby, so the middle of the
  // press must lie within the box around them as well.
  const cv::Rect moved_box = cv::boundingRect(gained);
  EXPECT_TRUE(moved_box.contains(cv::Point(press_at))) << moved_box << " " << press_at;
}

// ---------------------------------------------------------------------------
// Gel slab

TEST_F(TactileViews, GelSlabBuildsItsOwnSceneOnThePlainView) {
  QGelSlimWidget view;
  const std::vector<GLGraphicsItem*> expected = {view.light.get(), view.ax.get(),
                                                 view.axis_fixed.get(), view.grid.get(),
                                                 view.model.get(), view.pointcloud.get(),
                                                 view.arrow.get()};
  // As for the default view, the exact set of items is compared, without regard to order. The
  // default view's own axis and two grids are not among them.
  std::set<GLGraphicsItem*> held;
  for (const auto& item : view.item_group().items()) held.insert(item.get());
  EXPECT_EQ(held, std::set<GLGraphicsItem*>(expected.begin(), expected.end()));
  EXPECT_EQ(view.focusPolicy(), Qt::ClickFocus);
  EXPECT_EQ(view.camera().perspective_far, 100);
  EXPECT_EQ(view.updateRequests(), 0u);
  EXPECT_TRUE(view.light->directional);
  EXPECT_FALSE(view.light->visible());
  // The grid lies flat at z = -1.5.
  const Eigen::Vector3d corner = placed(*view.grid, {10, 10, 0});
  EXPECT_NEAR(corner.z(), -1.5, 1e-5);
  EXPECT_NEAR(std::abs(corner.x()), 10, 1e-5);
  EXPECT_LE((placed(*view.ax, {0, 0, 0}) - Eigen::Vector3d(-0.9, -0.9, 0)).norm(), 1e-6);
  // Dots and arrows both carry the view's tr, so marker coordinates reach the gel through one
  // transform and cannot drift apart.
  EXPECT_LE((eig(view.pointcloud->transform()) - eig(view.tr)).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE((eig(view.arrow->transform()) - eig(view.tr)).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_NEAR(sphereRadius(*view.pointcloud), 0.012, 1e-6);
}

TEST_F(TactileViews, GelSlabReducesPadsAndPlacesMarkersOnTheGel) {
  struct Case {
    int rows, cols;
    std::pair<int, int> shape;  // of the gel surface
  };
  // The expected shapes include a rim of one vertex on each side: 300 x 400 becomes 302 x 402.
  // Maps of 480 and 700 rows both come out as 360 x 480 plus the rim, whatever their proportions,
  // while 400 rows are still kept as they are.
  const Case cases[] = {{480, 640, {362, 482}}, {300, 400, {302, 402}}, {400, 300, {402, 302}},
                        {700, 400, {362, 482}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    QGelSlimWidget view;
    cv::Mat depth(c.rows, c.cols, CV_64F, cv::Scalar(0.3));
    const cv::Mat start = points({{c.cols / 2.0, c.rows / 2.0, 0}, {0, 0, 0},
                                  {double(c.cols), double(c.rows), 0}});
    const cv::Mat end = points({{c.cols / 2.0, c.rows / 2.0, 2}, {0, 0, 0},
                                {double(c.cols), double(c.rows), 0}});
    view.setData(depth, start, end);
    EXPECT_EQ(view.updateRequests(), 1u);
    EXPECT_EQ(view.model->gelslim_gel->shape(), c.shape);
    // The rim is at rest, the inside pressed in.
    const cv::Mat verts = view.model->gelslim_gel->vertexes().data();
    // Vertex 0 is a corner of the rim and stays at height 0, although the depth is 0.3 everywhere.
    EXPECT_EQ(verts.at<float>(0, 2), 0.0f);
    // One full row plus one, so row 1 and column 1, the first vertex inside the rim: number 483
    // for a surface 482 wide. A positive depth pushes it below zero.
    const int inner = c.shape.second + 1;
    EXPECT_LT(verts.at<float>(inner, 2), 0.0f);
    // Markers: the centre at (0, 0, -z s), the corners at the surface's.
    const double s = 1.35 / c.cols;
    // The gel is 1.35 along the columns. 480 x 640 gives 1.0125 along the rows, and so does 700 x
    // 400, since its surface was reduced to 360 x 480; its own proportions would give 2.3625. The
    // markers must follow the reduced extent.
    const double extent = c.rows > 400 ? 1.35 * 360 / 480 : 1.35 * c.rows / c.cols;
    const cv::Mat poses = view.pointcloud->poses();
    ASSERT_EQ(poses.rows, 3);
    auto shown = [&](int i) {
      return placed(*view.pointcloud, {poses.at<float>(i, 12), poses.at<float>(i, 13),
                                       poses.at<float>(i, 14)});
    };
    // A marker's z is scaled by the same s as its columns and negated, so greater depth lies
    // lower. The corner markers then pin both axes: 0.675 is half of 1.35.
    EXPECT_LE((shown(0) - Eigen::Vector3d(0, 0, -2 * s)).norm(), 1e-5);
    EXPECT_LE((shown(1) - Eigen::Vector3d(-extent / 2, -0.675, 0)).norm(), 1e-5);
    EXPECT_LE((shown(2) - Eigen::Vector3d(extent / 2, 0.675, 0)).norm(), 1e-5);
    EXPECT_TRUE(view.pointcloud->visible());
    EXPECT_TRUE(view.arrow->visible());
    // Three arrows with three coordinates each, counted over elements and channels so that the
    // storage layout does not matter.
    EXPECT_EQ(view.arrow->startPoints().total() * view.arrow->startPoints().channels(), 9u);
  }
  // The Part's own case: s = 1.35 / 640, (320, 240, 2) at (0, 0, -0.00421875).
  QGelSlimWidget view;
  const cv::Mat marker = points({{320, 240, 2}});
  view.setData(cv::Mat::zeros(480, 640, CV_32F), marker, marker);
  const cv::Mat pose = view.pointcloud->poses();
  EXPECT_LE((placed(*view.pointcloud, {pose.at<float>(0, 12), pose.at<float>(0, 13),
                                       pose.at<float>(0, 14)}) -
             Eigen::Vector3d(0, 0, -0.00421875)).norm(), 1e-7);
}

TEST_F(TactileViews, GelSlabHidesMarkersWithoutPointsAndPassesOverImages) {
  QGelSlimWidget view;
  const cv::Mat marker = points({{10, 10, 0}, {20, 30, 1}});
  // A colormap that is not even a string passes here, where the surface view refuses it.
  view.setData(cv::Mat::zeros(30, 40, CV_32F), marker, marker, ValueDict{{"colormap", 3}});
  EXPECT_EQ(view.updateRequests(), 1u);
  // Whichever of the two point sets is left out, dots and arrows are both hidden. The map itself
  // is still taken, so each of these calls asks for a repaint.
  for (const bool start_given : {false, true}) {
    view.setData(cv::Mat(30, 40, CV_32F, cv::Scalar(1)), start_given ? std::optional(marker) : std::nullopt,
                 start_given ? std::nullopt : std::optional(marker));
    EXPECT_FALSE(view.pointcloud->visible());
    EXPECT_FALSE(view.arrow->visible());
    EXPECT_EQ(view.pointcloud->poses().rows, 2) << "the last data kept";
  }
  // One request from the first call and two from the loop. The number has to stay at 3 through the
  // rest of the test.
  EXPECT_EQ(view.updateRequests(), 3u);
  EXPECT_EQ(view.model->gelslim_gel->shape(), (std::pair<int, int>{32, 42}));

  // Three planes, or three dimensions: nothing changes, no repaint.
  const cv::Mat before = view.model->gelslim_gel->vertexes().data().clone();
  const int sizes[3] = {30, 40, 2};
  // Two kinds of image, three channels on two dimensions and one channel on three dimensions. Both
  // are passed over in silence: no exception, unlike the refusals that follow.
  for (const cv::Mat& image : {cv::Mat(30, 40, CV_32FC3, cv::Scalar::all(5)),
                               cv::Mat(3, sizes, CV_32F, cv::Scalar(5))}) {
    view.setData(image, marker, marker);
    EXPECT_EQ(cv::norm(view.model->gelslim_gel->vertexes().data(), before, cv::NORM_INF), 0);
    EXPECT_EQ(view.updateRequests(), 3u);
  }
  // Refused before anything changes.
  EXPECT_THROW_MSG(view.setData(cv::Mat(), marker, marker), std::invalid_argument,
                   "zmap must be two-dimensional (rows x columns), got shape ()");
  EXPECT_THROW_MSG(view.setData(cv::Mat::ones(30, 40, CV_32F), marker, cv::Mat::zeros(2, 2, CV_64F)),
                   std::invalid_argument, "end_pts must be n x 3 points, got shape (2, 2)");
  EXPECT_EQ(cv::norm(view.model->gelslim_gel->vertexes().data(), before, cv::NORM_INF), 0);
  // Still hidden from the loop above, although the calls since then brought a marker set: neither
  // an image that is passed over nor a refused call shows the markers again.
  EXPECT_FALSE(view.pointcloud->visible());
  EXPECT_EQ(view.updateRequests(), 3u);
}

}  // namespace
}  // namespace tavixsdk::vistane::GLWidgets
