#include "tavixsdk/vistane/qapplication.h"

namespace tavixsdk::vistane {

std::unique_ptr<QApplication> getQApplication() {
#if QT_VERSION_MAJOR >= 6
  QApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#else
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
  // Qt keeps references to argc and argv for the application's lifetime, and
  // wants a program name in argv[0].
  static int argc = 1;
  static char name[] = "tavixsdk";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace tavixsdk::vistane
