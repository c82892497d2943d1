// The preset dome view on its own: the application, a GLOrvoWidget and a
// 30 ms timer that only asks it to repaint; the process ends with the event
// loop's exit code.
//
//   orvo_widgets                    opens the window until it is closed
//   orvo_widgets --screenshot DIR   writes DIR/orvo_widget.png once the
//                                   view has drawn, then exits 0

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include <QApplication>
#include <opencv2/core.hpp>

#include "tavix_cli.h"
#include "tavixsdk/orvo/widgets/GLOrvoWidget.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"
#include "view_png/viewPng.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli("orvo_widgets",
                                    "The preset dome view (GLOrvoWidget) alone in a window, repainted every 30 ms;\n"
                                    "runs until the window is closed.");
  std::optional<fs::path> screenshot;
  cli.add_option("--screenshot", screenshot, "Write DIR/orvo_widget.png once the view has drawn, and end")
      ->type_name("DIR");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;

  try {
    const auto app = tavixsdk::vistane::getQApplication();
    tavixsdk::orvo::widgets::GLOrvoWidget view;
    view.setWindowTitle("tavixsdk GLOrvoWidget");
    view.resize(800, 600);
    tavixsdk::vistane::utils::toolbox::ToolBox::add_timer(
        "timer", 30, [&view] { view.update(); }, &view);
    view.show();
    if (!screenshot) return app->exec();

    fs::create_directories(*screenshot);
    tavixsdk::examples::waitForWindow(view);
    // readImage draws the view once more and reads what it drew.
    const cv::Mat bgr = view.readImage();
    const bool written =
        tavixsdk::examples::writePng(bgr, *screenshot / "orvo_widget.png", "orvo_widgets");
    return written ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvo_widgets: %s\n", e.what());
    return 1;
  }
}
