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

/// The scene items' picture: framing items on a ground grid seen from the
/// front and above. At the back the plain box and the textured box, a
/// label over the textured one that keeps its size on screen, and a world
/// axis in the far left corner; in front the press at its deepest on both
/// gels (the fingertip's curved one on the left, the wedge's flat one in
/// the middle), the shadowed grid as a mat on the right and a label lying
/// on the ground. Over the view: the recorded frame in the upper left, a
/// label in the lower left and the pinned axis in the upper right.
inline constexpr std::array<double, 3> kSceneEye{0.0, -11.0, 8.5};
inline constexpr std::array<double, 3> kSceneCenter{0.0, 0.3, 0.0};
/// The ground grid: its extent along x and y, one line a unit.
inline constexpr std::array<double, 2> kGroundSize{10, 8};
/// The shadowed grid: extent, line spacing, where its centre lies (just
/// above the ground) and the width of its fading border.
inline constexpr std::array<double, 2> kMatSize{2.1, 2.0};
inline constexpr std::array<double, 2> kMatSpacing{0.35, 0.4};
inline constexpr std::array<double, 3> kMatAt{3.75, -1.5, 0.02};
inline constexpr double kMatShadowWidth = 0.5;
/// The world axis's origin and length; the pinned axis is the kit's
/// default corner gizmo of this length.
inline constexpr std::array<double, 3> kWorldAxisAt{-4.6, 3.2, 0.02};
inline constexpr double kWorldAxisSize = 1.2;
inline constexpr double kPinnedAxisSize = 0.7;
/// Where a pinned axis's origin shows, normalised device coordinates.
inline constexpr std::array<double, 2> kPinnedCorner{0.75, 0.75};
/// The plain box (unit cube, the item's own colour) and the textured box.
inline constexpr std::array<double, 3> kBoxAt{-2.5, 2.0, 0.5};
inline constexpr std::array<double, 3> kBoxColor{1.0, 0.5, 0.31};
inline constexpr std::array<double, 3> kTexturedBoxAt{-0.6, 2.4, 0.6};
inline constexpr double kTexturedBoxSize = 1.2;
/// The boxes' own light, fixed in the world.
inline constexpr std::array<double, 3> kBoxLight{3, 2, 2};
/// The recorded frame over the view, unscaled: resized to this many
/// pixels first, its upper-left corner this many pixels from the view's.
inline constexpr int kOverlayWidth = 143;
inline constexpr int kOverlayHeight = 250;
inline constexpr int kOverlayMargin = 10;
/// The gels: where the fingertip's curved gel (a quarter ellipsoid on the
/// ground, its open section at the back) and the wedge's flat gel (raised,
/// so its dent stays above the ground) have their origin.
inline constexpr std::array<double, 3> kFingertipAt{-1.8, -0.4, 0.0};
inline constexpr std::array<double, 3> kWedgeAt{1.15, -3.3, 0.25};

}  // namespace tavixsdk::examples::gallery
