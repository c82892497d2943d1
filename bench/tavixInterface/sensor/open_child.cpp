// The program bench_open.cpp starts to time opening sensors from exec on:
// a Sensor on the kit's press recording up to its first Depth, then as many
// further sensors as asked for, each to its first Depth too, all kept open
// (a program of several sensors). Built twice: linked as a bare consumer
// (the inference layer alone, the README's first program) and as
// replay_demo is linked (the video layer and OpenCV's image and video I/O
// for its pictures and GIF).
//
//   <program> <sensors>
//
// Lines on stdout (with the kit's own between them):
//   TAVIX_OPEN main <CLOCK_MONOTONIC ns at main>
//   TAVIX_OPEN first <CLOCK_MONOTONIC ns at the first Depth> <process CPU ms by then>
//   TAVIX_OPEN further <wall ms> <process CPU ms>     one per further sensor
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"

namespace {

long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

double cpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-3;
}

}  // namespace

int main(int argc, char** argv) try {
  std::printf("TAVIX_OPEN main %lld\n", monotonicNs());
  std::fflush(stdout);
  using namespace tavixsdk::tavixInterface;
  const int sensors = argc > 1 ? std::atoi(argv[1]) : 1;
  const auto press = tavixsdk::PROJ_DIR() / "demo" / "press";
  std::vector<std::shared_ptr<Sensor>> open;
  for (int i = 0; i < sensors; ++i) {
    const long long t0 = monotonicNs();
    const double c0 = cpuMs();
    SensorArgs args;
    args.cam_id = std::nullopt;
    args.video_path = press / "press.h5";
    args.config_path = press / "demo_calib.yaml";
    open.push_back(Sensor::create(args));
    const cv::Mat depth = open.back()->selectSensorInfo({OutputType::Depth}).toMat();
    if (depth.empty()) throw std::runtime_error("no depth");
    const long long t1 = monotonicNs();
    if (i == 0) {
      std::printf("TAVIX_OPEN first %lld %.3f\n", t1, cpuMs());
    } else {
      std::printf("TAVIX_OPEN further %.3f %.3f\n", (t1 - t0) / 1e6, cpuMs() - c0);
    }
    std::fflush(stdout);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "open_child: %s\n", e.what());
  return 1;
}
