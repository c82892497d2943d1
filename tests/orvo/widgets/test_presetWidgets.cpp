// The preset dome and fingertip views on the test's own X server: their
// items, placements, grids and lights without drawing, then what they show:
// the background, and the dome view's title.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <QApplication>
#include <QTest>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/orvo/widgets/detail/sensorItemOps.h"
#include "tavixsdk/orvo/widgets/widgets.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/transform3d.h"
#include "tests/orvo/widgets/viewer_test.h"
#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tests/vistane/views/view_fixture.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo::widgets {
namespace {

namespace vitems = vistane::items;
using vistane::GLGraphicsItem;
using vitems::ItemPtr;

using test::R;
using test::S;
using test::T;

const Eigen::Vector3d X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);

void expectNear(const Eigen::Matrix4d& got, const Eigen::Matrix4d& want, const char* what) {
  SCOPED_TRACE(what);
  test::expectNear(got, want);
}

Eigen::Matrix4d model(const ItemPtr& item) { return item->transform().matrix44(); }

// The group's order for items added in `added` order: by depth value, ties
// in the order of adding.
std::vector<ItemPtr> drawingOrder(std::vector<ItemPtr> added) {
  std::stable_sort(added.begin(), added.end(), [](const ItemPtr& a, const ItemPtr& b) {
    return a->depthValue() < b->depthValue();
  });
  return added;
}

std::vector<ItemPtr> members(vitems::RenderGroup& group) { return {group.begin(), group.end()}; }

bool holds(const vitems::RenderGroup& group, const ItemPtr& item) { return group.contains(item); }

std::vector<double> rgbOf(const cv::Mat& colour) {
  cv::Mat d;
  colour.convertTo(d, CV_64F);
  d = d.reshape(1, 1);
  return {d.at<double>(0), d.at<double>(1), d.at<double>(2)};
}

// Colours pass through make_color, which keeps half floats.
void expectColour(const cv::Mat& colour, const std::vector<double>& want, const char* what) {
  const std::vector<double> got = rgbOf(colour);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(got[c], want[c], 1e-3) << what << " channel " << c;
}

void expectVec(const Eigen::Vector3d& got, const Eigen::Vector3d& want, const char* what) {
  EXPECT_LT((got - want).norm(), 1e-9)
      << what << ": " << got.transpose() << " vs " << want.transpose();
}

void expectView(vistane::views::GLViewWidget& view, std::initializer_list<double> pose) {
  const std::vector<double> p(pose);
  const Eigen::Matrix4d want =
      vistane::Matrix4x4::fromVector6d(p[0], p[1], p[2], p[3], p[4], p[5]).matrix44();
  expectNear(view.camera().get_view_matrix().matrix44(), want, "camera");
}

// A widget made where no application exists would abort the process in Qt.
TEST(PresetWidgets, RefuseToBeMadeWithoutAnApplication) {
  if (QCoreApplication::instance()) GTEST_SKIP() << "an application exists in this process";
  EXPECT_THROW_MSG(GLOrvoWidget(), std::logic_error,
                   "GLOrvoWidget needs a QApplication: create one before the widget");
  EXPECT_THROW_MSG(GLFingerTipWidget(), std::logic_error,
                   "GLFingerTipWidget needs a QApplication: create one before the widget");
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "no application made";
}

class PresetWidget : public ::testing::Test {
 protected:
  void SetUp() override { test::viewApp(); }
};

TEST_F(PresetWidget, DomeSceneItemsPlacementsAndLights) {
  GLOrvoWidget view(nullptr, GLViewOptions{.bg_color = {0.1f, 0.2f, 0.9f, 1}});
  EXPECT_EQ(view.parentWidget(), nullptr);
  expectView(view, {0.3, -1.4, -11, 30, -67, -121});

  // Title, grid, axis and sensor, added in this order; the light is no item.
  const std::vector<ItemPtr> added{view.text, view.grid, view.axis, view.sensor};
  EXPECT_EQ(members(view.item_group()), drawingOrder(added));
  EXPECT_FALSE(holds(view.item_group(), view.light));
  for (const ItemPtr& item : added) EXPECT_EQ(item->view(), &view);

  // The placements against M0, the transform bare items of each class give
  // themselves.
  const Eigen::Matrix4d text0 =
      model(GLGraphicsItem::create<vitems::GLTextItem>({}, vitems::TextOptions{.text = "x"}));
  const Eigen::Matrix4d grid0 = model(GLGraphicsItem::create<vitems::GLGridItem>({}));
  const Eigen::Matrix4d axis0 = model(GLGraphicsItem::create<vitems::GLAxisItem>({}));
  const Eigen::Matrix4d dome0 =
      model(GLGraphicsItem::create<OrvoSensorItem>({}, OrvoSensorItem::Lights{view.light}));
  expectNear(model(view.text), T(2.2, -5.06, 0.05) * text0 * S(0.12) * R(90, Z), "title");
  expectNear(model(view.grid), R(90, X) * grid0, "grid");
  expectNear(model(view.axis), axis0, "axis");
  expectNear(model(view.sensor), dome0, "dome");

  // The grid lies in x-y: its own x-z plane turned a quarter about x.
  const Eigen::Vector3d grid_normal = (model(view.grid) * grid0.inverse()).block<3, 3>(0, 0) * Y;
  EXPECT_NEAR(std::abs(grid_normal.z()), 1.0, 1e-9);
  EXPECT_TRUE(view.grid->lights.empty());
  expectColour(view.grid->color(), {0.9, 0.9, 0.9}, "plane");
  expectColour(view.grid->lineColor(), {1, 1, 1}, "lines");
  EXPECT_EQ(view.grid->lineWidth(), 3);

  EXPECT_TRUE(view.axis->fixToCorner());
  EXPECT_EQ(view.axis->size(), (std::array<float, 3>{0.5f, 0.5f, 0.5f}));

  // The one light: not visible, directional, no shadow map; its shadow
  // volume set for later.
  const auto& light = *view.light;
  expectVec(light.position(), {5, 10, 10}, "light position");
  expectVec(light.ambient, {0.6, 0.6, 0.6}, "ambient");
  expectVec(light.diffuse, {0.6, 0.6, 0.6}, "diffuse");
  expectVec(light.specular, {1, 1, 1}, "specular (default)");
  EXPECT_FALSE(light.visible());
  EXPECT_TRUE(light.directional);
  EXPECT_FALSE(light.render_shadow);
  EXPECT_EQ(light.camera->_ortho_space, (std::vector<double>{-3, 3, -3, 3, -3, 3}));
  EXPECT_DOUBLE_EQ(light._bias, 0.05 / 6);
  // It lights the shell, gel and markers, and joins the view's light group
  // through them.
  EXPECT_EQ(view.sensor->sensor_base()->lights,
            std::vector<std::shared_ptr<vitems::PointLight>>{view.light});
  EXPECT_EQ(view.sensor->sensor_gel()->lights,
            std::vector<std::shared_ptr<vitems::PointLight>>{view.light});
  EXPECT_TRUE(holds(view.light_group(), view.light));
  EXPECT_TRUE(holds(view.light_group(), view.sensor->light1));

  // The dome at its defaults.
  EXPECT_EQ(view.sensor->_grid_size(), cv::Size(90, 180));
  EXPECT_TRUE(view.sensor->_has1DTexture());

  // The background is the widget's own grey, whatever bg_color said.
  const auto bg = *view.backgroundColor();
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(bg[static_cast<std::size_t>(c)], 237.0 / 255, 1e-3);
  EXPECT_FLOAT_EQ(bg[3], 1.0f);
}

TEST_F(PresetWidget, FingertipSceneItemsPlacementsAndLights) {
  GLFingerTipWidget view;
  expectView(view, {0.18, -0.725, -4.76, 11.8, -14.6, -3.5});

  const std::vector<ItemPtr> added{view.sensor, view.axis, view.ax_fixed, view.grid};
  EXPECT_EQ(members(view.item_group()), drawingOrder(added));
  EXPECT_FALSE(holds(view.item_group(), view.light));

  const Eigen::Matrix4d grid0 = model(GLGraphicsItem::create<vitems::GLGridItem>({}));
  const Eigen::Matrix4d axis0 = model(GLGraphicsItem::create<vitems::GLAxisItem>({}));
  const Eigen::Matrix4d finger0 = model(GLGraphicsItem::create<GLFingerTipItem>(
      {}, std::vector<std::shared_ptr<vitems::PointLight>>{view.light}));
  expectNear(model(view.grid), T(0, -0.5, 0) * grid0, "grid");
  expectNear(model(view.axis), axis0, "axis");
  expectNear(model(view.ax_fixed), axis0, "fixed axis");
  expectNear(model(view.sensor), finger0, "fingertip");

  // The grid keeps its x-z plane, 0.5 below the origin, lit by the light.
  EXPECT_EQ(view.grid->lights, std::vector<std::shared_ptr<vitems::PointLight>>{view.light});
  expectColour(view.grid->color(), {1.56, 1.42, 1.2}, "plane, above 1");
  expectColour(view.grid->lineColor(), {0.4, 0.3, 0.2}, "lines");
  EXPECT_EQ(view.grid->lineWidth(), 1);

  EXPECT_FALSE(view.axis->fixToCorner());
  EXPECT_EQ(view.axis->size(), (std::array<float, 3>{3, 3, 3}));
  EXPECT_TRUE(view.ax_fixed->fixToCorner());
  EXPECT_EQ(view.ax_fixed->size(), (std::array<float, 3>{1, 1, 1}));

  const auto& light = *view.light;
  expectVec(light.position(), {2, 3, 2}, "light position");
  expectVec(light.ambient, {0.5, 0.5, 0.5}, "ambient");
  expectVec(light.diffuse, {0.6, 0.6, 0.6}, "diffuse");
  expectVec(light.specular, {0.14, 0.14, 0.14}, "specular");
  EXPECT_FALSE(light.visible());
  EXPECT_TRUE(light.directional);
  EXPECT_FALSE(light.render_shadow);
  EXPECT_EQ(light.camera->_ortho_space, (std::vector<double>{-3, 3, -3, 3, -3, 3}));
  EXPECT_DOUBLE_EQ(light._bias, 0.05 / 6);
  EXPECT_TRUE(holds(view.light_group(), view.light));

  const auto bg = *view.backgroundColor();
  EXPECT_EQ(bg, vistane::views::GLViewWidget::kDefaultBackground);
  GLFingerTipWidget coloured(nullptr, GLViewOptions{.bg_color = {0.1f, 0.2f, 0.9f, 1}});
  EXPECT_EQ(*coloured.backgroundColor(),
            (vistane::views::GLViewWidget::Color{0.1f, 0.2f, 0.9f, 1}));
}

// A widget placed in an application's window keeps its parent.
TEST_F(PresetWidget, TakeTheirParent) {
  QWidget window;
  GLOrvoWidget* dome = new GLOrvoWidget(&window);
  GLFingerTipWidget* finger = new GLFingerTipWidget(&window);
  EXPECT_EQ(dome->parentWidget(), &window);
  EXPECT_EQ(finger->parentWidget(), &window);
}

// A data tree whose sensor models are missing: every entry of the kit's
// tree linked, but for orvo/assets/m2-dome and orvo/assets/finger.
void linkAllBut(const std::filesystem::path& from, const std::filesystem::path& to,
                const std::vector<std::filesystem::path>& left_out,
                const std::filesystem::path& rel = {}) {
  std::filesystem::create_directories(to / rel);
  for (const auto& entry : std::filesystem::directory_iterator(from / rel)) {
    const std::filesystem::path here = rel / entry.path().filename();
    const bool holds_left_out = std::any_of(left_out.begin(), left_out.end(), [&](const auto& l) {
      return std::mismatch(here.begin(), here.end(), l.begin(), l.end()).first == here.end();
    });
    if (std::find(left_out.begin(), left_out.end(), here) != left_out.end()) continue;
    if (holds_left_out && entry.is_directory()) {
      linkAllBut(from, to, left_out, here);
    } else {
      std::filesystem::create_symlink(entry.path(), to / here);
    }
  }
}

// The sensor item's failure leaves the constructor as it came; the widget
// does not exist and the items made before it go with it.
TEST_F(PresetWidget, AMissingSensorModelFailsTheConstruction) {
  const std::filesystem::path kit =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "share" /
      "tavixsdk";
  test::TempDir root;
  linkAllBut(kit, root.path(), {"orvo/assets/m2-dome", "orvo/assets/finger"});
  test::EnvGuard env("TAVIX_ROOT", root.path().string());
  if (PROJ_DIR() != root.path())
    GTEST_SKIP() << "the data root was read before (" << PROJ_DIR() << ")";
  const auto refused = [](const std::function<void()>& make) {
    try {
      make();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(nothing thrown)");
  };
  EXPECT_NE(refused([] { GLOrvoWidget view; }).find("vm_m2-dome.obj"), std::string::npos);
  EXPECT_NE(refused([] { GLFingerTipWidget view; }).find("shell.obj"), std::string::npos);
}

// --- drawn -----------------------------------------------------------------------

// What a shown widget draws, as BGR bytes.
cv::Mat shown(vistane::views::GLViewWidget& view, int width, int height) {
  view.resize(width, height);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view, 120000))
    throw std::runtime_error("the window was not exposed in 120 s");
  return view.readImage();
}

cv::Vec3b bgrOf(const vistane::views::GLViewWidget::Color& c) {
  const auto byte = [](float v) { return static_cast<uchar>(std::lround(v * 255)); };
  return {byte(c[2]), byte(c[1]), byte(c[0])};
}

TEST_F(PresetWidget, BackgroundsInTheCorner) {
  const vistane::views::GLViewWidget::Color blue{0.1f, 0.2f, 0.9f, 1};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<vistane::views::GLViewWidget>()> make;
    cv::Vec3b corner;
  };
  const std::vector<Case> cases = {
      {"dome, bg_color given",
       [&] { return std::make_unique<GLOrvoWidget>(nullptr, GLViewOptions{blue}); },
       {237, 237, 237}},
      {"fingertip", [] { return std::make_unique<GLFingerTipWidget>(); },
       bgrOf(vistane::views::GLViewWidget::kDefaultBackground)},
      {"fingertip, bg_color given",
       [&] { return std::make_unique<GLFingerTipWidget>(nullptr, GLViewOptions{blue}); },
       bgrOf(blue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = c.make();
    // Odd sizes: no row or column padding to hide behind.
    const cv::Mat image = shown(*view, 333, 251);
    ASSERT_EQ(image.size(), cv::Size(333, 251));
    ASSERT_EQ(image.type(), CV_8UC3);
    // The top-left corner: the gizmo sits top right, the scene lower down.
    for (const cv::Point p : {cv::Point(1, 1), cv::Point(6, 3)}) {
      EXPECT_LE(cv::norm(image.at<cv::Vec3b>(p), c.corner, cv::NORM_INF), 1)
          << p << ": " << image.at<cv::Vec3b>(p) << " vs " << c.corner;
    }
  }
}

// The dome view's title is drawn, on any machine: hiding it changes the
// picture.
TEST_F(PresetWidget, DomeViewShowsItsTitle) {
  GLOrvoWidget view;
  const cv::Mat with = shown(view, 640, 480).clone();
  view.text->setVisible(false);
  const cv::Mat without = view.readImage();
  cv::Mat diff;
  cv::absdiff(with, without, diff);
  diff = diff.reshape(1, diff.rows * diff.cols);
  cv::Mat per_pixel;
  cv::reduce(diff, per_pixel, 1, cv::REDUCE_MAX);
  EXPECT_GT(cv::countNonZero(per_pixel > 16), 200) << "pixels of the title";
}

// --- the viewer's dome: depth and markers on the same gel points ------------------

// The viewer's setters on its real dome item: a depth bump at a pixel of the
// rectified image and a marker seen at that pixel (setMarkerUnorder) land on
// the same point of the gel, across the whole image (the depth map laid over
// the image's part of the gel, where the markers are mapped).
TEST(ViewerDome, DepthBumpAndMarkerMeetOnTheGel) {
  namespace d = detail;
  const auto light = GLGraphicsItem::create<vitems::PointLight>({});
  for (const d::ItemKind kind : {d::ItemKind::Dome, d::ItemKind::DomeB}) {
    const auto item = std::dynamic_pointer_cast<OrvoSensorItem>(d::makeSensorItem(kind, light));
    ASSERT_TRUE(item);
    const auto ops = d::wrapItem(kind, item);
    d::setDepth(*ops, cv::Mat::zeros(700, 400, CV_32F));
    const cv::Mat rest = item->_gel_mesh()->_vertexes->data().clone();
    const cv::Mat& n0 = item->_init_normals();
    for (const cv::Point2d pixel : {cv::Point2d(200, 330), cv::Point2d(40, 60),
                                    cv::Point2d(360, 640), cv::Point2d(111, 499)}) {
      SCOPED_TRACE(::testing::Message()
                   << "kind " << static_cast<int>(kind) << ", pixel " << pixel);
      cv::Mat depth(700, 400, CV_32F);
      for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
          const double r2 = (x - pixel.x) * (x - pixel.x) + (y - pixel.y) * (y - pixel.y);
          depth.at<float>(y, x) = static_cast<float>(std::exp(-r2 / (2 * 8.0 * 8.0)));
        }
      }
      d::setDepth(*ops, depth);
      const cv::Mat pressed = item->_gel_mesh()->_vertexes->data();
      int deepest = 0;
      double most = 0;
      for (int k = 0; k < pressed.rows; ++k) {
        const cv::Vec3f a = rest.row(k), b = pressed.row(k), n = n0.row(k);
        const double into = (a - b).dot(n);
        if (into > most) most = into, deepest = k;
      }
      ASSERT_GT(most, 0.1);
      d::setMarkerUnorder(*ops, (cv::Mat_<float>(1, 2) << static_cast<float>(pixel.x),
                                 static_cast<float>(pixel.y)));
      const cv::Mat marker = item->marker->poses();
      ASSERT_EQ(marker.rows, 1);
      const cv::Vec3f at = item->_init_vertices().row(deepest);
      // A pose row is a column-major 4 x 4: the translation at 12..14.
      const cv::Vec3f seen(marker.at<float>(0, 12), marker.at<float>(0, 13),
                           marker.at<float>(0, 14));
      // One grid step is about 0.021 along the profile and 0.024 across.
      EXPECT_LT(cv::norm(at - seen), 0.04)
          << "vertex " << deepest << " at " << at << ", marker at " << seen;
    }
  }
}

// --- the demo ---------------------------------------------------------------------

// The demo program under this executable's X server: the dome view drawn,
// written as PNG, exit 0; leak-checked as the test programs are, its GL
// driver kept loaded.
TEST(OrvoWidgetsDemo, ScreenshotOfTheDrawnViewThenExit) {
  const std::filesystem::path out = std::filesystem::path(TAVIX_ORVO_WIDGETS_OUT) / "shot ü";
  std::filesystem::remove_all(out);
  test::Subprocess demo(TAVIX_ORVO_WIDGETS, {"--screenshot", out.string()}, test::kitProgramEnvironment());
  const auto exit = demo.wait(std::chrono::seconds(240));
  ASSERT_TRUE(exit.has_value()) << "the demo did not end";
  ASSERT_EQ(exit->code, 0) << demo.out() << demo.err();
  const std::filesystem::path png = out / "orvo_widget.png";
  EXPECT_NE(demo.out().find("wrote " + png.string()), std::string::npos) << demo.out();
  const cv::Mat image = cv::imread(png.string());
  ASSERT_EQ(image.size(), cv::Size(800, 600));
  const cv::Vec3b grey(237, 237, 237);
  EXPECT_LE(cv::norm(image.at<cv::Vec3b>(1, 1), grey, cv::NORM_INF), 1)
      << image.at<cv::Vec3b>(1, 1);
  int drawn = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x)
      drawn += cv::norm(image.at<cv::Vec3b>(y, x), grey, cv::NORM_INF) > 3;
  }
  EXPECT_GT(drawn, image.rows * image.cols / 50) << "the scene, not only the background";
}

TEST(OrvoWidgetsDemo, RefusesArgumentsItDoesNotKnow) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--screenshot"}, "--screenshot needs a value (DIR)"},
      {{"--frames", "3"}, "The following arguments were not expected: --frames 3"},
      {{"shots"}, "The following argument was not expected: shots"}};
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(args.front());
    test::Subprocess demo(TAVIX_ORVO_WIDGETS, args, test::kitProgramEnvironment());
    const auto exit = demo.wait(std::chrono::seconds(120));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 2);
    EXPECT_EQ(demo.err(),
              "orvo_widgets: " + reason + "\nRun 'orvo_widgets --help' for the options and their defaults.\n");
  }
}

}  // namespace
}  // namespace tavixsdk::orvo::widgets
