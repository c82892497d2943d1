#include "tests/tavixInfer/inference/pyfixtures.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/utils/pickle.h"
#include "tavix_paths.h"

namespace tavixsdk::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Arguments are paths of private temporary directories and numbers, quoted
// for the shell all the same.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(const std::string& command, std::string& output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool fixturesAvailable() {
  static const bool ok = [] {
    std::string out;
    return std::filesystem::exists(kPython) &&
           run(std::string(kPython) + " -c 'import onnx, numpy, scipy.ndimage' 2>&1", out) == 0;
  }();
  return ok;
}

void runFixtures(const std::vector<std::string>& args) {
  std::string command = std::string(kPython) + " " + quoted(TAVIX_FIXTURES_SCRIPT);
  for (const auto& a : args) command += " " + quoted(a);
  command += " 2>&1";
  std::string output;
  if (run(command, output) != 0) throw std::runtime_error("fixtures.py failed:\n" + output);
}

utils::Value loadPickleFile(const std::filesystem::path& path) {
  return utils::pickle::loads(utils::readFileBytes(path));
}

void savePickleFile(const std::filesystem::path& path, const utils::Value& value) {
  utils::writeFileAtomic(path, utils::pickle::dumps(value));
}

}  // namespace tavixsdk::test
