#pragma once

// Frames of the kit's rendered press (data tree, demo/press) as the kit
// estimates them: the recording replayed through a Sensor on the replay
// camera, one request per frame, keeping the frames asked for.

#include <filesystem>
#include <map>
#include <span>

#include <opencv2/core.hpp>

namespace tavixsdk::examples::tactile {

/// What the views show of one frame.
struct PressFrame {
  /// Depth, rows x columns (700 x 400 for the dome sensor).
  cv::Mat depth;
  /// Marker2DInit and Marker2D as n x 3 double rows (x, y, 0), in the same
  /// marker order.
  cv::Mat marker_init;
  cv::Mat marker;
  /// Rectify: the rectified camera image, rows x columns x 3 BGR.
  cv::Mat rectify;
};

/// Marker grid rows x cols x 2 as n x 3 double rows with z 0.
cv::Mat markerPoints(const cv::Mat& grid);

/// Replays the recording in `data_dir` (press.h5, demo_calib.yaml) up to the
/// last frame of `keep` and returns those frames by number. A frame the
/// sensor took for its own reference is replaced by the first one it hands
/// out.
/// \throws what the sensor throws; std::runtime_error when no replay camera
/// was opened.
std::map<int, PressFrame> replayPressFrames(const std::filesystem::path& data_dir,
                                            std::span<const int> keep);

}  // namespace tavixsdk::examples::tactile
