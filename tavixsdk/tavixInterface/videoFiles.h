#pragma once

// The recorder's videos are written by the video layer (libtavixsdk_video:
// OpenCV's video writer over FFmpeg), which the core does not link: the
// layer registers its writer as it loads, and the core loads the layer the
// first time a recording asks for a video, before the recording's first
// frame.
//
// Programs that write pictures of their own (the replay demo's key frames,
// plot and GIF) borrow the layer's image writer and GIF conversion the same
// way, so they map OpenCV's image and video I/O, FFmpeg and what those bring
// only when they first write one, not at start.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

/// What the video layer lends programs that write pictures.
struct PictureWriters {
  /// Writes `image` to `path` in the format its extension names, as
  /// OpenCV's imwrite does; false when it cannot.
  std::function<bool(const std::filesystem::path& path, const cv::Mat& image)> write_image;
  /// vistane::utils::video2gif of `video` into `gif`, shown at `fps`, with
  /// those options for gifsicle.
  std::function<void(const std::filesystem::path& video, const std::filesystem::path& gif, double fps,
                     const std::vector<std::string>& optimize_options)>
      video_to_gif;
};

/// Installs the video layer's picture writers in place of any earlier ones
/// (the layer does as it loads).
/// \throws std::invalid_argument when one of them is empty.
TAVIX_EXPORT void registerPictureWriters(PictureWriters writers);

/// The registered image writer on `image`, the video layer loaded first when
/// none is registered; false when the image cannot be written.
/// \throws std::runtime_error naming the layer's library when it cannot be
/// loaded.
TAVIX_EXPORT bool writeImageFile(const std::filesystem::path& path, const cv::Mat& image);

/// The registered GIF conversion, the video layer loaded first when none is
/// registered.
/// \throws std::runtime_error naming the layer's library when it cannot be
/// loaded; video2gif's errors.
TAVIX_EXPORT void videoToGif(const std::filesystem::path& video, const std::filesystem::path& gif, double fps,
                             const std::vector<std::string>& optimize_options);

}  // namespace tavixsdk::tavixInterface
