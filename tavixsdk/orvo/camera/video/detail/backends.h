#pragma once

// Private: the video layer's back-ends, which enableVideo() registers with
// the core.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/videoBackends.h"
#include "tavixsdk/tavixInterface/videoFiles.h"

namespace tavixsdk::orvo::detail {

/// An FFmpeg input opened for `request` (videoBackends.h, av_input).
std::unique_ptr<AvInputDevice> openAvInput(const AvInputRequest& request);

/// A closed cv::VideoCapture.
std::unique_ptr<VideoCaptureDevice> openCvCapture();

/// `path` opened through OpenCV's FFmpeg back-end.
std::unique_ptr<VideoCaptureDevice> openVideoFile(const std::filesystem::path& path);

/// OpenCV's imdecode with IMREAD_COLOR.
cv::Mat decodeImage(std::span<const std::uint8_t> bytes);

/// The recorder's video: vistane::utils::CV2VideoWriter.
std::unique_ptr<tavixInterface::VideoFileWriter> openVideoFileWriter(const std::filesystem::path& path,
                                                                    cv::Size size);

/// OpenCV's imwrite (tavixInterface::PictureWriters::write_image).
bool writeImage(const std::filesystem::path& path, const cv::Mat& image);

/// vistane::utils::video2gif (tavixInterface::PictureWriters::video_to_gif).
void videoToGif(const std::filesystem::path& video, const std::filesystem::path& gif, double fps,
                const std::vector<std::string>& optimize_options);

}  // namespace tavixsdk::orvo::detail
