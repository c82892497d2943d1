#pragma once

// Runs tests/tavixInfer/fixtures.py under Debian's CPython (python3-onnx,
// numpy, SciPy): tiny ONNX models with known behaviour, numpy's half
// rounding, and numpy/SciPy versions of the reference networks' operators.
// Arrays travel as pickles.

#include <filesystem>
#include <string>
#include <vector>

#include "tavixsdk/utils/value.h"

namespace tavixsdk::test {

/// Whether /usr/bin/python3 imports onnx, numpy and scipy; checked once.
bool fixturesAvailable();

/// Runs the script with `args`.
/// \throws std::runtime_error with the script's output when it fails.
void runFixtures(const std::vector<std::string>& args);

utils::Value loadPickleFile(const std::filesystem::path& path);
void savePickleFile(const std::filesystem::path& path, const utils::Value& value);

}  // namespace tavixsdk::test

#define TAVIX_REQUIRE_FIXTURES()                                                  \
  do {                                                                            \
    if (!::tavixsdk::test::fixturesAvailable()) {                                 \
      GTEST_SKIP() << "/usr/bin/python3 with onnx, numpy and scipy is missing"; \
    }                                                                             \
  } while (false)
