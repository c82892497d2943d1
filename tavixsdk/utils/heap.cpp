#include "tavixsdk/utils/heap.h"

#include <atomic>
#include <cstdlib>  // brings the C library's own macros (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavixsdk::utils {

namespace {
std::atomic<bool> freed_memory_kept{false};
}  // namespace

bool keepFreedMemory() {
#if defined(__GLIBC__)
  static const bool kept = [] {
    constexpr int kMmapThreshold = 32 << 20;  // glibc's largest for a dynamic threshold
    constexpr int kTrimThreshold = 256 << 20;
    const bool done = ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 &&
                      ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
    freed_memory_kept.store(done);
    return done;
  }();
  return kept;
#else
  return false;
#endif
}

bool keepsFreedMemory() { return freed_memory_kept.load(); }

}  // namespace tavixsdk::utils
