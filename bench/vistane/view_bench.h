#pragma once

// What the desktop view benchmarks' mains share: an Xvfb of their own as
// the display, the Qt application, and the scene made and checked once
// before the benchmarks run.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavixsdk/vistane/qapplication.h"
#include "tests/support/xvfb.h"

namespace tavixsdk::bench {

/// Starts an Xvfb and points Qt's xcb platform at it, makes the Qt
/// application and a Scene, and, once scene.isReady(), returns run(scene).
/// The scene goes before the application, the application before the Xvfb.
/// \returns 1 when the view did not draw its first frame (said on stderr).
template <class Scene, class Run>
int runOnOwnDisplay(Run run) {
  test::XvfbServer xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto app = vistane::getQApplication();
  auto scene = std::make_unique<Scene>();
  if (!scene->isReady()) {
    std::fprintf(stderr, "the view did not draw its first frame\n");
    return 1;
  }
  const int status = run(*scene);
  scene.reset();
  return status;
}

}  // namespace tavixsdk::bench
