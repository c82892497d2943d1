// Trains the kit's networks (diff, depth, flow) for every sensor type that
// ships a model store, from fixed seeds, on the CPU, and writes
// <out>/<Type>/<kind>.pth (training layout, float32) and the training
// report. `make train` runs it; nothing else does.
//
//   tavix_train --descriptions DIR --out DIR --report FILE [--threads N]
//               [--scale S] [--types Orvo,Finger]
//
// Also <out>/<Type>/<kind>-160x96.pth: the all-in-one network's own
// networks, trained at its size after the split graph's.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include <exception>
#include <iostream>

#include "tavix_cli.h"
#include "tools/train/trainer.h"

int main(int argc, char** argv) {
  tavixsdk::train::Options o;
  tavixsdk::tools::cli::Program app("tavix_train",
                                    "Trains the kit's networks (diff, depth, flow) for every sensor type that ships a\n"
                                    "model store, from fixed seeds, on the CPU, and writes <out>/<Type>/<kind>.pth and\n"
                                    "the training report.");
  app.option_defaults()->always_capture_default();
  std::string descriptions, out, report, dump, scores, diff_weights;
  std::vector<std::string> profile;
  app.add_option("--descriptions", descriptions, "the catalogue descriptions")->required();
  app.add_option("--out", out, "where <Type>/<kind>.pth go");
  app.add_option("--report", report, "the training report");
  app.add_option("--profile", profile,
                 "only print the layer profile (GFLOPs, parameters) of these descriptions' networks and stop");
  app.add_option("--dump", dump, "also write example images of validation scenes here");
  app.add_option("--dump-first", o.dump_first, "the first of the validation scenes --dump writes (0: the first)");
  app.add_option("--scores", scores, "also write every validation scene's scores to this CSV file");
  app.add_option("--diff-weights", diff_weights,
                 "read the marker-free network from this weights file instead of training it");
  bool evaluate_only = false;
  app.add_flag("--evaluate-only", evaluate_only,
               "print the validation figures of the weights below --out (no training)");
  app.add_option("--threads", o.threads, "threads of the tensor library and of rendering");
  app.add_option("--seed", o.seed);
  app.add_option("--scale", o.scale, "multiplies every data size and step count (a quick run)");
  app.add_option("--types", o.types, "sensor types (default: every type that ships a store)")->delimiter(',');
  app.add_option("--diff-scenes", o.diff_scenes);
  app.add_option("--scenes", o.scenes);
  app.add_option("--validation-scenes", o.validation_scenes);
  app.add_option("--batch", o.batch);
  app.add_option("--diff-steps", o.diff_steps);
  app.add_option("--base-steps", o.base_steps);
  app.add_option("--tune-steps", o.tune_steps);
  app.add_option("--combined-diff-steps", o.combined_diff_steps);
  app.add_option("--combined-base-steps", o.combined_base_steps,
                 "the all-in-one network's own networks (0: none trained)");
  app.add_option("--combined-tune-steps", o.combined_tune_steps);
  app.add_option("--eval-every", o.eval_every);
  if (const auto status = app.parseArgs(argc, argv)) return *status;
  // The tensor library's OpenMP threads spin while they wait; on a machine
  // that other work shares they then burn most of the time spinning. The
  // runtime reads the policy before main, so the process starts again with
  // it set (once).
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
    // Not restarted: train with spinning threads.
  }
  if (!profile.empty()) {
    for (const auto& dir : profile) tavixsdk::train::printProfiles(dir);
    return 0;
  }
  if (evaluate_only) {
    if (out.empty()) return app.refuse("--evaluate-only needs --out");
    o.descriptions = descriptions;
    o.out = out;
    o.scores = scores;
    o.dump = dump;
    try {
      std::cout << tavixsdk::train::evaluateSaved(o) << std::flush;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "tavix_train: " << e.what() << '\n';
      return 1;
    }
  }
  if (out.empty() || report.empty()) return app.refuse("--out and --report are needed to train");
  try {
    // The report is written after the whole training.
    tavixsdk::tools::cli::requireWritableFile(report, "--report");
  } catch (const std::exception& e) {
    std::cerr << "tavix_train: " << e.what() << '\n';
    return 1;
  }
  o.descriptions = descriptions;
  o.out = out;
  o.report = report;
  o.dump = dump;
  o.scores = scores;
  o.diff_weights = diff_weights;
  // Every page the allocator hands back to the system costs a fault when it
  // is taken again, and training frees and takes the same few hundred
  // megabytes on every step: keep them, up to what a shared machine spares
  // (the data itself takes most of what it has).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
  try {
    tavixsdk::train::trainAll(o);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavix_train: " << e.what() << '\n';
    return 1;
  }
}
