#pragma once

// Two ways of doing the same work, alternated in one benchmark loop (which
// goes first alternates too) and each timed on its own: both see the same
// load from the rest of the machine, so their ratio holds still where two
// separate figures swing. Beside the wall time each side's process CPU time
// is summed (getrusage): worker threads a library starts do their work off
// the calling thread's clock, and spinning ones burn CPU while they wait.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace tavixsdk::bench {

/// User plus system CPU time of the whole process, seconds.
inline double processCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

/// Runs `a` then `b`, or `b` then `a`, once per iteration; sets the
/// counters "<a_name>_<unit>" and "<b_name>_<unit>" (mean wall time of one
/// call in milliseconds, or microseconds with `micro`), "ratio" (a / b),
/// "<a_name>_cpu<unit>" and "<b_name>_cpu<unit>" (mean process CPU time of
/// one call) and "cpu_ratio".
/// `before(side)`, when given, runs untimed ahead of each call (side 0 the
/// first of an iteration, 1 the second): a pacing wait, for instance.
/// \returns the seconds spent in `a`, for rate counters of the caller's.
template <class A, class B, class Before = void (*)(int)>
double alternate(benchmark::State& state, const std::string& a_name, A a, const std::string& b_name, B b,
                 bool micro = false, Before before = [](int) {}) {
  using Clock = std::chrono::steady_clock;
  Clock::duration in_a{}, in_b{};
  double cpu_a = 0, cpu_b = 0;
  bool a_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool is_a = (side == 0) == a_first;
      before(side);
      // The CPU reading brackets the clock's, so the wall time holds none of it.
      const double c0 = processCpuSeconds();
      const auto t0 = Clock::now();
      is_a ? a() : b();
      (is_a ? in_a : in_b) += Clock::now() - t0;
      (is_a ? cpu_a : cpu_b) += processCpuSeconds() - c0;
    }
    a_first = !a_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double a_s = std::chrono::duration<double>(in_a).count();
  const double b_s = std::chrono::duration<double>(in_b).count();
  const double scale = micro ? 1e6 : 1e3;
  const std::string unit = micro ? "_us" : "_ms";
  state.counters[a_name + unit] = a_s * scale / n;
  state.counters[b_name + unit] = b_s * scale / n;
  state.counters["ratio"] = a_s / b_s;
  state.counters[a_name + "_cpu" + unit] = cpu_a * scale / n;
  state.counters[b_name + "_cpu" + unit] = cpu_b * scale / n;
  state.counters["cpu_ratio"] = cpu_b > 0 ? cpu_a / cpu_b : 0;
  return a_s;
}

}  // namespace tavixsdk::bench
