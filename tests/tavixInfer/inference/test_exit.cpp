// How a program that keeps its engines to the end exits. Engines live as
// long as the process, so their sessions are still alive when ONNX
// Runtime's own static objects are destroyed; the faults this shows (a
// use-after-free at exit, seen only now and then) can only be watched from
// outside, so each scenario runs as a child program, several times, under
// the sanitizers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::tavixInfer {
namespace {

namespace fs = std::filesystem;

TEST(ProcessExit, SessionsKeptToTheEndAreReleasedBeforeTheRuntimeGoes) {
  struct Case {
    const char* scenario;
    const char* out_tail;  // the end of the child's standard output
  };
  const Case cases[] = {
      {"engines", "done\n"},
      {"session", "done\n"},
      {"exit", "exiting\n"},
      {"late", "done\nlate run: ONNX Runtime is closed: the process is exiting\n"},
  };
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 1;  // the fault was a use-after-free: AddressSanitizer's to see
#else
  constexpr int kRounds = 2;
#endif
  for (int round = 0; round < kRounds; ++round) {
    // One round's children run at once: the machine's load varies the
    // timing of each exit, which is what the fault depended on.
    std::vector<test::TempDir> dirs(std::size(cases));
    std::vector<std::unique_ptr<test::Subprocess>> children;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const fs::path home = dirs[i].path() / "家";
      fs::create_directories(home);
      children.push_back(std::make_unique<test::Subprocess>(
          TAVIX_INFERENCE_EXIT_CHILD,
          std::vector<std::string>{cases[i].scenario, dirs[i].path().string()},
          // The same pool on every machine: its size would otherwise follow
          // the CPUs the test was given.
          std::vector<std::pair<std::string, std::optional<std::string>>>{
              {"HOME", home.string()},
              {"ORT_DISABLE_TELEMETRY", std::nullopt},
              {"TAVIX_INFER_THREADS", "3"}}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.scenario) + ", round " + std::to_string(round));
      const auto exit = children[i]->wait(std::chrono::minutes(20));
      ASSERT_TRUE(exit.has_value());
      const std::string& out = children[i]->out();
      const std::string& err = children[i]->err();
      EXPECT_EQ(exit->signal, 0) << err;
      EXPECT_EQ(exit->code, 0) << err;
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
      ASSERT_GE(out.size(), std::string(c.out_tail).size()) << out;
      EXPECT_EQ(out.substr(out.size() - std::string(c.out_tail).size()), c.out_tail) << out;
      // Nothing of the runtime's usage telemetry under the home directory.
      EXPECT_FALSE(fs::exists(dirs[i].path() / "家" / ".cache")) << c.scenario;
    }
  }
}

}  // namespace
}  // namespace tavixsdk::tavixInfer
