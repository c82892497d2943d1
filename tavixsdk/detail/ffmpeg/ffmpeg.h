#pragma once

// Private to the kit: owner types for FFmpeg handles and the one checker that
// turns a negative AVERROR into the kit's exception, shared by the video
// files and the camera's FFmpeg input. Never included from a public header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

namespace tavixsdk::detail::ffmpeg {

struct InputFormatDeleter {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
// An output context owns its AVIOContext once avio_open succeeded; the
// deleter closes that too, so a half-written file is never left open.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* ctx) const {
    if (ctx->pb && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
  }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsDeleter {
  void operator()(SwsContext* ctx) const { sws_freeContext(ctx); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* dict) const { av_dict_free(&dict); }
};

using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;

/// Sends FFmpeg's log messages to the kit's log (once per process).
void routeFfmpegLog();

/// FFmpeg's text for an error code.
std::string avErrorText(int error);

/// Throws std::runtime_error "<context>: <FFmpeg's text>".
[[noreturn]] void throwAvError(int error, std::string_view context);

/// Passes a non-negative result through; a negative one throws (see above).
inline int checkAv(int result, std::string_view context) {
  if (result < 0) throwAvError(result, context);
  return result;
}

/// A dictionary holding `entries`.
DictionaryPtr makeDictionary(std::initializer_list<std::pair<const char*, const char*>> entries);

FramePtr allocFrame();
PacketPtr allocPacket();

/// Opens an output container for `path`, the format chosen from the file
/// name, with its file open for writing (an existing file is replaced).
OutputFormatPtr openOutput(const std::string& path);

/// Opens the encoder `ctx` (its fields already set) with `options` (left
/// holding what the encoder did not take), giving it global headers where the
/// container needs them, and adds a stream for it to `out` with the encoder's
/// parameters and time base.
AVStream* openEncoderStream(AVFormatContext* out, AVCodecContext* ctx, DictionaryPtr& options);

/// Feeds `frame` (null: drain) to `enc` and muxes every packet it returns
/// into `stream` of `out`, time stamps rescaled from the encoder's time base.
/// A packet without a duration gets `default_duration` (encoder ticks) first:
/// the MP4 muxer takes the last sample's length from it.
void encodeAndMux(AVFormatContext* out, AVStream* stream, AVCodecContext* enc, const AVFrame* frame,
                  int64_t default_duration);

/// Converts an 8-bit image (BGR, or gray when `gray`) into a new frame of
/// `dst_format` and `dst_size`, scaling bilinearly where the sizes differ.
/// `cache` keeps the scaler between calls.
FramePtr imageToFrame(const cv::Mat& img, bool gray, AVPixelFormat dst_format, cv::Size dst_size,
                      SwsPtr& cache);

/// A new BGR image (8-bit, 3 channels) of a decoded frame at its own size.
/// Full-range JPEG formats are converted with their range. `cache` keeps the
/// scaler between calls; `source` names the stream in the error messages.
/// \throws std::runtime_error when the frame's format cannot be converted.
cv::Mat frameToBgr(const AVFrame& frame, SwsPtr& cache, std::string_view source);

}  // namespace tavixsdk::detail::ffmpeg
