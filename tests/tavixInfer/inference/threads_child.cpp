// A program that runs the kit's networks the way a sensor does and reports
// the threads it then has: how many the runtime started, and the CPUs each
// thread of the process may run on. The CPU set must be seen from outside
// the test process, which keeps a runtime of its own. Usage:
// inference_threads_child <cpus>, where <cpus> is "one" (the program
// confines itself to the last CPU it may run on and starts again, as
// `taskset -c N` would start it) or "all" (the affinity it was given).
// Prints "threads <n>" (the threads that appeared while the engine was made
// and ran), "beside <n>" (the threads that appeared when the networks then
// ran beside another run) and one line "cpus <Cpus_allowed_list>" per
// thread of the process, then "done".

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/detail/ort.h"
#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"

using namespace tavixsdk;
namespace fs = std::filesystem;

namespace {

// Libraries loaded with the program start threads before main (a BLAS
// pool of one thread per CPU, where the machine's BLAS is OpenBLAS): those
// keep the affinity the process started with. Confining only the main
// thread would leave them outside, which no `taskset -c N` start does; the
// program starts again under the one CPU instead, so every thread begins
// inside it.
[[noreturn]] void restartOnLastCpu(char** argv) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("getaffinity");
  int last = -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && last < 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("setaffinity");
  char confined[] = "confined";
  char* args[] = {argv[0], confined, nullptr};
  execv("/proc/self/exe", args);
  throw std::runtime_error(std::string("exec: ") + std::strerror(errno));
}

std::set<std::string> taskIds() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
  return ids;
}

// The value of "Cpus_allowed_list:" in a thread's status file.
std::string allowedList(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  const std::string field = "Cpus_allowed_list:";
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      const auto start = line.find_first_not_of(" \t", field.size());
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "one" && mode != "all" && mode != "confined") {
    std::fprintf(stderr, "usage: inference_threads_child one|all\n");
    return 2;
  }
  if (mode == "one") restartOnLastCpu(argv);
  // OpenCV's own pool would add threads by the machine's core count.
  cv::setNumThreads(0);
  // A sanitizer's runtime may start a thread of its own with the process's
  // first new thread (ThreadSanitizer's background thread does), which would
  // then be counted as the engine's wherever nothing loaded with the program
  // started one before main. A thread started and joined here lets it come
  // before the count.
  std::thread([] {}).join();
  const std::set<std::string> before = taskIds();
  tavixInterface::InferConfig fields;
  fields.width = 144;
  fields.height = 240;
  fields.infer_type = tavixInterface::InferType::ONNX;
  tavixInterface::SensorConfigFields sensor;
  sensor.sensor_type = tavixInterface::SensorType::Orvo();
  const auto config = tavixInterface::ConfigManager::restored(
      {{"fineness", 0.6}, {"binary_threshold", -0.025}},
      tavixInterface::InferConfig::create(fields, fs::path("/nonexistent-device-tree")),
      tavixInterface::SensorConfig(sensor), {}, {}, true);
  auto engine = tavixInfer::InferBase::create(config, false);
  const cv::Mat image(240, 144, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
  const cv::Mat mask(240, 144, CV_32FC1, cv::Scalar(0));
  for (int frame = 0; frame < 3; ++frame) {
    const cv::Mat plain = engine->inferDiff(image);
    engine->inferDepth(plain);
    engine->inferMarker(mask, mask);
  }
  const std::set<std::string> alone = taskIds();
  {
    // Another run under way: these are done in the sessions' single-threaded
    // forms, made now.
    const tavixInfer::detail::PoolShare::Turn other(tavixInfer::detail::ort::runtime()->share());
    const cv::Mat plain = engine->inferDiff(image);
    engine->inferDepth(plain);
    engine->inferMarker(mask, mask);
  }
  std::vector<std::string> lists;
  std::size_t started = 0, beside = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    lists.push_back(allowedList(task.path() / "status"));
    if (!before.count(task.path().filename())) ++started;
    if (!alone.count(task.path().filename())) ++beside;
  }
  std::printf("threads %zu\n", started - beside);
  std::printf("beside %zu\n", beside);
  for (const auto& list : lists) std::printf("cpus %s\n", list.c_str());
  std::printf("done\n");
  return 0;
}
