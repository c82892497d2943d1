#include "tools/synth/pressScene.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tools/synth/gelRender.h"

namespace tavixsdk::synth {

namespace optics = tavixInfer::optics;

namespace {

// The dome gel's frame: one scale both ways.
constexpr optics::PixelScale kPixelMm = optics::rectifiedPixelMm(kPressType);
static_assert(kPixelMm.x == kPixelMm.y, "the press is drawn on square pixels");

// Camera noise, grey levels (one sigma), and its seed.
constexpr double kNoiseSigma = 1.5;
constexpr std::uint64_t kNoiseSeed = 0x7a5eed;
// Reach of the stuck contact's drag outside the contact, pixels.
constexpr double kDragReachPx = 35.0;

double phaseDepth(int frame) {
  if (frame < kRestEnd) return 0.0;
  if (frame < kPressEnd) return kPeakDepthMm * (frame - kRestEnd + 1) / (kPressEnd - kRestEnd);
  if (frame < kShearEnd) return kPeakDepthMm;
  if (frame < kReleaseEnd) {
    return kPeakDepthMm * (1.0 - double(frame - kShearEnd + 1) / (kReleaseEnd - kShearEnd));
  }
  return 0.0;
}

double phaseShear(int frame) {
  if (frame < kPressEnd) return 0.0;
  if (frame < kShearEnd) return kShearPx * (frame - kPressEnd + 1) / (kShearEnd - kPressEnd);
  // Released with the sphere where the shear left it; the gel springs back
  // as the contact shrinks (the drag falls with the contact below).
  return kShearPx;
}

}  // namespace

Truth truth(int frame) {
  if (frame < 0 || frame >= kFrames) {
    throw std::out_of_range("frame " + std::to_string(frame) + " outside 0.." +
                            std::to_string(kFrames - 1));
  }
  Truth t;
  t.frame = frame;
  t.time_s = frame / kFrameRateHz;
  t.depth_mm = phaseDepth(frame);
  // The shear only means something while the sphere touches the gel.
  t.shear_px = t.depth_mm > 0 ? phaseShear(frame) : 0.0;
  t.centre = {kContactCentre.x + t.shear_px, kContactCentre.y};
  const double d = t.depth_mm;
  t.contact_radius_px =
      d > 0 ? std::sqrt(2 * kSphereRadiusMm * d - d * d) / kPixelMm.x : 0.0;
  return t;
}

tavixInfer::MarkerConfig markerLayout() {
  tavixInfer::MarkerConfig m;  // 9 x 18 markers from (27, 59), 43 by 36 pixels
  m.width = kWidth;
  m.height = kHeight;
  return m;
}

cv::Mat depthMap(int frame) {
  const Truth t = truth(frame);
  cv::Mat depth(kHeight, kWidth, CV_32F, cv::Scalar(0));
  if (t.depth_mm <= 0) return depth;
  const double r2 = kSphereRadiusMm * kSphereRadiusMm;
  for (int y = 0; y < kHeight; ++y) {
    auto* row = depth.ptr<float>(y);
    const double dy = (y - t.centre.y) * kPixelMm.y;
    for (int x = 0; x < kWidth; ++x) {
      const double dx = (x - t.centre.x) * kPixelMm.x;
      const double rho2 = dx * dx + dy * dy;
      if (rho2 >= r2) continue;
      // The sphere's surface above its lowest point, against the press.
      const double d = t.depth_mm - (kSphereRadiusMm - std::sqrt(r2 - rho2));
      if (d > 0) row[x] = static_cast<float>(d);
    }
  }
  return depth;
}

cv::Point2d displacement(int frame, cv::Point2d p) {
  const Truth t = truth(frame);
  if (t.shear_px == 0 || t.contact_radius_px == 0) return {0, 0};
  // The gel under the contact sticks to the sphere and moves with it; around
  // it the drag falls off smoothly. The rest position is what counts: a
  // marker at rest at p is where the contact was before the shear.
  const double r = std::hypot(p.x - kContactCentre.x, p.y - kContactCentre.y);
  const double a = t.contact_radius_px;
  const double share = r <= a ? 1.0 : std::exp(-0.5 * std::pow((r - a) / kDragReachPx, 2));
  return {t.shear_px * share, 0.0};
}

cv::Mat render(int frame) {
  const cv::Mat depth = depthMap(frame);  // checks the index

  // Marker dots: each at its rest lattice point moved by the displacement.
  const cv::Mat grid = markerLayout().get_grid();
  std::vector<cv::Point2d> dots;
  dots.reserve(grid.total());
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
      const cv::Point2d rest{g[0], g[1]};
      dots.push_back(rest + displacement(frame, rest));
    }
  }

  // Noise: a fixed generator per frame, so a frame is the same every run.
  cv::Mat noise(kHeight, kWidth, CV_64FC3);
  cv::RNG rng(kNoiseSeed + static_cast<std::uint64_t>(frame) * 7919u);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, kNoiseSigma);
  const double* z = noise.ptr<double>();
  cv::Mat image;
  gelrender::expose(depth, kPixelMm, gelrender::markerDots(depth, dots), {}, [&z] { return *z++; }, image);
  return image;
}

}  // namespace tavixsdk::synth
