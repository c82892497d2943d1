#pragma once

// Fixture videos written straight through FFmpeg (not through the kit's
// writers), and the frame-index code they carry in their pixels.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::vistane::utils::test {

struct FixtureParams {
  int frames = 30;
  int fps = 30;
  /// Denominator of the stream's time base (1/den); 0 leaves the muxer's
  /// choice.
  int time_base_den = 0;
  /// Frames from one key frame to the next.
  int gop = 10;
  cv::Size size{64, 48};
  /// "mpeg4" (with key frames every `gop`), "ffv1" (lossless, any size),
  /// "mjpeg" (every frame a key frame, any size) or "libx264".
  std::string codec = "mpeg4";
};

/// Writes `params.frames` frames, frame k at pts k / fps seconds, frame k
/// showing k (see frameIndex). The container comes from the file name.
void writeFixture(const std::filesystem::path& path, const FixtureParams& params);

/// A BGR image of `size` that shows `index` as eight horizontal bands, the
/// top band bit 7, white for 1 and black for 0; survives lossy coding,
/// cropping in x and scaling.
cv::Mat indexedImage(int index, cv::Size size);

/// Reads back the index of indexedImage() (BGR or gray).
int frameIndex(const cv::Mat& image);

/// Every frame of a video or GIF as decoded by OpenCV, an independent reader.
std::vector<cv::Mat> readAllFrames(const std::filesystem::path& path);

}  // namespace tavixsdk::vistane::utils::test
