#pragma once

// How much gel one pixel of a sensor type's rectified frame spans. One
// table for everything that turns rectified pixels into millimetres: the
// force models' marker shifts, the optical model behind the networks, the
// synthetic scenes and the model card. A type whose frames follow another
// scale than its force model reads every depth and shift wrong by the ratio.

#include <string_view>

namespace tavixsdk::orvo {

/// Millimetres per rectified pixel along image x (columns, the force
/// model's u) and along image y (rows, v).
struct PixelScale {
  double x;
  double y;
  constexpr bool operator==(const PixelScale&) const = default;
};

/// The dome and wedge gels: 400 pixels across 20 mm, the frame their meshes
/// are laid out for.
inline constexpr PixelScale kDomePixelMm{0.05, 0.05};
inline constexpr PixelScale kWedgePixelMm{0.05, 0.05};
/// The finger tip's 320 x 560 frame spans 8 x 12 mm: 0.025 mm across, 3 / 140
/// mm along its axis (the double 0.02142857142857143).
inline constexpr PixelScale kFingerPixelMm{0.025, 3.0 / 140};

/// The scale of sensor type `type`, chosen by name as the force model
/// factory chooses the gel: a name containing "Finger" the finger tip's,
/// "Quillon" the wedge's, any other the dome's.
constexpr PixelScale rectifiedPixelMm(std::string_view type) {
  if (type.find("Finger") != std::string_view::npos) return kFingerPixelMm;
  if (type == "Quillon") return kWedgePixelMm;
  return kDomePixelMm;
}

}  // namespace tavixsdk::orvo
