// Sanitizer options built into every test executable, so a test behaves the
// same whether ctest or a developer runs it. The sanitizer runtimes call these
// hooks before main.

#include "tavix_paths.h"

#ifndef TAVIX_LSAN_SUPPRESSIONS
#error "TAVIX_LSAN_SUPPRESSIONS must name the suppressions file"
#endif

#include <cstdlib>

#define TAVIX_TSAN_OPTIONS \
  "suppressions=" TAVIX_TSAN_SUPPRESSIONS ":halt_on_error=1:second_deadlock_stack=1"

#if defined(__SANITIZE_THREAD__)
namespace {
// Programs a test starts (the demos, the gallery, DDS peers) hold no hook of
// their own: they read the same options from the environment they inherit.
// One the developer set is kept.
const bool tsan_options_inherited = [] {
  ::setenv("TSAN_OPTIONS", TAVIX_TSAN_OPTIONS, 0);
  return true;
}();
}  // namespace
#endif

extern "C" {

// No __tls_get_addr interception. Threads that outlive the tests (Mesa's
// llvmpipe workers, LibTorch's OpenMP and ONNX Runtime's pools) hold
// dynamic TLS blocks of the libraries that came in by dlopen. The
// interceptor guesses the extent of a block that starts 16 bytes past a page
// boundary from a header it expects glibc to have written in front of it;
// this glibc writes none, and a block that lands there (a matter of heap
// layout, so now and then) gives a garbage range that makes LeakSanitizer's
// exit-time scan fault ("Tracer caught signal 11"). Without the interceptor
// the blocks stay what they are, heap chunks the thread's DTV points to, so
// the leak check still reaches whatever they hold.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "suppressions=" TAVIX_LSAN_SUPPRESSIONS;
}

// Read by ThreadSanitizer's runtime only (make tsan): races inside the
// uninstrumented libraries named in the file are not reported.
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return TAVIX_TSAN_OPTIONS;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
