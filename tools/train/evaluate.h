#pragma once

// The trainer's own check of trained networks on validation scenes (train
// split, indices the training never drew): the whole chain as the graph runs
// it, from the 8-bit frame to the blended depth and the tracked lattice.
// The formal evaluation (held-out split, through a sensor) is another tool's.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::train {

struct Figures {
  int presses = 0, rests = 0, sheared = 0;
  /// Relative depth-peak error of the blended depth: median and 90th
  /// percentile of its size; the median of the fine and coarse maps' alone
  /// (signed: below 0 reads too shallow).
  double peak_median = 0, peak_p90 = 0, fine_peak_median = 0, coarse_peak_median = 0;
  /// Distance of the depth-weighted centroid from the truth's, px (median).
  double centroid_median = 0;
  /// Relative volume error (median of its size).
  double volume_median = 0;
  /// Depth peak over rest frames, mm: median and largest.
  double rest_peak_median = 0, rest_peak_max = 0;
  /// Marker shift under a sheared contact against the true one: relative
  /// error of the mean shift vector, median and 90th percentile.
  double shift_median = 0, shift_p90 = 0;
};

/// The figures of `count` validation scenes from `first` (train split), for
/// networks in the shipped form (trainer.h: shippedCopy).
Figures evaluate(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                 torchconf::BaseModel& flow, std::uint64_t first, int count, int threads);

/// Writes `count` validation scenes from `first` as images to `dir`, one
/// row per scene: the frame, its object enhancement, the marker masks
/// (reference red, current green), the fine depth true and predicted, the
/// coarse depth true and predicted, the motion true and predicted (x red, y
/// green, 20 px full scale); prints the peaks.
void dumpExamples(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                  torchconf::BaseModel& flow, std::uint64_t first, int count, const std::filesystem::path& dir);

/// A Markdown table header and one type's row.
std::string figuresHeader();
std::string figuresRow(const std::string& type, const Figures& f);

}  // namespace tavixsdk::train
