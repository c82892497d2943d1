// The six tactile views at 800 x 600, fed the kit's rendered press at its
// deepest as the kit estimates it (Depth, and the markers' rest and current
// positions), each written as a PNG named after its class.
//
//   tactile_views [OUT_DIR]   writes OUT_DIR/<class>.png (default
//                             tactile_views/) and ends

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <opencv2/core.hpp>

#include "tactile_views/pressFrames.h"
#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tools/synth/pressScene.h"
#include "view_png/viewPng.h"

namespace {

namespace fs = std::filesystem;
using namespace tavixsdk::vistane;
using namespace tavixsdk::vistane::GLWidgets;
namespace tactile = tavixsdk::examples::tactile;

// Shows the view, waits for its window, draws it once and writes it.
bool writeView(views::GLViewWidget& view, const fs::path& path) {
  view.resize(800, 600);
  view.show();
  tavixsdk::examples::waitForWindow(view);
  const cv::Mat bgr = view.readImage();
  view.hide();
  return tavixsdk::examples::writePng(bgr, path, "tactile_views");
}

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli(
      "tactile_views",
      "The six tactile views at 800 x 600, fed the kit's rendered press at its deepest as the kit\n"
      "estimates it (Depth, the markers' rest and current positions); writes OUT_DIR/<class>.png and\n"
      "ends.");
  fs::path out = "tactile_views";
  cli.add_option("OUT_DIR", out, "Where the pictures go (made when missing)")->capture_default_str();
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    fs::create_directories(out);
    const int keep[] = {tavixsdk::synth::kPeakPressFrame};
    const tactile::PressFrame peak =
        tactile::replayPressFrames(tavixsdk::PROJ_DIR() / "demo" / "press", keep)
            .at(tavixsdk::synth::kPeakPressFrame);
    double deepest = 0;
    cv::minMaxLoc(peak.depth, nullptr, &deepest);
    // Colours over the press's whole range of depth.
    ColorSettings colours;
    colours.cm_scale = deepest > 0 ? deepest : 1.0;

    const auto app = getQApplication();
    std::vector<std::pair<std::string, std::unique_ptr<views::GLViewWidget>>> shown;
    shown.emplace_back("DefaultViewWidget", std::make_unique<DefaultViewWidget>());
    auto surface = std::make_unique<QSurfaceWidget>();
    surface->setData(peak.depth, colours);
    shown.emplace_back("QSurfaceWidget", std::move(surface));
    auto cloud = std::make_unique<QPointCloudWidget>();
    cloud->setData(peak.depth, colours);
    shown.emplace_back("QPointCloudWidget", std::move(cloud));
    auto quiver = std::make_unique<QQuiverWidget>();
    quiver->setData(peak.marker_init, peak.marker);
    shown.emplace_back("QQuiverWidget", std::move(quiver));
    auto both = std::make_unique<QSurfaceQuiverWidget>();
    both->setData(peak.depth, peak.marker_init, peak.marker, colours);
    shown.emplace_back("QSurfaceQuiverWidget", std::move(both));
    auto gel = std::make_unique<QGelSlimWidget>();
    gel->setData(peak.depth, peak.marker_init, peak.marker);
    shown.emplace_back("QGelSlimWidget", std::move(gel));

    bool ok = true;
    for (auto& [name, view] : shown) {
      view->setWindowTitle(QString::fromStdString("tavixsdk " + name));
      ok = writeView(*view, out / (name + ".png")) && ok;
    }
    shown.clear();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tactile_views: %s\n", e.what());
    return 1;
  }
}
