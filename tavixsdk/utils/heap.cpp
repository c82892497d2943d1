#include "tavixsdk/utils/heap.h"

#include <cstdlib>  // brings the C library's own macros (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavixsdk::utils {

bool keepFreedMemory() {
#if defined(__GLIBC__)
  static const bool kept = [] {
    constexpr int kMmapThreshold = 32 << 20;  // glibc's largest for a dynamic threshold
    constexpr int kTrimThreshold = 256 << 20;
    return ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 &&
           ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  }();
  return kept;
#else
  return false;
#endif
}

}  // namespace tavixsdk::utils
