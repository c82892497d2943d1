#pragma once

// What the tuner tests share: the test's application on its own X server,
// and small clips written straight through FFmpeg (not through the kit's
// writers) whose frames carry their index in their pixels.

#include <filesystem>

#include <QApplication>
#include <QIcon>
#include <QImage>

#include <opencv2/core.hpp>

namespace tavixsdk::vistane::parameter_tuner::test {

/// The test executable's application on the test's X server.
QApplication& app();

struct ClipParams {
  int frames = 72;
  int fps = 24;
  /// Odd on purpose: real cameras and crops give such sizes.
  cv::Size size{701, 401};
};

/// Writes an MJPEG video (container from the name): frame k at k / fps
/// seconds, showing k (see frameIndex).
void writeMjpegClip(const std::filesystem::path& path, const ClipParams& params = {});

/// The index a frame of writeMjpegClip() shows.
int frameIndex(const cv::Mat& image);

/// The icon drawn at 32 × 32, for comparing icons by what they show.
QImage iconPixels(const QIcon& icon);

}  // namespace tavixsdk::vistane::parameter_tuner::test
