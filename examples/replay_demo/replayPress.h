#pragma once

// The kit's main job: replay its own recording of a press (rendered at build
// time into the data tree, demo/press) through a Sensor opened on that
// recording, and show what the kit saw beside what was rendered.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInterface/enums.h"
#include "tools/synth/pressScene.h"

namespace tavixsdk::demo {

/// What the kit estimated for one replayed frame.
struct ReplayedFrame {
  int frame = 0;
  double time_s = 0;
  double true_depth_mm = 0;
  /// The Depth map's largest value and where it lies.
  double depth_peak_mm = 0;
  cv::Point depth_peak_at;
  /// ForceResultant: Fx, Fy, Fz, Mx, My, Mz (uncalibrated units).
  cv::Vec6d resultant;
  /// Whether every element of Force is zero.
  bool force_all_zero = false;
  /// Mean Marker2D shift against the rest grid, pixels: over every marker,
  /// and over the markers that lie in the contact at its deepest.
  cv::Point2d mean_shift;
  cv::Point2d contact_shift;
};

/// One line of the verdict: what was checked, whether it held and the
/// measured figure.
struct Check {
  std::string name;
  bool passed = false;
  std::string measured;
};

struct ReplayOptions {
  /// Where press.h5 and demo_calib.yaml lie.
  std::filesystem::path data_dir;
  /// Where the four output files go (created when missing).
  std::filesystem::path out_dir;
  /// The engine the sensor runs: ONNX Runtime or the PyTorch engine (loaded
  /// from the kit's library directory on first use); the networks of both
  /// are the same reference networks.
  tavixInterface::InferType infer_type = tavixInterface::InferType::ONNX;
  /// Progress of the replay: a bar on `progress_out` (none: no bar).
  std::FILE* progress_out = stdout;
  /// Lines the job prints as it goes (engine, flags); none prints nothing.
  std::function<void(const std::string&)> say;
  /// The sensor's "fineness" (the share of the fine depth in Depth); none
  /// keeps the kit's default.
  std::optional<double> fineness;
};

struct ReplayReport {
  std::string engine;
  bool using_cpu = false;
  bool has_marker = false;
  std::vector<ReplayedFrame> frames;
  double elapsed_s = 0;
  /// Frames replayed per second, as a multiple of the recording's 30 Hz.
  double rate_multiple = 0;
  std::vector<Check> checks;
  std::vector<std::filesystem::path> outputs;

  bool passed() const;
};

/// Makes `dir` when missing and tries a file of its own in it, so that an
/// output directory that cannot be written fails before any work.
/// \throws std::runtime_error "Cannot make the output directory <dir>:
/// <reason>; …" or "Cannot write into the output directory <dir>: <reason>;
/// …".
void prepareOutputDirectory(const std::filesystem::path& dir);

/// Opens the sensor on the recording, makes one request per frame (the
/// frames the sensor did not take for its reference and marker check, in
/// recording order), judges the estimates against the truth and writes
/// keyframes.png, press_demo.gif, forces.csv and forces.png into out_dir
/// (prepareOutputDirectory first). In a program that takes Ctrl+C
/// (utils::InterruptHandler) an interrupt ends it between frames and
/// between files with utils::Interrupted; the strip video and any file not
/// finished are removed, files written before stay whole.
/// \throws what prepareOutputDirectory, the sensor, the files or the
/// writers throw.
ReplayReport replayPress(const ReplayOptions& options);

/// What the job asks the sensor for, one request per frame.
inline constexpr tavixInterface::OutputType kReplayRequest[] = {
    tavixInterface::OutputType::Rectify,      tavixInterface::OutputType::Difference,
    tavixInterface::OutputType::Depth,        tavixInterface::OutputType::Marker2D,
    tavixInterface::OutputType::Marker2DInit, tavixInterface::OutputType::Force,
    tavixInterface::OutputType::ForceResultant};

/// The frames the keyframe rows show: rest, deepest press, largest shear.
inline constexpr int kKeyFrames[3] = {synth::kRestFrame, synth::kPeakPressFrame,
                                      synth::kPeakShearFrame};

/// The checks of a replay against the rendered truth (the ones replayPress
/// fills in).
std::vector<Check> judge(const std::vector<ReplayedFrame>& frames, bool has_marker);

}  // namespace tavixsdk::demo
