#pragma once

// What the GL benchmarks of a sensor scene share: the frame's clear, and
// the loop that draws the replayed frames in turn, reports the rate and
// checks once that the kit's picture and the bare-GL baseline's are the
// same.
//
// A scene gives frameCount(), kitFrame(f) and bareFrame(f) (each draws
// frame f whole and finishes it) and its context as `egl`.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstddef>

#include <opencv2/core.hpp>

#include "bench/vistane/gl_baseline.h"

namespace tavixsdk::bench {

/// Colour and depth cleared to the scenes' dark background; depth writes
/// are switched on first, as a translucent item leaves them off.
inline void clearFrame() {
  glClearColor(0.1f, 0.1f, 0.12f, 1);
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

/// The scene of type Scene the benchmarks of one executable share, made on
/// first use (its replay and its GL objects cost seconds).
template <class Scene>
Scene& sharedScene() {
  static Scene scene;
  return scene;
}

/// One frame per iteration through (scene.*Draw)(f), f cycling through the
/// scene's frames; "fps", and "x30" (frames per second over the recording's
/// 30 Hz). Then the middle frame by the kit and by the baseline:
/// checkSamePicture with `min_drawn`.
template <class Scene, void (Scene::*Draw)(std::size_t)>
void drawSceneFrames(benchmark::State& state, Scene& scene, int min_drawn) {
  const std::size_t count = scene.frameCount();
  std::size_t f = 0;
  for (auto _ : state) {
    (scene.*Draw)(f);
    f = (f + 1) % count;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["x30"] = benchmark::Counter(n / 30, benchmark::Counter::kIsRate);
  const std::size_t middle = count / 2;
  scene.kitFrame(middle);
  const cv::Mat kit = scene.egl.readPixels();
  scene.bareFrame(middle);
  checkSamePicture(state, kit, scene.egl.readPixels(), min_drawn);
}

}  // namespace tavixsdk::bench
