// The desktop 3D view on its own: an empty scene in a window, drag to turn
// the camera, wheel to move it, "1" prints its pose. Runs until the window
// is closed; ends with the event loop's status.

#include "tavix_cli.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

int main(int argc, char** argv) {
  tavixsdk::tools::cli::Program cli("view3d_demo",
                                    "The desktop 3D view alone in a window: drag to turn the camera, the wheel to\n"
                                    "move it, \"1\" prints its pose. Runs until the window is closed.");
  if (const auto status = cli.parseArgs(argc, argv)) return *status;
  // getQApplication sets the GL format the view needs before the
  // application exists.
  const auto app = tavixsdk::vistane::getQApplication();
  tavixsdk::vistane::views::GLViewWidget view;
  view.resize(800, 600);
  view.show();
  return app->exec();
}
