// Sanitizer options built into every test executable, so a test behaves the
// same whether ctest or a developer runs it. The sanitizer runtimes call these
// hooks before main.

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
