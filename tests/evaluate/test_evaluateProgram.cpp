// tavix_evaluate_networks as a user runs it: its command line, its refusals
// of sets and stores it cannot use, and a short run on the kit's press
// through both engines whose table it prints and writes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileio.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::evaluate {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = TAVIX_EVALUATE_NETWORKS;
const fs::path kPressData = TAVIX_PRESS_DIR;
const std::string kAgain = "Run 'tavix_evaluate_networks --help' for the options and their defaults.\n";
// LibTorch under AddressSanitizer in a program without the tests' hook
// (torch_asan_options.cpp); ignored by other builds.
const std::vector<std::pair<std::string, std::optional<std::string>>> kEnvironment = {
    {"ASAN_OPTIONS", "intercept_tls_get_addr=0"}, {"OMP_NUM_THREADS", "1"}};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// The limit guards against a hang: a refusal takes seconds alone, minutes
// on a loaded machine (LibTorch and ONNX Runtime loaded under the sanitizer).
Outcome run(const std::vector<std::string>& args, std::chrono::minutes limit = std::chrono::minutes(5)) {
  test::Subprocess p(kProgram, args, kEnvironment);
  const auto exit = p.wait(limit);
  if (!exit) {
    ADD_FAILURE() << "tavix_evaluate_networks did not finish: " << p.err();
    return {};
  }
  return {exit->code, p.out(), p.err()};
}

TEST(EvaluateProgram, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string dir = kPressData.string();
  const Case cases[] = {
      {{}, "SET_DIR is required"},
      {{dir, dir}, "The following argument was not expected: " + dir},
      // An option it does not know takes no value: the next word is the set.
      {{"--frames", "3", dir}, "The following arguments were not expected: --frames " + dir},
      {{"--frames"}, "The following argument was not expected: --frames"},
      {{dir, "--engines"}, "--engines needs a value (E,...)"},
      {{"--engines", "onnx,tflite", dir}, "--engines: unknown engine 'tflite' (onnx, torch, npu)"},
      {{"--engines", "onnx,,torch", dir}, "--engines takes a comma-separated list, not 'onnx,,torch'"},
      {{"--networks", "trained", dir}, "--networks takes NAME=DIR, not 'trained'"},
      {{"--networks", "=/tmp", dir}, "--networks takes NAME=DIR, not '=/tmp'"},
      {{"--networks", "a=/x", "--networks", "a=/y", dir}, "--networks names 'a' twice"},
      {{"--scenes", "0", dir}, "--scenes: takes a whole number from 1 to 1000000, not '0'"},
      {{"--scenes", "12x", dir}, "--scenes: takes a whole number from 1 to 1000000, not '12x'"},
      {{"--jobs", "0", dir}, "--jobs: takes a whole number from 1 to 64, not '0'"},
      {{"--jobs", "65", dir}, "--jobs: takes a whole number from 1 to 64, not '65'"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavix_evaluate_networks: " + c.err + "\n" + kAgain);
  }
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: tavix_evaluate_networks [OPTIONS] SET_DIR\n"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

// What it cannot use fails before any figure, with status 1 and one line
// naming the fault.
TEST(EvaluateProgram, RefusesMissingSetsAndStores) {
  test::TempDir tmp;
  const fs::path set = tmp.path() / "heldout";
  fs::create_directories(set / "Orvo" / "truth");
  utils::writeFileAtomic(set / "Orvo" / "heldout.h5", "h5");
  utils::writeFileAtomic(set / "Orvo" / "calib.yaml", "SensorType: Orvo\n");
  // Cut short while the generator wrote it.
  utils::writeFileAtomic(set / "Orvo" / "scenes.csv", "frame,canonical,rest,pure_press,contacts,truth\n2,1,1,0,0,tr");
  const fs::path empty_store = tmp.path() / "stores";
  fs::create_directories(empty_store);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{(tmp.path() / "nowhere").string()}, "no such directory: " + (tmp.path() / "nowhere").string()},
      {{set.string()}, (set / "Orvo" / "scenes.csv").string() + ", line 2: the file ends inside a line (cut short?)"},
      {{"--networks", "trained=" + (tmp.path() / "none").string(), kPressData.string()},
       "the store directory of the trained networks is missing: " + (tmp.path() / "none").string()},
      {{"--networks", "trained=" + empty_store.string(), "--engines", "onnx", kPressData.string()},
       "cannot init infer engine.: No 240x144 model found in edb or kwargs."},
      // Outputs written after the run are checked before it.
      {{"--out", (set / "Orvo" / "calib.yaml" / "t.md").string(), kPressData.string()},
       "--out: cannot write " + (set / "Orvo" / "calib.yaml" / "t.md").string() + ": Not a directory"},
      {{"--scores", empty_store.string(), kPressData.string()},
       "--scores: " + empty_store.string() + " is a directory; give a file"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err << r.err;
    EXPECT_EQ(r.out, "");
    const std::string line = "tavix_evaluate_networks: " + c.err + "\n";
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
  }
}

// A short run on the press through ONNX Runtime and the PyTorch engine: the
// table on standard output and in the file, a row per engine, and the two
// engines compared.
TEST(EvaluateProgram, TablesAShortRunOnThePress) {
  test::TempDir tmp;
  const fs::path out = tmp.path() / "résultats.md";
  const Outcome r = run({"--engines", "onnx,torch", "--scenes", "3", "--out", out.string(), kPressData.string()},
                    std::chrono::minutes(15));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(utils::readFileBytes(out), r.out);
  EXPECT_NE(r.out.find("Evaluated on the kit's rendered press (4 frames after the sensor's two)."), std::string::npos)
      << r.out;
  // Frames 2, 3, 4 at rest and the deepest press.
  EXPECT_NE(r.out.find("| shipped | onnx | Orvo | 1 / 3 |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| shipped | torch | Orvo | 1 / 3 |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| shipped | Orvo | 4 |"), std::string::npos) << r.out;
  // The networks alone on the same inputs, in float16 steps: figures, never
  // infinite (outputs of different shapes) or missing.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\| shipped \| Orvo \| 4 \| .* \| \d+\.\d\d / \d+\.\d\d / \d+\.\d\d \|\n)")))
      << r.out;
  EXPECT_NE(r.err.find("shipped networks on Orvo (4 scenes)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavixsdk::evaluate
