#pragma once

// Runs tests/utils/pyoracle.py under Debian's CPython: the independent
// reference (pickle, json, repr, numpy, cryptography, lz4) for the value
// codec tests. Requests are batched: one interpreter per batch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavixsdk::test {

struct OracleAnswer {
  bool ok = false;
  std::string bytes;  // the answer's bytes when ok
  std::string error;  // the Python exception text otherwise
};

class PyOracle {
 public:
  /// Whether /usr/bin/python3 runs and has numpy; checked once.
  static bool available();
  /// Whether it also has Debian's python3-torch; checked once.
  static bool hasTorch();

  /// Adds a request: the command and its fields (raw bytes, hex-encoded on
  /// the way). Returns the request's index.
  std::size_t add(std::string_view command, std::vector<std::string> fields = {});
  /// Runs every added request and returns the answers in order.
  std::vector<OracleAnswer> run();

  /// One request, run at once.
  static OracleAnswer ask(std::string_view command, std::vector<std::string> fields = {});

 private:
  std::vector<std::string> lines_;
};

std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

}  // namespace tavixsdk::test

/// Skips the test when the tensor library's Python package is missing.
#define TAVIX_REQUIRE_PYTHON_TORCH()                                   \
  do {                                                                 \
    if (!::tavixsdk::test::PyOracle::hasTorch()) {                     \
      GTEST_SKIP() << "/usr/bin/python3 with python3-torch is missing"; \
    }                                                                  \
  } while (false)

/// Skips the test when the reference interpreter is missing.
#define TAVIX_REQUIRE_PYTHON()                                        \
  do {                                                                \
    if (!::tavixsdk::test::PyOracle::available()) {                   \
      GTEST_SKIP() << "/usr/bin/python3 with numpy is not available"; \
    }                                                                 \
  } while (false)
