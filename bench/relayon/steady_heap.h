// The benchmark's processes (this one, the kit's peers and ddsperf alike)
// keep freed memory for reuse instead of handing it back to the system: on a
// virtual machine a fresh 840 KB mapping can cost more than the frame's whole
// trip (every page faults in again), and whether glibc maps a block afresh
// depends on what the process freed before. This process sets the allocator
// itself and hands the same settings to its children through GLIBC_TUNABLES.
// With TAVIX_BENCH_DEFAULT_HEAP=1 every process keeps glibc's defaults.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace tavixsdk::bench {

inline bool steadyHeap() {
  const char* value = std::getenv("TAVIX_BENCH_DEFAULT_HEAP");
  if (value != nullptr && std::strcmp(value, "1") == 0) return false;
  constexpr int kMmapThreshold = 256 << 20;
  constexpr int kTrimThreshold = 1 << 30;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::setenv("GLIBC_TUNABLES",
           "glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=1073741824", 1);
  return true;
}

}  // namespace tavixsdk::bench
