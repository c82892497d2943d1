#include "tools/synth/pressScene.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"

namespace tavixsdk::synth {

namespace optics = tavixInfer::optics;

namespace {

// The dots' pigment reflects this share of what the bare gel reflects: a dot
// is lit by the same lights as the gel around it, so it darkens with it and
// stays a dot in every channel on a slope turned away from a light.
constexpr double kMarkerAlbedo = 0.22;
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
      d > 0 ? std::sqrt(2 * kSphereRadiusMm * d - d * d) / optics::kRectifiedPixelMm : 0.0;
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
    const double dy = (y - t.centre.y) * optics::kRectifiedPixelMm;
    for (int x = 0; x < kWidth; ++x) {
      const double dx = (x - t.centre.x) * optics::kRectifiedPixelMm;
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

  // Shading of the gel: I_c = ambient + strength * max(0, l_c . n), the
  // normal from the depth's slope in mm per mm.
  cv::Mat shade(kHeight, kWidth, CV_64FC3);
  std::array<std::array<double, 3>, 3> light{};
  for (int c = 0; c < 3; ++c) light[c] = optics::lightDirection(c);
  cv::parallel_for_(cv::Range(0, kHeight), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      auto* out = shade.ptr<cv::Vec3d>(y);
      for (int x = 0; x < kWidth; ++x) {
        const int xl = std::max(x - 1, 0), xr = std::min(x + 1, kWidth - 1);
        const int yu = std::max(y - 1, 0), yd = std::min(y + 1, kHeight - 1);
        const double gx = (depth.at<float>(y, xr) - depth.at<float>(y, xl)) /
                          ((xr - xl) * optics::kRectifiedPixelMm);
        const double gy = (depth.at<float>(yd, x) - depth.at<float>(yu, x)) /
                          ((yd - yu) * optics::kRectifiedPixelMm);
        const double norm = std::sqrt(gx * gx + gy * gy + 1.0);
        const double n[3] = {-gx / norm, -gy / norm, 1.0 / norm};
        for (int c = 0; c < 3; ++c) {
          const double lambert = light[c][0] * n[0] + light[c][1] * n[1] + light[c][2] * n[2];
          out[x][c] = optics::kLights[c].ambient + optics::kLights[c].strength * std::max(0.0, lambert);
        }
      }
    }
  }, kHeight / 64.0);

  // Marker dots: each at its rest lattice point moved by the displacement,
  // its area grown by the indentation under it. Drawn as coverage so the
  // edge is soft (as a lens would leave it).
  const tavixInfer::MarkerConfig layout = markerLayout();
  const cv::Mat grid = layout.get_grid();
  cv::Mat cover(kHeight, kWidth, CV_64F, cv::Scalar(0));
  for (int i = 0; i < grid.rows; ++i) {
    for (int j = 0; j < grid.cols; ++j) {
      const cv::Vec3d g = grid.at<cv::Vec3d>(i, j);
      const cv::Point2d rest{g[0], g[1]};
      const cv::Point2d at = rest + displacement(frame, rest);
      const int ix = std::clamp(static_cast<int>(std::lround(at.x)), 0, kWidth - 1);
      const int iy = std::clamp(static_cast<int>(std::lround(at.y)), 0, kHeight - 1);
      const double grow = 1.0 + optics::kMarkerAreaGrowthPerMm * depth.at<float>(iy, ix);
      const double radius = kMarkerRadiusPx * std::sqrt(grow);
      const int x0 = std::max(0, static_cast<int>(std::floor(at.x - radius - 1)));
      const int x1 = std::min(kWidth - 1, static_cast<int>(std::ceil(at.x + radius + 1)));
      const int y0 = std::max(0, static_cast<int>(std::floor(at.y - radius - 1)));
      const int y1 = std::min(kHeight - 1, static_cast<int>(std::ceil(at.y + radius + 1)));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          const double dist = std::hypot(x - at.x, y - at.y);
          const double c = std::clamp(radius + 0.5 - dist, 0.0, 1.0);
          cover.at<double>(y, x) = std::max(cover.at<double>(y, x), c);
        }
      }
    }
  }

  // Noise: a fixed generator per frame, so a frame is the same every run.
  cv::Mat noise(kHeight, kWidth, CV_64FC3);
  cv::RNG rng(kNoiseSeed + static_cast<std::uint64_t>(frame) * 7919u);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, kNoiseSigma);

  cv::Mat image(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    const auto* s = shade.ptr<cv::Vec3d>(y);
    const auto* k = cover.ptr<double>(y);
    const auto* z = noise.ptr<cv::Vec3d>(y);
    auto* out = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = s[x][c] * (1.0 - k[x] * (1.0 - kMarkerAlbedo));
        out[x][c] = cv::saturate_cast<uchar>(v * 255.0 + z[x][c]);
      }
    }
  }
  return image;
}

}  // namespace tavixsdk::synth
