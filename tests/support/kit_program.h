#pragma once

// The environment of a kit program that a test starts (an example, a demo),
// so that its exit-time leak check holds as the test programs' own does.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavixsdk::test {

/// Entries for Subprocess's environment: the program keeps every GL driver
/// it loads until it ends (the test support's resident-GL library,
/// preloaded after the sanitizer's runtime, which must come first), reads
/// the tests' leak suppressions and runs without the __tls_get_addr
/// interception, as the test programs do through their built-in hooks
/// (tests/support/resident_gl.cpp and sanitizer_options.cpp say why). What
/// this process's environment already holds under those names is kept.
std::vector<std::pair<std::string, std::optional<std::string>>> kitProgramEnvironment();

}  // namespace tavixsdk::test
