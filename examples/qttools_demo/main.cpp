// The Qt parameter widgets' demonstration: a table panel over a table with
// nearly every kind of entry. With --screenshot DIR it draws the panel into
// DIR/qttools_panel.png and exits instead of running the event loop.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include "qttools_demo/params.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/qttools.h"

namespace qt = tavixsdk::vistane::qttools;

int main(int argc, char** argv) {
  std::string screenshot_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--screenshot") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--screenshot DIR]\n", argv[0]);
        return 2;
      }
      screenshot_dir = argv[++i];
    }
  }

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
  if (!mainwindow.grab().toImage().save(QString::fromStdString(out.string()), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
