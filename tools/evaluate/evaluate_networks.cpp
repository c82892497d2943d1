// Judges the kit's networks on scenes they never saw: replays a held-out set
// (tavix_make_heldout_set), or the kit's rendered press, through a Sensor
// per sensor type, networks and engine, and prints one Markdown table of the
// figures against the truth (evaluation.h says what is measured).
//
//   tavix_evaluate_networks [--networks NAME=DIR]... [--engines E,...]
//                           [--types T,...] [--scenes N] [--jobs N] [--out FILE]
//                           [--scores FILE] <set dir>
//
// <set dir>     a held-out set (<Type>/scenes.csv ...) or the press
//               (press.h5, demo_calib.yaml, truth.csv)
// --networks    a set of networks: the directory with every type's stores
//               (<type>.edb, .tedb, .8redb); repeated to compare sets.
//               Default: shipped=<the kit's store directory>, and
//               analytic=<the analytic stores the build writes beside
//               them> when they are there
// --engines     onnx, torch, npu (the NPU runtime's stand-in on the
//               all-in-one graph); default all three
// --types       the sensor types of a held-out set; default all it holds
// --scenes      the first N scenes of each type only (and the canonical
//               press)
// --jobs        how many (networks, type) pairs run at once (default 1;
//               the table is the same whatever the number; progress bars
//               only with 1)
// --out         also write the table to FILE (replaced whole)
// --scores      also write every scene's score to FILE as CSV (replaced
//               whole; scoresCsv in evaluation.h), to break the table's
//               figures down by what the scenes hold
//
// The table goes to standard output; progress, and what the kit prints
// while the sensors run, to standard error. Exit
// status 0 when every run finished (whatever the figures), 1 when the set,
// a store or an engine fails, 2 for a bad command line.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileio.h"
#include "tools/evaluate/evalSet.h"
#include "tools/evaluate/evaluation.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

namespace {

constexpr int kMaxScenes = 1000000;
constexpr int kMaxJobs = 64;

struct CommandLine {
  fs::path set_dir;
  std::vector<evaluate::Networks> networks;
  std::vector<evaluate::Engine> engines;
  std::vector<std::string> types;
  int scenes = 0;
  int jobs = 1;
  std::optional<fs::path> out;
  std::optional<fs::path> scores;
};

std::vector<std::string> list(const std::string& text, const std::string& option) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) throw tools::cli::UsageError(option + " takes a comma-separated list, not '" + text + "'");
    items.push_back(item);
  }
  if (items.empty()) throw tools::cli::UsageError(option + " takes a comma-separated list, not '" + text + "'");
  return items;
}

// The command line, parsed into `c` (nullopt: run), or the status to exit
// with.
std::optional<int> parse(int argc, char** argv, CommandLine& c) {
  namespace cli = tools::cli;
  cli::Program program(
      "tavix_evaluate_networks",
      "Replays scenes the networks never saw through a Sensor with each engine and prints a Markdown\n"
      "table of how far its outputs are from the truth the scenes were rendered with, per sensor type\n"
      "and over all, beside the force model fed the truth itself.");
  std::vector<std::string> networks;
  std::string engines, types;
  program.add_option("SET_DIR", c.set_dir, "A held-out set as tavix_make_heldout_set writes it, or the kit's press")
      ->required();
  program.add_option("--networks", networks, "A directory of model stores under a name (repeat to compare sets)")
      ->type_name("NAME=DIR")
      ->default_str("the shipped stores, and the analytic ones beside them")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  program.add_option("--engines", engines, "The engines to run, comma-separated")
      ->type_name("E,...")
      ->default_str("onnx,torch,npu");
  program.add_option("--types", types, "The sensor types to evaluate, comma-separated")
      ->type_name("T,...")
      ->default_str("every type in the set");
  program.add_option("--scenes", c.scenes, "At most N scenes per type")
      ->type_name("N")
      ->check(cli::wholeNumber(1, kMaxScenes))
      ->default_str("all");
  program.add_option("--jobs", c.jobs, "Replays run at once")
      ->type_name("N")
      ->check(cli::wholeNumber(1, kMaxJobs))
      ->capture_default_str();
  program.add_option("--out", c.out, "Also write the table to FILE")->type_name("FILE");
  program.add_option("--scores", c.scores, "Write every scene's figures to FILE as CSV")->type_name("FILE");
  program.footer(
      "The table goes to standard output; progress and the kit's own lines to standard error.\n"
      "Exit status: 0 every run finished, 1 the set, a store or an engine fails, 2 a bad command line.");
  return program.parseArgs(argc, argv, [&] {
    for (const std::string& value : networks) {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        throw cli::UsageError("--networks takes NAME=DIR, not '" + value + "'");
      }
      evaluate::Networks n{value.substr(0, eq), fs::path(value.substr(eq + 1))};
      for (const auto& other : c.networks) {
        if (other.name == n.name) throw cli::UsageError("--networks names '" + n.name + "' twice");
      }
      c.networks.push_back(std::move(n));
    }
    if (!engines.empty()) {
      for (const std::string& e : list(engines, "--engines")) {
        try {
          const evaluate::Engine engine = evaluate::engineOf(e);
          if (std::find(c.engines.begin(), c.engines.end(), engine) == c.engines.end()) c.engines.push_back(engine);
        } catch (const std::invalid_argument& bad) {
          throw cli::UsageError(std::string("--engines: ") + bad.what());
        }
      }
    }
    if (!types.empty()) c.types = list(types, "--types");
    if (c.networks.empty()) {
      c.networks.push_back({"shipped", PROJ_DIR() / "tavixInterface" / "guiConfig"});
      const fs::path analytic = PROJ_DIR() / "tavixInterface" / "analytic";
      std::error_code ec;
      if (fs::is_directory(analytic, ec) && !fs::is_empty(analytic, ec)) c.networks.push_back({"analytic", analytic});
    }
    if (c.engines.empty()) c.engines = {evaluate::Engine::Onnx, evaluate::Engine::Torch, evaluate::Engine::Npu};
  });
}

// Standard output sent to standard error while it lives: the kit's sensors
// print their lines there, and standard output is the table's alone.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

// The message and those of the exceptions nested in it ("cannot init infer
// engine." says nothing of the missing store that caused it).
std::string messageChain(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": " + messageChain(inner);
  } catch (...) {
    text += ": (an unknown error)";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine command;
  if (const auto status = parse(argc, argv, command)) return *status;
  try {
    // The table and the scores are written after the whole run.
    if (command.out) tools::cli::requireWritableFile(*command.out, "--out");
    if (command.scores) tools::cli::requireWritableFile(*command.scores, "--scores");
    for (const auto& n : command.networks) {
      std::error_code ec;
      if (!fs::is_directory(n.store_dir, ec)) {
        throw std::runtime_error("the store directory of the " + n.name + " networks is missing: " +
                                 n.store_dir.string());
      }
    }
    const evaluate::EvalSet set = evaluate::openEvalSet(command.set_dir, command.types, command.scenes);
    evaluate::Options options;
    options.networks = command.networks;
    options.engines = command.engines;
    options.jobs = command.jobs;
    options.progress = command.jobs == 1 ? stderr : nullptr;
    options.say = [](const std::string& line) { std::cerr << line << std::endl; };
    std::string table;
    {
      const StdoutToStderr quiet;
      const evaluate::Report report = evaluate::evaluate(set, options);
      table = evaluate::markdownReport(set, report);
      if (command.scores) utils::writeFileAtomic(*command.scores, evaluate::scoresCsv(report));
    }
    if (command.out) utils::writeFileAtomic(*command.out, table);
    std::cout << table;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_evaluate_networks: " << messageChain(e) << '\n';
    return 1;
  }
}
