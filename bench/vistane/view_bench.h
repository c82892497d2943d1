#pragma once

// What the desktop view benchmarks' mains share: an Xvfb of their own as
// the display, the Qt application, and the scene made and checked once
// before the benchmarks run; for a view drawn against a bare-GL baseline,
// the first frame awaited, the frames drawn in turn and the main.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"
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

/// Once the view's window is shown on the display (30 s at most), whether
/// the view drew its first frame.
inline bool firstFrameDrawn(vistane::views::GLViewWidget& view) {
  QElapsedTimer clock;
  clock.start();
  while (!(view.windowHandle() && view.windowHandle()->isExposed()) && clock.elapsed() < 30000) {
    QApplication::processEvents();
  }
  return !view.readQImage().isNull();
}

/// A bare-GL frame's start as the view starts its own: the view's frame
/// buffer bound, the whole `width` x `height` viewport, colour and depth
/// cleared to the view's background with depth writes on.
inline void clearView(vistane::views::GLViewWidget& view, int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, view.defaultFramebufferObject());
  glViewport(0, 0, width, height);
  const auto& bg = view.bg_color;
  glClearColor(bg[0], bg[1], bg[2], bg[3]);
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

/// The scene the running view benchmarks draw (runViewBenchmarks sets it).
template <class Scene>
Scene*& viewScene() {
  static Scene* scene = nullptr;
  return scene;
}

/// One frame per iteration through (scene.*Draw)(f) in the view's context,
/// f cycling through the scene's frames; then the middle frame by the kit
/// and by the baseline: checkSamePicture with `min_drawn`; "fps", and "x30"
/// (frames per second over the recording's 30 Hz). A Scene has `view`,
/// frameCount(), kitFrame(f), bareFrame(f) and pixels() (the view's frame
/// read back).
template <class Scene, void (Scene::*Draw)(std::size_t)>
void drawViewFrames(benchmark::State& state, int min_drawn) {
  Scene& s = *viewScene<Scene>();
  s.view->makeCurrent();
  const std::size_t count = s.frameCount();
  std::size_t f = 0;
  for (auto _ : state) {
    (s.*Draw)(f);
    f = (f + 1) % count;
  }
  const std::size_t middle = count / 2;
  s.kitFrame(middle);
  const cv::Mat kit = s.pixels();
  s.bareFrame(middle);
  checkSamePicture(state, kit, s.pixels(), min_drawn);
  s.view->doneCurrent();
  const double n = static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["x30"] = benchmark::Counter(n / 30, benchmark::Counter::kIsRate);
}

/// The main of a view benchmark: the Scene on its own display, its baseline
/// made in the view's context (scene.captureBare()), scene.describe() and
/// llvmpipe's thread count printed, the benchmarks run, the baseline's GL
/// objects released (scene.releaseBare()).
template <class Scene>
int runViewBenchmarks(int argc, char** argv) {
  return runOnOwnDisplay<Scene>([&](Scene& scene) {
    scene.view->makeCurrent();
    scene.captureBare();
    scene.view->doneCurrent();
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("%s; LP_NUM_THREADS=%s\n", scene.describe().c_str(), threads ? threads : "(unset)");
    viewScene<Scene>() = &scene;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viewScene<Scene>() = nullptr;
    scene.view->makeCurrent();
    scene.releaseBare();
    scene.view->doneCurrent();
    return 0;
  });
}

}  // namespace tavixsdk::bench
