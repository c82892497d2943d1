// One step of the parameter tuner against its parts called directly, in the
// same run, on the shown window (1565 x 995 on an Xvfb of its own).
//
// The source is an image held in memory: the kit's press at its deepest
// (tools/synth, 400 x 700 BGR), so every get_frame hands out a fresh copy
// of it. The function is a difference threshold with the parameters thr
// and blur: |frame - rest| in grey, blurred, thresholded to a mask.
//
//  - TunerStep: ParameterTuner::update (source, source view, the panel's
//    values, the function timed, visualisation frame, rate read-out, bar
//    stamp, recording step idle);
//  - TunerParts: what the step consists of, called directly: get_frame, the
//    source view's setData, the function with a dict made once, the
//    visualisation frame's set_data, the bar's update_stamp.
//  - TunerPaired: a step and the parts alternated in one loop (which goes
//    first alternates too), each timed on its own, so both see the same
//    load: "ratio" is step / parts, "step_us" and "parts_us" their means;
//  - TunerFunction: the function alone, on a copy of the frame.
//
// No event is processed while timing: the step asks for no repaint of its
// own, so the views are painted by neither side.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/paired.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/parameter_tuner/ParameterTuner.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
#include "tests/support/xvfb.h"
#include "tools/synth/pressScene.h"

namespace {

using tavixsdk::bench::alternate;
using tavixsdk::utils::Value;
using namespace tavixsdk::vistane::parameter_tuner;

// The developer's function of the benchmark: the pixels that changed from
// the rest frame by more than thr after a blur of radius blur.
struct DiffThreshold {
  cv::Mat rest;

  TunerResult operator()(cv::Mat& frame, const Value& params) const {
    const auto thr = static_cast<double>(params.at("thr").asInt());
    const auto blur = static_cast<int>(params.at("blur").asInt());
    cv::Mat diff;
    cv::absdiff(frame, rest, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    if (blur > 0) cv::GaussianBlur(grey, grey, cv::Size(2 * blur + 1, 2 * blur + 1), 0);
    cv::Mat mask;
    cv::threshold(grey, mask, thr, 255, cv::THRESH_BINARY);
    return mask;
  }
};

struct Bench {
  DiffThreshold function{tavixsdk::synth::render(tavixsdk::synth::kRestFrame)};
  std::shared_ptr<InputSource> source;
  std::unique_ptr<ParameterTuner> tuner;
  Value params = Value::dict({{"thr", 12}, {"blur", 2}});

  Bench() {
    source = std::make_shared<InputSource>(tavixsdk::synth::render(tavixsdk::synth::kPeakPressFrame),
                                           std::string(InputType::IMAGE));
    const Value table = Value::dict({{"thr", Value::list({"int", 12, 0, 255, 1})},
                                     {"blur", Value::list({"int", 2, 0, 10, 1})}});
    tuner = std::make_unique<ParameterTuner>(function, table, source);
    tuner->show();
  }

  bool isReady() {
    QElapsedTimer clock;
    clock.start();
    while (!(tuner->windowHandle() && tuner->windowHandle()->isExposed()) && clock.elapsed() < 30000) {
      QApplication::processEvents();
    }
    // The panel hands the function the values this side passes directly.
    return tuner->windowHandle() && tuner->windowHandle()->isExposed() && tuner->_get_params() == params;
  }

  void parts() {
    auto stamped = source->get_frame();
    if (!stamped) throw std::runtime_error("the source gave no frame");
    tuner->src_img_widget->setVisible(true);
    tuner->src_img_widget->setData(stamped->first);
    const TunerResult r = function(stamped->first, params);
    tuner->vis_widget->set_data(r.img, r.start_pts, r.stop_pts, r.tab_index);
    tuner->vc_widget->update_stamp();
  }
};

Bench* bench = nullptr;

void BM_TunerStep(benchmark::State& state) {
  for (auto _ : state) bench->tuner->update();
}

void BM_TunerParts(benchmark::State& state) {
  for (auto _ : state) bench->parts();
}

void BM_TunerPaired(benchmark::State& state) {
  alternate(
      state, "step", [] { bench->tuner->update(); }, "parts", [] { bench->parts(); }, true);
}

void BM_TunerFunction(benchmark::State& state) {
  const cv::Mat frame = bench->source->get_frame()->first;
  for (auto _ : state) {
    cv::Mat copy = frame.clone();
    benchmark::DoNotOptimize(bench->function(copy, bench->params));
  }
}

BENCHMARK(BM_TunerStep)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_TunerParts)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_TunerPaired)->Unit(benchmark::kMicrosecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_TunerFunction)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tavixsdk::test::XvfbServer xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto app = tavixsdk::vistane::getQApplication();
  int status = 1;
  {
    Bench b;
    if (!b.isReady()) {
      std::fprintf(stderr, "the tuner's window did not show, or its panel holds other values\n");
      return 1;
    }
    bench = &b;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench = nullptr;
    status = 0;
  }
  return status;
}
