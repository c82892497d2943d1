#include "tavixsdk/detail/ffmpeg/ffmpeg.h"

#include <fmt/format.h>

#include <cstdarg>
#include <mutex>
#include <stdexcept>

#include "tavixsdk/utils/log.h"

namespace tavixsdk::detail::ffmpeg {

namespace {

// FFmpeg's messages go to the kit's log: its per-file banners (libx264
// prints a dozen lines per video) become debug lines, its warnings stay
// warnings.
void logFromFfmpeg(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  static const tavixsdk::utils::Logger log("ffmpeg");
  const tavixsdk::utils::LogLevel ours = level <= AV_LOG_ERROR ? tavixsdk::utils::LogLevel::Error
                                         : level <= AV_LOG_WARNING
                                             ? tavixsdk::utils::LogLevel::Warning
                                         : level <= AV_LOG_INFO ? tavixsdk::utils::LogLevel::Debug
                                                                : tavixsdk::utils::LogLevel::Off;
  if (ours == tavixsdk::utils::LogLevel::Off || !tavixsdk::utils::Logger::enabled(ours)) return;
  char line[1024];
  int print_prefix = 1;
  if (av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix) < 0) return;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log.log(ours, "{}", text);
}

// Deprecated full-range pixel formats: swscale wants the plain format plus a
// range flag, or it warns and guesses.
AVPixelFormat plainFormat(AVPixelFormat format, bool& full_range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      full_range = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      full_range = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      full_range = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      full_range = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

}  // namespace

void routeFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(logFromFfmpeg); });
}

std::string avErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0) return fmt::format("FFmpeg error {}", error);
  return text;
}

void throwAvError(int error, std::string_view context) {
  throw std::runtime_error(fmt::format("{}: {}", context, avErrorText(error)));
}

DictionaryPtr makeDictionary(std::initializer_list<std::pair<const char*, const char*>> entries) {
  DictionaryPtr dict;
  for (const auto& [key, value] : entries) {
    AVDictionary* raw = dict.release();
    const int rc = av_dict_set(&raw, key, value, 0);
    dict.reset(raw);
    checkAv(rc, "Could not set an option");
  }
  return dict;
}

FramePtr allocFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

PacketPtr allocPacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

OutputFormatPtr openOutput(const std::string& path) {
  routeFfmpegLog();
  AVFormatContext* raw = nullptr;
  const int rc = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
  OutputFormatPtr out(raw);
  if (rc < 0 || !out) {
    throwAvError(rc < 0 ? rc : AVERROR_MUXER_NOT_FOUND,
                 fmt::format("Could not find a container format for `{}`", path));
  }
  if (!(out->oformat->flags & AVFMT_NOFILE)) {
    checkAv(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE),
            fmt::format("Could not create `{}`", path));
  }
  return out;
}

AVStream* openEncoderStream(AVFormatContext* out, AVCodecContext* ctx, DictionaryPtr& options) {
  // MP4 keeps the H.264 parameter sets in the file header, not in-band; the
  // encoder must know before it is opened.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // A failed open clears ctx->codec.
  const AVCodec* codec = ctx->codec;
  AVDictionary* dict = options.release();
  const int rc = avcodec_open2(ctx, codec, &dict);
  options.reset(dict);
  checkAv(rc, fmt::format("Could not open the {} encoder", codec->name));
  AVStream* stream = avformat_new_stream(out, nullptr);
  if (!stream) throw std::bad_alloc();
  checkAv(avcodec_parameters_from_context(stream->codecpar, ctx),
          "Could not copy the encoder's parameters");
  stream->time_base = ctx->time_base;
  return stream;
}

void encodeAndMux(AVFormatContext* out, AVStream* stream, AVCodecContext* enc, const AVFrame* frame,
                  int64_t default_duration) {
  int rc = avcodec_send_frame(enc, frame);
  // A second drain finds the encoder already drained: nothing is left.
  if (!frame && rc == AVERROR_EOF) return;
  checkAv(rc, "Could not encode a frame");
  PacketPtr packet = allocPacket();
  for (;;) {
    rc = avcodec_receive_packet(enc, packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    checkAv(rc, "Could not encode a frame");
    if (packet->duration <= 0) packet->duration = default_duration;
    av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // Takes the packet's reference, whatever the result.
    checkAv(av_interleaved_write_frame(out, packet.get()),
            fmt::format("Could not write to `{}`", out->url ? out->url : ""));
  }
}

FramePtr imageToFrame(const cv::Mat& img, bool gray, AVPixelFormat dst_format, cv::Size dst_size,
                      SwsPtr& cache) {
  FramePtr frame = allocFrame();
  frame->format = dst_format;
  frame->width = dst_size.width;
  frame->height = dst_size.height;
  checkAv(av_frame_get_buffer(frame.get(), 0), "Could not allocate a video frame");
  const AVPixelFormat src_format = gray ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR24;
  SwsContext* ctx =
      sws_getCachedContext(cache.release(), img.cols, img.rows, src_format, dst_size.width,
                           dst_size.height, dst_format, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    throw std::runtime_error(fmt::format("Cannot convert a {}x{} image to {}x{} {}", img.cols,
                                         img.rows, dst_size.width, dst_size.height,
                                         av_get_pix_fmt_name(dst_format)));
  }
  cache.reset(ctx);
  // swscale reads whole blocks of pixels, past the end of a row sized to the
  // image (and of the last row's allocation): the image is copied into a
  // frame with FFmpeg's row alignment and tail padding first.
  FramePtr src = allocFrame();
  src->format = src_format;
  src->width = img.cols;
  src->height = img.rows;
  checkAv(av_frame_get_buffer(src.get(), 0), "Could not allocate a video frame");
  av_image_copy_plane(src->data[0], src->linesize[0], img.data, static_cast<int>(img.step[0]),
                      img.cols * static_cast<int>(img.elemSize()), img.rows);
  checkAv(sws_scale(ctx, src->data, src->linesize, 0, img.rows, frame->data, frame->linesize),
          "Could not convert an image");
  return frame;
}

cv::Mat frameToBgr(const AVFrame& frame, SwsPtr& cache, std::string_view source) {
  bool full_range = frame.color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat src = plainFormat(static_cast<AVPixelFormat>(frame.format), full_range);
  SwsContext* ctx =
      sws_getCachedContext(cache.release(), frame.width, frame.height, src, frame.width,
                           frame.height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    throw std::runtime_error(fmt::format("Cannot convert {} frames of `{}` to bgr24.",
                                         av_get_pix_fmt_name(src), source));
  }
  cache.reset(ctx);
  int* inv_table = nullptr;
  int* table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(ctx, &inv_table, &src_range, &table, &dst_range, &brightness,
                               &contrast, &saturation) >= 0 &&
      src_range != static_cast<int>(full_range)) {
    sws_setColorspaceDetails(ctx, inv_table, full_range, table, dst_range, brightness, contrast,
                             saturation);
  }
  // swscale's vector code writes whole blocks of pixels, past the end of a
  // row sized to the image: it gets a frame with FFmpeg's own row alignment
  // and tail padding, and the pixels are copied out of it.
  FramePtr bgr = allocFrame();
  bgr->format = AV_PIX_FMT_BGR24;
  bgr->width = frame.width;
  bgr->height = frame.height;
  checkAv(av_frame_get_buffer(bgr.get(), 0), fmt::format("Could not convert a frame of `{}`", source));
  checkAv(sws_scale(ctx, frame.data, frame.linesize, 0, frame.height, bgr->data, bgr->linesize),
          fmt::format("Could not convert a frame of `{}`", source));
  cv::Mat image(frame.height, frame.width, CV_8UC3);
  av_image_copy_plane(image.data, static_cast<int>(image.step[0]), bgr->data[0], bgr->linesize[0],
                      frame.width * 3, frame.height);
  return image;
}

}  // namespace tavixsdk::detail::ffmpeg
