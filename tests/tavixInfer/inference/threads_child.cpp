// A program that runs the kit's networks the way a sensor does and reports
// the threads it then has: how many, and the CPUs each may run on. The
// CPU set must be seen from outside the test process, which keeps a
// runtime of its own. Usage: inference_threads_child <cpus>, where <cpus>
// is "one" (the program first confines itself to the last CPU it may run
// on, as `taskset -c N` would) or "all" (the affinity it was given).
// Prints "threads <n>" (the threads that came with the engine and its runs:
// libraries loaded with the program start pools of their own before main,
// sized by the machine, such as OpenBLAS's) and one line
// "cpus <Cpus_allowed_list>" for the main thread and each of those, then
// "done".

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/inference.h"
#include "tavixsdk/tavixInterface/configManager.h"

using namespace tavixsdk;
namespace fs = std::filesystem;

namespace {

void confineToLastCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("getaffinity");
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("setaffinity");
      return;
    }
  }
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

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::string(argv[1]) != "one" && std::string(argv[1]) != "all")) {
    std::fprintf(stderr, "usage: inference_threads_child one|all\n");
    return 2;
  }
  if (std::string(argv[1]) == "one") confineToLastCpu();
  // OpenCV's own pool would add threads by the machine's core count.
  cv::setNumThreads(0);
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
  const std::set<std::string> before = threadIds();
  auto engine = tavixInfer::InferBase::create(config, false);
  const cv::Mat image(240, 144, CV_32FC3, cv::Scalar(0.4, 0.5, 0.6));
  const cv::Mat mask(240, 144, CV_32FC1, cv::Scalar(0));
  for (int frame = 0; frame < 3; ++frame) {
    const cv::Mat plain = engine->inferDiff(image);
    engine->inferDepth(plain);
    engine->inferMarker(mask, mask);
  }
  std::vector<std::string> lists = {allowedList("/proc/self/task/" + std::to_string(::getpid()) + "/status")};
  for (const auto& id : threadIds()) {
    if (!before.contains(id)) lists.push_back(allowedList(fs::path("/proc/self/task") / id / "status"));
  }
  std::printf("threads %zu\n", lists.size() - 1);
  for (const auto& list : lists) std::printf("cpus %s\n", list.c_str());
  std::printf("done\n");
  return 0;
}
