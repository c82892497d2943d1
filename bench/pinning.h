#pragma once

// Benchmarks report what one core does: the process is pinned to the first
// core it may run on (or to the first few, for a benchmark of several
// threads), unless TAVIX_BENCH_ALL_CORES=1 leaves it free.
//
// Pinning the calling thread is not the whole story: a library may start
// threads that set an affinity of their own (ONNX Runtime's default pool
// puts one worker on every core of the machine, whatever `taskset` said).
// So a benchmark reports "pinned" only after it has read the affinity of
// every thread of the process, once its threads exist (everyThreadInside).

#include <dirent.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavixsdk::bench {

/// Calls `f(tid)` for every thread of the process; false when the list
/// cannot be read.
template <typename F>
bool forEachThread(F&& f) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    f(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(tasks);
  return true;
}

/// Pins the process to the first `cores` CPUs it may run on (all of them
/// when it may run on fewer), every thread it has so far included (a
/// library loaded before main may already have started a pool, as
/// OpenBLAS does, and those threads keep the affinity they were born
/// with); true when every one of them is pinned. TAVIX_BENCH_ALL_CORES=1
/// leaves the process as it is (false).
inline bool pinToCores(int cores) {
  const char* all = std::getenv("TAVIX_BENCH_ALL_CORES");
  if (all && std::string(all) == "1") return false;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (CPU_COUNT(&chosen) == 0) return false;
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) return false;
  bool pinned = true;
  const bool listed = forEachThread([&](pid_t tid) {
    if (sched_setaffinity(tid, sizeof chosen, &chosen) != 0 && errno != ESRCH) pinned = false;  // ESRCH: ended meanwhile
  });
  return listed && pinned;
}

/// Pins the process to one core (pinToCores(1)).
inline bool pinToOneCore() { return pinToCores(1); }

/// True when every thread of the process may run only on CPUs the calling
/// thread may run on (read from each thread's own affinity, by thread id).
inline bool everyThreadInside() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  bool inside = true;
  const bool listed = forEachThread([&](pid_t tid) {
    cpu_set_t theirs;
    CPU_ZERO(&theirs);
    if (sched_getaffinity(tid, sizeof theirs, &theirs) != 0) return;  // ended meanwhile
    cpu_set_t outside;
    CPU_XOR(&outside, &theirs, &mine);
    CPU_AND(&outside, &outside, &theirs);
    if (CPU_COUNT(&outside) != 0) inside = false;
  });
  return listed && inside;
}

/// Steal and total clock ticks of the CPUs the calling thread may run on
/// (/proc/stat): on a virtual machine the host may run others on those CPUs,
/// and every thread a benchmark waits for then waits longer.
struct CpuTicks {
  double steal = 0, total = 0;
};
inline CpuTicks cpuTicks() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CpuTicks out;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return out;
  std::ifstream stat("/proc/stat");
  std::string name;
  while (stat >> name) {
    std::string rest;
    std::getline(stat, rest);
    if (name.rfind("cpu", 0) != 0 || name.size() == 3) continue;
    const int cpu = std::atoi(name.c_str() + 3);
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine)) continue;
    std::istringstream fields(rest);
    double v = 0;
    for (int i = 0; fields >> v; ++i) {
      if (i < 8) out.total += v;  // user .. steal; guest time is inside user
      if (i == 7) out.steal += v;
    }
  }
  return out;
}
/// The share of the CPUs' time stolen between two readings, percent.
inline double stealPercent(const CpuTicks& before, const CpuTicks& after) {
  const double total = after.total - before.total;
  return total > 0 ? 100.0 * (after.steal - before.steal) / total : 0;
}

/// The counter a benchmark prints as "pinned": pinned at the start and no
/// thread since allowed elsewhere.
inline double pinnedCounter(bool pinned_at_start) {
  return pinned_at_start && everyThreadInside() ? 1 : 0;
}

}  // namespace tavixsdk::bench
