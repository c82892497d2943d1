// The example sensor viewer at 800 x 600 on the kit's own press recording.
//
// ExampleViewKit: one frame per iteration as the viewer's tick has it, the
// sensor's outputs precomputed (the recording replayed once through a
// Sensor before timing: Rectify, Depth, Marker3D, Force, ForceResultant,
// Mesh3DInit per frame): setDepth, setMarker, setForceFlow, then the view's
// paintGL, finished with glFinish.
// ExampleViewBareGL: the same picture with bare GL calls in the same
// context: every draw of every kit frame (grid, title, shell, gel, marker
// spheres, arrows, force and torque display) noted once before timing
// (bench/vistane/gl_recorder.h), then drawn from vertex arrays and buffers
// of its own, the moving buffers uploaded in place each frame, the items'
// own programs and textures, every uniform set each frame.
// ExampleViewSetters: the three setters alone, no drawing.
// ExampleViewTick: the whole tick with the real Sensor: one selectSensorInfo
// request of the six types (the replay camera reads its next frame, the
// graph runs), the setters, paintGL, finished.
//
// ExampleViewPaired: kit and bare frames of the same data alternated in one
// loop (which goes first alternates too), each timed on its own: both see
// the same load, so "ratio" (kit / bare) holds still where the separate
// figures swing with the other work on the machine.
//
// "fps" and "x30" (frames per second over the recording's 30 Hz) per
// benchmark.
// llvmpipe's thread count (LP_NUM_THREADS) goes with the figures. An Xvfb
// of its own gives the display.

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/paired.h"
#include "bench/vistane/gl_recorder.h"
#include "bench/vistane/view_bench.h"
#include "tavixsdk/orvo/widgets/ExampleView.h"
#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tools/synth/pressScene.h"
// Last: the replay helper declares tavixsdk::vistane::utils.
#include "tests/support/press_replay.h"

namespace {

using namespace tavixsdk::bench;
using tavixsdk::orvo::widgets::ExampleView;
using tavixsdk::tavixInterface::OutputType;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// What the viewer program asks the sensor for at every tick.
constexpr OutputType kTick[] = {OutputType::Rectify, OutputType::Depth,          OutputType::Marker3D,
                                OutputType::Force,   OutputType::ForceResultant, OutputType::Mesh3DInit};

// One tick's outputs as the sensor delivers them.
struct Outputs {
  cv::Mat rectify, depth, marker3d, force, res_force, mesh_init;

  static Outputs of(const std::vector<tavixsdk::utils::Value>& v) {
    return {v[0].toMat(), v[1].toMat(), v[2].toMat(), v[3].toMat(), v[4].toMat(), v[5].toMat()};
  }
  static Outputs of(const tavixsdk::utils::Value& list) { return of(list.items()); }
};

// The protected paintGL of any view, as the view benchmarks call it.
struct PaintAccess : tavixsdk::vistane::views::GLViewWidget {
  static void paint(tavixsdk::vistane::views::GLViewWidget& view) { (view.*&PaintAccess::paintGL)(); }
};

struct Scene {
  std::shared_ptr<tavixsdk::tavixInterface::Sensor> sensor;
  std::vector<Outputs> frames;
  std::unique_ptr<ExampleView> view;
  std::optional<BareReplay> bare;

  Scene() {
    auto [s, camera] = tavixsdk::test::openPressReplay(TAVIX_PRESS_DIR);
    sensor = s;
    const int count = tavixsdk::synth::kFrames - static_cast<int>(camera->count());
    for (int k = 0; k < count; ++k) {
      frames.push_back(Outputs::of(sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kTick))));
    }
    if (frames.empty()) throw std::runtime_error("the replay gave no frame");
    view = std::make_unique<ExampleView>(sensor);
    view->resize(kWidth, kHeight);
    view->QWidget::show();  // not ExampleView::show, which runs the event loop
  }

  ~Scene() {
    view.reset();
    if (sensor) sensor->release();
  }

  bool isReady() { return firstFrameDrawn(*view); }

  std::size_t frameCount() const { return frames.size(); }

  void feed(const Outputs& o) {
    view->setDepth(o.depth);
    view->setMarker(o.marker3d);
    view->setForceFlow(o.force, o.res_force, o.mesh_init);
  }

  void kitFrame(std::size_t f) {
    feed(frames[f]);
    PaintAccess::paint(*view);
    glFinish();
  }

  void tickFrame(std::size_t) {
    feed(Outputs::of(sensor->selectSensorInfo(std::span<const OutputType>(kTick))));
    PaintAccess::paint(*view);
    glFinish();
  }

  // Every frame once by the kit, its draws noted.
  void captureBare() {
    DrawRecorder recorder;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      recorder.nextFrame();
      kitFrame(f);
    }
    bare.emplace(recorder.take());
  }

  void bareFrame(std::size_t f) {
    clearView(*view, kWidth, kHeight);
    bare->draw(f);
    glFinish();
  }

  std::string describe() const {
    const Outputs& o = frames.front();
    return std::to_string(frames.size()) + " frames of " + std::to_string(o.depth.rows) + " x " +
           std::to_string(o.depth.cols) + " Depth, " + std::to_string(o.marker3d.total() * o.marker3d.channels() / 3) +
           " markers, " + std::to_string(o.force.total() * o.force.channels() / 3) + " nodal forces; " +
           std::to_string(bare->drawCount()) + " bare draws, " + std::to_string(bare->movingBuffers()) +
           " buffers moving";
  }

  cv::Mat pixels() { return resolvedPixels(view->defaultFramebufferObject(), kWidth, kHeight); }

  void releaseBare() { bare->release(); }
};

void BM_ExampleViewKit(benchmark::State& state) { drawViewFrames<Scene, &Scene::kitFrame>(state, 20000); }
void BM_ExampleViewBareGL(benchmark::State& state) { drawViewFrames<Scene, &Scene::bareFrame>(state, 20000); }

void BM_ExampleViewPaired(benchmark::State& state) {
  Scene& s = *viewScene<Scene>();
  s.view->makeCurrent();
  // Each side walks the recording in order.
  std::size_t kit_f = 0, bare_f = 0;
  const double kit_s = alternate(
      state, "kit", [&] { s.kitFrame(std::exchange(kit_f, (kit_f + 1) % s.frameCount())); },
      "bare", [&] { s.bareFrame(std::exchange(bare_f, (bare_f + 1) % s.frameCount())); });
  s.view->doneCurrent();
  const double n = static_cast<double>(state.iterations());
  state.counters["fps"] = n / kit_s;
  state.counters["x30"] = n / kit_s / 30;
}

// Frames per second without the picture check (the tick draws the frames
// the sensor reads now, not the precomputed ones).
template <void (Scene::*Draw)(std::size_t)>
void frames(benchmark::State& state) {
  Scene& s = *viewScene<Scene>();
  s.view->makeCurrent();
  std::size_t f = 0;
  for (auto _ : state) {
    (s.*Draw)(f);
    f = (f + 1) % s.frameCount();
  }
  s.view->doneCurrent();
  const double n = static_cast<double>(state.iterations());
  state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["x30"] = benchmark::Counter(n / 30, benchmark::Counter::kIsRate);
}

void BM_ExampleViewTick(benchmark::State& state) { frames<&Scene::tickFrame>(state); }

BENCHMARK(BM_ExampleViewKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ExampleViewBareGL)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ExampleViewPaired)->Unit(benchmark::kMillisecond)->MinTime(6)->UseRealTime();
BENCHMARK(BM_ExampleViewTick)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// The setters' share of the kit's frame: Depth to the gel's vertices,
// markers, the nodal forces to coloured arrows; nothing drawn.
void BM_ExampleViewSetters(benchmark::State& state) {
  Scene& s = *viewScene<Scene>();
  std::size_t f = 0;
  for (auto _ : state) {
    s.feed(s.frames[f]);
    f = (f + 1) % s.frameCount();
  }
}
BENCHMARK(BM_ExampleViewSetters)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runViewBenchmarks<Scene>(argc, argv); }
