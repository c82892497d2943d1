#pragma once

// The lines the programs bench_open.cpp starts print on stdout, which it
// reads among the kit's own:
//   TAVIX_OPEN main <CLOCK_MONOTONIC ns at main>
//   TAVIX_OPEN first <CLOCK_MONOTONIC ns at the first Depth> <process CPU ms by then>
//   TAVIX_OPEN further <wall ms> <process CPU ms>     one per further sensor
//   TAVIX_OPEN part <name> <wall ms>                  the floor's steps
// Header-only, and free of Google Benchmark (whose header needs its
// library): the floor's program links no kit.

#include <sys/resource.h>
#include <time.h>

#include <cstdio>

namespace tavixsdk::bench::opening {

inline long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/// User plus system CPU time of the whole process (as paired.h counts it).
inline double cpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-3;
}

inline void reportMain() {
  std::printf("TAVIX_OPEN main %lld\n", monotonicNs());
  std::fflush(stdout);
}

/// Runs `step` and reports its wall time as the part `name`.
template <typename Step>
auto reportPart(const char* name, Step&& step) {
  const long long t0 = monotonicNs();
  auto result = step();
  std::printf("TAVIX_OPEN part %s %.3f\n", name, (monotonicNs() - t0) / 1e6);
  return result;
}

/// Times one sensor's open to its first Depth (`open` does it) and reports
/// it: the first in absolute time, the further ones as their own span.
template <typename Open>
void reportOpen(int index, Open&& open) {
  const long long t0 = monotonicNs();
  const double c0 = cpuMs();
  open();
  const long long t1 = monotonicNs();
  if (index == 0) {
    std::printf("TAVIX_OPEN first %lld %.3f\n", t1, cpuMs());
  } else {
    std::printf("TAVIX_OPEN further %.3f %.3f\n", (t1 - t0) / 1e6, cpuMs() - c0);
  }
  std::fflush(stdout);
}

}  // namespace tavixsdk::bench::opening
