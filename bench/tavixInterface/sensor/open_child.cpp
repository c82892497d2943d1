// The program bench_open.cpp starts to time opening sensors from exec on:
// a Sensor on the kit's press recording up to its first Depth, then as many
// further sensors as asked for, each to its first Depth too, all kept open
// (a program of several sensors). Built twice: linked as a bare consumer
// (the inference layer alone, the README's first program) and as
// replay_demo is linked (TAVIX_OPEN_AS_DEMO: its job's library, whose code
// the program holds as replay_demo does, so the linker keeps what that
// code needs; its pictures' video layer comes only when they are written).
//
//   <program> <sensors>
//
// It reports as open_report.h says.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/tavixInterface/sensor/open_report.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

#ifdef TAVIX_OPEN_AS_DEMO
#include "replay_demo/replayPress.h"

// Held, never called: the job's code and the libraries it links stay in the
// program.
auto* volatile kReplayJob = &tavixsdk::demo::replayPress;
#endif

int main(int argc, char** argv) try {
  namespace report = tavixsdk::bench::opening;
  report::reportMain();
  using namespace tavixsdk::tavixInterface;
  const int sensors = argc > 1 ? std::atoi(argv[1]) : 1;
  const auto press = tavixsdk::PROJ_DIR() / "demo" / "press";
  std::vector<std::shared_ptr<Sensor>> open;
  for (int i = 0; i < sensors; ++i) {
    report::reportOpen(i, [&] {
      SensorArgs args;
      args.cam_id = std::nullopt;
      args.video_path = press / "press.h5";
      args.config_path = press / "demo_calib.yaml";
      open.push_back(Sensor::create(args));
      const cv::Mat depth = open.back()->selectSensorInfo({OutputType::Depth}).toMat();
      if (depth.empty()) throw std::runtime_error("no depth");
    });
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "open_child: %s\n", e.what());
  return 1;
}
