#pragma once

// The recording files a sensor's recorder writes and a replay camera reads:
// names, HDF5 layout and the block exchange of stored frames. docs/recording.md
// describes the same format for readers outside the kit.
//
// In the recording directory, with <serial> the sensor's serial number as one
// safe file-name component ("None" without one) and <date> the local start
// time as "%Y_%m_%d_%H_%M_%S" (plus "_1", "_2" … when a name is taken):
//   sensor_<serial>_stamped_data_<date>.h5
//   sensor_<serial>_diff_video_<date>.mp4    (when Difference is recorded)
//   sensor_<serial>_depth_video_<date>.mp4   (when Depth is recorded)
//
// The HDF5 file holds, in its root group, without attributes or filters,
// every dataset chunked and unlimited along its sample axis:
//   "timestamps"    1-D, compound of 9 bytes: "timestamp_ns" little-endian
//                   int64 at offset 0, "frame_type" 1-byte null-padded ASCII
//                   string at offset 8 (always "I"); one row per sample.
//   "rectify_data"  1-D, variable-length sequences of uint8 (not strings):
//                   the JPEG stream (quality 90) of the rectified frame with
//                   its first two blocks of kBlockBytes exchanged.
//   "marker_data"   float32, the Marker2D value's shape plus a last axis of
//                   samples (26 x 14 x 2 x n for the kit's grid).
// Row k of every dataset and frame k of each video belong to one sample.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace tavixsdk::tavixInterface::recording {

/// Length B of the two leading blocks that change places in a stored frame.
/// A frame shorter than 2 B is stored as it is.
inline constexpr std::size_t kBlockBytes = 256;

inline constexpr std::string_view kRectifyData = "rectify_data";
inline constexpr std::string_view kTimestamps = "timestamps";
inline constexpr std::string_view kMarkerData = "marker_data";
inline constexpr std::string_view kTimestampField = "timestamp_ns";
inline constexpr std::string_view kFrameTypeField = "frame_type";
/// Bytes of one "timestamps" row on disk (no padding).
inline constexpr std::size_t kTimestampRowBytes = 9;
inline constexpr char kFrameType = 'I';

inline constexpr int kJpegQuality = 90;
/// Frame size of both videos (width, height), their rate and codec.
inline constexpr int kVideoWidth = 400;
inline constexpr int kVideoHeight = 700;
inline constexpr double kVideoFps = 30.0;
inline constexpr std::string_view kVideoFourcc = "mp4v";
/// Depth (mm) to the 8-bit samples of the depth video.
inline constexpr float kDepthScale = 170.0f;

inline constexpr std::string_view kDateFormat = "%Y_%m_%d_%H_%M_%S";

/// Exchanges bytes [0, B) and [B, 2B) in place; nothing for fewer than 2 B
/// bytes. Its own inverse: a reader calls it on a stored row to get the JPEG
/// stream back.
TAVIX_EXPORT void exchangeBlocks(std::span<std::uint8_t> bytes) noexcept;

/// `image` as the JPEG stream of a stored frame, at kJpegQuality: byte for
/// byte what OpenCV's imencode(".jpg", image, {IMWRITE_JPEG_QUALITY,
/// kJpegQuality}) writes (the same libjpeg with the same settings; baseline,
/// 4:2:0). One channel is stored gray, three are BGR, a fourth is dropped;
/// another depth is saturated to 8 bits first.
/// \throws std::invalid_argument for an empty image or another channel count;
/// std::runtime_error when the encoder fails.
TAVIX_EXPORT std::vector<std::uint8_t> encodeFrame(const cv::Mat& image);

/// A stored frame's JPEG stream (its blocks exchanged back) decoded into
/// 8-bit BGR exactly as OpenCV's imdecode(IMREAD_COLOR) decodes it. nullopt
/// for a stream this decoder leaves to OpenCV's image I/O: one that is no
/// JPEG, a CMYK one, or one with an Exif block (whose orientation OpenCV
/// applies). An empty image for a JPEG that does not decode, is cut short
/// (ends before its end-of-image marker: OpenCV would make up the rows it
/// never read), or is wider or taller than 2^20 pixels or larger than 2^30.
TAVIX_EXPORT std::optional<cv::Mat> decodeFrame(std::span<const std::uint8_t> jpeg);

/// A depth map (one channel, mm) as the depth video's 8-bit samples: each
/// value times 170, clamped to 0..255 and truncated; NaN gives 0.
/// \throws std::invalid_argument for more than one channel.
TAVIX_EXPORT cv::Mat depthFrame(const cv::Mat& depth);

/// A serial number as one file-name component: letters, digits, "-", "_" and
/// "." kept, every other character (a UTF-8 sequence counts as one) becoming
/// "_"; "None" without a serial number.
TAVIX_EXPORT std::string serialComponent(const std::optional<std::string>& serial_number);

/// The three file names of one recording; `suffix` 0 adds nothing, n adds
/// "_n" after the date.
struct RecordingNames {
  std::string h5;
  std::string diff_video;
  std::string depth_video;
};
TAVIX_EXPORT RecordingNames recordingNames(std::string_view serial_component,
                                           std::string_view formatted_datetime, int suffix = 0);

}  // namespace tavixsdk::tavixInterface::recording
