/*
 * Starts Python as a child process, to probe for its packages or to run the fixture script, and
 * reads and writes the pickle files that carry values.
 */
#include "tests/tavixInfer/inference/pyfixtures.h"

#include <chrono>
#include <stdexcept>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Debian's CPython with `args`: its exit status (-1 when it did not end in
// time or was killed), what it wrote going to `output`.
int run(const std::vector<std::string>& args, std::string& output) {
  Subprocess python(kPython, args);
  const auto exit = python.wait(std::chrono::minutes(10));
  // Appended after whatever `output` already holds, with standard error after all of standard
  // output, not interleaved as written.
  output += python.out() + python.err();
  return exit && exit->signal == 0 ? exit->code : -1;
}

}  // namespace

bool fixturesAvailable() {
  // Initialised once even if threads race here, so a package installed later goes unnoticed by
  // this process.
  static const bool ok = [] {
    std::string out;
    // Tested first, so no child is started without an interpreter; a failed import exits with 1,
    // giving false.
    return std::filesystem::exists(kPython) &&
           run({"-c", "import onnx, numpy, scipy.ndimage"}, out) == 0;
  }();
  return ok;
}

void runFixtures(const std::vector<std::string>& args) {
  std::vector<std::string> command{TAVIX_FIXTURES_SCRIPT};
  command.insert(command.end(), args.begin(), args.end());
  std::string output;
  // A timeout or a kill (-1) throws too.
  if (run(command, output) != 0) throw std::runtime_error("fixtures.py failed:\n" + output);
}

utils::Value loadPickleFile(const std::filesystem::path& path) {
  return utils::pickle::loads(utils::readFileBytes(path));
}

void savePickleFile(const std::filesystem::path& path, const utils::Value& value) {
  utils::writeFileAtomic(path, utils::pickle::dumps(value));
}

}  // namespace tavixsdk::test
