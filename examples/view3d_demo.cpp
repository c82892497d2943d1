// The desktop 3D view on its own: an empty scene in a window, drag to turn
// the camera, wheel to move it, "1" prints its pose. Runs until the window
// is closed; ends with the event loop's status.

#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

int main() {
  // getQApplication sets the GL format the view needs before the
  // application exists.
  const auto app = tavixsdk::vistane::getQApplication();
  tavixsdk::vistane::views::GLViewWidget view;
  view.resize(800, 600);
  view.show();
  return app->exec();
}
