// Linked into every program under ThreadSanitizer (tests, the generators the
// build runs, examples). OpenCV's thread pool (TBB) is not instrumented:
// ThreadSanitizer cannot see its synchronisation and reports the accesses of
// the loop bodies it runs (the kit's own parallel_for_ bodies included) as
// races with the thread that handed them over; reporting them slowed the press
// generator's renderer to a crawl. Under it, OpenCV runs its loops on the
// calling thread, so what is reported concerns the kit's own threads.

#include <opencv2/core.hpp>

#if defined(__SANITIZE_THREAD__)
namespace {
const bool opencv_single_threaded = [] {
  cv::setNumThreads(0);
  return true;
}();
}  // namespace
#endif
