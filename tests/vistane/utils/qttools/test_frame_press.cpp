// The visualisation frame showing the kit's rendered press at its deepest
// (a sensor on the replay camera estimates it): the demonstration program
// run as a user runs it, and on the surface tab the colour of the contact
// where it shows, against the colour table at its depth.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <QVBoxLayout>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "qttools_demo/frame_shots.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tests/vistane/GLWidgets/surface_checks.h"
#include "tests/vistane/views/view_fixture.h"
#include "tools/synth/pressScene.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::qttools {
namespace {

namespace fs = std::filesystem;

TEST(FramePress, TheDemonstrationWritesOnePicturePerTab) {
  const fs::path out = TAVIX_QTTOOLS_DEMO_OUT;
  const char* const tabs[] = {"image", "surface", "pointcloud", "quiver", "surfacequiver", "sensor"};
  for (const char* tab : tabs) fs::remove(out / ("frame_" + std::string(tab) + ".png"));
  fs::remove(out / "qttools_panel.png");
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess demo(TAVIX_QTTOOLS_DEMO, {"--screenshot", out.string()}, test::kitProgramEnvironment());
  const auto exit = demo.wait(std::chrono::seconds(500));
  ASSERT_TRUE(exit.has_value()) << "the demonstration did not end";
  ASSERT_EQ(exit->code, 0) << demo.out() << demo.err();
  // The parameter panel's picture comes first, then the frame's six.
  EXPECT_FALSE(cv::imread((out / "qttools_panel.png").string()).empty());
  std::map<std::string, cv::Size> sizes;
  for (const char* tab : tabs) {
    SCOPED_TRACE(tab);
    const cv::Mat image = cv::imread((out / ("frame_" + std::string(tab) + ".png")).string());
    ASSERT_FALSE(image.empty());
    if (std::string(tab) == "image") {
      EXPECT_EQ(image.size(), cv::Size(400, 700)) << "the rectified image itself";
      continue;
    }
    sizes[tab] = image.size();
    cv::Mat background;
    cv::inRange(image, cv::Scalar::all(176), cv::Scalar::all(182), background);
    EXPECT_GT(image.total() - cv::countNonZero(background), image.total() / 50) << "more than background";
  }
  // A view is what the tab leaves beside the panels it shows: both on the
  // surface, point-cloud and surface-with-arrows tabs, the grid panel on
  // the quiver tab, none on the sensor tab.
  EXPECT_EQ(sizes["pointcloud"], sizes["surface"]);
  EXPECT_EQ(sizes["surfacequiver"], sizes["surface"]);
  EXPECT_EQ(sizes["quiver"].width, sizes["surface"].width);
  EXPECT_GT(sizes["quiver"].height, sizes["surface"].height);
  EXPECT_EQ(sizes["sensor"].width, sizes["surface"].width);
  EXPECT_GT(sizes["sensor"].height, sizes["quiver"].height);
}

TEST(FramePress, TheSurfaceTabColoursTheContactByItsDepth) {
  test::viewApp();
  const int keep[] = {synth::kPeakPressFrame};
  const examples::tactile::PressFrame peak =
      examples::tactile::replayPressFrames(PROJ_DIR() / "demo" / "press", keep).at(synth::kPeakPressFrame);
  cv::Mat depth;
  peak.depth.convertTo(depth, CV_32F);

  QWidget window;
  auto* frame = new VisualizeWidget(&window);
  (new QVBoxLayout(&window))->addWidget(frame);
  window.resize(800, 600);
  const auto shots = examples::qttools::frameShots(*frame, peak);
  ASSERT_EQ(shots.size(), 6u);
  EXPECT_EQ(shots[0].tab, "image");
  EXPECT_EQ(cv::norm(shots[0].picture, peak.rectify, cv::NORM_INF), 0) << "the image tab records the image itself";
  ASSERT_EQ(shots[1].tab, "surface");

  // The colour-map panel's scale is the deepest point.
  auto& view = *static_cast<TactileViews&>(frame->views()).surface_view;
  ASSERT_EQ(shots[1].picture.size(), cv::Size(view.width(), view.height()));
  test::expectPressColours(view, shots[1].picture, depth);
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
