/*
 * Computes what expose() combines for each frame: the lit gel's brightness and the share of each
 * pixel that dots hide. markerDots runs first, once per frame, fixing each dot's radius and
 * clipped pixel box. shadeRow and coverRow then fill one caller-owned row per call, and coverRow
 * trusts those boxes to stay within the row.
 */
#include "tools/synth/gelRender.h"

#include <array>
#include <cmath>

namespace tavixsdk::synth::gelrender {

namespace gel = tavixInfer::optics;

void shadeRow(const cv::Mat& depth_mm, gel::PixelScale scale, int y, cv::Vec3d* o) {
  CV_Assert(depth_mm.type() == CV_32F);
  const int rows = depth_mm.rows, cols = depth_mm.cols;
  static const std::array<std::array<double, 3>, 3> light = [] {
    std::array<std::array<double, 3>, 3> l{};
    for (int c = 0; c < 3; ++c) l[c] = gel::lightDirection(c);
    return l;
  }();
  // Most of a frame is flat gel: its brightness once, exactly as the loop
  // below would compute it for a zero slope.
  static const cv::Vec3d flat = [] {
    cv::Vec3d f;
    for (int c = 0; c < 3; ++c) {
      f[c] = gel::kLights[c].ambient + gel::kLights[c].strength * std::max(0.0, light[c][2] * 1.0);
    }
    return f;
  }();
  // On the first and last rows a neighbour is clamped, so the difference turns one-sided and its
  // span drops from 2 to 1.
  const int yu = std::max(y - 1, 0), yd = std::min(y + 1, rows - 1);
  const auto* up = depth_mm.ptr<float>(yu);
  const auto* row = depth_mm.ptr<float>(y);
  const auto* down = depth_mm.ptr<float>(yd);
  for (int x = 0; x < cols; ++x) {
    const int xl = std::max(x - 1, 0), xr = std::min(x + 1, cols - 1);
    const float ddx = row[xr] - row[xl];
    const float ddy = down[x] - up[x];
    if (ddx == 0 && ddy == 0) {
      o[x] = flat;
      continue;
    }
    const double gx = ddx / ((xr - xl) * scale.x);
    const double gy = ddy / ((yd - yu) * scale.y);
    const double norm = std::sqrt(gx * gx + gy * gy + 1.0);
    // Slopes 0.75 and 0 give norm 1.25 and the unit normal (-0.6, 0, 0.8).
    const double n[3] = {-gx / norm, -gy / norm, 1.0 / norm};
    for (int c = 0; c < 3; ++c) {
      const double lambert = light[c][0] * n[0] + light[c][1] * n[1] + light[c][2] * n[2];
      o[x][c] = gel::kLights[c].ambient + gel::kLights[c].strength * std::max(0.0, lambert);
    }
  }
}

std::vector<Dot> markerDots(const cv::Mat& depth_mm, const std::vector<cv::Point2d>& centres) {
  const int rows = depth_mm.rows, cols = depth_mm.cols;
  std::vector<Dot> dots;
  dots.reserve(centres.size());
  for (const cv::Point2d& at : centres) {
    // Only the depth lookup is clamped; the dot keeps its true centre, even off the frame.
    const int ix = std::clamp(static_cast<int>(std::lround(at.x)), 0, cols - 1);
    const int iy = std::clamp(static_cast<int>(std::lround(at.y)), 0, rows - 1);
    const double grow = 1.0 + gel::kMarkerAreaGrowthPerMm * depth_mm.at<float>(iy, ix);
    // Area grows linearly with depth, so the radius takes the root: 1.44 times the area is 1.2
    // times the radius.
    const double radius = kMarkerRadiusPx * std::sqrt(grow);
    Dot d{at, radius, 0, 0, 0, 0};
    // A dot wholly off the frame gets x0 > x1 or y0 > y1, so coverRow draws nothing.
    d.x0 = std::max(0, static_cast<int>(std::floor(at.x - radius - 1)));
    d.x1 = std::min(cols - 1, static_cast<int>(std::ceil(at.x + radius + 1)));
    d.y0 = std::max(0, static_cast<int>(std::floor(at.y - radius - 1)));
    d.y1 = std::min(rows - 1, static_cast<int>(std::ceil(at.y + radius + 1)));
    dots.push_back(d);
  }
  return dots;
}

void coverRow(const std::vector<Dot>& dots, int y, double* k, int cols) {
  std::fill(k, k + cols, 0.0);
  for (const Dot& d : dots) {
    if (y < d.y0 || y > d.y1) continue;
    for (int x = d.x0; x <= d.x1; ++x) {
      const double dist = std::hypot(x - d.at.x, y - d.at.y);
      // The edge fades over one pixel: at radius 5, distance 4.5 gives 1, 5 gives 0.5 and 5.5
      // gives 0.
      const double c = std::clamp(d.radius + 0.5 - dist, 0.0, 1.0);
      // Overlapping dots take the larger cover, not the sum, keeping it within 1.
      k[x] = std::max(k[x], c);
    }
  }
}

}  // namespace tavixsdk::synth::gelrender
