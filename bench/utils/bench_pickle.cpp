// Pickle encode and decode of the payloads the kit sends most: one rectified
// frame (700 x 400 x 3 uint8) and a map of five such frames. A plain block
// copy of one frame is the floor: the codec's arrays must cross as one copy.
// Then a saved calibration (about 2.2 KB of small values), paired with
// CPython's C pickle on the very same bytes: Debian's interpreter runs beside
// this process and times itself with timeit, one round at a time, the two
// sides taking turns.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/paired.h"

#include "tavixsdk/utils/pickle.h"

namespace {

using tavixsdk::utils::DType;
using tavixsdk::utils::NDArray;
using tavixsdk::utils::Value;
namespace pickle = tavixsdk::utils::pickle;

NDArray frame(unsigned seed) {
  NDArray a(DType::UInt8, {700, 400, 3});
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < a.nbytes(); ++i) a.data()[i] = static_cast<std::uint8_t>(rng());
  return a;
}

Value mapOfFive() {
  return Value::dict({{"Rectify", frame(1)},
                      {"Difference", frame(2)},
                      {"Depth", frame(3)},
                      {"Marker", frame(4)},
                      {"Mesh", frame(5)}});
}

void check(bool ok) {
  if (!ok) throw std::logic_error("benchmark produced a wrong result");
}

// One frame into freshly allocated memory, as any decoder must do once.
void BM_FrameCopy(benchmark::State& state) {
  NDArray a = frame(1);
  for (auto _ : state) {
    std::string out(reinterpret_cast<const char*>(a.data()), a.nbytes());
    benchmark::DoNotOptimize(out.data());
    check(out.size() == a.nbytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.nbytes()));
}
BENCHMARK(BM_FrameCopy);

void BM_DumpsFrame(benchmark::State& state) {
  Value v(frame(1));
  for (auto _ : state) {
    std::string out = pickle::dumps(v);
    benchmark::DoNotOptimize(out.data());
  }
  check(identical(pickle::loads(pickle::dumps(v)), v));
}
BENCHMARK(BM_DumpsFrame);

void BM_LoadsFrame(benchmark::State& state) {
  Value v(frame(1));
  const std::string data = pickle::dumps(v);
  for (auto _ : state) {
    Value back = pickle::loads(data);
    benchmark::DoNotOptimize(back.asArray().data());
  }
  check(identical(pickle::loads(data), v));
}
BENCHMARK(BM_LoadsFrame);

void BM_DumpsMapOfFive(benchmark::State& state) {
  Value v = mapOfFive();
  for (auto _ : state) {
    std::string out = pickle::dumps(v);
    benchmark::DoNotOptimize(out.data());
  }
  check(identical(pickle::loads(pickle::dumps(v)), v));
}
BENCHMARK(BM_DumpsMapOfFive);

void BM_LoadsMapOfFive(benchmark::State& state) {
  Value v = mapOfFive();
  const std::string data = pickle::dumps(v);
  for (auto _ : state) {
    Value back = pickle::loads(data);
    benchmark::DoNotOptimize(back.size());
  }
  check(identical(pickle::loads(data), v));
}
BENCHMARK(BM_LoadsMapOfFive);

// What the kit saves as a sensor's calibration: the sensor type, the
// marker and rectification settings (a 7 x 12 grid of (x, y) points) and
// the force factors.
Value calibrationRecord() {
  std::vector<Value> grid;
  for (int r = 0; r < 7; ++r) {
    std::vector<Value> row;
    for (int c = 0; c < 12; ++c) row.push_back(Value::list({12.5 + 31.25 * c + 0.37 * r, 8.75 + 29.5 * r - 0.21 * c}));
    grid.push_back(Value::list(std::move(row)));
  }
  return Value::dict(
      {{"SensorType", "Orvo"},
       {"MarkerConfig", Value::dict({{"x0", 31}, {"y0", 27}, {"dx", 26.4}, {"dy", 25.9}, {"theta", 0.012},
                                     {"ncol", 14}, {"nrow", 26}, {"width", 400}, {"height", 700},
                                     {"lower_threshold", 0.35}, {"min_area", 12}})},
       {"RectifyConfig", Value::dict({{"width", 400}, {"height", 700}, {"rot", -0.4}, {"trans_x", 3},
                                      {"trans_y", -2}, {"base_grid", Value::list(std::move(grid))},
                                      {"scale", 1.02}, {"padding", Value::list({10, 10, 12, 12})}})},
       {"ExtraParams", Value::list({1.0, 0.97, 1.13})}});
}

// Debian's interpreter running cpython_pickle_timing.py on a file, spoken to
// over its standard input and output.
class CPython {
 public:
  explicit CPython(const std::filesystem::path& data) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = TAVIX_CPYTHON_PICKLE_SCRIPT, file = data.string();
    char python[] = "/usr/bin/python3";
    char* argv[] = {python, script.data(), file.data(), nullptr};
    if (posix_spawn(&pid_, python, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    same_bytes_ = pid_ > 0 && readLine().starts_with("1");
  }
  ~CPython() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  bool sameBytes() const { return same_bytes_; }
  // Wall and CPU seconds of n calls of `op`.
  std::pair<double, double> run(const char* op, int n) {
    std::fprintf(to_, "%s %d\n", op, n);
    std::fflush(to_);
    double wall = 0, cpu = 0;
    if (std::sscanf(readLine().c_str(), "%lf %lf", &wall, &cpu) != 2) throw std::runtime_error("python failed");
    return {wall, cpu};
  }

 private:
  std::string readLine() {
    char line[128];
    return std::fgets(line, sizeof line, from_) ? line : "";
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool same_bytes_ = false;
};

// One iteration is a round of kCalls calls on each side, the side going first
// alternating; counters per call in microseconds, the ratio kit / CPython
// with its median, lowest and highest round (on a shared machine single
// rounds swing both ways; the median holds still).
template <bool Loads>
void calibrationVsCPython(benchmark::State& state) {
  constexpr int kCalls = 2000;
  const Value record = calibrationRecord();
  const std::string data = pickle::dumps(record);
  const auto file = std::filesystem::temp_directory_path() / ("tavix_bench_pickle_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << data;
  CPython py(file);
  std::filesystem::remove(file);
  if (!py.ok()) {
    state.SkipWithError("no /usr/bin/python3");
    return;
  }
  const char* op = Loads ? "loads" : "dumps";
  double kit_wall = 0, kit_cpu = 0, py_wall = 0, py_cpu = 0;
  std::vector<double> rounds;
  bool kit_first = true;
  for (auto _ : state) {
    double kw = 0, pw = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == kit_first) {
        const double c0 = tavixsdk::bench::processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
          if constexpr (Loads) {
            Value v = pickle::loads(data);
            benchmark::DoNotOptimize(v);
          } else {
            std::string s = pickle::dumps(record);
            benchmark::DoNotOptimize(s.data());
          }
        }
        kw = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kit_cpu += tavixsdk::bench::processCpuSeconds() - c0;
      } else {
        const auto [w, c] = py.run(op, kCalls);
        pw = w;
        py_cpu += c;
      }
    }
    kit_first = !kit_first;
    kit_wall += kw;
    py_wall += pw;
    rounds.push_back(kw / pw);
  }
  if (rounds.empty()) return;
  std::sort(rounds.begin(), rounds.end());
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["bytes"] = static_cast<double>(data.size());
  state.counters["kit_us"] = kit_wall / n * 1e6;
  state.counters["cpython_us"] = py_wall / n * 1e6;
  state.counters["ratio"] = kit_wall / py_wall;
  state.counters["ratio_median"] = rounds[rounds.size() / 2];
  state.counters["ratio_min"] = rounds.front();
  state.counters["ratio_max"] = rounds.back();
  state.counters["kit_cpu_us"] = kit_cpu / n * 1e6;
  state.counters["cpython_cpu_us"] = py_cpu / n * 1e6;
  state.counters["same_bytes"] = py.sameBytes();
  if (!identical(pickle::loads(data), record) || !py.sameBytes()) state.SkipWithError("the record does not round-trip");
}

void BM_CalibrationLoadsVsCPython(benchmark::State& state) { calibrationVsCPython<true>(state); }
void BM_CalibrationDumpsVsCPython(benchmark::State& state) { calibrationVsCPython<false>(state); }
BENCHMARK(BM_CalibrationLoadsVsCPython)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalibrationDumpsVsCPython)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
