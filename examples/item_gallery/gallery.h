#pragma once

// The item gallery's fixed scene (lengths in cm, as the sensor models are
// drawn): where the camera looks from, the background and the force arrow,
// which a check of the written picture projects on its own.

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

}  // namespace tavixsdk::examples::gallery
