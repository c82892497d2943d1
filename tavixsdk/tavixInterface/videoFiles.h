#pragma once

// The recorder's videos are written by the video layer (libtavixsdk_video:
// OpenCV's video writer over FFmpeg), which the core does not link: the
// layer registers its writer as it loads, and the core loads the layer the
// first time a recording asks for a video, before the recording's first
// frame.

#include <filesystem>
#include <functional>
#include <memory>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::tavixInterface {

/// One video file being written, frame after frame at the file's fixed rate.
class TAVIX_EXPORT VideoFileWriter {
 public:
  virtual ~VideoFileWriter();
  /// Appends `frame` (8-bit BGR or gray, scaled to the file's frame size).
  virtual void write(const cv::Mat& frame) = 0;
  /// Finishes the file; later writes are ignored, a second call does nothing.
  virtual void release() = 0;
};

/// Opens the "mp4v" video at `path` of frames of `size`, at 30 frames per
/// second. Throws when the file cannot be opened for writing.
using VideoFileWriterMaker =
    std::function<std::unique_ptr<VideoFileWriter>(const std::filesystem::path& path, cv::Size size)>;

/// Installs the maker of the recorder's videos in place of any earlier one
/// (the video layer does as it loads).
/// \throws std::invalid_argument for an empty maker.
TAVIX_EXPORT void registerVideoFileWriter(VideoFileWriterMaker make);

/// A video writer from the registered maker, the video layer loaded first
/// when none is registered.
/// \throws std::runtime_error naming the layer's library when it cannot be
/// loaded; the maker's errors.
TAVIX_EXPORT std::unique_ptr<VideoFileWriter> openVideoFileWriter(const std::filesystem::path& path,
                                                                  cv::Size size);

}  // namespace tavixsdk::tavixInterface
