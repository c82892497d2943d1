#include "panel_demo/press_frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace panel_demo {
namespace {

constexpr double kMmPerPixel = 0.05;
constexpr double kSphereRadiusMm = 6.0;
constexpr double kCentreX = 200.0;
constexpr double kCentreY = 330.0;
constexpr int kMarkerPitch = 32;
constexpr int kMarkerRadius = 6;
// Light from the upper left, in image directions (x right, y down).
constexpr double kLightX = -0.6;
constexpr double kLightY = -0.8;

}  // namespace

PressRecording::PressRecording() {
  for (int r = kMarkerPitch / 2; r < kRows; r += kMarkerPitch) {
    for (int c = kMarkerPitch / 2; c < kCols; c += kMarkerPitch) markers_.emplace_back(c, r);
  }
  // Camera noise, one field shared by all frames, each frame reading it from
  // another row on.
  noise_.create(kRows + kFrames, kCols, CV_16SC3);
  cv::RNG rng(0x5eed);
  rng.fill(noise_, cv::RNG::NORMAL, 0.0, 2.0);
}

double PressRecording::depthMm(int index) {
  if (index < 8) return 0.0;
  if (index < 40) return (index - 7) / 32.0;
  if (index < 70) return 1.0;
  if (index < 105) return 1.0 - (index - 69) / 35.0;
  return 0.0;
}

double PressRecording::shearPx(int index) {
  if (index < 40) return 0.0;
  if (index < 70) return 15.0 * (index - 39) / 30.0;
  if (index < 105) return 15.0 * (1.0 - (index - 69) / 35.0);
  return 0.0;
}

cv::Mat PressRecording::frame(int index) const {
  if (index < 0 || index >= kFrames) {
    throw std::out_of_range("frame index " + std::to_string(index) + " outside 0.." + std::to_string(kFrames - 1));
  }
  const double depth = depthMm(index);
  const double shear = shearPx(index);
  cv::Mat image(kRows, kCols, CV_8UC3);

  // The gel: a soft vertical gradient, bluish; where the sphere presses in,
  // darker, and shaded by the light on its slope -(x, y) / R.
  cv::parallel_for_(cv::Range(0, kRows), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      const double fy = static_cast<double>(r) / kRows;
      const double y = (r - kCentreY) * kMmPerPixel;
      const auto* noise = noise_.ptr<cv::Vec3s>(r + index);
      auto* out = image.ptr<cv::Vec3b>(r);
      for (int c = 0; c < kCols; ++c) {
        const double x = (c - kCentreX) * kMmPerPixel;
        const double z = depth - (x * x + y * y) / (2.0 * kSphereRadiusMm);
        double shade = 0.0;
        double darker = 0.0;
        if (z > 0.0) {
          shade = 150.0 * -(x * kLightX + y * kLightY) / kSphereRadiusMm;
          darker = 25.0 * z;
        }
        out[c] = cv::Vec3b(cv::saturate_cast<uchar>(165.0 + 12.0 * fy - 0.3 * shade - darker + noise[c][0]),
                           cv::saturate_cast<uchar>(150.0 + 0.5 * shade - darker + noise[c][1]),
                           cv::saturate_cast<uchar>(128.0 - 10.0 * fy + shade - darker + noise[c][2]));
      }
    }
  }, kRows / 64.0);

  // Markers move outward under the sphere and with the shear, fading with
  // the distance from the contact.
  const double spread = 70.0;
  for (const cv::Point2f& m : markers_) {
    const double dx = m.x - kCentreX;
    const double dy = m.y - kCentreY;
    const double r = std::hypot(dx, dy);
    const double falloff = std::exp(-(r * r) / (2.0 * spread * spread));
    const double outward = 8.0 * depth * falloff;
    const double ux = (r > 1e-9 ? dx / r * outward : 0.0) + shear * falloff;
    const double uy = r > 1e-9 ? dy / r * outward : 0.0;
    cv::circle(image, cv::Point(cvRound((m.x + ux) * 16), cvRound((m.y + uy) * 16)), kMarkerRadius * 16,
               cv::Scalar(35, 35, 45), cv::FILLED, cv::LINE_AA, 4);
  }
  return image;
}

}  // namespace panel_demo
