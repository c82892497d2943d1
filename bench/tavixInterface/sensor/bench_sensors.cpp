// Several sensors in one process: 1, 2, 4 and 8 sensors on the kit's
// replayed press, each on a thread of its own, all sharing the process's
// inference engine and its thread pool, against the bare floor doing the
// same frames' core work from as many threads.
//
//   Sensors_VsBare/<n>  one round per side and iteration, the sides
//                       alternated (bench/paired.h): on the kit's side each
//                       of the n sensors answers one request per frame for
//                       a whole pass over the recording (120 frames, the
//                       request replay_demo makes), all starting together;
//                       on the bare side n threads each run a pass of the
//                       bare pipeline (barePipeline.h) with sessions of
//                       their own, at ONNX Runtime's best settings for n
//                       threads on the process's CPUs: intra-op threads =
//                       CPUs / n (at least one), no spinning.
//
// Counters (kit side unless named): "fps" frames per second of all sensors
// together, "bare_fps"; "p50_ms" and "p99_ms" of one request's latency and
// "p99_over_p50"; "spread" how much longer the slowest sensor of a round
// took than the fastest for the same pass (max / min), the median over
// rounds, "spread_max" the worst round; "cpu_ms" and "bare_cpu_ms" process
// CPU per frame; "ratio" and "cpu_ratio" kit / bare per round (paired.h).
//
// The process is pinned to its first TAVIX_BENCH_CORES CPUs (4 unless set;
// TAVIX_BENCH_ALL_CORES=1 leaves it free) before anything runs, so the
// engine's pool is sized for them. The one-core rate the several sensors
// are measured against is Sensors_VsBare/1 with TAVIX_BENCH_CORES=1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "bench/tavixInfer/bare_ort.h"
#include "bench/tavixInterface/sensor/barePipeline.h"
#include "replay_demo/replayPress.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk;
namespace fs = std::filesystem;

int benchCores() {
  const char* set = std::getenv("TAVIX_BENCH_CORES");
  const int n = set ? std::atoi(set) : 4;
  return n > 0 ? n : 4;
}

const bool pinned = bench::pinToCores(benchCores());

const fs::path kPress = fs::path(TAVIX_PRESS_DIR) / "press.h5";
// A whole pass: every sensor does the same work in a round.
constexpr int kPass = synth::kFrames;
constexpr int kMostSensors = 8;

// The sensors, opened once for every case and kept to the end; each has
// consumed the same frames since it opened, so all replay in step.
std::vector<std::shared_ptr<tavixInterface::Sensor>>& sensors(int n) {
  static std::vector<std::shared_ptr<tavixInterface::Sensor>> open;
  while (static_cast<int>(open.size()) < n) {
    tavixInterface::SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = kPress;
    args.config_path = fs::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
    auto sensor = tavixInterface::Sensor::create(args);
    // The force model builds its compliance in the background; a solve
    // waits for it, so that it does not run inside the timed rounds.
    const std::vector<int> one = {0};
    benchmark::DoNotOptimize(sensor->fem().solver_force_func()(one, cv::Mat::zeros(2100, 3, CV_64F), true).data);
    open.push_back(std::move(sensor));
  }
  return open;
}

// What one round of n threads measured.
struct Rounds {
  std::vector<double> latency_ms;  // every frame of every round
  std::vector<double> spread;      // per round: slowest / fastest thread
  double wall_s = 0;
  int frames = 0;
};

// n threads, started together, each calling work(i) for a pass of frames.
template <class Work>
void round(int n, Rounds& into, Work work) {
  std::vector<std::vector<double>> latencies(n);
  std::vector<double> took(n);
  std::latch start(n + 1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      latencies[i].reserve(kPass);
      start.arrive_and_wait();
      const auto t0 = std::chrono::steady_clock::now();
      for (int f = 0; f < kPass; ++f) {
        const auto f0 = std::chrono::steady_clock::now();
        work(i);
        latencies[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
      }
      took[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  threads.clear();  // joins
  into.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  into.frames += n * kPass;
  for (const auto& l : latencies) into.latency_ms.insert(into.latency_ms.end(), l.begin(), l.end());
  into.spread.push_back(*std::max_element(took.begin(), took.end()) / *std::min_element(took.begin(), took.end()));
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void Sensors_VsBare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& open = sensors(n);
  const int threads = std::max(1, bench::allowedCpus() / n);
  std::vector<std::unique_ptr<bench::BarePipeline>> bare;
  for (int i = 0; i < n; ++i) bare.push_back(std::make_unique<bench::BarePipeline>(*open[i], kPress, threads));
  Rounds kit, floor;
  const double cpu0 = bench::processCpuSeconds();
  double kit_cpu = 0;
  bench::alternate(
      state, "kit",
      [&] {
        const double c0 = bench::processCpuSeconds();
        round(n, kit, [&](int i) {
          benchmark::DoNotOptimize(open[i]->dagRunner().selectSensorInfoList(demo::kReplayRequest));
        });
        kit_cpu += bench::processCpuSeconds() - c0;
      },
      "bare", [&] { round(n, floor, [&](int i) { bare[i]->frame(); }); });
  const double all_cpu = bench::processCpuSeconds() - cpu0;
  state.counters["fps"] = kit.frames / kit.wall_s;
  state.counters["bare_fps"] = floor.frames / floor.wall_s;
  state.counters["p50_ms"] = quantile(kit.latency_ms, 0.5);
  state.counters["p99_ms"] = quantile(kit.latency_ms, 0.99);
  state.counters["p99_over_p50"] = quantile(kit.latency_ms, 0.99) / quantile(kit.latency_ms, 0.5);
  state.counters["bare_p99_over_p50"] = quantile(floor.latency_ms, 0.99) / quantile(floor.latency_ms, 0.5);
  state.counters["spread"] = quantile(kit.spread, 0.5);
  state.counters["spread_max"] = *std::max_element(kit.spread.begin(), kit.spread.end());
  state.counters["bare_spread"] = quantile(floor.spread, 0.5);
  state.counters["cpu_ms"] = kit_cpu * 1e3 / kit.frames;
  state.counters["bare_cpu_ms"] = (all_cpu - kit_cpu) * 1e3 / floor.frames;
  state.counters["cores"] = bench::allowedCpus();
  state.counters["pinned"] = bench::pinnedCounter(pinned);
}
BENCHMARK(Sensors_VsBare)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(kMostSensors)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
