#pragma once

// The press the kit's main job replays: a 6 mm sphere pressed 1.0 mm into
// the gel at (200, 330), held while it shears 15 px along x, and released,
// filmed at 30 Hz as 400 x 700 BGR rectified frames of the dome gel (0.05 mm
// per pixel, pixelScale.h).
// Frames are shaded as the reference networks assume (three coloured
// lights, Lambertian, tavixInfer/inference/tools/gelOptics.h), carry dark
// marker dots on a regular lattice that the gel's in-plane displacement
// moves and whose apparent area grows with the local indentation, and get
// camera noise: the optics of gelRender.h, which the random scenes
// (sceneGen.h) share. Everything here is a pure function of the frame index.

#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/tools/gelOptics.h"
#include "tavixsdk/tavixInfer/markerConfig.h"
#include "tools/synth/gelRender.h"

namespace tavixsdk::synth {

/// The sensor type whose gel and calibration the press is made for.
inline constexpr std::string_view kPressType = "Orvo";
inline constexpr int kFrames = 120;
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 700;
inline constexpr double kFrameRateHz = 30.0;
inline constexpr double kSphereRadiusMm = 6.0;
inline constexpr double kPeakDepthMm = 1.0;
inline constexpr double kShearPx = 15.0;
inline const cv::Point2d kContactCentre{200.0, 330.0};
/// Radius of a marker dot at rest, pixels.
inline constexpr double kMarkerRadiusPx = gelrender::kMarkerRadiusPx;

/// The phases: 8 frames at rest, 32 pressing, 30 holding while shearing,
/// 35 releasing, 15 at rest.
inline constexpr int kRestEnd = 8;
inline constexpr int kPressEnd = 40;
inline constexpr int kShearEnd = 70;
inline constexpr int kReleaseEnd = 105;
/// The frames a viewer looks at: rest (after the two a sensor takes for its
/// reference and its marker check), the deepest press before the shear, the
/// largest shear.
inline constexpr int kRestFrame = 4;
inline constexpr int kPeakPressFrame = kPressEnd - 1;
inline constexpr int kPeakShearFrame = kShearEnd - 1;

/// What the renderer knows of one frame.
struct Truth {
  int frame = 0;
  double time_s = 0;
  /// Depth of the sphere's lowest point below the rest surface, mm.
  double depth_mm = 0;
  /// Where the sphere's axis meets the gel, pixels.
  cv::Point2d centre;
  /// The sphere's (and the stuck contact's) shift along x, pixels.
  double shear_px = 0;
  /// Radius of the contact, pixels (0 at rest).
  double contact_radius_px = 0;
};

Truth truth(int frame);

/// The marker lattice the frames show, as the calibration's MarkerConfig.
tavixInfer::MarkerConfig markerLayout();

/// The true indentation of `frame`, mm, kHeight x kWidth, float32.
cv::Mat depthMap(int frame);

/// The in-plane displacement of the gel surface at `p` (pixels) in `frame`.
cv::Point2d displacement(int frame, cv::Point2d p);

/// Frame `frame`, 8-bit BGR, before encoding.
/// \throws std::out_of_range outside 0 .. kFrames - 1.
cv::Mat render(int frame);

}  // namespace tavixsdk::synth
