#pragma once

// Private: the FFmpeg video4linux input that the MJPEG camera back-end reads
// and the liveness probe tests, opened and decoded the same way by both.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/detail/ffmpeg/ffmpeg.h"

namespace tavixsdk::orvo::detail {

namespace av = tavixsdk::detail::ffmpeg;

/// "/dev/video<cam_id>".
std::string videoDevicePath(int cam_id);

/// The device asked for MJPEG frames of `size` ("input_format" = "mjpeg",
/// "video_size" = "<w>x<h>"): the probe's request and the back-end's first.
AvInputRequest mjpegRequest(int cam_id, cv::Size size);

/// The device in its current format and size (no options): the fallback.
AvInputRequest plainRequest(int cam_id);

/// An open FFmpeg input and the decoder of its first video stream.
class AvInput {
 public:
  /// \throws std::runtime_error when the input, its video stream or its
  /// decoder cannot be opened.
  explicit AvInput(const AvInputRequest& request);

  AvInput(const AvInput&) = delete;
  AvInput& operator=(const AvInput&) = delete;

  /// Reads and decodes packets of the video stream until a frame comes out;
  /// the input blocks until the device delivers. nullopt once the stream has
  /// ended (then always).
  /// \throws std::runtime_error on read, decode and conversion errors.
  std::optional<cv::Mat> readBgr();

  /// Whether a frame decodes before the stream ends (the probe's question);
  /// the frame itself is not converted.
  bool decodesFrame();

  /// The codec tag of the first stream's decoder as four characters (bytes
  /// that are not printable written as "[<code>]").
  std::string codecTag() const;
  int width() const;
  int height() const;

 private:
  av::FramePtr decodeNext();

  std::string url_;
  // The decoder and the scaler are released before the input they read.
  av::InputFormatPtr input_;
  av::CodecContextPtr decoder_;
  av::SwsPtr to_bgr_;
  int stream_index_ = -1;
  bool flushed_ = false;
};

}  // namespace tavixsdk::orvo::detail
