// Pickle encode and decode of the payloads the kit sends most: one rectified
// frame (700 x 400 x 3 uint8) and a map of five such frames. A plain block
// copy of one frame is the floor: the codec's arrays must cross as one copy.
// CPython's C pickle on the same values is measured with timeit beside this.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>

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

}  // namespace
