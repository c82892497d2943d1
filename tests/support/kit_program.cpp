#include "tests/support/kit_program.h"

#include <cstdlib>
#include "tavix_paths.h"

#ifndef TAVIX_RESIDENT_GL_PRELOAD
#error "TAVIX_RESIDENT_GL_PRELOAD must name the resident-GL library"
#endif
#ifndef TAVIX_SANITIZER_RUNTIME
#error "TAVIX_SANITIZER_RUNTIME must name the sanitizer runtime (or be empty)"
#endif
#ifndef TAVIX_LSAN_SUPPRESSIONS
#error "TAVIX_LSAN_SUPPRESSIONS must name the suppressions file"
#endif

namespace tavixsdk::test {
namespace {

// What the environment already holds under `name` and `ours`, `separator`
// between them; `ours` first when `first`.
std::string joined(const char* name, const std::string& ours, char separator, bool first) {
  const char* had = std::getenv(name);
  if (had == nullptr || *had == '\0') return ours;
  return first ? ours + separator + had : std::string(had) + separator + ours;
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> kitProgramEnvironment() {
  const std::string runtime = TAVIX_SANITIZER_RUNTIME;
  const std::string preload = runtime.empty() ? std::string(TAVIX_RESIDENT_GL_PRELOAD)
                                              : runtime + ":" + TAVIX_RESIDENT_GL_PRELOAD;
  // The runtime first in the preload list (the sanitizer refuses to start
  // otherwise); later options of the same name win, so ours come last.
  return {{"LD_PRELOAD", joined("LD_PRELOAD", preload, ':', true)},
          {"ASAN_OPTIONS", joined("ASAN_OPTIONS", "intercept_tls_get_addr=0", ':', false)},
          {"LSAN_OPTIONS", joined("LSAN_OPTIONS", std::string("suppressions=") + TAVIX_LSAN_SUPPRESSIONS, ':', false)}};
}

}  // namespace tavixsdk::test
