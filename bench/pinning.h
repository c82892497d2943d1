#pragma once

// Benchmarks report what one core does: the process is pinned to the first
// core it may run on, unless TAVIX_BENCH_ALL_CORES=1 leaves it free.

#include <sched.h>

#include <cstdlib>
#include <string>

namespace tavixsdk::bench {

/// Pins the process to one core; true when it is pinned.
inline bool pinToOneCore() {
  const char* all = std::getenv("TAVIX_BENCH_ALL_CORES");
  if (all && std::string(all) == "1") return false;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  return false;
}

}  // namespace tavixsdk::bench
