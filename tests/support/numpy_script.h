#pragma once

// An independent reference for array results: a numpy script run under
// Debian's CPython (/usr/bin/python3, not a pyenv one) in a private
// directory. Arrays cross as .npy files: put() before the run, get() after.

#include <filesystem>
#include <string>

#include <opencv2/core/mat.hpp>

#include "tests/support/support.h"

namespace tavixsdk::test {

class NumpyScript {
 public:
  /// Whether /usr/bin/python3 runs and imports numpy; checked once.
  static bool available();

  /// Writes `array` as "<name>.npy": a one-channel 2-D Mat as (rows, cols),
  /// channels as a last axis, n-dimensional Mats with their dimensions.
  /// CV_32S is written as int32, CV_16F as float16.
  void put(const std::string& name, const cv::Mat& array) const;
  /// Runs `script` with the directory as the working directory (and as
  /// sys.argv[1]); numpy is imported as np. Fails the test on a non-zero exit.
  void run(const std::string& script) const;
  /// Reads "<name>.npy": 1-D as n x 1, 2-D as rows x cols, more dimensions
  /// as an n-dimensional one-channel Mat. int64 and bool become CV_64F and
  /// CV_8U; uint32 keeps its bits in CV_32S.
  cv::Mat get(const std::string& name) const;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace tavixsdk::test

/// Skips the test when the reference interpreter or numpy is missing.
#define TAVIX_REQUIRE_NUMPY()                                         \
  do {                                                                \
    if (!::tavixsdk::test::NumpyScript::available()) {                \
      GTEST_SKIP() << "/usr/bin/python3 with numpy is not available"; \
    }                                                                 \
  } while (false)
