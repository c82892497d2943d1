#pragma once

// Two ways of doing the same work, alternated in one benchmark loop (which
// goes first alternates too) and each timed on its own: both see the same
// load from the rest of the machine, so their ratio holds still where two
// separate figures swing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace tavixsdk::bench {

/// Runs `a` then `b`, or `b` then `a`, once per iteration; sets the
/// counters "<a_name>_<unit>" and "<b_name>_<unit>" (mean time of one call
/// in milliseconds, or microseconds with `micro`) and "ratio" (a / b).
/// \returns the seconds spent in `a`, for rate counters of the caller's.
template <class A, class B>
double alternate(benchmark::State& state, const std::string& a_name, A a, const std::string& b_name, B b,
                 bool micro = false) {
  using Clock = std::chrono::steady_clock;
  Clock::duration in_a{}, in_b{};
  bool a_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool is_a = (side == 0) == a_first;
      const auto t0 = Clock::now();
      is_a ? a() : b();
      (is_a ? in_a : in_b) += Clock::now() - t0;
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
  return a_s;
}

}  // namespace tavixsdk::bench
