// The kit's main job: replays the kit's own recording of a press through a
// sensor and shows what the kit sees (see README, "make demo").
//
//   replay_demo [--out DIR] [--data DIR] [--infer-type onnx|torch]
//
// --out   where keyframes.png, press_demo.gif, forces.csv and forces.png go
//         (default: demo/ in the build tree)
// --data  where the recording lies (default: the kit's data tree, demo/press)
// --infer-type  the engine: onnx (ONNX Runtime, the default) or torch (the
//         PyTorch engine, loaded from the kit's library directory)
// Exit status 0 when every check against the rendered truth holds, 1 when
// one fails (the verdict is printed and the files are still written) or the
// replay cannot run, 2 for a bad command line.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "replay_demo/replayPress.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/utils/console.h"
#include "tavix_paths.h"

#ifndef TAVIX_DEMO_OUT_DIR
#define TAVIX_DEMO_OUT_DIR "demo"
#endif

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace tavixsdk;
  constexpr const char* kUsage = "usage: replay_demo [--out DIR] [--data DIR] [--infer-type onnx|torch]\n";
  constexpr const char* kStatus =
      "exit status: 0 every check holds, 1 a check failed (files still written) or the replay could not run, "
      "2 a bad command line\n";
  std::optional<fs::path> out, data;
  auto infer_type = tavixInterface::InferType::ONNX;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--out" || arg == "--data") && i + 1 < argc) {
      (arg == "--out" ? out : data) = fs::path(argv[++i]);
    } else if (arg == "--infer-type" && i + 1 < argc) {
      const std::string type = argv[++i];
      if (type == "onnx") {
        infer_type = tavixInterface::InferType::ONNX;
      } else if (type == "torch") {
        infer_type = tavixInterface::InferType::Torch;
      } else {
        std::cerr << "replay_demo: --infer-type takes onnx or torch, not '" << type << "'\n" << kUsage;
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << kStatus;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  try {
    demo::ReplayOptions options;
    options.infer_type = infer_type;
    options.data_dir = data.value_or(PROJ_DIR() / "demo" / "press");
    options.out_dir = out.value_or(fs::path(TAVIX_DEMO_OUT_DIR));
    options.say = [](const std::string& line) { utils::printLine(line); };
    utils::printLine("Replaying " + (options.data_dir / "press.h5").string());
    const demo::ReplayReport report = demo::replayPress(options);

    utils::printLine(fmt::format("Replayed {} frames at {:.2f} x the recording's 30 Hz",
                                 report.frames.size(), report.rate_multiple));
    utils::printLine("Against the rendered truth:");
    for (const demo::Check& check : report.checks) {
      utils::printLine(fmt::format("  [{}] {}: {}", check.passed ? "ok" : "FAILED", check.name,
                                   check.measured));
    }
    utils::printLine(report.passed() ? "Verdict: the kit sees the press as it was rendered."
                                     : "Verdict: the kit does NOT see the press as rendered.");
    utils::printLine("Written (force units are uncalibrated):");
    for (const fs::path& path : report.outputs) utils::printLine("  " + path.string());
    return report.passed() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "replay_demo: " << e.what() << '\n';
    return 1;
  }
}
