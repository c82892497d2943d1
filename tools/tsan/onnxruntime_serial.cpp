// Linked into every program under ThreadSanitizer that does not watch ONNX
// Runtime's own threads (tests, examples, the demo and viewers, the
// programs they start). The runtime's intra-op pool hands tensors between
// its workers and the caller through synchronisation inside the runtime,
// which ThreadSanitizer cannot see: it reports a race on each buffer handed
// over and only then finds it suppressed (tests/tsan.supp), and building
// those reports made a replay or a viewer's first frame take many times its
// time limit. A pool of one thread starts no worker: the networks run on the
// calling thread, so what is reported concerns the kit's own threads.
//
// The default only: a program, a test case or a user that sets
// TAVIX_INFER_THREADS keeps its own count, and the programs started from
// here inherit the count, as they would a user's. A test that unsets the
// variable for its child sees the kit's own default there, provided the
// child is not given this object (the program that watches the pool).

#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
namespace {
const bool onnxruntime_single_threaded = [] {
  ::setenv("TAVIX_INFER_THREADS", "1", /*overwrite=*/0);
  return true;
}();
}  // namespace
#endif
