#pragma once

// The item gallery's fixed scenes: where the camera looks from, the
// background, and what a check of the written pictures projects on its own.
// The lit items (lengths in cm, as the sensor models are drawn) hold the
// force arrow; the data items the colour surface of the press's depth.

#include <array>

namespace tavixsdk::examples::gallery {

inline constexpr int kWidth = 800;
inline constexpr int kHeight = 600;
/// RGB, 0..255.
inline constexpr std::array<int, 3> kBackground{34, 38, 46};
inline constexpr std::array<double, 3> kEye{0.0, -8.0, 5.5};
inline constexpr std::array<double, 3> kCenter{0.2, 0.0, 0.6};
inline constexpr std::array<double, 3> kUp{0.0, 0.0, 1.0};
/// Vertical field of view, degrees.
inline constexpr double kFovDeg = 45.0;
/// The force arrow (red) and the torque arrow (blue) start at the same
/// point.
inline constexpr std::array<double, 3> kArrowStart{0.6, -1.4, 0.05};
inline constexpr std::array<double, 3> kForce{0.35, 0.2, 2.0};
inline constexpr std::array<double, 3> kTorque{1.4, 0.0, 0.35};
/// Shaft radius of both arrows.
inline constexpr double kArrowWidth = 0.07;

/// The data items' picture: the deepest frame of the kit's recorded press
/// (the data tree's demo/press), seen by the same lens from the front. From
/// left to right: the sensor's Depth as a colour surface in the cool-warm
/// map (red at the deepest point), the gel slab pressed in by it, and its
/// markers as points on a 3D grid of the marker lattice pressed in.
inline constexpr std::array<double, 3> kPlotEye{0.0, -3.6, 3.3};
inline constexpr std::array<double, 3> kPlotCenter{0.0, 0.05, 0.0};
/// The colour surface: its width (the map's columns), where its centre
/// lies, and how many times its heights are raised over the map's own
/// scale (a height of 1 is one column's width).
inline constexpr double kSurfaceWidth = 1.2;
inline constexpr std::array<double, 3> kSurfaceAt{-1.45, 0.0, 0.0};
inline constexpr double kSurfaceRelief = 25.0;

}  // namespace tavixsdk::examples::gallery
