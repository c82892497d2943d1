// The per-frame path of a dome sensor: a 640 x 480 BGR frame rectified to
// 400 x 700, then its difference image against a reference. Each transform
// runs beside the bare OpenCV calls it wraps, on the same data, so the ratio
// of the two is the transform's overhead.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/rectifyConfig.h"
#include "tavixsdk/orvo/transforms.h"

namespace {

using tavixsdk::orvo::Diff;
using tavixsdk::orvo::Rectify;
using tavixsdk::orvo::RectifyConfig;

cv::Mat frame() {
  cv::Mat f(480, 640, CV_8UC3);
  cv::RNG(1).fill(f, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(f, f, {9, 9}, 3);  // camera-like, not white noise
  return f;
}

const Rectify& rectifier() {
  static const Rectify r(12, 7, {400, 700}, {.src_grid = RectifyConfig().get_grid()});
  return r;
}

void BM_Rectify(benchmark::State& state) {
  const cv::Mat f = frame();
  const Rectify& r = rectifier();
  for (auto _ : state) {
    cv::Mat out = r(f);
    benchmark::DoNotOptimize(out.data);
  }
  if (r(f).size() != cv::Size(400, 700)) state.SkipWithError("wrong size");
}
BENCHMARK(BM_Rectify)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRemap(benchmark::State& state) {
  const cv::Mat f = frame();
  const auto t = rectifier().tables();
  for (auto _ : state) {
    cv::Mat out;  // a new image per frame, as the transform returns
    cv::remap(f, out, t->mapx, t->mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BareRemap)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RectifyDiff(benchmark::State& state) {
  const cv::Mat f = frame();
  const Rectify& r = rectifier();
  const Diff diff(r(f) + cv::Scalar(7, 7, 7), 1.5);
  for (auto _ : state) {
    cv::Mat out = diff(r(f));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_RectifyDiff)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same arithmetic with bare OpenCV calls: a float difference, then one
// scaled conversion (which rounds where the kit truncates; the cost is what
// is compared).
void BM_BareRemapArithmetic(benchmark::State& state) {
  const cv::Mat f = frame();
  const auto t = rectifier().tables();
  cv::Mat ref;
  cv::Mat(rectifier()(f) + cv::Scalar(7, 7, 7)).convertTo(ref, CV_32FC3);
  for (auto _ : state) {
    cv::Mat rect, delta, out;
    cv::remap(f, rect, t->mapx, t->mapy, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    cv::subtract(rect, ref, delta, cv::noArray(), CV_32F);
    delta.convertTo(out, CV_8U, 1.5, 110);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BareRemapArithmetic)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Diff(benchmark::State& state) {
  const cv::Mat rect = rectifier()(frame());
  const Diff diff(rect + cv::Scalar(7, 7, 7), 1.5);
  for (auto _ : state) {
    cv::Mat out = diff(rect);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Diff)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareArithmetic(benchmark::State& state) {
  const cv::Mat rect = rectifier()(frame());
  cv::Mat ref;
  cv::Mat(rect + cv::Scalar(7, 7, 7)).convertTo(ref, CV_32FC3);
  for (auto _ : state) {
    cv::Mat delta, out;
    cv::subtract(rect, ref, delta, cv::noArray(), CV_32F);
    delta.convertTo(out, CV_8U, 1.5, 110);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BareArithmetic)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
