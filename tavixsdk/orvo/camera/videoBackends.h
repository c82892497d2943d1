#pragma once

// The cameras' video back-ends come from the video layer (libtavixsdk_video:
// OpenCV's capture and image I/O, FFmpeg), which the core does not link. The
// layer registers them as it loads; the core loads the layer the first time
// a camera needs one: a USB camera opened, a video file replayed, a recorded
// frame stored in another format than the kit's JPEG.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraBackend.h"

namespace tavixsdk::orvo {

/// The calls the FFmpeg camera back-end and the liveness probe make on an
/// open FFmpeg input: its first video stream and that stream's decoder.
class TAVIX_EXPORT AvInputDevice {
 public:
  virtual ~AvInputDevice();
  /// Reads and decodes packets of the video stream until a frame comes out,
  /// as a new BGR image; the input blocks until the device delivers. nullopt
  /// once the stream has ended (then always).
  /// \throws std::runtime_error on read, decode and conversion errors.
  virtual std::optional<cv::Mat> readBgr() = 0;
  /// Whether a frame decodes before the stream ends (the probe's question);
  /// the frame itself is not converted.
  virtual bool decodesFrame() = 0;
  /// The codec tag of the decoder as four characters (bytes that are not
  /// printable written as "[<code>]").
  virtual std::string codecTag() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

/// What the video layer lends the cameras.
struct VideoBackends {
  /// A closed cv::VideoCapture (makeOpenCvCapture's).
  std::function<std::unique_ptr<VideoCaptureDevice>()> capture;
  /// A video file opened through OpenCV's FFmpeg back-end, the replay
  /// camera's source; a file that does not open gives a capture whose reads
  /// fail.
  std::function<std::unique_ptr<VideoCaptureDevice>(const std::filesystem::path&)> video_file;
  /// An FFmpeg input opened for `request`.
  /// \throws std::runtime_error when the input, its video stream or its
  /// decoder cannot be opened.
  std::function<std::unique_ptr<AvInputDevice>(const AvInputRequest&)> av_input;
  /// An encoded image decoded into 8-bit BGR as OpenCV's imdecode with
  /// IMREAD_COLOR does; empty when it does not decode.
  std::function<cv::Mat(std::span<const std::uint8_t>)> decode_image;
};

/// Installs the video layer's back-ends in place of any earlier ones (the
/// layer does as it loads).
/// \throws std::invalid_argument when one of them is empty.
TAVIX_EXPORT void registerVideoBackends(VideoBackends backends);

namespace detail {

/// The registered back-ends, the video layer loaded first when none are.
/// \throws std::runtime_error naming the layer's library when it cannot be
/// loaded.
std::shared_ptr<const VideoBackends> videoBackends();

}  // namespace detail

}  // namespace tavixsdk::orvo
