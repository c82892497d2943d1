// The unit QtTools' demonstration: the visualisation frame showing the
// kit's rendered press at its deepest.
//
//   qttools_demo                    shows the frame until its window closes
//   qttools_demo --screenshot DIR   writes DIR/frame_<tab>.png for the six
//                                   tabs and ends

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include <QApplication>
#include <QVBoxLayout>

#include "qttools_demo/frame_shots.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tools/synth/pressScene.h"

namespace fs = std::filesystem;
namespace tactile = tavixsdk::examples::tactile;

int main(int argc, char** argv) {
  try {
    if (argc > 1 && (std::strcmp(argv[1], "--screenshot") != 0 || argc != 3)) {
      std::fprintf(stderr, "usage: qttools_demo [--screenshot DIR]\n");
      return 2;
    }
    const int keep[] = {tavixsdk::synth::kPeakPressFrame};
    const tactile::PressFrame peak = tactile::replayPressFrames(tavixsdk::PROJ_DIR() / "demo" / "press", keep)
                                         .at(tavixsdk::synth::kPeakPressFrame);
    const auto app = tavixsdk::vistane::getQApplication();
    QWidget window;
    window.setWindowTitle("tavixsdk QtTools");
    auto* frame = new tavixsdk::vistane::qttools::VisualizeWidget(&window);
    (new QVBoxLayout(&window))->addWidget(frame);
    window.resize(800, 600);
    if (argc == 1) {
      frame->set_data(peak.rectify);
      window.show();
      return app->exec();
    }
    const fs::path out = argv[2];
    fs::create_directories(out);
    return tavixsdk::examples::qttools::writeFrameShots(tavixsdk::examples::qttools::frameShots(*frame, peak), out)
               ? 0
               : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qttools_demo: %s\n", e.what());
    return 1;
  }
}
