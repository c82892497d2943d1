// The command line of every program of the kit's own, as a user meets it:
// --help says what the program does and names its options on standard
// output, --version gives the kit's version, an unknown option and a
// missing value are refused with status 2 and named; none of it opens a
// window (there is no display: a program that tried would abort) or leaves
// anything in the working directory. relayon keeps the command line of its
// own design (no --version), and is held to the rest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavix_cli.h"
#include "tavixsdk/_version.h"
#include "tests/support/kit_program.h"
#include "tests/support/support.h"
#include "tavix_paths.h"

namespace tavixsdk::tools::cli {
namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::vector<std::string> options;  // what its help must name
  std::optional<std::string> valued;  // an option whose value can be left out
  fs::path path;
  bool version = true;
};

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// "name:OPT,OPT:valued-or-dash:path|..." as tests/cli/CMakeLists.txt writes it.
std::vector<Program> programs() {
  std::vector<Program> out;
  for (const std::string& entry : split(TAVIX_KIT_PROGRAMS, '|')) {
    const auto first = entry.find(':');
    const auto second = entry.find(':', first + 1);
    const auto third = entry.find(':', second + 1);
    Program p;
    p.name = entry.substr(0, first);
    p.options = split(entry.substr(first + 1, second - first - 1), ',');
    const std::string valued = entry.substr(second + 1, third - second - 1);
    if (valued != "-") p.valued = valued;
    p.path = entry.substr(third + 1);
    out.push_back(std::move(p));
  }
  out.push_back({"relayon", {"-d", "-q", "-i", "-a", "-t", "-f", "service", "topic"}, "-t",
                 TAVIX_RELAYON_PROGRAM, false});
  return out;
}

struct Outcome {
  int code = -1;
  int signal = 0;
  std::string out, err;
};

class ProgramCommandLine : public ::testing::TestWithParam<Program> {
 protected:
  // In the empty directory, with no display and no Qt platform to fall
  // back on, and the tests' leak-check settings.
  Outcome run(const std::vector<std::string>& args) {
    auto env = test::kitProgramEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.emplace_back(name, std::nullopt);
    test::Subprocess p(GetParam().path, args, env, false, cwd_.path());
    const auto exit = p.wait(std::chrono::minutes(2));
    if (!exit) {
      ADD_FAILURE() << GetParam().name << " did not end";
      return {};
    }
    return {exit->code, exit->signal, p.out(), p.err()};
  }

  void TearDown() override {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cwd_.path())) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << GetParam().name << " made " << ::testing::PrintToString(left);
  }

  test::TempDir cwd_;
};

TEST_P(ProgramCommandLine, HelpNamesWhatItDoesAndItsOptions) {
  const Program& p = GetParam();
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const Outcome r = run({help});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("sage: " + p.name), std::string::npos) << r.out;
    // A sentence of what it does comes first.
    EXPECT_GT(r.out.find('\n'), 20u) << r.out;
    for (const std::string& option : p.options) EXPECT_NE(r.out.find(option), std::string::npos) << option;
    if (p.version) {
      EXPECT_NE(r.out.find("--version"), std::string::npos);
      EXPECT_EQ(r.err, "");
    }
  }
}

using ProgramVersion = ProgramCommandLine;
using ProgramMissingValue = ProgramCommandLine;

TEST_P(ProgramVersion, IsTheKits) {
  const Program& p = GetParam();
  const Outcome r = run({"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, p.name + " (tavixsdk) " + __version__ + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_P(ProgramCommandLine, RefusesAnUnknownOptionByName) {
  const Program& p = GetParam();
  for (const char* bogus : {"--bogus", "--bögus=1", "-Z"}) {
    SCOPED_TRACE(bogus);
    const Outcome r = run({bogus});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.code, kBadCommandLine) << r.out << r.err;
    const std::string name = std::string(bogus).substr(0, std::string(bogus).find('='));
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    if (p.version) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_P(ProgramMissingValue, IsRefusedByName) {
  const Program& p = GetParam();
  const Outcome r = run({*p.valued});
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.code, kBadCommandLine) << r.out << r.err;
  EXPECT_NE(r.err.find(*p.valued), std::string::npos) << r.err;
  // In the kit's own words, not the parser's ("1 required N missing").
  if (p.version) EXPECT_NE(r.err.find(*p.valued + " needs a value"), std::string::npos) << r.err;
}

std::vector<Program> programsWhere(bool (*keep)(const Program&)) {
  std::vector<Program> kept;
  for (Program& p : programs()) {
    if (keep(p)) kept.push_back(std::move(p));
  }
  return kept;
}

std::string nameOf(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Kit, ProgramCommandLine, ::testing::ValuesIn(programs()), nameOf);
// relayon's own design has no --version.
INSTANTIATE_TEST_SUITE_P(Kit, ProgramVersion,
                         ::testing::ValuesIn(programsWhere([](const Program& p) { return p.version; })), nameOf);
INSTANTIATE_TEST_SUITE_P(Kit, ProgramMissingValue,
                         ::testing::ValuesIn(programsWhere([](const Program& p) { return p.valued.has_value(); })),
                         nameOf);

}  // namespace
}  // namespace tavixsdk::tools::cli
