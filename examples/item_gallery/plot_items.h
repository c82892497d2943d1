#pragma once

// The gallery's data items: the deepest frame of the kit's recorded press,
// as a sensor on the replay camera estimates it, drawn as a colour surface,
// a gel slab and the marker lattice (see gallery.h for the layout).

#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/render.h"

namespace tavixsdk::examples::gallery {

struct PressPeak {
  /// The recording's frame, the first of its deepest press.
  int frame = 0;
  /// The sensor's Depth, mm, float32.
  cv::Mat depth;
  /// The sensor's Marker2D: the marker lattice, rows x columns of (x, y)
  /// in rectified pixels, float32 with 2 channels.
  cv::Mat markers;
  /// The rectified frame's size, which the markers are measured in.
  cv::Size rectified;
  /// The recording's own frame there, 8-bit BGR.
  cv::Mat image;
};

/// Replays the recording in `directory` (press.h5 with its calibration
/// demo_calib.yaml, and truth.csv, whose largest press depth names the
/// frame) through a sensor up to that frame, and reads that frame itself.
/// \throws what the replay camera and the sensor throw for a missing or
/// unreadable recording; std::runtime_error when truth.csv does not read or
/// the sensor has kept the frame for itself.
PressPeak replayPeakPress(const std::filesystem::path& directory);

/// The items of the data picture, its light first.
/// \throws std::invalid_argument when the depth map or the marker lattice
/// is empty.
std::vector<vistane::items::ItemPtr> buildPlotScene(const PressPeak& peak);

}  // namespace tavixsdk::examples::gallery
