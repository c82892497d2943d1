#pragma once

// The visualisation frame showing the kit's rendered press at its deepest,
// one picture per tab: Rectify on the image tab, Depth on the surface,
// point-cloud and sensor tabs, the markers' arrows (Marker2DInit to
// Marker2D) on the quiver tab and both on the surface-with-arrows tab.

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tactile_views/pressFrames.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"

namespace tavixsdk::examples::qttools {

struct FrameShot {
  /// The tab's text ("image", "surface", ...).
  std::string tab;
  /// What grab_frame gave on it.
  cv::Mat picture;
};

/// Colours the depth over the press's whole range (the colour-map panel's
/// scale set to the deepest point, no bias), then shows `peak` on each tab
/// of `frame` in turn, the frame's window shown, and grabs it.
/// \throws std::runtime_error when a tab gives no picture; what set_data
/// throws.
std::vector<FrameShot> frameShots(vistane::qttools::VisualizeWidget& frame, const tactile::PressFrame& peak);

/// Writes each shot as DIR/frame_<tab>.png and prints "wrote PATH".
/// \returns whether every file was written.
bool writeFrameShots(const std::vector<FrameShot>& shots, const std::filesystem::path& dir);

}  // namespace tavixsdk::examples::qttools
