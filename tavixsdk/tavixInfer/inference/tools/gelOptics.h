#pragma once

// The optical model behind the kit's reference networks, and behind any
// synthetic sensor image made to exercise them. One place, so the networks
// and the images agree.
//
// Geometry: x along image columns, y along image rows (down), z towards the
// camera. The gel surface is z = d(x, y), the indentation depth in mm,
// positive where pressed in; its normal, seen from the camera, is
// n = (-dd/dx, -dd/dy, 1) / |.|.
//
// Shading: three coloured lights, one per image channel (blue, green, red),
// each lighting its own channel only (Lambertian):
//
//   I_c = ambient_c + strength_c * max(0, l_c . n)
//
// with l_c the unit vector towards light c. Linearised for small slopes,
// the change against the flat gel is dI_c ~= -strength_c * l_c,xy . grad d.
//
// Markers: dark dots on the gel; their apparent area grows as the gel is
// pressed towards the camera.

#include <array>
#include <cmath>
#include <numbers>

#include "tavixsdk/orvo/pixelScale.h"

namespace tavixsdk::tavixInfer::optics {

/// Physical size of one pixel of a sensor type's rectified frame: the
/// force model's, so that a slope the shading shows and a shift the markers
/// show are read in the millimetres the force model takes them in.
using orvo::PixelScale;
using orvo::rectifiedPixelMm;

struct ColouredLight {
  double azimuth_deg;    ///< direction in the image plane, from +x towards +y
  double elevation_deg;  ///< above the gel plane
  double strength;
  double ambient;
};

/// Blue, green and red, 120 degrees apart.
inline constexpr std::array<ColouredLight, 3> kLights{{
    {90.0, 35.0, 0.60, 0.15},
    {210.0, 35.0, 0.62, 0.14},
    {330.0, 35.0, 0.58, 0.16},
}};

/// Unit vector towards light `c`.
inline std::array<double, 3> lightDirection(int c) {
  const double az = kLights[c].azimuth_deg * std::numbers::pi / 180.0;
  const double el = kLights[c].elevation_deg * std::numbers::pi / 180.0;
  return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

/// Diameter of a marker dot in rectified pixels.
inline constexpr double kMarkerDiameterPx = 10.0;
/// Relative growth of a marker's apparent area per mm of indentation.
inline constexpr double kMarkerAreaGrowthPerMm = 0.5;

/// The processing graph's object enhancement: (marker-free - reference) *
/// gain + grey, clipped to 0..1.
inline constexpr double kEnhanceGain = 2.5;
inline constexpr double kEnhanceGrey = 110.0 / 255.0;

/// The marker flow's unit: the graph multiplies flow by this many pixels.
inline constexpr double kFlowUnitPx = 60.0;

}  // namespace tavixsdk::tavixInfer::optics
