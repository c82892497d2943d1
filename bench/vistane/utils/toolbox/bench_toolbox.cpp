// The image view's per-frame path (an 8-bit copy, a QImage over it, a
// pixmap, a smooth rescale, setPixmap) and the line plot's batch update,
// each beside the bare OpenCV and Qt calls it is made of, on the same data,
// so the ratio of the two is the item's overhead. Frames are the panel
// demo's 400 x 700 BGR press frames (the kit's recording), shown in the
// sensor viewer's 300 x 500 box. The counter x30Hz is frames per second as
// a multiple of 30 Hz.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QPixmap>
#include <QValueAxis>
#include <opencv2/core.hpp>

#include "panel_demo/press_frames.h"
#include "tavixsdk/vistane/utils/toolbox/views.h"

namespace {

using tavixsdk::vistane::utils::toolbox::ImageViewItem;
using tavixsdk::vistane::utils::toolbox::LinePlotItem;

// Keeps every fourth frame of the recording, built on the first call and reused afterwards. Both
// image benchmarks call this before their timed loop, so loading is not part of their figures.
const std::vector<cv::Mat>& frames() {
  static const std::vector<cv::Mat> all = [] {
    panel_demo::PressRecording recording;
    std::vector<cv::Mat> out;
    for (int i = 0; i < recording.frames(); i += 4) out.push_back(recording.frame(i));
    return out;
  }();
  return all;
}

const QSize kBox(300, 500);

// Call it after the timed loop, when iterations() holds the full count. kIsRate divides by the
// elapsed time: 3000 iterations in 2 s give 3000 / 30 / 2 = 50.
void perFrame(benchmark::State& state) {
  state.counters["x30Hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 30.0,
                                               benchmark::Counter::kIsRate);
}

void BM_ImageViewSetData(benchmark::State& state) {
  const auto& fs = frames();
  ImageViewItem view(nullptr, std::nullopt, kBox, true, nullptr, "bgr");
  std::size_t i = 0;
  for (auto _ : state) {
    view.setData(fs[i++ % fs.size()]);
    benchmark::DoNotOptimize(view.get().data);
  }
  perFrame(state);
  // The height limits the fit: a picture 400 wide and 700 high scaled to height 500 is 500 * 400 /
  // 700 = 285 wide, rounded down, which is within the box's 300.
  if (view.pixmap().size() != QSize(285, 500)) state.SkipWithError("wrong picture size");
}
BENCHMARK(BM_ImageViewSetData)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareImageChain(benchmark::State& state) {
  const auto& fs = frames();
  QLabel label;
  QSize box = kBox;
  std::size_t i = 0;
  for (auto _ : state) {
    const cv::Mat copy = fs[i++ % fs.size()].clone();
    // The QImage only wraps the pixels of `copy`, so `copy` has to outlive it; fromImage then
    // gives the pixmap its own data. The row stride is passed because QImage otherwise assumes
    // rows padded to 4 bytes.
    const QImage image(copy.data, copy.cols, copy.rows, static_cast<qsizetype>(copy.step[0]), QImage::Format_BGR888);
    const QPixmap pixmap = QPixmap::fromImage(image).scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // From the second pass on, the target is the previous result. 285 x 500 fits itself exactly,
    // so the size stays put after the first frame.
    box = pixmap.size();
    label.setPixmap(pixmap);
    benchmark::DoNotOptimize(copy.data);
  }
  perFrame(state);
  if (label.pixmap().size() != QSize(285, 500)) state.SkipWithError("wrong picture size");
}
BENCHMARK(BM_BareImageChain)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kPoints = 10000;

// A sine over 0 to 99.99 radians, about 16 periods, which stays within the plots' -1 to 1 axis.
std::vector<double> samples(double phase) {
  std::vector<double> v(kPoints);
  for (int k = 0; k < kPoints; ++k) v[k] = std::sin(k * 0.01 + phase);
  return v;
}

void BM_LinePlotSetData(benchmark::State& state) {
  std::vector<double> xs(kPoints);
  for (int k = 0; k < kPoints; ++k) xs[k] = k;
  // Two different curves take turns, so consecutive updates never carry the same y values.
  const std::vector<double> ys[2] = {samples(0.0), samples(1.0)};
  LinePlotItem plot("bench", std::nullopt, std::nullopt, "X", "Y", std::pair(0.0, double(kPoints)),
                    std::pair(-1.0, 1.0));
  int i = 0;
  for (auto _ : state) plot.set_data("Series 1", xs, ys[i++ % 2]);
  // The count also shows that each update replaces the points: appending would exceed kPoints
  // after the second pass.
  if (plot.series_dict()[0].second->count() != kPoints) state.SkipWithError("wrong point count");
}
BENCHMARK(BM_LinePlotSetData)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSeriesReplace(benchmark::State& state) {
  std::vector<double> xs(kPoints);
  for (int k = 0; k < kPoints; ++k) xs[k] = k;
  const std::vector<double> ys[2] = {samples(0.0), samples(1.0)};
  // The view takes ownership of the chart, and the chart of the axes and series added to it, so
  // nothing here is deleted by hand. Axes and series must be in the chart before attachAxis can
  // link them.
  auto* chart = new QChart();
  QChartView view(chart);
  auto* axis_x = new QValueAxis();
  auto* axis_y = new QValueAxis();
  axis_x->setRange(0, kPoints);
  axis_y->setRange(-1, 1);
  chart->addAxis(axis_x, Qt::AlignBottom);
  chart->addAxis(axis_y, Qt::AlignLeft);
  auto* series = new QLineSeries();
  chart->addSeries(series);
  series->attachAxis(axis_x);
  series->attachAxis(axis_y);
  int i = 0;
  for (auto _ : state) {
    const std::vector<double>& y = ys[i++ % 2];
    // Building the point list is timed along with replace(), which swaps all points in one call
    // instead of signalling for each.
    QList<QPointF> points;
    points.reserve(kPoints);
    for (int k = 0; k < kPoints; ++k) points.append(QPointF(xs[k], y[k]));
    series->replace(points);
  }
  if (series->count() != kPoints) state.SkipWithError("wrong point count");
}
BENCHMARK(BM_BareSeriesReplace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this must come first;
  // "offscreen" needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication has already removed the Qt options it knows from argv, and Initialize removes the
  // benchmark ones; whatever is left ends the run with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
