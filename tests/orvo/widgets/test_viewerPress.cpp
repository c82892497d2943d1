// The example viewer on the kit's rendered press, fed tick by tick as the
// viewer program feeds it (one request per frame through a Sensor on the
// replay camera), inside its 2D window. Where the press must show comes
// from the renderer's truth through the item's own marker mapping, the
// item's model matrix and the view camera; what the Depth view must hold
// comes from the jet table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "panel_demo/press_frames.h"
#include "sensor_viewer/viewerFeed.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tests/support/press_replay.h"
#include "tests/support/support.h"
#include "tests/vistane/GLWidgets/view_checks.h"
#include "tests/vistane/views/view_fixture.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::orvo::widgets {
namespace {

namespace fs = std::filesystem;
namespace viewer = examples::viewer;
using viewer::Moment;
using viewer::Outputs;

const cv::Vec3b kBackground(237, 237, 237);

// The rendered press through a sensor, one request per frame as the viewer
// makes them, the three moments kept by the viewer's own picker.
struct Replay {
  std::shared_ptr<tavixInterface::Sensor> sensor;
  std::vector<Outputs> moments;  // rest, peak press, peak shear
  std::vector<std::int64_t> frames;
};

Replay replayPress() {
  test::PressReplay replay = test::openPressReplay(TAVIX_PRESS_DIR);
  auto picker =
      viewer::MomentPicker::fromTruth(panel_demo::readPressTruth(fs::path(TAVIX_PRESS_DIR) / "truth.csv"));
  while (replay.camera->count() <= synth::kPeakShearFrame) {
    picker.offer(viewer::readOutputs(*replay.sensor, viewer::Arrows::Force));
  }
  Replay out{replay.sensor, {}, {}};
  for (const Moment moment : viewer::kMoments) {
    out.moments.push_back(picker.at(moment));
    out.frames.push_back(picker.at(moment).frame.value_or(-1));
  }
  return out;
}

// The picture's polygon of a world-space polygon, cut in clip space to the
// part in front of the camera and within twice the picture around it (the
// ground grid reaches behind the camera; pixel coordinates stay small
// enough to fill).
std::vector<cv::Point> projectPolygon(vistane::views::GLViewWidget& view, const std::vector<Eigen::Vector3d>& world) {
  const Eigen::Matrix4d pv =
      view.camera().get_proj_matrix().matrix44() * view.camera().get_view_matrix().matrix44();
  std::vector<Eigen::Vector4d> poly;
  for (const auto& p : world) poly.push_back(pv * p.homogeneous());
  const Eigen::Vector4d planes[] = {{0, 0, 0, 1}, {-1, 0, 0, 2}, {1, 0, 0, 2}, {0, -1, 0, 2}, {0, 1, 0, 2}};
  for (const Eigen::Vector4d& plane : planes) {
    const double offset = plane == planes[0] ? -1e-2 : 0;  // w above 0.01
    std::vector<Eigen::Vector4d> kept;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Eigen::Vector4d& a = poly[i];
      const Eigen::Vector4d& b = poly[(i + 1) % poly.size()];
      const double da = plane.dot(a) + offset, db = plane.dot(b) + offset;
      if (da >= 0) kept.push_back(a);
      if ((da >= 0) != (db >= 0)) kept.push_back(a + (b - a) * (da / (da - db)));
    }
    poly = kept;
  }
  std::vector<cv::Point> out;
  for (const auto& c : poly) {
    out.emplace_back(static_cast<int>(std::lround((c.x() / c.w() + 1) / 2 * view.deviceWidth())),
                     static_cast<int>(std::lround((1 - c.y() / c.w()) / 2 * view.deviceHeight())));
  }
  return out;
}

// The dome's silhouette: the box around its gel at rest, grown by the
// reach of what it carries (markers, arrows, the force and torque glyphs),
// projected.
cv::Mat sensorSilhouette(ExampleView& view, const OrvoSensorItem& dome, double reach, int grow_px) {
  cv::Mat lo, hi;
  cv::reduce(dome._init_vertices(), lo, 0, cv::REDUCE_MIN);
  cv::reduce(dome._init_vertices(), hi, 0, cv::REDUCE_MAX);
  std::vector<cv::Point> corners;
  for (int k = 0; k < 8; ++k) {
    const Eigen::Vector3d p((k & 1 ? hi : lo).at<float>(0) + (k & 1 ? reach : -reach),
                            (k & 2 ? hi : lo).at<float>(1) + (k & 2 ? reach : -reach),
                            (k & 4 ? hi : lo).at<float>(2) + (k & 4 ? reach : -reach));
    const cv::Point2d at = test::projectExact(view, test::worldOf(dome, p));
    corners.emplace_back(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
  }
  std::vector<cv::Point> hull;
  cv::convexHull(corners, hull);
  cv::Mat mask = cv::Mat::zeros(view.deviceHeight(), view.deviceWidth(), CV_8U);
  cv::fillConvexPoly(mask, hull, 255);
  cv::dilate(mask, mask, cv::Mat(), {-1, -1}, grow_px);
  return mask;
}

// One viewer and its window for the suite: the panel builder reuses its
// window "tb", so a second viewer would only add a group to it.
class ViewerPress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::viewApp();
    replay_ = new Replay(replayPress());
    view_ = new ExampleView(replay_->sensor);
    window_ = new std::shared_ptr<ExampleView::View2d>(view_->create2d(viewer::kWindowTypes));
    // As ExampleView::show shows them, without its event loop.
    view_->QWidget::show();
    view_->window()->show();
  }
  // Whatever the set-up made before it threw is given back; a suite whose
  // set-up failed has no view to close.
  static void TearDownTestSuite() {
    QWidget* window = view_ ? view_->window() : nullptr;
    delete window_;
    delete view_;
    if (window != view_) delete window;
    delete replay_;
    window_ = nullptr;
    view_ = nullptr;
    replay_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(view_ && window_) << "the suite's set-up failed (above)";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_->window(), 10000));
    // The window takes its height from its image views once they hold
    // pictures; the 3D view gets its share when the layout has run.
    viewer::showOutputs(*view_, **window_, outputs(Moment::Rest), viewer::Arrows::Force);
    ASSERT_TRUE(QTest::qWaitFor([] { return view_->height() > 200; }, 30000))
        << "the 3D view is " << view_->width() << " x " << view_->height();
  }

  // What the 3D view draws for one moment, fed as the viewer feeds it.
  static cv::Mat render(Moment moment) {
    viewer::showOutputs(*view_, **window_, outputs(moment), viewer::Arrows::Force);
    QApplication::processEvents();
    return view_->readImage();
  }
  static const Outputs& outputs(Moment moment) { return replay_->moments[static_cast<std::size_t>(moment)]; }

  static Replay* replay_;
  static ExampleView* view_;
  static std::shared_ptr<ExampleView::View2d>* window_;
};
ExampleView* ViewerPress::view_ = nullptr;
std::shared_ptr<ExampleView::View2d>* ViewerPress::window_ = nullptr;
Replay* ViewerPress::replay_ = nullptr;

TEST_F(ViewerPress, PressChangesThePictureAtTheContactAndNowhereOutsideTheSensor) {
  // The viewer's picks from the truth are the renderer's own key frames.
  EXPECT_EQ(replay_->frames, (std::vector<std::int64_t>{synth::kRestFrame, synth::kPeakPressFrame,
                                                        synth::kPeakShearFrame}));
  const auto dome = std::dynamic_pointer_cast<OrvoSensorItem>(view_->orvo_sensor);
  ASSERT_TRUE(dome) << "the press is a dome sensor's recording";
  const cv::Mat rest = render(Moment::Rest);
  const cv::Mat press = render(Moment::PeakPress);
  ASSERT_EQ(rest.size(), press.size());
  ASSERT_EQ(rest.size(), cv::Size(view_->deviceWidth(), view_->deviceHeight()));

  // The contact's pixel as the viewer maps marker pixels (mirrored across
  // the 400 px width, then into the gel's parameter range), on the resting
  // gel, placed and projected.
  const cv::Point2d centre = synth::truth(synth::kPeakPressFrame).centre;
  const cv::Mat uv = (cv::Mat_<double>(1, 2) << (synth::kWidth - centre.x) / synth::kWidth * 0.94 + 0.03,
                      centre.y / synth::kHeight * 0.93 + 0.003);
  const cv::Mat on_gel = dome->get_3d_marker(uv);
  ASSERT_EQ(on_gel.total() * on_gel.channels(), 3u);
  const cv::Mat p = on_gel.reshape(1, 1);
  const cv::Point contact = test::project(
      *view_, test::worldOf(*dome, Eigen::Vector3d(p.at<float>(0), p.at<float>(1), p.at<float>(2))));
  ASSERT_TRUE(cv::Rect(12, 12, rest.cols - 24, rest.rows - 24).contains(contact)) << contact;

  cv::Mat diff;
  cv::absdiff(rest, press, diff);
  cv::Mat changed;
  cv::transform(diff, changed, cv::Matx13f(1, 1, 1));  // any channel: summed
  changed = changed > 24;
  const cv::Rect around(contact - cv::Point(12, 12), cv::Size(25, 25));
  const int near = cv::countNonZero(changed(around));
  EXPECT_GT(near, 25 * 25 / 4) << "the press shows within 12 px of the contact at " << contact;

  // Outside the sensor nothing moves: the gel, markers and arrows stay in
  // the box around the gel grown by 0.6 scene units (6 mm).
  const cv::Mat silhouette = sensorSilhouette(*view_, *dome, 0.6, 3);
  ASSERT_EQ(silhouette.at<std::uint8_t>(contact), 255);
  cv::Mat max_diff;
  cv::Mat planes[3];
  cv::split(diff, planes);
  max_diff = cv::max(cv::max(planes[0], planes[1]), planes[2]);
  const cv::Mat outside = silhouette == 0;
  const int checked = cv::countNonZero(outside);
  EXPECT_GT(checked, rest.total() / 4) << "the comparison covers most of the picture";
  cv::Mat moved = (max_diff > 2) & outside;
  EXPECT_EQ(cv::countNonZero(moved), 0) << "pixels outside the sensor changed, e.g. at "
                                        << [&] {
                                             std::vector<cv::Point> at;
                                             cv::findNonZero(moved, at);
                                             return at.empty() ? cv::Point(-1, -1) : at.front();
                                           }();
}

TEST_F(ViewerPress, OutsideTheSceneTheBackgroundShows) {
  const auto dome = std::dynamic_pointer_cast<OrvoSensorItem>(view_->orvo_sensor);
  ASSERT_TRUE(dome);
  ASSERT_TRUE(view_->griditem) << "the grid is part of the scene on this machine";
  const cv::Mat image = render(Moment::PeakShear);
  cv::Mat scene = sensorSilhouette(*view_, *dome, 0.6, 3);
  // The ground grid: 20 x 20 around its origin in the plane it is built in,
  // its own x-y plane (the item turns it). The title lies on it.
  std::vector<Eigen::Vector3d> grid;
  for (const auto& [x, y] : {std::pair{-10, -10}, {10, -10}, {10, 10}, {-10, 10}}) {
    grid.push_back(test::worldOf(*view_->griditem, Eigen::Vector3d(x, y, 0)));
  }
  const std::vector<cv::Point> floor = projectPolygon(*view_, grid);
  ASSERT_GE(floor.size(), 3u);

  cv::Mat floor_mask = cv::Mat::zeros(scene.size(), CV_8U);
  cv::fillPoly(floor_mask, std::vector<std::vector<cv::Point>>{floor}, 255);
  // Its edge lines are 4 px wide and smoothed.
  cv::dilate(floor_mask, floor_mask, cv::Mat(), {-1, -1}, 5);
  scene |= floor_mask;
  int checked = 0, background = 0;
  std::string others;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      if (scene.at<std::uint8_t>(y, x)) continue;
      ++checked;
      const cv::Vec3b px = image.at<cv::Vec3b>(y, x);
      if (px == kBackground) {
        ++background;
      } else if (others.size() < 200) {
        others += " (" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(px[0]) + " " +
                  std::to_string(px[1]) + " " + std::to_string(px[2]);
      }
    }
  }
  EXPECT_GT(checked, static_cast<int>(image.total() / 20)) << "some of the picture lies outside the scene";
  EXPECT_EQ(background, checked) << "in a picture of " << image.size() << ", not background:" << others;
}

// The jet row of each depth (clipped to 0..1, 127 v truncated in the map's
// own precision), BGR, each component x 255 in the table's precision and
// truncated: what the Depth view must hold.
cv::Mat jetBgrBytes(const cv::Mat& depth) {
  const cv::Mat& table = vistane::utils::jet_data();
  cv::Mat out(depth.size(), CV_8UC3);
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      int row = 0;
      if (depth.depth() == CV_32F) {
        const float v = std::clamp(depth.at<float>(y, x), 0.0f, 1.0f);
        row = static_cast<int>(v * 127.0f);
      } else {
        const double v = std::clamp(depth.at<double>(y, x), 0.0, 1.0);
        row = static_cast<int>(v * 127.0);
      }
      cv::Vec3b& px = out.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) px[2 - c] = static_cast<std::uint8_t>(table.at<float>(row, c) * 255.0f);
    }
  }
  return out;
}

TEST_F(ViewerPress, DepthViewHoldsTheJetColoursOfTheMapAndRectifyTheFrame) {
  render(Moment::PeakPress);
  const Outputs& press = outputs(Moment::PeakPress);
  ASSERT_TRUE(press.depth.depth() == CV_32F || press.depth.depth() == CV_64F);
  double deepest = 0;
  cv::minMaxLoc(press.depth, nullptr, &deepest);
  ASSERT_GT(deepest, 0.1) << "the press shows in Depth";

  const auto& depth_view = (*window_)->winlist.at(tavixInterface::OutputType::Depth);
  ASSERT_TRUE(depth_view);
  const cv::Mat expected = jetBgrBytes(press.depth);
  const cv::Mat& held = depth_view->get();
  ASSERT_EQ(held.size(), expected.size());
  ASSERT_EQ(held.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(held, expected, cv::NORM_INF), 0) << "every pixel";

  // On screen, scaled smoothly into its box: each pixel lies within the
  // colours of the depths around its source.
  const QImage shown = depth_view->pixmap().toImage().convertToFormat(QImage::Format_BGR888);
  ASSERT_FALSE(shown.isNull());
  const double sx = static_cast<double>(press.depth.cols) / shown.width();
  const double sy = static_cast<double>(press.depth.rows) / shown.height();
  const cv::Mat& table = vistane::utils::jet_data();
  int sampled = 0, inside = 0;
  for (int y = 0; y < shown.height(); y += 5) {
    for (int x = 0; x < shown.width(); x += 5) {
      const int cx = static_cast<int>((x + 0.5) * sx), cy = static_cast<int>((y + 0.5) * sy);
      const int r = static_cast<int>(std::ceil(std::max(sx, sy))) + 1;
      const cv::Rect source = cv::Rect(cx - r, cy - r, 2 * r + 1, 2 * r + 1) & cv::Rect({}, press.depth.size());
      double lo = 0, hi = 0;
      cv::minMaxLoc(press.depth(source), &lo, &hi);
      const int row_lo = test::tableRow(lo), row_hi = test::tableRow(hi);
      const uchar* px = shown.constScanLine(y) + 3 * x;
      bool ok = true;
      for (int c = 0; c < 3; ++c) {
        double cmin = 255, cmax = 0;
        for (int row = row_lo; row <= row_hi; ++row) {
          cmin = std::min(cmin, static_cast<double>(std::floor(table.at<float>(row, c) * 255.0f)));
          cmax = std::max(cmax, static_cast<double>(std::floor(table.at<float>(row, c) * 255.0f)));
        }
        ok = ok && px[2 - c] >= cmin - 2 && px[2 - c] <= cmax + 2;
      }
      ++sampled;
      inside += ok ? 1 : 0;
    }
  }
  EXPECT_GT(sampled, 1000);
  EXPECT_EQ(inside, sampled);

  const auto& rectify_view = (*window_)->winlist.at(tavixInterface::OutputType::Rectify);
  ASSERT_TRUE(rectify_view);
  EXPECT_EQ(cv::norm(rectify_view->get(), press.rectify, cv::NORM_INF), 0) << "the frame as it came";
}

// The suite in a process of its own whose set-up throws (no model store
// opens with a wrong password): its tests fail, none crashes on the view
// that was never made.
TEST(ViewerPressSetUp, AFailedSetUpFailsTheSuiteWithoutACrash) {
  test::Subprocess child(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=ViewerPress.*"},
                         {{"TAVIX_STORE_PASSWORD", "not the stores' password"}});
  const auto ended = child.wait(std::chrono::minutes(5));
  ASSERT_TRUE(ended) << "the suite did not end";
  EXPECT_EQ(ended->signal, 0) << child.err().substr(0, 4000);
  EXPECT_EQ(ended->code, 1) << child.out() << child.err().substr(0, 4000);
  EXPECT_NE(child.out().find("thrown in SetUpTestSuite()"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("FAILED TEST SUITE"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("thrown in TearDownTestSuite()"), std::string::npos) << child.out();
}

}  // namespace
}  // namespace tavixsdk::orvo::widgets
