// The panel demo: a ToolBox tool replaying the kit's recorded press of a
// sphere into the gel through the replay camera.
// With --screenshot [file] it plays up to the deepest press, draws the panel
// into a PNG (panel_demo.png in the working directory by default) and exits;
// run it with QT_QPA_PLATFORM=offscreen where there is no display (--help
// lists the options).

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QDir>
#include <QImage>

#include "panel_demo/panel_tool.h"
#include "tavix_cli.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fileReplace.h"

int main(int argc, char** argv) {
  using tavixsdk::vistane::utils::toolbox::ToolBox;
  tavixsdk::tools::cli::Program cli("panel_demo",
                                    "A ToolBox tool replaying the kit's recorded press of a sphere into the gel\n"
                                    "through the replay camera; runs until its window is closed.");
  std::string screenshot;
  cli.add_option("--screenshot", screenshot, "Play up to the deepest press, draw the panel into FILE and end")
      ->type_name("[FILE]")
      ->expected(0, 1)
      ->default_str("panel_demo.png");
  cli.footer("Where there is no display, run it with QT_QPA_PLATFORM=offscreen.");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  try {
    panel_demo::PanelTool tool(!screenshot.empty());
    ToolBox::print_help();
    if (screenshot.empty()) {
      ToolBox::exec();
      return 0;
    }

    for (int i = 1; i <= tool.recording().peakPress(); ++i) tool.showFrame(i);
    QApplication::processEvents();
    const QImage image = tool.grab();
    const QString path = QString::fromStdString(screenshot);
    bool written = !image.isNull();
    try {
      if (written) {
        tavixsdk::utils::writeFileAtomicWith(screenshot, [&](const std::filesystem::path& temp) {
          const QString at = QString::fromStdString(temp.string());
          if (!image.save(at, "PNG") || QImage(at).size() != image.size())
            throw std::runtime_error("cannot write");
        });
      }
    } catch (const std::exception&) {
      written = false;
    }
    if (!written) {
      std::cerr << "panel_demo: could not write " << screenshot << '\n';
      return 1;
    }
    tavixsdk::utils::printLine("panel_demo: wrote " + QDir(path).absolutePath().toStdString());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "panel_demo: " << e.what() << '\n';
    return 1;
  }
}
