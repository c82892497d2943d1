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

#include <charconv>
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

#include "tavixsdk/settings.h"
#include "tavixsdk/utils/fileio.h"
#include "tools/evaluate/evalSet.h"
#include "tools/evaluate/evaluation.h"

namespace fs = std::filesystem;
using namespace tavixsdk;

namespace {

constexpr const char* kUsage =
    "usage: tavix_evaluate_networks [--networks NAME=DIR]... [--engines E,...] [--types T,...] [--scenes N] "
    "[--jobs N] [--out FILE] [--scores FILE] <set dir>\n";
constexpr int kMaxScenes = 1000000;
constexpr int kMaxJobs = 64;

struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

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
    if (item.empty()) throw UsageError(option + " takes a comma-separated list, not '" + text + "'");
    items.push_back(item);
  }
  if (items.empty()) throw UsageError(option + " takes a comma-separated list, not '" + text + "'");
  return items;
}

CommandLine parse(int argc, char** argv) {
  CommandLine c;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg == "--networks" || arg == "--engines" || arg == "--types" || arg == "--scenes" ||
                        arg == "--jobs" || arg == "--out" || arg == "--scores";
    if (valued) {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--networks") {
        const auto eq = value.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
          throw UsageError("--networks takes NAME=DIR, not '" + value + "'");
        }
        evaluate::Networks n{value.substr(0, eq), fs::path(value.substr(eq + 1))};
        for (const auto& other : c.networks) {
          if (other.name == n.name) throw UsageError("--networks names '" + n.name + "' twice");
        }
        c.networks.push_back(std::move(n));
      } else if (arg == "--engines") {
        c.engines.clear();
        for (const std::string& e : list(value, arg)) {
          try {
            const evaluate::Engine engine = evaluate::engineOf(e);
            if (std::find(c.engines.begin(), c.engines.end(), engine) == c.engines.end()) c.engines.push_back(engine);
          } catch (const std::invalid_argument& bad) {
            throw UsageError(bad.what());
          }
        }
      } else if (arg == "--types") {
        c.types = list(value, arg);
      } else if (arg == "--scenes" || arg == "--jobs") {
        const int most = arg == "--scenes" ? kMaxScenes : kMaxJobs;
        int n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > most) {
          throw UsageError(arg + " takes a whole number from 1 to " + std::to_string(most) + ", not '" + value + "'");
        }
        (arg == "--scenes" ? c.scenes : c.jobs) = n;
      } else if (arg == "--out") {
        c.out = fs::path(value);
      } else {
        c.scores = fs::path(value);
      }
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (!have_dir) {
      c.set_dir = arg;
      have_dir = true;
    } else {
      throw UsageError("one set directory, not '" + c.set_dir.string() + "' and '" + arg + "'");
    }
  }
  if (!have_dir || c.set_dir.empty()) throw UsageError("no set directory");
  if (c.networks.empty()) {
    c.networks.push_back({"shipped", PROJ_DIR() / "tavixInterface" / "guiConfig"});
    const fs::path analytic = PROJ_DIR() / "tavixInterface" / "analytic";
    std::error_code ec;
    if (fs::is_directory(analytic, ec) && !fs::is_empty(analytic, ec)) c.networks.push_back({"analytic", analytic});
  }
  if (c.engines.empty()) c.engines = {evaluate::Engine::Onnx, evaluate::Engine::Torch, evaluate::Engine::Npu};
  return c;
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
  try {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help") {
        std::cout << kUsage;
        return 0;
      }
    }
    command = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "tavix_evaluate_networks: " << e.what() << '\n' << kUsage;
    return 2;
  }
  try {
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
