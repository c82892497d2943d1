#include "tools/train/evaluate.h"

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

double peak(const cv::Mat& m) {
  double lo = 0, hi = 0;
  cv::minMaxLoc(m, &lo, &hi);
  return hi;
}

// The centroid of the map's values above a tenth of its peak, weighted by
// the values.
cv::Point2d centroid(const cv::Mat& depth) {
  const double cut = 0.1 * peak(depth);
  double sw = 0, sx = 0, sy = 0;
  for (int r = 0; r < depth.rows; ++r) {
    const float* row = depth.ptr<float>(r);
    for (int c = 0; c < depth.cols; ++c) {
      if (row[c] <= cut) continue;
      sw += row[c];
      sx += row[c] * c;
      sy += row[c] * r;
    }
  }
  return sw > 0 ? cv::Point2d(sx / sw, sy / sw) : cv::Point2d(0, 0);
}

torch::Tensor batchOf(const std::vector<cv::Mat>& images) {
  std::vector<torch::Tensor> t;
  for (const auto& m : images) t.push_back(chw(roundedToHalf(m)));
  return torch::stack(t).contiguous(torch::MemoryFormat::ChannelsLast);
}

std::vector<cv::Mat> unbatch(const torch::Tensor& out) {
  std::vector<cv::Mat> v;
  for (std::int64_t i = 0; i < out.size(0); ++i) v.push_back(hwc(out[i]));
  return v;
}

}  // namespace

Figures evaluate(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                 torchconf::BaseModel& flow, std::uint64_t first, int count, int threads) {
  torch::NoGradGuard no_grad;
  diff.eval();
  depth.eval();
  flow.eval();
  const cv::Size rect = gel.rectified, grid_coord(gel.markers.width, gel.markers.height);
  const auto threshold = static_cast<float>(gel.binary_threshold);
  const auto fineness = static_cast<float>(gel.fineness);
  std::vector<double> peak_err, fine_err, coarse_err, centroid_err, volume_err, rest_peak, shift_err;
  constexpr int kChunk = 32;
  for (int start = 0; start < count; start += kChunk) {
    const int n = std::min(kChunk, count - start);
    std::vector<synth::Scene> scenes(static_cast<std::size_t>(n));
    std::vector<synth::Rendered> shots(static_cast<std::size_t>(n));
    std::vector<cv::Mat> img(static_cast<std::size_t>(n)), ref(static_cast<std::size_t>(n));
    parallelFor(n, threads, [&](int i) {
      const auto k = static_cast<std::size_t>(i);
      scenes[k] = trainingScene(gel, first + static_cast<std::uint64_t>(start + i));
      shots[k] = synth::render(gel, scenes[k]);
      img[k] = ti::convertUint8ToInfer(shots[k].frame, kInferSize);
      ref[k] = ti::convertUint8ToInfer(synth::renderReference(gel, scenes[k]).frame, kInferSize);
    });
    const std::vector<cv::Mat> mf = unbatch(run(diff, "diff", batchOf(img)));
    const std::vector<cv::Mat> ref_mf = unbatch(run(diff, "diff", batchOf(ref)));
    std::vector<cv::Mat> enhanced, masks;
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      enhanced.push_back(ti::convertObjectEnhance(mf[k], ref_mf[k]));
      cv::Mat pair;
      cv::merge(std::vector<cv::Mat>{ti::convertMarkerEnhance(ref[k], ref_mf[k], threshold),
                                     ti::convertMarkerEnhance(img[k], mf[k], threshold)},
                pair);
      masks.push_back(pair);
    }
    const std::vector<cv::Mat> fine = unbatch(run(depth, "depth", batchOf(enhanced)));
    const std::vector<cv::Mat> flows = unbatch(run(flow, "flow", batchOf(masks)));
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const cv::Mat& fl = flows[k];
      const int h = fl.rows, w = fl.cols;
      cv::Mat coarse;
      cv::extractChannel(fl(cv::Range(3, h - 3), cv::Range(3, w - 3)), coarse, 2);
      coarse = ti::convertOriginSize(coarse, rect);
      const cv::Mat fine_rect = ti::convertOriginSize(fine[k], rect);
      const cv::Mat blended = fineness * fine_rect + (1.0f - fineness) * coarse;
      const cv::Mat& truth = shots[k].depth_mm;
      const double true_peak = peak(truth);
      if (scenes[k].rest()) {
        rest_peak.push_back(peak(blended));
        continue;
      }
      if (true_peak < 0.05) continue;  // a touch too light to judge a peak by
      peak_err.push_back(std::abs(peak(blended) - true_peak) / true_peak);
      fine_err.push_back((peak(fine_rect) - true_peak) / true_peak);
      coarse_err.push_back((peak(coarse) - true_peak) / true_peak);
      centroid_err.push_back(cv::norm(centroid(blended) - centroid(truth)));
      const double true_volume = cv::sum(truth)[0];
      volume_err.push_back(std::abs(cv::sum(blended)[0] - true_volume) / true_volume);

      // The tracked lattice under a sheared contact.
      bool sheared = false;
      for (const auto& c : scenes[k].contacts) sheared = sheared || cv::norm(c.shear_px) >= 3.0;
      if (!sheared) continue;
      tavixInfer::FlowTracker tracker(grid_coord);
      cv::Mat motion(fl.size(), CV_32FC2);
      const int from_to[] = {0, 0, 1, 1};
      cv::mixChannels(&fl, 1, &motion, 1, from_to, 2);
      const cv::Mat grid = tracker.update(motion(cv::Range(4, h - 4), cv::Range(4, w - 4)));
      const cv::Mat init = tracker.grid_init();
      cv::Vec2d measured(0, 0), expected(0, 0);
      int nodes = 0;
      for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
          const cv::Vec2i p0 = init.at<cv::Vec2i>(r, c);
          const double sx = static_cast<double>(rect.width) / grid_coord.width;
          const double sy = static_cast<double>(rect.height) / grid_coord.height;
          const cv::Vec2d u = synth::displacementAt(scenes[k], {p0[0] * sx, p0[1] * sy});
          // Under the contact: where the gel is pressed at the node's place
          // now.
          const int x = std::clamp(static_cast<int>(std::lround(p0[0] * sx + u[0])), 0, rect.width - 1);
          const int y = std::clamp(static_cast<int>(std::lround(p0[1] * sy + u[1])), 0, rect.height - 1);
          if (truth.at<float>(y, x) < 0.25 * true_peak) continue;
          const cv::Vec2i p1 = grid.at<cv::Vec2i>(r, c);
          measured += cv::Vec2d(p1[0] - p0[0], p1[1] - p0[1]);
          expected += cv::Vec2d(u[0] / sx, u[1] / sy);
          ++nodes;
        }
      }
      if (nodes == 0 || cv::norm(expected) / nodes < 3.0) continue;
      shift_err.push_back(cv::norm(measured - expected) / cv::norm(expected));
    }
  }
  Figures f;
  f.presses = static_cast<int>(peak_err.size());
  f.rests = static_cast<int>(rest_peak.size());
  f.sheared = static_cast<int>(shift_err.size());
  f.peak_median = percentile(peak_err, 0.5);
  f.peak_p90 = percentile(peak_err, 0.9);
  f.fine_peak_median = percentile(fine_err, 0.5);
  f.coarse_peak_median = percentile(coarse_err, 0.5);
  f.centroid_median = percentile(centroid_err, 0.5);
  f.volume_median = percentile(volume_err, 0.5);
  f.rest_peak_median = percentile(rest_peak, 0.5);
  f.rest_peak_max = percentile(rest_peak, 1.0);
  f.shift_median = percentile(shift_err, 0.5);
  f.shift_p90 = percentile(shift_err, 0.9);
  return f;
}

std::string figuresHeader() {
  return "| type | presses / rests / sheared | depth peak error median / p90 | fine / coarse peak (signed "
         "median) | centroid px (median) | volume error (median) | rest peak mm median / max | marker shift "
         "error median / p90 |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n";
}

std::string figuresRow(const std::string& type, const Figures& f) {
  return fmt::format(
      "| {} | {} / {} / {} | {:.1f} % / {:.1f} % | {:+.1f} % / {:+.1f} % | {:.1f} | {:.1f} % | {:.3f} / {:.3f} | "
      "{:.1f} % / {:.1f} % |\n",
      type, f.presses, f.rests, f.sheared, 100 * f.peak_median, 100 * f.peak_p90, 100 * f.fine_peak_median,
      100 * f.coarse_peak_median, f.centroid_median, 100 * f.volume_median, f.rest_peak_median, f.rest_peak_max,
      100 * f.shift_median, 100 * f.shift_p90);
}

}  // namespace tavixsdk::train

namespace tavixsdk::train {

namespace {

// A map of mm (or any one-channel value) as 8-bit colour, 0..scale.
cv::Mat coloured(const cv::Mat& m, double scale) {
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
  ch[0].convertTo(r, CV_8U, 127.0 / scale_px * kFlowUnitPx, 128);
  ch[1].convertTo(g, CV_8U, 127.0 / scale_px * kFlowUnitPx, 128);
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>{b, g, r}, out);
  return out;
}

}  // namespace

void dumpExamples(const synth::GelType& gel, torchconf::BaseModel& diff, torchconf::BaseModel& depth,
                  torchconf::BaseModel& flow, std::uint64_t first, int count, const std::filesystem::path& dir) {
  torch::NoGradGuard no_grad;
  diff.eval();
  depth.eval();
  flow.eval();
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const synth::Scene scene = trainingScene(gel, first + static_cast<std::uint64_t>(i));
    const Frame f = makeFrame(gel, scene);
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
    cv::minMaxLoc(fch[2], nullptr, &coarse_peak);
    cv::minMaxLoc(tch[2], nullptr, &true_coarse_peak);
    const double scale = std::max(0.1, true_peak);
    cv::Mat img8, enh8, mask8;
    f.image.convertTo(img8, CV_8UC3, 255);
    d.enhanced.convertTo(enh8, CV_8UC3, 255);
    cv::Mat zero = cv::Mat::zeros(d.mask.size(), CV_32F);
    cv::merge(std::vector<cv::Mat>{zero, d.mask, d.ref_mask}, mask8);
    mask8.convertTo(mask8, CV_8UC3, 255);
    cv::Mat tm, pm;
    cv::merge(std::vector<cv::Mat>{tch[0], tch[1]}, tm);
    cv::merge(std::vector<cv::Mat>{fch[0], fch[1]}, pm);
    cv::Mat row;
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
        const cv::Vec2d u = synth::displacementAt(scene, {p0[0] * sx, p0[1] * sy});
        worst = std::max({worst, std::abs(p1[0] - p0[0] - std::trunc(u[0] / sx)),
                          std::abs(p1[1] - p0[1] - std::trunc(u[1] / sy))});
      }
    }
    const std::string name = fmt::format("{}-{:03d}.png", gel.name, i);
    utils::writeFileAtomicWith(dir / name, [&](const std::filesystem::path& temp) {
      if (!cv::imwrite(temp.string(), row)) throw std::runtime_error("cannot write " + (dir / name).string());
    });
    std::cout << fmt::format(
        "{}: {} contacts, true peak {:.3f} mm, fine {:.3f}, coarse {:.3f} (target {:.3f}); tracker on the "
        "target: worst node {:.0f} px\n",
        name, scene.contacts.size(), true_peak, fine_peak, coarse_peak, true_coarse_peak, worst);
  }
}

}  // namespace tavixsdk::train
