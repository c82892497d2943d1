#pragma once

// The optics every synthetic frame goes through, once: the gel's shading
// under the three coloured lights of gelOptics.h, the marker dots, and the
// camera (gain per channel, noise, 8 bits). The press recording and the
// random scenes both render through these, so the networks see one camera.
// Each runs on the calling thread: callers parallelise across frames.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"

namespace tavixsdk::synth::gelrender {

/// Radius of a marker dot at rest, pixels: the dots the reference networks
/// are made for (their marker-free closing removes dots up to about 14 px
/// across, so a dot must stay below that when the press grows it).
inline constexpr double kMarkerRadiusPx = tavixInfer::optics::kMarkerDiameterPx / 2;

/// The dots' pigment reflects this share of what the bare gel reflects: a
/// dot is lit by the same lights as the gel around it, so it darkens with it
/// and stays a dot in every channel on a slope turned away from a light.
inline constexpr double kMarkerAlbedo = 0.22;

/// Brightness of row `y` of the gel whose indentation (mm, float32) is
/// `depth_mm`, its pixels `scale` mm apart, per channel (BGR), into `out`
/// (one entry per column): I_c = ambient + strength * max(0, l_c . n), the
/// normal from the depth's central differences.
void shadeRow(const cv::Mat& depth_mm, tavixInfer::optics::PixelScale scale, int y, cv::Vec3d* out);

/// What the camera multiplies the lit gel by: a gain per channel (B, G, R:
/// exposure times white balance) and a slow linear ramp across the frame, as
/// LEDs that warm unevenly give it. At column x, row y of a w x h frame the
/// gain of channel c is channel[c] * (1 + ramp[0] (x / (w - 1) - 1/2) +
/// ramp[1] (y / (h - 1) - 1/2)).
struct CameraGain {
  cv::Vec3d channel{1, 1, 1};
  cv::Vec2d ramp{0, 0};
};

/// A marker dot as the camera sees it: where, and how large, pixels.
struct Dot {
  cv::Point2d at;
  double radius;
  int x0, x1, y0, y1;  ///< the pixels it may touch, inclusive, on the frame
};

/// The dots drawn at `centres` (pixels) on a frame of depth_mm's size, each
/// with its area grown by the indentation under it.
std::vector<Dot> markerDots(const cv::Mat& depth_mm, const std::vector<cv::Point2d>& centres);

/// How much of row `y` the dots cover (0..1) into `cover` (one entry per
/// column): soft-edged, as a lens leaves a dot's edge.
void coverRow(const std::vector<Dot>& dots, int y, double* cover, int cols);

/// The camera's 8-bit BGR frame of the gel whose indentation is `depth_mm`
/// (its pixels `scale` mm apart) into `frame`: the lit gel darkened under the
/// dots, times `gain`, plus `noise()` grey levels (drawn per pixel, channel
/// after channel, row after row), saturated. With `marker_free`, also the
/// frame the marker-free network should make: the lit gel times `gain`,
/// float32 BGR in 0..1 (no dots, no noise). Row by row into the callers'
/// buffers (reused when they have the size), so a render touches no fresh
/// memory.
template <class Noise>
void expose(const cv::Mat& depth_mm, tavixInfer::optics::PixelScale scale, const std::vector<Dot>& dots,
            const CameraGain& gain, Noise&& noise, cv::Mat& frame, cv::Mat* marker_free = nullptr) {
  const int cols = depth_mm.cols, rows = depth_mm.rows;
  frame.create(depth_mm.size(), CV_8UC3);
  if (marker_free) marker_free->create(depth_mm.size(), CV_32FC3);
  std::vector<cv::Vec3d> shading(cols);
  std::vector<double> cover(cols);
  const bool ramped = gain.ramp != cv::Vec2d(0, 0);
  const double ramp_x = cols > 1 ? gain.ramp[0] / (cols - 1) : 0.0;
  const double ramp_y = rows > 1 ? gain.ramp[1] / (rows - 1) : 0.0;
  for (int y = 0; y < rows; ++y) {
    shadeRow(depth_mm, scale, y, shading.data());
    coverRow(dots, y, cover.data(), cols);
    const cv::Vec3d* s = shading.data();
    const double* k = cover.data();
    const double row_gain = 1.0 + ramp_y * y - 0.5 * (gain.ramp[0] + gain.ramp[1]);
    auto* out = frame.ptr<cv::Vec3b>(y);
    auto* free = marker_free ? marker_free->ptr<cv::Vec3f>(y) : nullptr;
    for (int x = 0; x < cols; ++x) {
      const double dark = 1.0 - k[x] * (1.0 - kMarkerAlbedo);
      const double at = ramped ? row_gain + ramp_x * x : 1.0;
      for (int c = 0; c < 3; ++c) {
        const double g = gain.channel[c] * at;
        out[x][c] = cv::saturate_cast<uchar>(s[x][c] * dark * g * 255.0 + noise());
        if (free) free[x][c] = static_cast<float>(std::min(1.0, s[x][c] * g));
      }
    }
  }
}

}  // namespace tavixsdk::synth::gelrender
