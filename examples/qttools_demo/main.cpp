// The unit QtTools' demonstration: a table panel over a table with nearly
// every kind of entry. With --screenshot DIR it draws the panel into
// DIR/qttools_panel.png and, where the kit's rendered press is at hand, the
// visualisation frame showing the press at its deepest on each tab into
// DIR/frame_<tab>.png, then exits instead of running the event loop.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "qttools_demo/params.h"
#include "tavix_cli.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tavixsdk/vistane/utils/qttools/qttools.h"

#ifdef QTTOOLS_DEMO_FRAME_SHOTS
#include <QVBoxLayout>

#include "qttools_demo/frame_shots.h"
#include "tavixsdk/settings.h"
#include "tools/synth/pressScene.h"
#endif

namespace qt = tavixsdk::vistane::qttools;

namespace {

#ifdef QTTOOLS_DEMO_FRAME_SHOTS
// The frame in a window of its own, the press at its peak on each tab.
bool writeFrameTabs(const std::filesystem::path& dir) {
  namespace tactile = tavixsdk::examples::tactile;
  const int keep[] = {tavixsdk::synth::kPeakPressFrame};
  const tactile::PressFrame peak = tactile::replayPressFrames(tavixsdk::PROJ_DIR() / "demo" / "press", keep)
                                       .at(tavixsdk::synth::kPeakPressFrame);
  QWidget window;
  window.setWindowTitle("tavixsdk QtTools");
  auto* frame = new qt::VisualizeWidget(&window);
  (new QVBoxLayout(&window))->addWidget(frame);
  window.resize(800, 600);
  namespace shots = tavixsdk::examples::qttools;
  return shots::writeFrameShots(shots::frameShots(*frame, peak), dir);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli("qttools_demo",
                                    "The QtTools demonstration: a table panel over a table with nearly every kind\n"
                                    "of entry; runs until its window is closed.");
  std::string screenshot_dir;
  cli.add_option("--screenshot", screenshot_dir,
                 "Draw the panel into DIR/qttools_panel.png (and the visualisation frame on each tab into\n"
                 "DIR/frame_<tab>.png where the kit's rendered press is at hand), and end")
      ->type_name("DIR");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;

  try {
    // The unit's load comes first: the application starts with its style.
    qt::loadQtTools();
    const tavixsdk::utils::Value params = qttools_demo::params();
    const auto app = tavixsdk::vistane::getQApplication();
    qt::QTablePanel mainwindow(nullptr, params, QStringLiteral("v"));
    mainwindow.show();

    if (screenshot_dir.empty()) return app->exec();

    QApplication::processEvents();
    std::filesystem::create_directories(screenshot_dir);
    const std::filesystem::path out = std::filesystem::path(screenshot_dir) / "qttools_panel.png";
    try {
      const QImage shot = mainwindow.grab().toImage();
      tavixsdk::utils::writeFileAtomicWith(out, [&](const std::filesystem::path& temp) {
        if (!shot.save(QString::fromStdString(temp.string()), "PNG")) throw std::runtime_error("cannot write");
      });
    } catch (const std::exception&) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    std::printf("%s\n", out.c_str());
#ifdef QTTOOLS_DEMO_FRAME_SHOTS
    if (!writeFrameTabs(screenshot_dir)) return 1;
#endif
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qttools_demo: %s\n", e.what());
    return 1;
  }
}
