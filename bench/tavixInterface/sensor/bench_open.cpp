// Opening a sensor as a program meets it, from exec on: a fresh process per
// run (open_child.cpp) opens a Sensor on the kit's press recording and asks
// for its first Depth; beside it, alternated run by run in the same loop
// (the first of the pair alternating too), the bare floor (open_bare.cpp): a
// program linking the same system libraries that does the same library
// work with them (the two encrypted files opened, ONNX Runtime loaded and
// its three sessions made, three frames read, decoded and run).
//
//   Open_ExecToFirstDepth/0   the bare consumer: linked to the inference
//                             layer alone, --as-needed (the README's first
//                             program)
//   Open_ExecToFirstDepth/1   the same program linked as replay_demo is (the
//                             video layer and OpenCV's image and video I/O
//                             its pictures and GIF need)
//   Open_FurtherSensor        one process opening a first sensor and then
//                             four more, each to its first Depth, all kept
//                             open; the figures are the four further ones
//
// Five runs of each side (Iterations(5)); "<side>_wall_{min,median,max}_ms"
// are exec to the first Depth (the child's own CLOCK_MONOTONIC stamp
// against the one taken before the spawn), "<side>_cpu_..." the child's
// process CPU by then (every thread), "<side>_premain_median_ms" exec to
// main(); for Open_FurtherSensor the same figures of the further opens,
// each from Sensor::create to its Depth; "bare_<step>_median_ms" the
// floor's steps (envelopes, sessions, frames, networks: with exec to main,
// the sum of its parts). "ratio" and "cpu_ratio" are the medians' kit /
// bare. The children inherit the benchmark's CPUs: pinned to
// one core unless TAVIX_BENCH_ALL_CORES=1 (then give the CPUs by taskset).
// TAVIX_BENCH_OPEN_CONSUMER and TAVIX_BENCH_OPEN_DEMO_LINKED name other
// builds of the two programs (open_child.cpp built against another kit) to
// time in their place.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/pinning.h"
#include "bench/tavixInterface/sensor/open_report.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/modelFile.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/utils/encryptDB.h"
#include "tavixsdk/utils/text.h"

extern char** environ;

namespace {

using namespace tavixsdk;
namespace fs = std::filesystem;

const fs::path kPressDir = fs::path(TAVIX_PRESS_DIR);

// What one child reported.
struct Run {
  double premain_ms = 0;
  double wall_ms = 0;  // exec to the first Depth
  double cpu_ms = 0;
  std::vector<double> further_wall_ms, further_cpu_ms;
  std::map<std::string, double> parts_ms;  // the first sensor's steps, by name
};

Run runChild(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const long long t0 = bench::opening::monotonicNs();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed:\n" + text);
  }
  Run run;
  std::istringstream lines(text);
  bool first = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string tag, what;
    if (!(in >> tag >> what) || tag != "TAVIX_OPEN") continue;
    if (what == "main") {
      long long at = 0;
      in >> at;
      run.premain_ms = (at - t0) / 1e6;
    } else if (what == "first") {
      long long at = 0;
      in >> at >> run.cpu_ms;
      run.wall_ms = (at - t0) / 1e6;
      first = true;
    } else if (what == "part") {
      std::string name;
      double ms = 0;
      in >> name >> ms;
      if (!run.parts_ms.contains(name)) run.parts_ms[name] = ms;
    } else if (what == "further") {
      double wall = 0, cpu = 0;
      in >> wall >> cpu;
      run.further_wall_ms.push_back(wall);
      run.further_cpu_ms.push_back(cpu);
    }
  }
  if (!first) throw std::runtime_error(args[0] + " reported no first Depth:\n" + text);
  return run;
}

// A directory of the benchmark's own, removed with what it holds at exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char templ[] = "/tmp/tavix-bench-open-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    path_ = templ;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The bare floor's arguments: the networks of the press's sensor extracted
// from its store once, into files the floor reads as plain bytes.
const std::vector<std::string>& bareArguments() {
  static const std::vector<std::string> args = [] {
    tavixInterface::SensorArgs sensor_args;
    sensor_args.cam_id = std::nullopt;
    sensor_args.video_path = kPressDir / "press.h5";
    sensor_args.config_path = kPressDir / "demo_calib.yaml";
    auto sensor = tavixInterface::Sensor::create(sensor_args);
    const std::string type = sensor->config_manager().sensor_config.sensor_type->name();
    const cv::Size infer = sensor->infer_size();
    const cv::Mat rectified = sensor->selectSensorInfo({tavixInterface::OutputType::Rectify}).toMat();
    const std::string size = std::to_string(infer.height) + "x" + std::to_string(infer.width);
    const fs::path store_path = PROJ_DIR() / "tavixInterface" / "guiConfig" / (utils::asciiLower(type) + ".edb");
    const utils::EncryptDB store(false, store_path.string(), kitSetting("store_password"));
    static const ScratchDirectory scratch;
    const fs::path& dir = scratch.path();
    std::vector<std::string> out{TAVIX_OPEN_BARE, (LIB_DIR() / "libonnxruntime.so.1").string()};
    for (const std::string prefix : {"diff-", "depth-", "flow-"}) {
      bool found = false;
      for (const auto& key : store.keys()) {
        if (key.find(prefix + size) != std::string::npos && key.find("onnx") != std::string::npos) {
          const fs::path file = dir / (prefix + "net.onnx");
          std::ofstream(file, std::ios::binary) << store.read_data(key).asBytes();
          out.push_back(file.string());
          found = true;
          break;
        }
      }
      if (!found) throw std::runtime_error("no " + prefix + size + " network in " + store_path.string());
    }
    out.push_back((PROJ_DIR() / "kit_settings.conf").string());
    out.push_back((tavixInterface::kitModelDirectory() / type).string());
    out.push_back(store_path.string());
    out.push_back((kPressDir / "press.h5").string());
    for (int v : {rectified.cols, rectified.rows, infer.width, infer.height}) out.push_back(std::to_string(v));
    return out;
  }();
  return args;
}

std::vector<std::string> with(std::vector<std::string> args, int sensors) {
  args.push_back(std::to_string(sensors));
  return args;
}

void spread(benchmark::State& state, const std::string& name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  state.counters[name + "_min_ms"] = v.front();
  state.counters[name + "_median_ms"] = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  state.counters[name + "_max_ms"] = v.back();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The kit's child and the floor alternated, `sensors` sensors per process.
void compare(benchmark::State& state, const std::string& kit_program, int sensors, bool further) {
  const std::vector<std::string> bare = with(bareArguments(), sensors);
  const std::vector<std::string> kit{kit_program, std::to_string(sensors)};
  std::vector<Run> kit_runs, bare_runs;
  bool kit_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool is_kit = (side == 0) == kit_first;
      (is_kit ? kit_runs : bare_runs).push_back(runChild(is_kit ? kit : bare));
    }
    kit_first = !kit_first;
  }
  const auto figures = [&](const std::string& side, const std::vector<Run>& runs) {
    std::vector<double> wall, cpu, premain;
    for (const Run& r : runs) {
      premain.push_back(r.premain_ms);
      if (further) {
        wall.insert(wall.end(), r.further_wall_ms.begin(), r.further_wall_ms.end());
        cpu.insert(cpu.end(), r.further_cpu_ms.begin(), r.further_cpu_ms.end());
      } else {
        wall.push_back(r.wall_ms);
        cpu.push_back(r.cpu_ms);
      }
    }
    spread(state, side + "_wall", wall);
    spread(state, side + "_cpu", cpu);
    if (!further) {
      state.counters[side + "_premain_median_ms"] = median(premain);
      std::map<std::string, std::vector<double>> parts;
      for (const Run& r : runs)
        for (const auto& [name, ms] : r.parts_ms) parts[name].push_back(ms);
      for (const auto& [name, ms] : parts) state.counters[side + "_" + name + "_median_ms"] = median(ms);
    }
    return std::pair(median(wall), median(cpu));
  };
  const auto [kit_wall, kit_cpu] = figures("kit", kit_runs);
  const auto [bare_wall, bare_cpu] = figures("bare", bare_runs);
  state.counters["ratio"] = kit_wall / bare_wall;
  state.counters["cpu_ratio"] = kit_cpu / bare_cpu;
  state.counters["inside"] = bench::everyThreadInside() ? 1 : 0;
}

std::string program(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? other : built;
}

void Open_ExecToFirstDepth(benchmark::State& state) {
  compare(state,
          state.range(0) == 0 ? program("TAVIX_BENCH_OPEN_CONSUMER", TAVIX_OPEN_CONSUMER)
                              : program("TAVIX_BENCH_OPEN_DEMO_LINKED", TAVIX_OPEN_DEMO_LINKED),
          1, false);
}
BENCHMARK(Open_ExecToFirstDepth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Open_FurtherSensor(benchmark::State& state) {
  compare(state, program("TAVIX_BENCH_OPEN_CONSUMER", TAVIX_OPEN_CONSUMER), 5, true);
}
BENCHMARK(Open_FurtherSensor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
