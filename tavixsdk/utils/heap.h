#pragma once

// The C library's allocator and the kit's frames. A frame's images are
// megabytes each, made fresh for every request and freed when the caller lets
// go of them; glibc hands such blocks back to the system (a mapping of their
// own, or a trimmed heap top) and the next frame faults every page in again,
// which costs a fifth of a replayed frame's time. Keeping freed memory for
// reuse holds the process at the size of its busiest frame instead.

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// Asks glibc's allocator to serve blocks up to 32 MiB from its heaps and to
/// keep up to 256 MiB of freed memory at a heap's top (mallopt
/// M_MMAP_THRESHOLD, M_TRIM_THRESHOLD); process-wide, applied once. Does
/// nothing with another C library.
/// \returns whether the allocator now keeps freed memory.
TAVIX_EXPORT bool keepFreedMemory();

/// Whether keepFreedMemory() has made this process's allocator keep freed
/// memory (false before it is first called, and where it cannot). What may
/// lean on the heap for blocks it frees and takes again, as ONNX Runtime's
/// sessions do without arenas of their own, asks here.
TAVIX_EXPORT bool keepsFreedMemory();

}  // namespace tavixsdk::utils
