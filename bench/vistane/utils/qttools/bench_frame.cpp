// The image viewer and the visualisation frame's surface tab fed the kit's
// own press recording frame by frame (its 700 x 400 Rectify and Depth),
// each against what it wraps, in the same run:
//  - ImageView: QImageViewWidget::setData (8-bit copy, QImage over it,
//    pixmap, smooth fit to 800 x 600) against the bare chain QImage ->
//    QPixmap -> scaled -> setPixmap on a plain 800 x 600 QLabel;
//  - SurfaceTab: the frame's set_data on its surface tab (routing, the
//    colour-map panel's table as named settings) then the view's repaint
//    (finished with glFinish), against QSurfaceWidget::setData with the
//    same colour settings and the same repaint, on a view of the same size.
// llvmpipe's thread count (LP_NUM_THREADS) goes with the figures. An Xvfb
// of its own gives the display.

#include <benchmark/benchmark.h>
// Before Qt's GL headers: the GL loader must come first.
#include "bench/vistane/view_bench.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <opencv2/core.hpp>

#include "tavixsdk/tavixInterface/graph/DAGRunner.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/vistane/GLWidgets/QSurfaceWidget.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/press_replay.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk::vistane;
using tavixsdk::tavixInterface::OutputType;

struct Frame {
  cv::Mat rectify, depth;
};

std::vector<Frame> replayOnce() {
  auto [sensor, camera] = tavixsdk::test::openPressReplay(TAVIX_PRESS_DIR);
  const int count = tavixsdk::synth::kFrames - static_cast<int>(camera->count());
  constexpr OutputType kRequest[] = {OutputType::Rectify, OutputType::Depth};
  std::vector<Frame> out;
  for (int k = 0; k < count; ++k) {
    const auto values = sensor->dagRunner().selectSensorInfoList(std::span<const OutputType>(kRequest));
    out.push_back({values[0].toMat().clone(), values[1].toMat().clone()});
  }
  sensor->release();
  if (out.empty()) throw std::runtime_error("the replay gave no frame");
  return out;
}

void finish(QOpenGLWidget& view) {
  view.makeCurrent();
  glFinish();
  view.doneCurrent();
}

struct Scene {
  std::vector<Frame> frames = replayOnce();
  std::unique_ptr<qttools::QImageViewWidget> viewer;
  std::unique_ptr<QLabel> label;
  std::unique_ptr<QWidget> window;
  qttools::VisualizeWidget* frame = nullptr;
  std::unique_ptr<GLWidgets::QSurfaceWidget> surface;
  GLWidgets::ColorSettings settings{0, "coolwarm", 130, 0.2};

  Scene() {
    viewer = std::make_unique<qttools::QImageViewWidget>();
    viewer->resize(800, 600);
    label = std::make_unique<QLabel>();
    label->resize(800, 600);
    window = std::make_unique<QWidget>();
    frame = new qttools::VisualizeWidget(window.get());
    (new QVBoxLayout(window.get()))->addWidget(frame);
    window->resize(800, 600);
    frame->tab_widget->setCurrentIndex(qttools::VisualizeType::Surface);
    window->show();
    surface = std::make_unique<GLWidgets::QSurfaceWidget>();
  }

  QOpenGLWidget& tabView() { return *static_cast<QOpenGLWidget*>(frame->tab_widget->currentWidget()); }

  bool isReady() {
    QElapsedTimer clock;
    clock.start();
    while (!(window->windowHandle() && window->windowHandle()->isExposed()) && clock.elapsed() < 30000) {
      QApplication::processEvents();
    }
    surface->resize(tabView().size());
    surface->show();
    while (!(surface->windowHandle() && surface->windowHandle()->isExposed()) && clock.elapsed() < 30000) {
      QApplication::processEvents();
    }
    return !surface->grabFramebuffer().isNull() && !tabView().grabFramebuffer().isNull();
  }

  void viewerKit(std::size_t f) { viewer->setData(frames[f].rectify); }
  void viewerBare(std::size_t f) {
    const cv::Mat& img = frames[f].rectify;
    const QImage image(img.data, img.cols, img.rows, static_cast<qsizetype>(img.step[0]), QImage::Format_BGR888);
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  void surfaceKit(std::size_t f) {
    frame->set_data(frames[f].depth);
    tabView().repaint();
    finish(tabView());
  }
  void surfaceBare(std::size_t f) {
    surface->setData(frames[f].depth, settings);
    surface->repaint();
    finish(*surface);
  }
};

Scene* g_scene = nullptr;

template <void (Scene::*Step)(std::size_t)>
void run(benchmark::State& state) {
  Scene& s = *g_scene;
  std::size_t f = 0;
  for (auto _ : state) {
    (s.*Step)(f);
    f = (f + 1) % s.frames.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ImageViewKit(benchmark::State& state) { run<&Scene::viewerKit>(state); }
void BM_ImageViewBare(benchmark::State& state) { run<&Scene::viewerBare>(state); }
void BM_SurfaceTabKit(benchmark::State& state) { run<&Scene::surfaceKit>(state); }
void BM_SurfaceViewBare(benchmark::State& state) { run<&Scene::surfaceBare>(state); }

BENCHMARK(BM_ImageViewKit)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ImageViewBare)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SurfaceTabKit)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SurfaceViewBare)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tavixsdk::bench::runOnOwnDisplay<Scene>([&](Scene& scene) {
    std::printf("%zu frames, Rectify %d x %d, Depth %d x %d; surface view %d x %d; LP_NUM_THREADS=%s\n",
                scene.frames.size(), scene.frames.front().rectify.rows, scene.frames.front().rectify.cols,
                scene.frames.front().depth.rows, scene.frames.front().depth.cols, scene.surface->width(),
                scene.surface->height(), std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)");
    g_scene = &scene;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
