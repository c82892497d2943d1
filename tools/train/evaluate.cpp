/*
 * Measures trained networks on synthetic scenes that are redrawn from their indices, so a range of
 * indices names a repeatable test set. Worker threads render frames and references, runChain
 * passes them through the three networks in batches, and the scoring functions compare the maps
 * that come out with the renderer's truth. The per-scene scores are then condensed into one set of
 * medians and percentiles, which the text functions turn into CSV or table rows. Scores from the
 * validation pass can also be fitted to a pair of depth factors. Separately, example scenes can be
 * written out as picture strips for the eye.
 */
#include "tools/train/evaluate.h"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tavixsdk/tavixInfer/markerTracker.h"
#include "tavixsdk/tavixInterface/graph/dataProcessor.h"
#include "tavixsdk/utils/fileReplace.h"
#include "tools/train/targets.h"
#include "tools/train/trainer.h"
#include "tools/train/util.h"

namespace tavixsdk::train {

namespace ti = tavixInterface;

namespace {

// minMaxLoc takes one-channel maps only, so a flow map has to be split before its depth channel
// comes here.
double peak(const cv::Mat& m) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(m, &lo, &hi);
  return hi;
}

// The evaluation's view of a scene (evalSet.h): where its contacts are, how
// deep and how far they slid.
evaluate::Scene judged(const synth::Scene& scene) {
  // The contact fields are filled by position: centre, depth, then shear.
  evaluate::Scene s;
  s.rest = scene.rest();
  s.pure_press = scene.purePress();
  for (const synth::Contact& c : scene.contacts) s.contacts.push_back({c.centre_px, c.depth_mm, c.shear_px});
  return s;
}

// Stacking needs at least one image and the same size and channel count throughout. The values are
// rounded to half precision first, and the batch is laid out channels-last.
torch::Tensor batchOf(const std::vector<cv::Mat>& images) {
  std::vector<torch::Tensor> t;
  for (const auto& m : images) t.push_back(chw(roundedToHalf(m)));
  return torch::stack(t).contiguous(torch::MemoryFormat::ChannelsLast);
}

// Undoes batchOf: entry i of the result belongs to image i of the batch, which lets callers pair
// outputs with scenes by index.
std::vector<cv::Mat> unbatch(const torch::Tensor& out) {
  std::vector<cv::Mat> v;
  for (std::int64_t i = 0; i < out.size(0); ++i) v.push_back(hwc(out[i]));
  return v;
}

}  // namespace

namespace {

// The graph's chain on frames of scenes: the marker-free images, the object
// enhancement and the masks, the fine and coarse depths at the rectified
// size, and the flow map.
struct Chain {
  // The depths are at gel.rectified, whereas the flow keeps the network's own size and margins,
  // and the mask is the frame's own without the reference's. Code that combines them has to mind
  // the different sizes.
  cv::Mat fine, coarse, flow, mask;
};
// img[k] and ref[k] must be the same scene with and without its contacts; entry k of the result
// belongs to that pair. The diff network runs first because both the depth input and the flow
// input are made from its output.
std::vector<Chain> runChain(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                            torchconf::BaseModel& flow, const std::vector<cv::Mat>& img,
                            const std::vector<cv::Mat>& ref) {
  // The guard ends with this call, but eval mode stays set on the models. A caller that goes on
  // training has to switch them back itself.
  torch::NoGradGuard no_grad;
  diff.eval();
  depth.eval();
  flow.eval();
  const auto threshold = static_cast<float>(gel.binary_threshold);
  const std::vector<cv::Mat> mf = unbatch(run(diff, "diff", batchOf(img)));
  const std::vector<cv::Mat> ref_mf = unbatch(run(diff, "diff", batchOf(ref)));
  std::vector<cv::Mat> enhanced, masks, current;
  for (std::size_t k = 0; k < img.size(); ++k) {
    enhanced.push_back(ti::convertObjectEnhance(mf[k], ref_mf[k]));
    current.push_back(ti::convertMarkerEnhance(img[k], mf[k], threshold));
    cv::Mat pair;
    // The reference's mask is channel 0 and the frame's is channel 1. dumpExamples stacks them in
    // the same order, so a change here has to be made there too.
    cv::merge(std::vector<cv::Mat>{ti::convertMarkerEnhance(ref[k], ref_mf[k], threshold), current.back()}, pair);
    masks.push_back(pair);
  }
  const std::vector<cv::Mat> fine = unbatch(run(depth, "depth", batchOf(enhanced)));
  const std::vector<cv::Mat> flows = unbatch(run(flow, "flow", batchOf(masks)));
  std::vector<Chain> out;
  for (std::size_t k = 0; k < img.size(); ++k) {
    const cv::Mat& fl = flows[k];
    const int h = fl.rows, w = fl.cols;
    cv::Mat coarse;
    // Channel 2 of the flow output is the coarse depth. The margin of kCoarseCrop pixels is cut
    // from each side before resizing; without the cut the remaining area would be stretched
    // wrongly over the rectified frame and contacts would shift.
    cv::extractChannel(fl(cv::Range(kCoarseCrop, h - kCoarseCrop), cv::Range(kCoarseCrop, w - kCoarseCrop)), coarse,
                       2);
    out.push_back(
        {ti::convertOriginSize(fine[k], gel.rectified), ti::convertOriginSize(coarse, gel.rectified), fl, current[k]});
  }
  return out;
}

}  // namespace

// Scores the scenes first to first + count - 1 and returns them in index order, one entry per
// scene, rest scenes included. The two depths are blended as the gel's fineness says, the flow
// moves a marker lattice, and the evaluation judges both against the rendered truth.
std::vector<ValidationScore> scoreValidation(const synth::GelType& gel, torchconf::BaseModel& diff,
                                             torchconf::BaseModel& depth, torchconf::BaseModel& flow,
                                             std::uint64_t first, int count, int threads, cv::Size size) {
  const cv::Size rect = gel.rectified, grid_coord(gel.markers.width, gel.markers.height);
  // Rectified pixels per lattice pixel on either axis. The cast comes before the division so that
  // the fraction is kept.
  const cv::Vec2d to_rectified(static_cast<double>(rect.width) / grid_coord.width,
                               static_cast<double>(rect.height) / grid_coord.height);
  const auto fineness = static_cast<float>(gel.fineness);
  const tavixInfer::FlowTracker tracker(grid_coord);
  const cv::Mat grid_init = tracker.grid_init();
  std::vector<ValidationScore> out;
  // Bounds how many images are held and sent through the networks at once. The last chunk may be
  // shorter: a count of 70 runs as 32, 32 and 6.
  constexpr int kChunk = 32;
  for (int start = 0; start < count; start += kChunk) {
    const int n = std::min(kChunk, count - start);
    std::vector<synth::Scene> scenes(static_cast<std::size_t>(n));
    std::vector<synth::Rendered> shots(static_cast<std::size_t>(n));
    std::vector<cv::Mat> img(static_cast<std::size_t>(n)), ref(static_cast<std::size_t>(n));
    // The vectors already have their full length and a job writes only to slot i, so the workers
    // need no lock.
    parallelFor(n, threads, [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      // The scene depends on its absolute index and not on the chunk or the thread, so changing
      // kChunk or threads leaves the scenes as they are.
      scenes[k] = trainingScene(gel, first + static_cast<std::uint64_t>(start + i));
      shots[k] = synth::render(gel, scenes[k]);
      img[k] = ti::convertUint8ToInfer(shots[k].frame, size);
      ref[k] = ti::convertUint8ToInfer(synth::renderReference(gel, scenes[k]).frame, size);
    });
    const std::vector<Chain> chains = runChain(gel, diff, depth, flow, img, ref);
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const cv::Mat& fl = chains[k].flow;
      const int h = fl.rows, w = fl.cols;
      const cv::Mat& coarse = chains[k].coarse;
      const cv::Mat& fine_rect = chains[k].fine;
      // The lattice as the graph's tracker moves it by a flow map.
      auto tracked = [&](const cv::Mat& flow_map) {
        cv::Mat motion(flow_map.size(), CV_32FC2), grid;
        const int from_to[] = {0, 0, 1, 1};
        // Channels 0 and 1, the motion, are copied; channel 2 is the coarse depth and has no place
        // in the tracker.
        cv::mixChannels(&flow_map, 1, &motion, 1, from_to, 2);
        // The tracker keeps the lattice it has moved, so a new one is made per map; sharing one
        // would carry a scene's motion into the next.
        tavixInfer::FlowTracker lattice(grid_coord);
        // h and w come from the network's flow, so a map passed in has to have that same size. The
        // target below is built for the same input size.
        lattice.update(motion(cv::Range(kMotionCrop, h - kMotionCrop), cv::Range(kMotionCrop, w - kMotionCrop)));
        lattice.grid_curr().convertTo(grid, CV_32F);
        return grid;
      };
      const evaluate::Scene as_judged = judged(scenes[k]);
      const evaluate::SceneMaps truth{shots[k].depth_mm, shots[k].displacement_px};
      evaluate::Estimate e;
      // Per-pixel weighted mean of the two paths. With a fineness of 0.75, a fine depth of 1.0 mm
      // and a coarse depth of 0.6 mm give 0.9 mm.
      e.depth = fineness * fine_rect + (1.0f - fineness) * coarse;
      e.marker = tracked(fl);
      grid_init.convertTo(e.marker_init, CV_32F);
      ValidationScore v;
      v.scene = scenes[k];
      v.score = evaluate::scoreScene(as_judged, truth, e, to_rectified, {});
      // Scores the scene a second time with the true depth and the flow network's training target
      // in place of the estimates. The shift error that remains comes from the target and the
      // tracker, so it shows how much of the measured error better training could not remove.
      if (!v.score.shift_error.empty()) {
        evaluate::Estimate perfect = e;
        perfect.depth = shots[k].depth_mm;
        perfect.marker = tracked(flowTargetOf(gel, scenes[k], shots[k].depth_mm, size));
        v.target_shift_error = evaluate::scoreScene(as_judged, truth, perfect, to_rectified, {}).shift_error;
      }
      if (v.score.peak_error) {
        // From here to the end of the block truth is the scene's peak in mm and hides the maps of
        // the same name. The errors are signed fractions of it: a path that reads 0.9 mm for a
        // true 1.2 mm gets -0.25.
        const double truth = v.score.true_peak_mm;
        v.fine_error = (peak(fine_rect) - truth) / truth;
        v.coarse_error = (peak(coarse) - truth) / truth;
        // With several contacts of similar depth the highest point can jump from one to another,
        // and the distance would then measure the gap between contacts. So it is taken for single
        // contacts only.
        if (scenes[k].contacts.size() == 1) {
          cv::Point got, want;
          cv::minMaxLoc(e.depth, nullptr, nullptr, nullptr, &got);
          cv::minMaxLoc(shots[k].depth_mm, nullptr, nullptr, nullptr, &want);
          v.peak_at_px = cv::norm(got - want);
        }
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Measures how steady the blended peak is when the same press is filmed again, without asking
// whether the peak is right. Scenes at rest, presses too shallow and presses the networks read as
// nothing are left out, so the result can be shorter than count; the scene index in an entry tells
// which press it was.
std::vector<StabilityScore> scoreStability(const synth::GelType& gel, torchconf::BaseModel& diff,
                                           torchconf::BaseModel& depth, torchconf::BaseModel& flow,
                                           std::uint64_t first, int count, int threads, cv::Size size) {
  const auto fineness = static_cast<float>(gel.fineness);
  // Per scene: the frame as drawn, the same under the drifted light, then
  // the hold's further frames.
  constexpr int kFrames = 1 + kHoldFrames;
  std::vector<StabilityScore> out;
  // Counts scenes, not images: a full chunk sends 8 * kFrames frames, and as many references,
  // through the networks.
  constexpr int kChunk = 8;
  for (int start = 0; start < count; start += kChunk) {
    const int n = std::min(kChunk, count - start);
    std::vector<synth::Scene> scenes(static_cast<std::size_t>(n));
    std::vector<double> true_peak(static_cast<std::size_t>(n));
    std::vector<cv::Mat> img(static_cast<std::size_t>(n * kFrames)), ref(img.size());
    // Job j draws frame j % kFrames of scene j / kFrames, so a scene's frames lie next to each
    // other. The loop that reads the chains below relies on that layout.
    parallelFor(n * kFrames, threads, [&](int j) {
      const auto k = static_cast<std::size_t>(j / kFrames);
      const int frame = j % kFrames;
      const synth::Scene scene = trainingScene(gel, first + static_cast<std::uint64_t>(start) + k);
      synth::Scene shot = scene;
      // Frame 1 is drawn from the original scene, so the drift does not enter the hold's later
      // frames.
      if (frame == 1) {
        shot = synth::refilmedUnderDrift(scene, 0.0);
      } else {
        // Frame n is refilmed n - 1 times starting from the scene: frame 2 once, frame 3 twice,
        // frame 0 not at all. Rebuilding the sequence in the job avoids waiting for a neighbouring
        // frame that another worker may still be drawing.
        for (int again = 1; again < frame; ++again) shot = synth::refilmed(shot, 0.0);
      }
      const synth::Rendered r = synth::render(gel, shot);
      // A single job per scene may write these slots, since the scene's other frames run at the
      // same time. Frame 0 also holds the undrifted press, whose peak is the truth.
      if (frame == 0) {
        scenes[k] = scene;
        true_peak[k] = peak(r.depth_mm);
      }
      img[static_cast<std::size_t>(j)] = ti::convertUint8ToInfer(r.frame, size);
      ref[static_cast<std::size_t>(j)] = ti::convertUint8ToInfer(synth::renderReference(gel, shot).frame, size);
    });
    const std::vector<Chain> chains = runChain(gel, diff, depth, flow, img, ref);
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      // A relative change says little when the peak is close to zero, so rests and presses below
      // the floor are dropped before any ratio is formed.
      if (scenes[k].rest() || true_peak[k] < evaluate::kPeakFloorMm) continue;
      std::vector<double> peaks;
      for (int frame = 0; frame < kFrames; ++frame) {
        const Chain& c = chains[k * kFrames + static_cast<std::size_t>(frame)];
        peaks.push_back(peak(fineness * c.fine + (1.0f - fineness) * c.coarse));
      }
      // The hold: the frame as drawn and its refilmed ones, not the drifted.
      std::vector<double> held{peaks[0]};
      // Skipping index 1 leaves kFrames - 1 values, which is kHoldFrames with the first frame
      // counted. The iterator arithmetic needs kFrames to be at least 2.
      held.insert(held.end(), peaks.begin() + 2, peaks.end());
      const std::optional<double> spread = evaluate::relativeSpread(held);
      // peaks[0] is the divisor in the next line. Written as a negated comparison, the test also
      // turns away NaN.
      if (!(peaks[0] > 0) || !spread) continue;
      // The drift change is a size without its sign: peaks of 0.80 mm before and 0.76 mm under
      // drift give 0.05, and so would 0.84 mm.
      out.push_back({scenes[k].index, true_peak[k], std::abs(peaks[1] / peaks[0] - 1), *spread});
    }
  }
  return out;
}

// Runs scenes with nothing touching the gel, so any depth the networks report is false. An entry
// is written per scene with the peak of either path and of the blend, and two more values help to
// trace a false peak to its source: how far the marker mask differs from the true one, and what
// the depth network reads from true marker-free images.
std::vector<RestDriftScore> scoreRestUnderDrift(
    const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth, torchconf::BaseModel& flow,
    std::uint64_t first, int count, int threads, cv::Size size,
    const std::function<synth::Scene(const synth::Scene&)>& drifted) {
  const auto fineness = static_cast<float>(gel.fineness);
  const auto threshold = static_cast<float>(gel.binary_threshold);
  std::vector<RestDriftScore> out;
  constexpr int kChunk = 32;
  for (int start = 0; start < count; start += kChunk) {
    const int n = std::min(kChunk, count - start);
    std::vector<cv::Mat> img(static_cast<std::size_t>(n)), ref(img.size()), true_mask(img.size()),
        true_enhanced(img.size());
    parallelFor(n, threads, [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      synth::Scene scene = trainingScene(gel, first + static_cast<std::uint64_t>(start + i));
      // Clearing the contacts after the draw keeps the rest of the scene as its index gave it.
      scene.contacts.clear();
      // An empty function selects driftedToEdge. A function that is passed in gets called from
      // several workers at once, so it must not change shared state without a lock.
      const synth::Scene shot = drifted ? drifted(scene) : synth::driftedToEdge(scene);
      const synth::Rendered rendered = synth::render(gel, shot);
      img[k] = ti::convertUint8ToInfer(rendered.frame, size);
      // The reference is rendered from the drifted scene, as the frame is.
      const synth::Rendered reference = synth::renderReference(gel, shot);
      ref[k] = ti::convertUint8ToInfer(reference.frame, size);
      cv::Mat marker_free, ref_marker_free;
      cv::resize(rendered.marker_free, marker_free, size, 0, 0, cv::INTER_LINEAR);
      cv::resize(reference.marker_free, ref_marker_free, size, 0, 0, cv::INTER_LINEAR);
      // Same frame and threshold as in runChain, with the rendered marker-free image in place of
      // the network's. Pixels that differ between the two masks are therefore due to the diff
      // network alone.
      true_mask[k] = ti::convertMarkerEnhance(img[k], marker_free, threshold);
      true_enhanced[k] = ti::convertObjectEnhance(marker_free, ref_marker_free);
    });
    const std::vector<Chain> chains = runChain(gel, diff, depth, flow, img, ref);
    std::vector<cv::Mat> fine_from_true;
    {
      // runChain's guard is gone by now, so this pass needs its own. The depth network is still in
      // eval mode from that call, which is why this block has to follow it.
      torch::NoGradGuard no_grad;
      fine_from_true = unbatch(run(depth, "depth", batchOf(true_enhanced)));
    }
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const Chain& c = chains[k];
      cv::Mat moved;
      // The comparison gives a nonzero byte where the masks differ, so counting nonzero pixels
      // below gives the number of pixels that changed sides.
      cv::compare(c.mask, true_mask[k], moved, cv::CMP_NE);
      double fine_peak = 0;
      cv::Point at;
      cv::minMaxLoc(c.fine, nullptr, &fine_peak, nullptr, &at);
      // Distance in rectified pixels from the fine peak to the nearest border. In a frame of 320 x
      // 240, a peak at (5, 100) gives min(5, 100, 314, 139) = 5, and one in the outermost row or
      // column gives 0.
      const int edge = std::min({at.x, at.y, c.fine.cols - 1 - at.x, c.fine.rows - 1 - at.y});
      // A map that is negative throughout counts as a peak of 0, since only depth above the
      // surface level of 0 is a false press here. The fields are set by position, so their order
      // has to follow RestDriftScore.
      out.push_back({first + static_cast<std::uint64_t>(start + i), std::max(0.0, fine_peak),
                     std::max(0.0, peak(fineness * c.fine + (1.0f - fineness) * c.coarse)),
                     std::max(0.0, peak(c.coarse)), cv::countNonZero(moved),
                     std::max(0.0, peak(ti::convertOriginSize(fine_from_true[k], gel.rectified))), edge});
    }
  }
  return out;
}

namespace {

// Median and 90th percentile of the sizes, and the signed median.
struct Spread {
  // NaN marks a figure that had no values behind it, so it cannot be mistaken for a perfect 0.
  double median = std::nan(""), p90 = std::nan(""), bias = std::nan("");
};
// For -0.10, 0.02 and 0.06 the sizes have a median of 0.06 while the signed median is 0.02: errors
// in both directions cancel in the bias but not in the size.
Spread spread(const std::vector<double>& signed_values) {
  if (signed_values.empty()) return {};
  std::vector<double> sizes;
  for (double v : signed_values) sizes.push_back(std::abs(v));
  return {evaluate::median(sizes), evaluate::percentile(sizes, 90), evaluate::median(signed_values)};
}

// Each path's and the blend's highest values over rest frames.
struct RestPeaks {
  std::vector<double> fine, coarse, blend, mask_moved, fine_from_true;
};
// Turns the list of entries into one list per quantity, the form the median and percentile helpers
// take. The pixel count becomes a double on the way.
RestPeaks peaksOf(const std::vector<RestDriftScore>& rests) {
  RestPeaks out;
  for (const RestDriftScore& x : rests) {
    out.fine.push_back(x.fine_peak_mm);
    out.coarse.push_back(x.coarse_peak_mm);
    out.blend.push_back(x.blend_peak_mm);
    out.mask_moved.push_back(x.mask_moved_px);
    out.fine_from_true.push_back(x.fine_from_true_mm);
  }
  return out;
}

// These two give NaN for an empty list instead of handing it to the evaluation's functions.
double medianOr(const std::vector<double>& v) { return v.empty() ? std::nan("") : evaluate::median(v); }
double percentileOr(const std::vector<double>& v, double p) {
  return v.empty() ? std::nan("") : evaluate::percentile(v, p);
}

}  // namespace

// Finds the factors that would bring the typical press peak of each depth path to its true height.
// Median ratios are used so that a few badly read presses cannot pull a factor far.
OutputScales fitOutputScales(const std::vector<ValidationScore>& scores) {
  std::vector<double> fine, coarse;
  for (const ValidationScore& v : scores) {
    // Both errors have to be present, so the two ratios are taken over the same presses and one
    // count serves both.
    if (v.score.rest || !v.fine_error || !v.coarse_error) continue;
    // One plus the relative error is the measured peak over the true one: an error of -0.2 becomes
    // a ratio of 0.8.
    fine.push_back(1.0 + *v.fine_error);
    coarse.push_back(1.0 + *v.coarse_error);
  }
  OutputScales s;
  s.presses = static_cast<int>(fine.size());
  s.fine_ratio = medianOr(fine);
  s.coarse_ratio = medianOr(coarse);
  auto factor = [&](double ratio) {
    // A ratio of 0.8 gives a factor of 1.25. With too few presses, or a ratio outside 0.5 to 2,
    // the factor stays 1 and the output is left unscaled; a NaN ratio fails the comparisons and
    // ends there too. The lambda reads s.presses, so that has to be set before it is called.
    return s.presses >= kMinCalibrationPresses && ratio >= 0.5 && ratio <= 2.0 ? 1.0 / ratio : 1.0;
  };
  s.fine = factor(s.fine_ratio);
  s.coarse = factor(s.coarse_ratio);
  return s;
}

// Pools the four score lists into one row of figures. Relative errors stay fractions here and
// become percentages when printed. A list without values yields NaN figures and a count of 0.
Figures summarise(const std::vector<ValidationScore>& scores, const std::vector<StabilityScore>& stability,
                  const std::vector<RestDriftScore>& rest_drift, const std::vector<RestDriftScore>& outer_rest) {
  std::vector<double> blended, fine, coarse, centroid, volume, rest_peak, shift, target_shift, peak_at;
  for (const ValidationScore& v : scores) {
    const evaluate::SceneScore& s = v.score;
    // A scene at rest has no true peak to be relative to, so it adds its absolute peak in mm and
    // nothing else.
    if (s.rest) {
      rest_peak.push_back(s.peak_mm);
      continue;
    }
    if (s.peak_error) blended.push_back(*s.peak_error);
    if (v.fine_error) fine.push_back(*v.fine_error);
    if (v.coarse_error) coarse.push_back(*v.coarse_error);
    if (v.peak_at_px) peak_at.push_back(*v.peak_at_px);
    if (s.volume_error) volume.push_back(std::abs(*s.volume_error));
    // Centroid and shift errors are pooled per contact, so a scene with three judged contacts
    // weighs three times as much as one with a single contact.
    centroid.insert(centroid.end(), s.centroid_px.begin(), s.centroid_px.end());
    shift.insert(shift.end(), s.shift_error.begin(), s.shift_error.end());
    target_shift.insert(target_shift.end(), v.target_shift_error.begin(), v.target_shift_error.end());
  }
  Figures f;
  // Counts the presses that have a peak error, which can be fewer than the scenes not at rest.
  f.presses = static_cast<int>(blended.size());
  f.rests = static_cast<int>(rest_peak.size());
  f.shift_contacts = static_cast<int>(shift.size());
  const Spread b = spread(blended), fi = spread(fine), co = spread(coarse);
  f.peak_median = b.median;
  f.peak_p90 = b.p90;
  f.peak_bias = b.bias;
  f.fine_median = fi.median;
  f.fine_p90 = fi.p90;
  f.fine_bias = fi.bias;
  f.coarse_median = co.median;
  f.coarse_p90 = co.p90;
  f.coarse_bias = co.bias;
  f.centroid_median = medianOr(centroid);
  f.peak_at_median = medianOr(peak_at);
  f.peak_at_p90 = percentileOr(peak_at, 90);
  f.volume_median = medianOr(volume);
  f.rest_peak_median = medianOr(rest_peak);
  // The 100th percentile serves as the maximum, and through percentileOr an empty list gives NaN.
  f.rest_peak_max = percentileOr(rest_peak, 100);
  f.shift_median = medianOr(shift);
  f.shift_p90 = percentileOr(shift, 90);
  f.target_shift_median = medianOr(target_shift);
  std::vector<double> drift, hold;
  for (const StabilityScore& x : stability) {
    drift.push_back(x.drift_change);
    hold.push_back(x.hold_spread);
  }
  f.stable_presses = static_cast<int>(stability.size());
  f.drift_change_median = medianOr(drift);
  f.drift_change_p90 = percentileOr(drift, 90);
  f.hold_spread_median = medianOr(hold);
  f.hold_spread_p90 = percentileOr(hold, 90);
  const RestPeaks corner = peaksOf(rest_drift);
  f.drifted_rests = static_cast<int>(rest_drift.size());
  f.rest_drift_fine_median = medianOr(corner.fine);
  f.rest_drift_fine_p90 = percentileOr(corner.fine, 90);
  f.rest_drift_coarse_median = medianOr(corner.coarse);
  f.rest_drift_coarse_p90 = percentileOr(corner.coarse, 90);
  f.rest_drift_blend_median = medianOr(corner.blend);
  f.rest_drift_blend_p90 = percentileOr(corner.blend, 90);
  const RestPeaks outer = peaksOf(outer_rest);
  f.outer_rests = static_cast<int>(outer_rest.size());
  f.outer_rest_fine_median = medianOr(outer.fine);
  f.outer_rest_fine_p90 = percentileOr(outer.fine, 90);
  f.outer_rest_fine_max = percentileOr(outer.fine, 100);
  f.outer_rest_coarse_median = medianOr(outer.coarse);
  f.outer_rest_coarse_p90 = percentileOr(outer.coarse, 90);
  f.outer_rest_coarse_max = percentileOr(outer.coarse, 100);
  f.outer_rest_blend_median = medianOr(outer.blend);
  f.outer_rest_blend_p90 = percentileOr(outer.blend, 90);
  f.outer_rest_blend_max = percentileOr(outer.blend, 100);
  f.outer_rest_mask_moved_median = medianOr(outer.mask_moved);
  f.outer_rest_mask_moved_max = percentileOr(outer.mask_moved, 100);
  f.outer_rest_fine_from_true_max = percentileOr(outer.fine_from_true, 100);
  const auto largest = std::max_element(outer_rest.begin(), outer_rest.end(),
                                        [](const RestDriftScore& a, const RestDriftScore& b) {
                                          return a.fine_peak_mm < b.fine_peak_mm;
                                        });
  // Without entries max_element returns end(), which must not be dereferenced, so the distance is
  // 0 then. A peak on the border gives 0 as well; outer_rests tells the two apart.
  f.outer_rest_fine_max_edge_px = largest == outer_rest.end() ? 0 : largest->fine_edge_px;
  return f;
}

// The four passes get the same index range, so the figures in a row describe the same scenes. C++
// does not fix the order in which the three calls among summarise's arguments run, so none of them
// may depend on another having run first.
Judged judgeValidation(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                       torchconf::BaseModel& flow, std::uint64_t first, int count, int threads, cv::Size size) {
  Judged j;
  j.scores = scoreValidation(gel, diff, depth, flow, first, count, threads, size);
  j.figures = summarise(j.scores, scoreStability(gel, diff, depth, flow, first, count, threads, size),
                        scoreRestUnderDrift(gel, diff, depth, flow, first, count, threads, size),
                        scoreRestUnderDrift(gel, diff, depth, flow, first, count, threads, size,
                                            synth::driftedToOuterBand));
  return j;
}

// Writes a line per scene. With header set to false the text can be appended to that of another
// type. A missing value leaves its field empty, which keeps it distinct from a measured 0.
std::string validationCsv(const std::string& type, const std::vector<ValidationScore>& scores, bool header) {
  auto optional = [](const std::optional<double>& v) { return v ? fmt::format("{:.6g}", *v) : std::string(); };
  auto joined = [](const std::vector<double>& v) {
    std::vector<std::string> items;
    for (double x : v) items.push_back(fmt::format("{:.6g}", x));
    // Semicolons keep a list of per-contact values inside one CSV column.
    return fmt::format("{}", fmt::join(items, ";"));
  };
  std::string csv;
  if (header) {
    // These names have to stay in step with the format string below. contactColumns and
    // contactFields follow without a separator, so they must bring their own leading comma.
    csv = "type,index,rest,pure_press,true_peak_mm,peak_mm,peak_error,fine_error,coarse_error,volume_error,"
          "peak_at_px,centroid_px,shift_error,target_shift_error,contacts" +
          synth::contactColumns() + "\n";
  }
  for (const ValidationScore& v : scores) {
    const evaluate::SceneScore& s = v.score;
    csv += fmt::format("{},{},{:d},{:d},{:.6g},{:.6g},{},{},{},{},{},{},{},{},{}{}\n", type, v.scene.index, s.rest,
                       s.pure_press, s.true_peak_mm, s.peak_mm, optional(s.peak_error), optional(v.fine_error),
                       optional(v.coarse_error), optional(s.volume_error), optional(v.peak_at_px),
                       joined(s.centroid_px),
                       joined(s.shift_error), joined(v.target_shift_error), v.scene.contacts.size(),
                       synth::contactFields(v.scene));
  }
  return csv;
}

// Gives the heading and the rule line of a Markdown table with 14 columns. figuresRow fills the
// same 14, so a column has to be added in both functions and in the rule.
std::string figuresHeader() {
  return fmt::format(
      "| type | presses / rests / sliding contacts | depth peak error median / p90 (bias) | fine alone | "
      "coarse alone | centroid px (median) | highest point off, px (median / p90) | volume error (median) | rest peak mm median / max | marker shift "
      "error median / p90 (the flow target's own median) | presses refilmed: peak change under drift median / p90 "
      "| held: peak sd / mean median / p90 | rests under all of training's drift at once: fine / coarse / blend "
      "peak mm median / p90 | rests under drift in the outer band of training's range (every factor {:.0f}-100 % "
      "of its most, mixed signs): fine / coarse / blend peak mm median / p90 / max; mask pixels the marker-free "
      "image moves across the threshold, median / max; the fine peak read from the scene's true marker-free "
      "images, max, and the largest fine peak's distance from the frame's edge |\n"
      "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n",
      100 * synth::kOuterBandFrom);
}

// Makes a column per training indenter in the order indenterKinds returns them. kindBiasRow walks
// the same list, which is what keeps its cells under the right names.
std::string kindBiasHeader() {
  std::string header = "| type | path |", rule = "| --- | --- |";
  for (const synth::Indenter kind : synth::indenterKinds(synth::Split::Train)) {
    header += fmt::format(" {} |", synth::name(kind));
    rule += " --- |";
  }
  return header + " spread |\n" + rule + " --- |\n";
}

// Returns two table lines, fine first and then coarse. A cell holds the median signed peak error
// of one indenter kind with the number of presses behind it, so a bias that depends on the shape
// shows up as a wide spread.
std::string kindBiasRow(const std::string& type, const std::vector<ValidationScore>& scores) {
  const auto& kinds = synth::indenterKinds(synth::Split::Train);
  std::string rows;
  for (const bool coarse : {false, true}) {
    std::string row = fmt::format("| {} | {} |", type, coarse ? "coarse" : "fine");
    // Starting at plus and minus infinity leaves highest below lowest until some kind has a value;
    // the end of the row uses that to choose between a spread and a dash.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (const synth::Indenter kind : kinds) {
      std::vector<double> bias;
      for (const ValidationScore& v : scores) {
        const auto& error = coarse ? v.coarse_error : v.fine_error;
        // Only scenes with a single contact count, because in the others the peak error could not
        // be pinned on one kind.
        if (v.score.rest || !error || v.scene.contacts.size() != 1 || v.scene.contacts.front().kind != kind ||
            v.score.true_peak_mm < evaluate::kPeakFloorMm) {
          continue;
        }
        bias.push_back(*error);
      }
      if (bias.empty()) {
        row += " - |";
        continue;
      }
      const double m = evaluate::median(bias);
      lowest = std::min(lowest, m);
      highest = std::max(highest, m);
      row += fmt::format(" {:+.1f} % ({}) |", 100 * m, bias.size());
    }
    // The spread is in percentage points: medians from -3 % to +4 % give 7.0, and a row with a
    // single filled cell gives 0.0.
    rows += row + (highest >= lowest ? fmt::format(" {:.1f} |\n", 100 * (highest - lowest)) : " - |\n");
  }
  return rows;
}

// Relative errors are multiplied by 100 here, while depths stay in mm and distances in px. The
// arguments are matched to the placeholders by position, so the two lists have to be changed
// together.
std::string figuresRow(const std::string& type, const Figures& f) {
  auto errors = [](double median, double p90, double bias) {
    return fmt::format("{:.1f} % / {:.1f} % ({:+.1f} %)", 100 * median, 100 * p90, 100 * bias);
  };
  return fmt::format(
      "| {} | {} / {} / {} | {} | {} | {} | {:.1f} | {:.0f} / {:.0f} | {:.1f} % | {:.3f} / {:.3f} | {:.1f} % / {:.1f} % "
      "({:.1f} %) | {}: {:.1f} % / {:.1f} % | {:.2f} % / {:.2f} % | {}: {:.3f} / {:.3f}, {:.3f} / {:.3f}, {:.3f} / "
      "{:.3f} | {}: {:.3f} / {:.3f} / {:.3f}, {:.3f} / {:.3f} / {:.3f}, {:.3f} / {:.3f} / {:.3f}; {:.0f} / {:.0f} px; "
      "{:.3f}, {} px |\n",
                     type, f.presses, f.rests, f.shift_contacts, errors(f.peak_median, f.peak_p90, f.peak_bias),
                     errors(f.fine_median, f.fine_p90, f.fine_bias),
                     errors(f.coarse_median, f.coarse_p90, f.coarse_bias), f.centroid_median, f.peak_at_median,
                     f.peak_at_p90, 100 * f.volume_median, f.rest_peak_median, f.rest_peak_max, 100 * f.shift_median,
                     100 * f.shift_p90, 100 * f.target_shift_median, f.stable_presses, 100 * f.drift_change_median,
                     100 * f.drift_change_p90, 100 * f.hold_spread_median, 100 * f.hold_spread_p90, f.drifted_rests,
                     f.rest_drift_fine_median, f.rest_drift_fine_p90, f.rest_drift_coarse_median,
                     f.rest_drift_coarse_p90, f.rest_drift_blend_median, f.rest_drift_blend_p90, f.outer_rests,
                     f.outer_rest_fine_median, f.outer_rest_fine_p90, f.outer_rest_fine_max,
                     f.outer_rest_coarse_median, f.outer_rest_coarse_p90, f.outer_rest_coarse_max,
                     f.outer_rest_blend_median, f.outer_rest_blend_p90, f.outer_rest_blend_max,
                     f.outer_rest_mask_moved_median, f.outer_rest_mask_moved_max,
                     f.outer_rest_fine_from_true_max, f.outer_rest_fine_max_edge_px);
}

}  // namespace tavixsdk::train

namespace tavixsdk::train {

namespace {

// A map of mm (or any one-channel value) as 8-bit colour, 0..scale.
cv::Mat coloured(const cv::Mat& m, double scale) {
  // convertTo saturates, so values above scale take the top colour and negative ones the bottom.
  // At a scale of 0.5 mm, a depth of 0.2 mm becomes 102. The scale must not be 0.
  cv::Mat u8, out;
  m.convertTo(u8, CV_8U, 255.0 / scale);
  cv::applyColorMap(u8, out, cv::COLORMAP_JET);
  return out;
}

// A two-channel motion (rectified px) as colour: x in red, y in green, 0 grey.
cv::Mat motionColour(const cv::Mat& flow, double scale_px) {
  std::vector<cv::Mat> ch;
  cv::split(flow, ch);
  cv::Mat r, g, b(flow.size(), CV_8U, cv::Scalar(128));
  // The flow is stored in units of kFlowUnitPx, hence the factor. A motion of +scale_px lands on
  // 255 and one of -scale_px on 1; larger motions saturate.
  ch[0].convertTo(r, CV_8U, 127.0 / scale_px * kFlowUnitPx, 128);
  ch[1].convertTo(g, CV_8U, 127.0 / scale_px * kFlowUnitPx, 128);
  cv::Mat out;
  // OpenCV orders colour channels blue, green, red. The constant blue of 128 makes a still pixel
  // an even grey.
  cv::merge(std::vector<cv::Mat>{b, g, r}, out);
  return out;
}

}  // namespace

// Writes a PNG strip per scene and prints its peaks. Inputs come from makeFrame and derive instead
// of runChain, so targets and predictions can be set side by side at the network's size. The
// models are left in eval mode.
void dumpExamples(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                  torchconf::BaseModel& flow, std::uint64_t first, int count, const std::filesystem::path& dir,
                  cv::Size size) {
  torch::NoGradGuard no_grad;
  diff.eval();
  depth.eval();
  flow.eval();
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const synth::Scene scene = trainingScene(gel, first + static_cast<std::uint64_t>(i));
    const Frame f = makeFrame(gel, scene, size);
    const Derived d = derive(diff, f, gel.binary_threshold);
    const cv::Mat fine = hwc(run(depth, "depth", batchOf({d.enhanced})));
    cv::Mat pair;
    cv::merge(std::vector<cv::Mat>{d.ref_mask, d.mask}, pair);
    const cv::Mat fl = hwc(run(flow, "flow", batchOf({pair})));
    std::vector<cv::Mat> fch, tch;
    cv::split(fl, fch);
    cv::split(f.flow, tch);
    double true_peak = 0, fine_peak = 0, coarse_peak = 0, true_coarse_peak = 0;
    cv::minMaxLoc(f.depth, nullptr, &true_peak);
    cv::minMaxLoc(fine, nullptr, &fine_peak);
    // Read over the whole map, margins included, at the network's size, so it can differ from the
    // cropped and resized coarse peak of the scores.
    cv::minMaxLoc(fch[2], nullptr, &coarse_peak);
    cv::minMaxLoc(tch[2], nullptr, &true_coarse_peak);
    // The four depth panels share this scale, so equal colours mean equal depths. The lower bound
    // of 0.1 mm keeps a rest scene from dividing by 0.
    const double scale = std::max(0.1, true_peak);
    cv::Mat img8, enh8, mask8;
    f.image.convertTo(img8, CV_8UC3, 255);
    d.enhanced.convertTo(enh8, CV_8UC3, 255);
    cv::Mat zero = cv::Mat::zeros(d.mask.size(), CV_32F);
    // The frame's mask goes to green and the reference's to red. Pixels set in both show yellow,
    // and a marker that moved splits into green and red.
    cv::merge(std::vector<cv::Mat>{zero, d.mask, d.ref_mask}, mask8);
    mask8.convertTo(mask8, CV_8UC3, 255);
    cv::Mat tm, pm;
    cv::merge(std::vector<cv::Mat>{tch[0], tch[1]}, tm);
    cv::merge(std::vector<cv::Mat>{fch[0], fch[1]}, pm);
    cv::Mat row;
    // From left to right: frame, enhanced input, masks, then target before prediction for the fine
    // depth, the coarse depth and the motion. hconcat needs equal heights and types, which is why
    // the earlier panels were converted to 8-bit colour.
    cv::hconcat(std::vector<cv::Mat>{img8, enh8, mask8, coloured(f.depth, scale), coloured(fine, scale),
                                     coloured(tch[2], scale), coloured(fch[2], scale), motionColour(tm, 20),
                                     motionColour(pm, 20)},
                row);
    // The target read back by the marker tracker against the truth at its
    // nodes (whole pixels: the tracker truncates).
    tavixInfer::FlowTracker tracker(cv::Size(gel.markers.width, gel.markers.height));
    const int h = f.flow.rows, w = f.flow.cols;
    const cv::Mat grid = tracker.update(tm(cv::Range(4, h - 4), cv::Range(4, w - 4)).clone());
    const cv::Mat init = tracker.grid_init();
    const double sx = static_cast<double>(gel.rectified.width) / gel.markers.width;
    const double sy = static_cast<double>(gel.rectified.height) / gel.markers.height;
    double worst = 0;
    for (int r = 0; r < grid.rows; ++r) {
      for (int c = 0; c < grid.cols; ++c) {
        const cv::Vec2i p0 = init.at<cv::Vec2i>(r, c), p1 = grid.at<cv::Vec2i>(r, c);
        // Lattice nodes are in lattice pixels and the scene's displacement in rectified ones, so
        // the position is multiplied by sx and sy and the result divided by them.
        const cv::Vec2d u = synth::displacementAt(scene, {p0[0] * sx, p0[1] * sy});
        // The truth is cut towards zero as the tracker does: a displacement of 5 px at an sx of 2
        // is 2.5 and counts as 2. The worst value is the larger of the two axes' errors, in
        // lattice pixels.
        worst = std::max({worst, std::abs(p1[0] - p0[0] - std::trunc(u[0] / sx)),
                          std::abs(p1[1] - p0[1] - std::trunc(u[1] / sy))});
      }
    }
    // The number counts from 0 within this call, not from first, so a second call for the same
    // gel, size and directory replaces the earlier pictures.
    const std::string name = fmt::format("{}-{}x{}-{:03d}.png", gel.name, size.height, size.width, i);
    utils::writeFileAtomicWith(dir / name, [&](const std::filesystem::path& temp) {
      // imwrite reports some failures only by returning false, so that is turned into an exception
      // before the temporary can take the final name. It also picks the format by extension, so
      // the temporary's path needs an image extension too.
      if (!cv::imwrite(temp.string(), row)) throw std::runtime_error("cannot write " + (dir / name).string());
    });
    std::cout << fmt::format(
        "{}: {} contacts, true peak {:.3f} mm, fine {:.3f}, coarse {:.3f} (target {:.3f}); tracker on the "
        "target: worst node {:.0f} px\n",
        name, scene.contacts.size(), true_peak, fine_peak, coarse_peak, true_coarse_peak, worst);
  }
}

}  // namespace tavixsdk::train
