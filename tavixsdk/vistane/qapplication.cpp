#include "tavixsdk/vistane/qapplication.h"

#include <stdexcept>
#include <string>

#include <QQuickWindow>
#include <QSGRendererInterface>

namespace tavixsdk::vistane {

QSurfaceFormat toolkitSurfaceFormat() {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(3, 3);
  format.setProfile(QSurfaceFormat::CompatibilityProfile);
  format.setOption(QSurfaceFormat::DeprecatedFunctions);
  return format;
}

std::unique_ptr<QApplication> getQApplication() {
  // These take effect only before the first window or context exists.
  QSurfaceFormat::setDefaultFormat(toolkitSurfaceFormat());
  static const bool quick_on_gl = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    return true;
  }();
  (void)quick_on_gl;
  // Without it Qt destroys a QOpenGLWidget's context whenever the widget
  // moves to another window (a view placed into a panel after it was shown),
  // and every item's GL objects would go with it.
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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

QApplication& sharedQApplication(std::string_view user) {
  QCoreApplication* running = QCoreApplication::instance();
  if (running == nullptr) return *getQApplication().release();
  auto* app = qobject_cast<QApplication*>(running);
  if (app == nullptr) {
    throw std::logic_error(std::string(user) + " needs a QApplication, the process runs a " +
                           running->metaObject()->className());
  }
  return *app;
}

}  // namespace tavixsdk::vistane
