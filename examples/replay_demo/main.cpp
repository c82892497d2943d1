// The kit's main job: replays the kit's own recording of a press through a
// sensor and shows what the kit sees (see README, "make demo"; --help lists
// the options). Exit status 0 when every check against the rendered truth
// holds, 1 when one fails (the verdict is printed and the files are still
// written) or the replay cannot run, 2 for a bad command line. Ctrl+C or
// SIGTERM removes the files it has not finished and ends the program by
// that signal.

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "replay_demo/replayPress.h"
#include "tavix_cli.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavix_paths.h"

#ifndef TAVIX_DEMO_OUT_DIR
#define TAVIX_DEMO_OUT_DIR "demo"
#endif

namespace fs = std::filesystem;

namespace {

using namespace tavixsdk;
namespace cli = tavixsdk::tools::cli;

// --data names the directory of the recording: a file there (press.h5
// itself, most often) is a mistake to name, with the directory to give.
void checkDataDirectory(const fs::path& data) {
  std::error_code ec;
  const fs::file_status status = fs::status(data, ec);
  if (!fs::exists(status)) throw cli::UsageError("--data: no directory " + data.string());
  if (!fs::is_directory(status)) {
    const fs::path parent = fs::absolute(data).parent_path();
    throw cli::UsageError("--data takes the directory that holds press.h5 and demo_calib.yaml, not the file " +
                          data.string() + " (try --data " + parent.string() + ")");
  }
}

int replay(const demo::ReplayOptions& options) {
  utils::printLine("Replaying " + (options.data_dir / "press.h5").string());
  const demo::ReplayReport report = demo::replayPress(options);
  // All four files are whole now; a signal that came after the last of
  // them still ends the program by it.
  utils::checkInterrupt();

  utils::printLine(fmt::format("Replayed {} frames at {:.2f} x the recording's 30 Hz", report.frames.size(),
                               report.rate_multiple));
  utils::printLine("Against the rendered truth:");
  for (const demo::Check& check : report.checks) {
    utils::printLine(fmt::format("  [{}] {}: {}", check.passed ? "ok" : "FAILED", check.name, check.measured));
  }
  utils::printLine(report.passed() ? "Verdict: the kit sees the press as it was rendered."
                                   : "Verdict: the kit does NOT see the press as rendered.");
  utils::printLine("Written (force units are uncalibrated):");
  for (const fs::path& path : report.outputs) utils::printLine("  " + path.string());
  return report.passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Program cli("replay_demo",
                   "Replays the kit's own recording of a press through a Sensor, judges what the kit sees\n"
                   "against the rendered truth and writes keyframes.png, press_demo.gif, forces.csv and\n"
                   "forces.png.");
  std::string out = TAVIX_DEMO_OUT_DIR;
  std::optional<fs::path> data;
  std::string infer_type = "onnx";
  cli.add_option("--out", out, "Where the four files go (made when missing)")->type_name("DIR")->capture_default_str();
  cli.add_option("--data", data, "Where press.h5 and demo_calib.yaml lie")
      ->type_name("DIR")
      ->default_str("the kit's demo/press");
  cli.add_option("--infer-type", infer_type, "The engine: ONNX Runtime, or PyTorch (loaded on first use)")
      ->type_name("onnx|torch")
      ->check(cli::oneOf({"onnx", "torch"}))
      ->capture_default_str();
  cli.footer(
      "Exit status: 0 every check holds, 1 a check failed (files still written) or the replay could not run,\n"
      "2 a bad command line. Ctrl+C (or SIGTERM) removes the unfinished files; files already written stay\n"
      "whole.");
  if (const auto status = cli.parseArgs(argc, argv, [&] {
        if (data) checkDataDirectory(*data);
      })) {
    return *status;
  }

  demo::ReplayOptions options;
  options.infer_type = infer_type == "torch" ? tavixInterface::InferType::Torch : tavixInterface::InferType::ONNX;
  options.data_dir = data.value_or(PROJ_DIR() / "demo" / "press");
  options.out_dir = fs::path(out);
  options.say = [](const std::string& line) { utils::printLine(line); };
  std::optional<int> signum;
  try {
    const utils::InterruptHandler interrupts{SIGINT, SIGTERM};
    try {
      return replay(options);
    } catch (const utils::Interrupted& interrupted) {
      // Unwinding has removed the intermediate and unfinished files.
      signum = interrupted.signal();
    }
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "replay_demo: " << e.what() << '\n';
    return 1;
  }
  std::cout.flush();
  std::cerr << "\nreplay_demo: interrupted; the unfinished files are removed\n" << std::flush;
  // The handler is gone: the signal's own action ends the program, so the
  // shell or make that started it sees it interrupted.
  std::signal(*signum, SIG_DFL);
  std::raise(*signum);
  return 128 + *signum;
}
