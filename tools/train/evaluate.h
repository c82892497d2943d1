#pragma once

// The trainer's own check of trained networks on validation scenes (train
// split, indices the training never drew): the whole chain as the graph runs
// it, from the 8-bit frame to the blended depth and the tracked lattice,
// judged by the formal evaluation's own scores (held-out split, through a
// sensor: tools/evaluate), so that what is decided on validation scenes is
// what the evaluation measures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/torchconf/base/base_model.h"
#include "tools/evaluate/evaluation.h"
#include "tools/synth/sceneGen.h"

namespace tavixsdk::train {

/// One validation scene judged as the held-out evaluation judges a scene
/// (tools/evaluate, scoreScene: the blended depth and the tracked lattice,
/// the same floors and regions), with the fine and coarse maps' own
/// relative peak errors beside the blend's.
struct ValidationScore {
  synth::Scene scene;
  evaluate::SceneScore score;
  std::optional<double> fine_error, coarse_error;  ///< where score.peak_error is
  /// One contact judged by its peak: how far the depth's highest point lies
  /// from the truth's, px (a dome's top is where a slight tilt of the map
  /// moves it most).
  std::optional<double> peak_at_px;
  /// The flow target itself through the tracker, per contact as
  /// score.shift_error: what a flow network without error would score.
  std::vector<double> target_shift_error;
};

/// `count` validation scenes from `first` (train split) through the whole
/// chain, for networks in the shipped form (trainer.h: shippedCopy).
/// `size`: the networks' (trainer.h); the maps are judged at the rectified
/// size as the sensor's graph brings them there.
std::vector<ValidationScore> scoreValidation(const synth::GelType& gel, torchconf::BaseModel& diff,
                                             torchconf::BaseModel& depth, torchconf::BaseModel& flow,
                                             std::uint64_t first, int count, int threads, cv::Size size);

/// A validation press (true peak at least evaluate::kPeakFloorMm) filmed
/// again: once after the light has moved (synth::refilmedUnderDrift, the
/// gel held still), and kHoldFrames - 1 times more as a static hold
/// (synth::refilmed, noise alone changing): the blended depth's peak.
struct StabilityScore {
  std::uint64_t index = 0;
  double true_peak_mm = 0;
  double drift_change = 0;  ///< |peak under the drift / peak as drawn - 1|
  double hold_spread = 0;   ///< sd / mean of the peak over the hold's kHoldFrames frames
};
inline constexpr int kHoldFrames = 4;
/// The validation scenes [first, first + count) that are presses, so filmed
/// and judged through the whole chain (as scoreValidation).
std::vector<StabilityScore> scoreStability(const synth::GelType& gel, torchconf::BaseModel& diff,
                                           torchconf::BaseModel& depth, torchconf::BaseModel& flow,
                                           std::uint64_t first, int count, int threads, cv::Size size);

/// A validation scene at rest (its contacts taken away) filmed after the
/// light has moved against the reference, the gel untouched: the highest
/// value of the fine depth alone and of the blend, mm. Any of it is drift
/// read as a press over the gel.
struct RestDriftScore {
  std::uint64_t index = 0;
  double fine_peak_mm = 0;
  double blend_peak_mm = 0;
  double coarse_peak_mm = 0;
  /// Pixels of the current frame's marker mask that the marker-free
  /// network's image puts on the other side of the threshold than the
  /// scene's true marker-free image does: the coarse depth reads the mask,
  /// and a few grown dots read as a press.
  int mask_moved_px = 0;
  /// The fine depth's highest value when the depth network reads the
  /// enhancement of the scene's true marker-free images (current frame and
  /// reference), mm: what the depth network itself reads into the drift,
  /// whatever the marker-free network's image.
  double fine_from_true_mm = 0;
  /// How far the fine depth's highest point lies from the frame's nearest
  /// edge, px of the rectified frame: a phantom against the edge is made
  /// where the convolutions' padding meets the drifted light.
  int fine_edge_px = 0;
};
/// The validation scenes [first, first + count) at rest, each filmed under
/// `drifted` of it (default: synth::driftedToEdge, every factor at
/// training's most at once), through the whole chain (as scoreValidation).
std::vector<RestDriftScore> scoreRestUnderDrift(
    const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth, torchconf::BaseModel& flow,
    std::uint64_t first, int count, int threads, cv::Size size,
    const std::function<synth::Scene(const synth::Scene&)>& drifted = {});

/// Each path's factor on its depth map (trainer.h: scaleDepthOutput) that
/// makes the median of its relative depth-peak error over the presses of
/// `scores` 0: 1 / median(its peak / the true peak). A path trained with
/// an L1 loss and rest frames that pull its highest value down reads a
/// little shallow everywhere; the blend of two such paths is then right
/// only where their errors cancel. No factor is fitted (1, the ratio kept
/// for the report) from fewer than kMinCalibrationPresses presses, or where
/// the median ratio lies outside [0.5, 2], which no scale should mend.
struct OutputScales {
  int presses = 0;
  double fine_ratio = 0, coarse_ratio = 0;  ///< median of peak / true peak (NaN: no press)
  double fine = 1, coarse = 1;              ///< the factors
};
inline constexpr int kMinCalibrationPresses = 20;
OutputScales fitOutputScales(const std::vector<ValidationScore>& scores);

/// What a type's row of the report shows.
struct Figures {
  int presses = 0, rests = 0, shift_contacts = 0;
  /// Relative depth-peak error of the blended depth: median and 90th
  /// percentile of its size, and its signed median (below 0: too shallow);
  /// the fine and coarse maps' alone, likewise.
  double peak_median = 0, peak_p90 = 0, peak_bias = 0;
  double fine_median = 0, fine_p90 = 0, fine_bias = 0;
  double coarse_median = 0, coarse_p90 = 0, coarse_bias = 0;
  /// Distance of each contact's depth centroid from the truth's, px (median);
  /// of the highest point from the truth's, single contacts (median, p90).
  double centroid_median = 0, peak_at_median = 0, peak_at_p90 = 0;
  /// Relative volume error (median of its size).
  double volume_median = 0;
  /// Depth peak over rest frames, mm: median and largest.
  double rest_peak_median = 0, rest_peak_max = 0;
  /// Marker shift under each sliding contact against its shear: median and
  /// 90th percentile.
  double shift_median = 0, shift_p90 = 0;
  /// The same of the flow target itself (median): the tracker's floor.
  double target_shift_median = 0;
  /// Presses filmed again (StabilityScore): how many; the peak's change
  /// under drift and its spread over a hold, median and 90th percentile.
  int stable_presses = 0;
  double drift_change_median = 0, drift_change_p90 = 0;
  double hold_spread_median = 0, hold_spread_p90 = 0;
  /// Rest frames under drift (RestDriftScore): how many; the fine depth's,
  /// the coarse depth's and the blend's highest value, mm, median and 90th
  /// percentile.
  int drifted_rests = 0;
  double rest_drift_fine_median = 0, rest_drift_fine_p90 = 0;
  double rest_drift_coarse_median = 0, rest_drift_coarse_p90 = 0;
  double rest_drift_blend_median = 0, rest_drift_blend_p90 = 0;
  /// Rest frames with the light in the outer band of training's drift
  /// range (synth::driftedToOuterBand): how many; each path's and the
  /// blend's highest value, mm, median, 90th percentile and largest (one
  /// phantom press is what a user meets; the paths say which of them made
  /// the blend's).
  int outer_rests = 0;
  double outer_rest_fine_median = 0, outer_rest_fine_p90 = 0, outer_rest_fine_max = 0;
  double outer_rest_coarse_median = 0, outer_rest_coarse_p90 = 0, outer_rest_coarse_max = 0;
  double outer_rest_blend_median = 0, outer_rest_blend_p90 = 0, outer_rest_blend_max = 0;
  /// Their mask pixels moved by the marker-free image (RestDriftScore):
  /// median and largest.
  double outer_rest_mask_moved_median = 0, outer_rest_mask_moved_max = 0;
  /// Their fine depth read from the true marker-free images
  /// (RestDriftScore::fine_from_true_mm), largest; and the largest fine
  /// phantom's distance from the frame's edge, px.
  double outer_rest_fine_from_true_max = 0;
  int outer_rest_fine_max_edge_px = 0;
};
/// None of a figure with nothing to judge it by is NaN.
Figures summarise(const std::vector<ValidationScore>& scores, const std::vector<StabilityScore>& stability = {},
                  const std::vector<RestDriftScore>& rest_drift = {},
                  const std::vector<RestDriftScore>& outer_rest = {});

/// A type's validation at one size as the report shows it: the scenes'
/// scores (for the CSV) and the figures of them, of their presses filmed
/// again, of their rests under the corner's drift and under the outer
/// band's (synth::driftedToOuterBand).
struct Judged {
  std::vector<ValidationScore> scores;
  Figures figures;
};
Judged judgeValidation(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                       torchconf::BaseModel& flow, std::uint64_t first, int count, int threads, cv::Size size);

/// One CSV row per scene: its index, what it holds (sceneGen.h,
/// contactColumns) and its scores, to break the figures down by kind, size,
/// depth, place or shear.
std::string validationCsv(const std::string& type, const std::vector<ValidationScore>& scores, bool header);

/// Writes `count` validation scenes from `first` as images to `dir`, one
/// row per scene: the frame, its object enhancement, the marker masks
/// (reference red, current green), the fine depth true and predicted, the
/// coarse depth true and predicted, the motion true and predicted (x red, y
/// green, 20 px full scale); prints the peaks.
void dumpExamples(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                  torchconf::BaseModel& flow, std::uint64_t first, int count, const std::filesystem::path& dir,
                  cv::Size size);

/// A Markdown table header and one type's row.
std::string figuresHeader();
std::string figuresRow(const std::string& type, const Figures& f);

/// Each path's median depth-peak bias by indenter kind, over the presses of
/// one contact at least evaluate::kPeakFloorMm deep: a path whose peak
/// depends on the contact's shape reads right on a mix of kinds only where
/// they balance, and wrong on any other mix.
std::string kindBiasHeader();
std::string kindBiasRow(const std::string& type, const std::vector<ValidationScore>& scores);

}  // namespace tavixsdk::train
