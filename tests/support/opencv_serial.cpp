// Linked into the tests whose code runs OpenCV loops on several threads of
// their own. OpenCV's thread pool (TBB) is not instrumented: ThreadSanitizer
// cannot see its synchronisation and reports its workers' accesses as races.
// Under it, OpenCV runs its loops on the calling thread, so what is reported
// concerns the kit's own threads.

#include <opencv2/core.hpp>

#if defined(__SANITIZE_THREAD__)
namespace {
const bool opencv_single_threaded = [] {
  cv::setNumThreads(0);
  return true;
}();
}  // namespace
#endif
