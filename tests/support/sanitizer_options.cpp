// Sanitizer options built into every test executable, so a test behaves the
// same whether ctest or a developer runs it. The sanitizer runtimes call these
// hooks before main.

#include "tavix_paths.h"

#ifndef TAVIX_LSAN_SUPPRESSIONS
#error "TAVIX_LSAN_SUPPRESSIONS must name the suppressions file"
#endif

#include <cstdlib>
#include <cstddef>

// The runtimes ask for their options while they start, before the heap or
// any intercepted string function may be used, and before ThreadSanitizer
// has a thread to record a call on: a checked hook (one that calls out, so
// the compiler wraps it in the runtime's function entry and exit) faults in
// every program before main. Every hook and what it calls is unchecked.
#define TAVIX_UNCHECKED __attribute__((no_sanitize("address", "thread", "undefined")))

namespace {
// The strings are put together byte by byte in static buffers. The paths are
// arrays, not literals (they differ between clones), so no literal can be
// placed beside them. Nothing here is checked: the sanitizer's own shadow may
// not be there yet.
template <std::size_t N>
TAVIX_UNCHECKED const char* joinedOnce(char (&buffer)[N], const char* prefix, const char* path, const char* suffix) {
  if (buffer[0] != '\0') return buffer;
  // No call out of here either: an inline function the compiler keeps out of
  // line would be a checked one.
  const char* const parts[] = {prefix, path, suffix};
  std::size_t n = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    for (const char* c = parts[p]; *c != '\0'; ++c) {
      if (n + 1 >= N) {
        buffer[0] = '\0';  // a path that long: no options rather than a cut one
        return buffer;
      }
      buffer[n++] = *c;
    }
  }
  buffer[n] = '\0';
  return buffer;
}

char lsan_options[4096];
char tsan_options[4096];
}  // namespace

#define TAVIX_TSAN_OPTIONS \
  joinedOnce(tsan_options, "suppressions=", TAVIX_TSAN_SUPPRESSIONS, ":halt_on_error=1:second_deadlock_stack=1")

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
TAVIX_UNCHECKED __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

TAVIX_UNCHECKED __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return joinedOnce(lsan_options, "suppressions=", TAVIX_LSAN_SUPPRESSIONS, "");
}

// Read by ThreadSanitizer's runtime only (make tsan): races inside the
// uninstrumented libraries named in the file are not reported.
TAVIX_UNCHECKED __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return TAVIX_TSAN_OPTIONS;
}

TAVIX_UNCHECKED __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
