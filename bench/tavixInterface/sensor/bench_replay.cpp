// The main job's replay rate: the kit's rendered press replayed through a
// Sensor on the replay camera, against a bare pipeline doing the same
// frame's core work in the same run.
//
//   Replay_Rectify   one request for the rectified frame alone: reading,
//                    decoding and rectifying the recording, no processing
//   Replay_Demo      one request per frame for everything the main job shows
//                    (the request replay_demo makes)
//   Replay_VsBare    Replay_Demo's request alternated (bench/paired.h) with
//                    the bare pipeline: the recording's JPEG frames decoded
//                    by OpenCV, remapped (float tables of the rectified
//                    size), scaled to the networks' size, the same three
//                    networks from the sensor's store run through ONNX
//                    Runtime's C API in sessions of the benchmark's own
//                    (bench/tavixInfer/bare_ort.h: intra-op threads = the
//                    CPUs the process may run on, no spinning), with the
//                    object and marker enhancement between them by OpenCV.
//                    "ratio" and "cpu_ratio" are kit / bare; the bare side
//                    leaves out what only the kit's request holds (marker
//                    tracking, force), so the ratio bounds the kit's
//                    overhead from above.
//   Replay_FurtherOpen  a further sensor opened up to its first Depth while
//                    the first stays open (below)
//   Replay_Reopen    a sensor opened on the recording, one frame, released:
//                    a reconnect loop; "rss_first_mb" and "rss_last_mb" are
//                    the process's resident size after the first and the
//                    last cycle (a loop that keeps something per cycle
//                    grows)
//
// Each runs two whole passes over the recording (120 frames), the kit's
// from where the sensor's camera stands, the bare one from the first frame.
// Frames per second are items per second; "x_30Hz" is that rate over the
// recording's 30 Hz, the figure replay_demo prints; "cpu_ms" is the
// process's CPU time per frame (every thread, getrusage) beside the
// benchmark's own CPU column, which is the main thread's. The camera starts
// over at the recording's end, so every iteration is a frame. The process
// is pinned to one core before anything runs (TAVIX_BENCH_ALL_CORES=1
// leaves it free: run it under `taskset -c` for a number of cores);
// "pinned" is 1 only when every thread of the process stayed on that core,
// "inside" when every thread stayed inside the main thread's CPUs;
// "steal_pct" is the share of those CPUs' time the host of a virtual machine
// gave to others meanwhile (/proc/stat), which slows every hand-off between
// threads.

#include <hdf5.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "bench/tavixInfer/bare_ort.h"
#include "bench/tavixInterface/sensor/barePipeline.h"
#include "replay_demo/replayPress.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/recordingFormat.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/orvo/fem/fem.h"
#include "tavixsdk/utils/encrypt.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/text.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk;
using tavixInterface::OutputType;
namespace fs = std::filesystem;

const bool pinned = tavixsdk::bench::pinToOneCore();

const fs::path kPress = fs::path(TAVIX_PRESS_DIR) / "press.h5";

std::shared_ptr<tavixInterface::Sensor> replaySensor() {
  static std::shared_ptr<tavixInterface::Sensor> sensor = [] {
    tavixInterface::SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = kPress;
    args.config_path = std::filesystem::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
    return tavixInterface::Sensor::create(args);
  }();
  return sensor;
}

void counters(benchmark::State& state, double cpu_s) {
  state.SetItemsProcessed(state.iterations());
  state.counters["x_30Hz"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / synth::kFrameRateHz, benchmark::Counter::kIsRate);
  state.counters["cpu_ms"] = cpu_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
  state.counters["inside"] = tavixsdk::bench::everyThreadInside() ? 1 : 0;
}

void replay(benchmark::State& state, std::span<const OutputType> request) {
  auto sensor = replaySensor();
  const auto ticks0 = tavixsdk::bench::cpuTicks();
  const double cpu0 = tavixsdk::bench::processCpuSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sensor->dagRunner().selectSensorInfoList(request));
  }
  counters(state, tavixsdk::bench::processCpuSeconds() - cpu0);
  state.counters["steal_pct"] = tavixsdk::bench::stealPercent(ticks0, tavixsdk::bench::cpuTicks());
}

void Replay_Rectify(benchmark::State& state) {
  static constexpr OutputType kRectify[] = {OutputType::Rectify};
  replay(state, kRectify);
}
BENCHMARK(Replay_Rectify)->Unit(benchmark::kMillisecond)->UseRealTime();

void Replay_Demo(benchmark::State& state) { replay(state, demo::kReplayRequest); }
// Whole passes over the recording: its frames cost unlike amounts (the
// force solve runs only where the gel is pressed).
constexpr int kFrames = 2 * 120;
BENCHMARK(Replay_Demo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kFrames);

double residentMb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void Replay_Reopen(benchmark::State& state) {
  double first = 0, last = 0;
  for (auto _ : state) {
    {
      tavixInterface::SensorArgs args;
      args.cam_id = std::nullopt;
      args.video_path = kPress;
      args.config_path = std::filesystem::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
      auto sensor = tavixInterface::Sensor::create(args);
      benchmark::DoNotOptimize(sensor->dagRunner().selectSensorInfoList(demo::kReplayRequest));
    }
    last = residentMb();
    if (first == 0) first = last;
  }
  state.counters["rss_first_mb"] = first;
  state.counters["rss_last_mb"] = last;
}
BENCHMARK(Replay_Reopen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// A further sensor opened on the recording while the first stays open, up to
// its first Depth: Sensor::create and one request, five times, the sensor
// released outside the timed part. Wall and process CPU per open, min /
// median / max; "derive_ms", one PBKDF2 derivation of an envelope alone
// (sealing an empty text), best of three. Built against a kit that derives
// every file's key at each open, the difference is what the derivations
// took.
void Replay_FurtherOpen(benchmark::State& state) {
  auto first = replaySensor();
  {
    // The first sensor's force model builds its compliance in the
    // background, and a small solve waits for it: so it does not run during
    // the opens timed here (a kit without one returns at once).
    const std::vector<int> one = {0};
    benchmark::DoNotOptimize(first->fem().solver_force_func()(one, cv::Mat::zeros(2100, 3, CV_64F), true).data);
  }
  std::vector<double> wall_ms, cpu_ms;
  for (auto _ : state) {
    tavixInterface::SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = kPress;
    args.config_path = std::filesystem::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
    static constexpr OutputType kDepth[] = {OutputType::Depth};
    const double c0 = tavixsdk::bench::processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto sensor = tavixInterface::Sensor::create(args);
    benchmark::DoNotOptimize(sensor->dagRunner().selectSensorInfoList(kDepth));
    wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu_ms.push_back((tavixsdk::bench::processCpuSeconds() - c0) * 1e3);
    state.PauseTiming();
    sensor.reset();
    state.ResumeTiming();
  }
  const auto stats = [&](const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_median"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
  };
  stats("open_ms", wall_ms);
  stats("open_cpu_ms", cpu_ms);
  double derive_ms = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(utils::sealEnvelope("", "a password"));
    derive_ms = std::min(derive_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["derive_ms"] = derive_ms;
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}
BENCHMARK(Replay_FurtherOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Replay_VsBare(benchmark::State& state) {
  auto sensor = replaySensor();
  bench::BarePipeline bare(*sensor, kPress, bench::allowedCpus());
  const auto ticks0 = tavixsdk::bench::cpuTicks();
  const double in_kit = tavixsdk::bench::alternate(
      state, "kit",
      [&] { benchmark::DoNotOptimize(sensor->dagRunner().selectSensorInfoList(demo::kReplayRequest)); },
      "bare", [&] { bare.frame(); });
  state.counters["kit_fps"] = static_cast<double>(state.iterations()) / in_kit;
  state.counters["steal_pct"] = tavixsdk::bench::stealPercent(ticks0, tavixsdk::bench::cpuTicks());
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
  state.counters["inside"] = tavixsdk::bench::everyThreadInside() ? 1 : 0;
}
BENCHMARK(Replay_VsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kFrames);

// The sensor as the recorder sees it, counting the requests it answers.
class CountingSource : public tavixInterface::RecordingSource {
 public:
  explicit CountingSource(std::shared_ptr<tavixInterface::Sensor> sensor) : sensor_(std::move(sensor)) {}
  std::vector<utils::Value> recordingRequest(std::span<const OutputType> types) override {
    auto out = sensor_->recordingRequest(types);
    ++answered;
    return out;
  }
  std::optional<std::string> recordingSerialNumber() override { return sensor_->recordingSerialNumber(); }
  std::vector<std::int64_t> markerShape() override { return sensor_->markerShape(); }
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<tavixInterface::Sensor> sensor_;
};

// The recorder on the replayed press for the full request (Rectify,
// Difference, Depth, Marker2D, Force), its own 30 Hz timer running for
// `seconds` per iteration: "stored_Hz" is the samples it stored per second
// of recording, "dropped" the ticks it left out, "answered" the requests the
// sensor answered, "cpu_per_s" the process's CPU seconds per second of
// recording, "x_30Hz" stored_Hz / 30. Run with the process's CPUs given
// by taskset and TAVIX_BENCH_ALL_CORES=1.
void Record_FullRequest(benchmark::State& state) {
  static constexpr OutputType kFull[] = {OutputType::Rectify, OutputType::Difference, OutputType::Depth,
                                         OutputType::Marker2D, OutputType::Force};
  const double seconds = 10;
  auto source = std::make_shared<CountingSource>(replaySensor());
  char templ[] = "/tmp/tavix-bench-record-XXXXXX";
  const std::filesystem::path dir(mkdtemp(templ));
  double stored = 0, dropped = 0, answered = 0, recorded_s = 0;
  const double cpu0 = bench::processCpuSeconds();
  for (auto _ : state) {
    tavixInterface::DataRecorder recorder(source);
    const int before = source->answered.load();
    const auto t0 = std::chrono::steady_clock::now();
    recorder.startRecord(dir, std::vector<OutputType>(std::begin(kFull), std::end(kFull)));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    recorder.stopRecord();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto counts = recorder.counts();
    stored += static_cast<double>(counts.stored);
    dropped += static_cast<double>(counts.dropped);
    answered += source->answered.load() - before;
    recorded_s += took;
    for (const auto& f : recorder.files()) std::filesystem::remove(f);
  }
  std::filesystem::remove_all(dir);
  state.counters["stored_Hz"] = stored / recorded_s;
  state.counters["x_30Hz"] = stored / recorded_s / 30;
  state.counters["dropped"] = dropped;
  state.counters["answered"] = answered;
  state.counters["cpu_per_s"] = (bench::processCpuSeconds() - cpu0) / recorded_s;
  state.counters["pinned"] = tavixsdk::bench::pinnedCounter(pinned);
}
BENCHMARK(Record_FullRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
