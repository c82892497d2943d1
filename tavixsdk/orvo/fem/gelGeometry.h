#pragma once

// The shapes of the kit's gels, in one place: the force models' data files
// are generated from these numbers at build time, and the 3D assets and
// image tools draw the same gels. Lengths in millimetres unless stated.

namespace tavixsdk::orvo::fem::geometry {

/// The hexahedral gel meshes: layers x rows x columns of nodes. Node
/// layer * kRows * kCols + row * kCols + column; layer 0 is the touch
/// surface, the last layer is bonded to the sensor body.
inline constexpr int kLayers = 3;
inline constexpr int kRows = 35;
inline constexpr int kCols = 20;
/// The marker image frame the meshes are laid out for: 0.05 mm per pixel
/// over 400 x 700 pixels, so rows lie 699 / 34 * 0.05 and columns
/// 399 / 19 * 0.05 mm apart.
inline constexpr double kMmPerPix = 0.05;
inline constexpr double kRowSpacing = 1.03;
inline constexpr double kColSpacing = 1.05;
/// Depth of each layer below the one above it, along the surface normal.
inline constexpr double kLayerDepth = 2.0;

/// Gel material: linear elastic, consistent mass; units mm, N, t, MPa.
inline constexpr double kYoungModulus = 0.4;   // MPa
inline constexpr double kPoissonRatio = 0.45;
inline constexpr double kDensity = 1.1e-9;     // t / mm³

namespace dome {
/// The top surface is the profile x = kProfileX sin s, z = kProfileZ0 +
/// kProfileZ cos s (s from 0 at the apex to pi / 2), swept along y. Rows run
/// down the profile from the apex, kRowSpacing apart along the arc; columns
/// run along +y, kColSpacing apart and centred on y = 0.
inline constexpr double kProfileX = 17.0;
inline constexpr double kProfileZ0 = 15.0;
inline constexpr double kProfileZ = 30.0;
}  // namespace dome

namespace wedge {
/// A flat block: columns along +x from kXMin to kXMax, rows along -y from
/// kYFirst to kYLast, layers at z = 0, -kLayerDepth, -2 kLayerDepth.
inline constexpr double kXMin = -8.65;
inline constexpr double kXMax = 8.65;
inline constexpr double kYFirst = 30.14;
inline constexpr double kYLast = 1.0;
}  // namespace wedge

namespace finger {
/// The initial gel depth map: offsets in centimetres along the pad's outward
/// normal, kDepthRows (theta, row 0 at the tip) x kDepthCols (phi).
inline constexpr int kDepthRows = 175;
inline constexpr int kDepthCols = 100;
/// The pad bulge: kBulge * exp(-((v - kBulgeCentre) / kBulgeWidth)²) *
/// sin²(pi u), with u and v the column and row positions scaled to 0..1.
inline constexpr double kBulge = 0.08;
inline constexpr double kBulgeCentre = 0.55;
inline constexpr double kBulgeWidth = 0.3;
}  // namespace finger

}  // namespace tavixsdk::orvo::fem::geometry
