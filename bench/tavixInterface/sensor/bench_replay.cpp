// The main job's replay rate: the kit's rendered press replayed through a
// Sensor on the replay camera, against the recording's own rate in the same
// run.
//
//   Replay_Rectify   one request for the rectified frame alone: reading,
//                    decoding and rectifying the recording, no processing
//   Replay_Demo      one request per frame for everything the main job shows
//                    (the request replay_demo makes)
//
// Frames per second are items per second; "x_30Hz" is that rate over the
// recording's 30 Hz, the figure replay_demo prints. The camera starts over
// at the recording's end, so every iteration is a frame. The process is
// pinned to one core before anything runs (TAVIX_BENCH_ALL_CORES=1 leaves it
// free).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "bench/paired.h"
#include "bench/pinning.h"
#include "replay_demo/replayPress.h"
#include "tavixsdk/tavixInterface/dataRecorder.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tools/synth/pressScene.h"

namespace {

using namespace tavixsdk;
using tavixInterface::OutputType;

const bool pinned = tavixsdk::bench::pinToOneCore();

std::shared_ptr<tavixInterface::Sensor> replaySensor() {
  static std::shared_ptr<tavixInterface::Sensor> sensor = [] {
    tavixInterface::SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = std::filesystem::path(TAVIX_PRESS_DIR) / "press.h5";
    args.config_path = std::filesystem::path(TAVIX_PRESS_DIR) / "demo_calib.yaml";
    return tavixInterface::Sensor::create(args);
  }();
  return sensor;
}

void replay(benchmark::State& state, std::span<const OutputType> request) {
  auto sensor = replaySensor();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sensor->dagRunner().selectSensorInfoList(request));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["x_30Hz"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / synth::kFrameRateHz, benchmark::Counter::kIsRate);
  state.counters["pinned"] = pinned ? 1 : 0;
}

void Replay_Rectify(benchmark::State& state) {
  static constexpr OutputType kRectify[] = {OutputType::Rectify};
  replay(state, kRectify);
}
BENCHMARK(Replay_Rectify)->Unit(benchmark::kMillisecond)->UseRealTime();

void Replay_Demo(benchmark::State& state) { replay(state, demo::kReplayRequest); }
BENCHMARK(Replay_Demo)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  state.counters["pinned"] = pinned ? 1 : 0;
}
BENCHMARK(Record_FullRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
