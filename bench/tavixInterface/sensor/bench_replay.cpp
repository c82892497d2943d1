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

#include <memory>
#include <span>

#include "bench/pinning.h"
#include "replay_demo/replayPress.h"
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

}  // namespace
