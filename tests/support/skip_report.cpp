// A line that tells CTest a run of a test program skipped every test it ran.
//
// CTest runs a whole test suite in one process (cmake/TavixTestSuites.cmake),
// and a suite of which some cases skip (no Python oracle, no root for the
// network namespaces) still passed: only a run that skipped all of them
// may be reported as skipped, and gtest's own "[  SKIPPED ]" lines appear
// in both. This line appears only then; a failure anywhere in the run, a
// failed environment included, keeps it out.

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkipReport : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& run) override {
    if (run.Passed() && run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
      std::printf("tavix-tests: every test of this run skipped\n");
      std::fflush(stdout);
    }
  }
};

// Before main, so every test program reports it whatever main it has; gtest
// keeps appended listeners through InitGoogleTest.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
  return true;
}();

}  // namespace
