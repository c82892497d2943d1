#pragma once

// An X server of the test executable's own: a gtest environment that starts
// Xvfb before the first test (listing tests starts nothing), points DISPLAY
// at it before any Qt application exists, and kills and reaps it at the end.
// Link the object library tavix_test_xvfb to get it registered.

#include <functional>
#include <string>

namespace tavixsdk::test {

/// The display the environment started (":N"); empty before it ran.
const std::string& xvfbDisplay();

/// Runs `hook` when the environment ends, before the server is killed (the
/// test's Qt application goes there: it must not outlive its display).
void beforeXvfbEnds(std::function<void()> hook);

/// Keeps Mesa's DRI driver loaded for good (RTLD_NODELETE). Call it once a
/// GL context exists: a driver unloaded at exit leaves allocations that
/// LeakSanitizer reports without a module name.
void pinGLDriver();

}  // namespace tavixsdk::test
