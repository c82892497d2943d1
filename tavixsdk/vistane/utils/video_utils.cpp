#include "tavixsdk/vistane/utils/video_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tavixsdk/utils/log.h"
#include "tavixsdk/detail/ffmpeg/ffmpeg.h"

namespace tavixsdk::vistane::utils {

namespace av = tavixsdk::detail::ffmpeg;

namespace {

const tavixsdk::utils::Logger& logger() {
  static const tavixsdk::utils::Logger log("vistane.utils");
  return log;
}

// Ticks beyond this are out of any real stream; clamping keeps the integer
// arithmetic on positions free of overflow.
constexpr double kMaxTicks = 4.0e18;

// Truncates toward zero, as the positions' integer conversions do.
int64_t truncTicks(double value, const char* what) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(fmt::format("{} must be a finite number, not {}", what, value));
  }
  return static_cast<int64_t>(std::trunc(std::clamp(value, -kMaxTicks, kMaxTicks)));
}

[[noreturn]] void throwEndOfStream() { throw std::runtime_error("End of the video stream."); }

}  // namespace

namespace detail {

// The reader state is built from the FFmpeg owner types throughout.
using namespace tavixsdk::detail::ffmpeg;

class DecodePass;

// Everything a reader owns. Passes and generators hold it (or a pointer into
// it while a holder lives), so a generator can outlive the reader object.
struct ReaderState {
  std::string path;
  // Declared before the decoder and the passes that use it: destroyed last.
  InputFormatPtr container;
  CodecContextPtr decoder;
  AVStream* stream = nullptr;
  PacketPtr packet;
  SwsPtr to_bgr;
  // The demuxer has hit the end / the decoder has given its last frame.
  bool demux_ended = false;
  bool decoder_ended = false;

  int width = 0;
  int height = 0;
  std::unique_ptr<DecodePass> generator;  // the reader's current pass
  double average_rate = 0;
  double time_base = 0;
  AVRational exact_time_base{0, 1};
  double index_base = 0;
  int64_t total_frames = -1;
  double duration = 0;
  int64_t pts_cur = 0;
  int64_t pts_0 = 0;

  ~ReaderState();

  bool released() const { return !container; }
  void ensureOpen() const {
    if (released()) throw std::logic_error("The video reader has been released.");
  }

  // Seconds of `pts` with the exact time base, rounded once.
  double seconds(int64_t pts) const {
    const __int128 num = static_cast<__int128>(pts) * exact_time_base.num;
    return static_cast<double>(num) / exact_time_base.den;
  }

  int64_t framePts(const AVFrame& frame) const {
    int64_t pts = frame.pts;
    if (pts == AV_NOPTS_VALUE) pts = frame.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) {
      throw std::runtime_error(fmt::format("A frame of `{}` has no presentation time.", path));
    }
    return pts;
  }

  // Whether a frame `ticks` after the last yielded one is due at `fps`.
  // Stamps are the frame times rounded to the time base (30 fps in 1/1000
  // gives gaps of 33 and 34 ms), so the gap is judged with a tick of
  // tolerance, half for each stamp. At or above the stream's own rate every
  // frame is due: a frame never comes more often than the stream's.
  bool spacedEnough(int64_t ticks, double fps) const {
    if (fps >= average_rate) return true;
    const AVRational tb = exact_time_base;
    return static_cast<long double>(ticks + 1) * tb.num * fps >= static_cast<long double>(tb.den);
  }

  FramePtr decodeNext();
  cv::Mat toBgr(const AVFrame& frame);
  void seek(int64_t target);
  std::optional<StampedFrame> read();
  // read(), with every failure (end of stream, decoding, conversion) only
  // logged.
  std::optional<StampedFrame> readQuietly();
  void jump(double pts);
  void backKey();
};

// One lazy pass of decoded frames from the container's current read
// position. All passes share the reader's demuxer and decoder; a frame taken
// is consumed. One frame can be held back and is then taken again first.
class DecodePass {
 public:
  explicit DecodePass(ReaderState* state) : state_(state) {}

  FramePtr next() {
    if (held_) return std::move(held_);
    if (ended_) return nullptr;
    FramePtr frame = state_->decodeNext();
    if (!frame) ended_ = true;
    return frame;
  }

  void holdBack(FramePtr frame) { held_ = std::move(frame); }

 private:
  ReaderState* state_;
  FramePtr held_;
  bool ended_ = false;
};

ReaderState::~ReaderState() = default;

FramePtr ReaderState::decodeNext() {
  ensureOpen();
  FramePtr frame = allocFrame();
  for (;;) {
    if (decoder_ended) return nullptr;
    int rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc >= 0) return frame;
    if (rc == AVERROR_EOF) {
      decoder_ended = true;
      return nullptr;
    }
    if (rc != AVERROR(EAGAIN)) throwAvError(rc, fmt::format("Could not decode `{}`", path));
    if (demux_ended) {
      // Drain the frames the decoder still holds.
      rc = avcodec_send_packet(decoder.get(), nullptr);
      if (rc == AVERROR_EOF) {
        decoder_ended = true;
        return nullptr;
      }
      checkAv(rc, fmt::format("Could not decode `{}`", path));
      continue;
    }
    rc = av_read_frame(container.get(), packet.get());
    if (rc == AVERROR_EOF) {
      demux_ended = true;
      continue;
    }
    checkAv(rc, fmt::format("Could not read `{}`", path));
    const bool ours = packet->stream_index == stream->index;
    rc = ours ? avcodec_send_packet(decoder.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    checkAv(rc, fmt::format("Could not decode `{}`", path));
  }
}

cv::Mat ReaderState::toBgr(const AVFrame& frame) { return frameToBgr(frame, to_bgr, path); }

void ReaderState::seek(int64_t target) {
  ensureOpen();
  checkAv(av_seek_frame(container.get(), stream->index, target, AVSEEK_FLAG_BACKWARD),
          fmt::format("Could not seek in `{}`", path));
  // No frame decoded before the seek may come out afterwards.
  avcodec_flush_buffers(decoder.get());
  demux_ended = false;
  decoder_ended = false;
}

std::optional<StampedFrame> ReaderState::read() {
  ensureOpen();
  FramePtr frame = generator->next();
  if (!frame) return std::nullopt;
  const int64_t pts = framePts(*frame);
  StampedFrame out{toBgr(*frame), seconds(pts)};
  pts_cur = pts;
  return out;
}

std::optional<StampedFrame> ReaderState::readQuietly() {
  try {
    return read();
  } catch (const std::exception& e) {
    logger().debug("No frame from `{}`: {}", path, e.what());
    return std::nullopt;
  }
}

void ReaderState::jump(double pts) {
  ensureOpen();
  const int64_t target = std::max(pts_0, truncTicks(pts, "pts"));
  // The bound is a float of its own; comparing the integer gap with it
  // exactly decides whether the frame one spacing before the target is taken.
  const double bound = 1.0 / index_base;
  // Seeking to the target itself would start on it when it is a key frame,
  // and the frame before it, which ends the search everywhere else, would
  // never be decoded: seek one nominal frame earlier (not before the start).
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const int64_t earlier = target - static_cast<int64_t>(std::ceil(std::min(bound, kMaxTicks)));
  seek(std::max(earlier, std::min(start, target)));
  generator = std::make_unique<DecodePass>(this);
  while (FramePtr frame = generator->next()) {
    const int64_t frame_pts = framePts(*frame);
    if (static_cast<double>(target - frame_pts) <= bound) {
      pts_cur = frame_pts;
      return;
    }
  }
}

void ReaderState::backKey() {
  ensureOpen();
  const int64_t goal = std::max(pts_0, pts_cur - 10000);
  seek(goal);
  generator = std::make_unique<DecodePass>(this);
  FramePtr key = generator->next();
  if (!key) throwEndOfStream();
  pts_cur = framePts(*key);
  generator->holdBack(std::move(key));
}

}  // namespace detail

// ---------------------------------------------------------------- VideoReader

VideoReader::VideoReader(const std::filesystem::path& video_path, double skip_time) {
  if (!std::isfinite(skip_time)) {
    throw std::invalid_argument(
        fmt::format("skip_time must be a finite number, not {}", skip_time));
  }
  av::routeFfmpegLog();
  auto state = std::make_shared<detail::ReaderState>();
  auto& s = *state;
  s.path = video_path.string();

  AVFormatContext* raw = nullptr;
  av::checkAv(avformat_open_input(&raw, s.path.c_str(), nullptr, nullptr),
                  fmt::format("Could not open the video `{}`", s.path));
  s.container.reset(raw);
  av::checkAv(avformat_find_stream_info(raw, nullptr),
                  fmt::format("Could not read the streams of `{}`", s.path));
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      s.stream = raw->streams[i];
      break;
    }
  }
  if (!s.stream) throw std::runtime_error(fmt::format("No video stream in `{}`.", s.path));

  const AVCodec* codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
  if (!codec) {
    throw std::runtime_error(fmt::format("No decoder for the {} video of `{}`.",
                                         avcodec_get_name(s.stream->codecpar->codec_id), s.path));
  }
  s.decoder.reset(avcodec_alloc_context3(codec));
  if (!s.decoder) throw std::bad_alloc();
  av::checkAv(avcodec_parameters_to_context(s.decoder.get(), s.stream->codecpar),
                  fmt::format("Could not set up the decoder for `{}`", s.path));
  s.decoder->pkt_timebase = s.stream->time_base;
  av::checkAv(avcodec_open2(s.decoder.get(), codec, nullptr),
                  fmt::format("Could not open the decoder for `{}`", s.path));
  s.packet = av::allocPacket();

  s.width = s.decoder->width;
  s.height = s.decoder->height;
  s.generator = std::make_unique<detail::DecodePass>(&s);

  const AVRational rate = s.stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) {
    throw std::runtime_error(fmt::format("The video stream of `{}` has no frame rate.", s.path));
  }
  s.exact_time_base = s.stream->time_base;
  if (s.exact_time_base.num <= 0 || s.exact_time_base.den <= 0) {
    throw std::runtime_error(fmt::format("The video stream of `{}` has no time base.", s.path));
  }
  s.average_rate = av_q2d(rate);
  s.time_base = av_q2d(s.exact_time_base);
  s.index_base = s.time_base * s.average_rate;
  s.total_frames = s.stream->nb_frames - 1;
  if (s.stream->duration != AV_NOPTS_VALUE) {
    s.duration = static_cast<double>(s.stream->duration) * s.time_base;
  } else if (raw->duration != AV_NOPTS_VALUE) {
    // Raw H.264 and some Matroska files record only the container's length.
    s.duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
  } else {
    throw std::runtime_error(fmt::format("The video `{}` records no duration.", s.path));
  }
  s.pts_cur = 0;
  s.pts_0 = std::max<int64_t>(0, truncTicks(skip_time / s.time_base, "skip_time"));
  if (s.pts_0 != 0) s.jump(static_cast<double>(s.pts_0));
  state_ = std::move(state);
}

VideoReader::~VideoReader() = default;
VideoReader::VideoReader(VideoReader&&) noexcept = default;
VideoReader& VideoReader::operator=(VideoReader&&) noexcept = default;

detail::ReaderState& VideoReader::state() const {
  if (!state_) throw std::logic_error("The video reader has been moved from.");
  return *state_;
}

StampedFrame VideoReader::get_loop_frame() {
  auto& s = state();
  s.ensureOpen();
  if (auto frame = s.readQuietly()) return std::move(*frame);
  s.jump(static_cast<double>(s.pts_0));
  auto frame = s.read();
  if (!frame) throwEndOfStream();
  return std::move(*frame);
}

StampedFrame VideoReader::get_frame() {
  auto& s = state();
  s.ensureOpen();
  if (auto frame = s.readQuietly()) return std::move(*frame);
  return StampedFrame{};
}

FrameGenerator VideoReader::get_generator(double fps) {
  auto& s = state();
  s.ensureOpen();
  std::optional<double> rate;
  if (fps > 0) rate = fps;
  return FrameGenerator(state_, rate);
}

void VideoReader::jump(double pts) { state().jump(pts); }

void VideoReader::back_key() { state().backKey(); }

void VideoReader::back_frame() {
  auto& s = state();
  const int64_t saved = s.pts_cur;
  s.backKey();
  const double threshold = static_cast<double>(saved) - 3.0 / s.index_base;
  while (static_cast<double>(s.pts_cur) < threshold) {
    av::FramePtr frame = s.generator->next();
    if (!frame) throwEndOfStream();
    s.pts_cur = s.framePts(*frame);
  }
}

void VideoReader::fast_back(double n) {
  auto& s = state();
  s.jump(static_cast<double>(s.pts_cur) - n / s.time_base);
}

void VideoReader::fast_forward(double n) {
  auto& s = state();
  s.jump(static_cast<double>(s.pts_cur) + n / s.time_base);
}

void VideoReader::release() {
  auto& s = state();
  s.generator.reset();
  s.to_bgr.reset();
  s.packet.reset();
  s.decoder.reset();
  s.container.reset();
}

int VideoReader::width() const { return state().width; }
int VideoReader::height() const { return state().height; }
double VideoReader::average_rate() const { return state().average_rate; }
double VideoReader::time_base() const { return state().time_base; }
double VideoReader::index_base() const { return state().index_base; }
int64_t VideoReader::total_frames() const { return state().total_frames; }
double VideoReader::duration() const { return state().duration; }
int64_t VideoReader::pts_cur() const { return state().pts_cur; }
int64_t VideoReader::pts_0() const { return state().pts_0; }
int64_t VideoReader::index() const {
  const auto& s = state();
  return static_cast<int64_t>(std::trunc(static_cast<double>(s.pts_cur) * s.index_base));
}
double VideoReader::stamp() const {
  const auto& s = state();
  return static_cast<double>(s.pts_cur) * s.time_base;
}

// ------------------------------------------------------------- FrameGenerator

FrameGenerator::FrameGenerator(std::shared_ptr<detail::ReaderState> state,
                               std::optional<double> fps)
    : state_(std::move(state)), fps_(fps) {}

FrameGenerator::~FrameGenerator() = default;
FrameGenerator::FrameGenerator(FrameGenerator&&) noexcept = default;
FrameGenerator& FrameGenerator::operator=(FrameGenerator&&) noexcept = default;

std::optional<StampedFrame> FrameGenerator::next() {
  if (!state_) return std::nullopt;
  auto& s = *state_;
  s.ensureOpen();
  try {
    if (!started_) {
      started_ = true;
      s.jump(static_cast<double>(s.pts_0));
      // A pass of its own: it does not move the reader's pts_cur.
      pass_ = std::make_unique<detail::DecodePass>(&s);
    }
    if (!pass_) return std::nullopt;
    while (av::FramePtr frame = pass_->next()) {
      const int64_t pts = s.framePts(*frame);
      if (fps_) {
        if (!last_pts_) {
          last_pts_ = pts;  // only the reference for the spacing
          continue;
        }
        if (!s.spacedEnough(pts - *last_pts_, *fps_)) continue;
        last_pts_ = pts;
      }
      return StampedFrame{s.toBgr(*frame), s.seconds(pts)};
    }
  } catch (...) {
    // Like any lazily evaluated sequence, a failure ends it.
    pass_.reset();
    throw;
  }
  pass_.reset();
  return std::nullopt;
}

// ----------------------------------------------------- VirableRateVideoWriter

struct VirableRateVideoWriter::Impl {
  std::string video_path;
  // Declared first, destroyed last: the stream belongs to it.
  av::OutputFormatPtr container;
  av::CodecContextPtr encoder;
  AVStream* stream = nullptr;
  av::SwsPtr scaler;
  bool gray = false;
  std::optional<double> init_stamp;
  double last_stamp = -1;
  bool auto_incr_stamp = true;
  std::optional<int64_t> last_pts;
  bool released = false;

  static constexpr AVRational kFrameRate{24, 1};
  static constexpr AVRational kTimeBase{1, 1000};
};

VirableRateVideoWriter::VirableRateVideoWriter(const std::filesystem::path& video_path,
                                               cv::Size img_shape, bool auto_incr_stamp,
                                               int64_t bit_rate, const std::string& pix_fmt)
    : impl_(std::make_unique<Impl>()) {
  auto& w = *impl_;
  w.video_path = video_path.string();
  const AVPixelFormat format = av_get_pix_fmt(pix_fmt.c_str());
  if (format == AV_PIX_FMT_NONE) {
    throw std::invalid_argument(fmt::format("Unknown pixel format `{}`.", pix_fmt));
  }
  w.gray = format == AV_PIX_FMT_GRAY8;

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("The FFmpeg libraries have no libx264 encoder.");
  w.container = av::openOutput(w.video_path);
  w.encoder.reset(avcodec_alloc_context3(codec));
  if (!w.encoder) throw std::bad_alloc();
  AVCodecContext& enc = *w.encoder;
  enc.width = img_shape.width;
  enc.height = img_shape.height;
  enc.pix_fmt = format;
  enc.bit_rate = bit_rate;
  enc.time_base = Impl::kTimeBase;
  enc.framerate = Impl::kFrameRate;

  av::DictionaryPtr options = av::makeDictionary({{"q:v", "0"}});
  w.stream = av::openEncoderStream(w.container.get(), &enc, options);
  w.stream->avg_frame_rate = Impl::kFrameRate;
  av::checkAv(avformat_write_header(w.container.get(), nullptr),
                  fmt::format("Could not write the header of `{}`", w.video_path));
  w.auto_incr_stamp = auto_incr_stamp;
}

VirableRateVideoWriter::~VirableRateVideoWriter() {
  if (!impl_ || impl_->released) return;
  try {
    release();
  } catch (const std::exception& e) {
    logger().error("Could not finish the video `{}`: {}", impl_->video_path, e.what());
  }
}

VirableRateVideoWriter::VirableRateVideoWriter(VirableRateVideoWriter&&) noexcept = default;
VirableRateVideoWriter& VirableRateVideoWriter::operator=(VirableRateVideoWriter&& other) noexcept {
  if (this != &other) {
    VirableRateVideoWriter old(std::move(*this));  // finishes our file
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void VirableRateVideoWriter::write(const cv::Mat& img, double stamp) {
  if (!impl_ || impl_->released) {
    throw std::logic_error("The video writer has been released.");
  }
  auto& w = *impl_;
  const int channels = w.gray ? 1 : 3;
  if (img.empty() || img.dims != 2 || img.depth() != CV_8U || img.channels() != channels) {
    throw std::invalid_argument(
        fmt::format("Expected an 8-bit image with {} channel{}, got {} channel(s) of depth {}.",
                    channels, channels == 1 ? "" : "s", img.channels(), img.depth()));
  }
  if (!std::isfinite(stamp)) throw std::invalid_argument("stamp error");

  if (!w.init_stamp) w.init_stamp = stamp;
  if (w.last_stamp >= stamp) {
    if (!w.auto_incr_stamp) throw std::invalid_argument("stamp error");
    const double elapsed = w.last_stamp - *w.init_stamp;
    w.init_stamp = stamp - 1.0 / av_q2d(Impl::kFrameRate) - elapsed;
  }
  w.last_stamp = stamp;

  int64_t pts = truncTicks((stamp - *w.init_stamp) / 0.001, "presentation time");
  // Two stamps within one millisecond would share a presentation time and
  // the muxer would drop one: the later frame takes the next free one.
  if (w.last_pts && pts <= *w.last_pts) pts = *w.last_pts + 1;

  const cv::Size size(w.encoder->width, w.encoder->height);
  av::FramePtr frame = av::imageToFrame(img, w.gray, w.encoder->pix_fmt, size, w.scaler);
  frame->pts = pts;
  w.last_pts = pts;
  const int64_t frame_ticks = av_rescale_q(1, av_inv_q(Impl::kFrameRate), Impl::kTimeBase);
  av::encodeAndMux(w.container.get(), w.stream, w.encoder.get(), frame.get(), frame_ticks);
}

void VirableRateVideoWriter::release() {
  if (!impl_ || impl_->released) return;
  auto& w = *impl_;
  w.released = true;
  const int64_t frame_ticks = av_rescale_q(1, av_inv_q(Impl::kFrameRate), Impl::kTimeBase);
  av::encodeAndMux(w.container.get(), w.stream, w.encoder.get(), nullptr, frame_ticks);
  av::checkAv(av_write_trailer(w.container.get()),
                  fmt::format("Could not finish `{}`", w.video_path));
  av::checkAv(avio_closep(&w.container->pb), fmt::format("Could not close `{}`", w.video_path));
  w.scaler.reset();
  w.encoder.reset();
  w.container.reset();
}

const std::string& VirableRateVideoWriter::video_path() const { return impl_->video_path; }
std::optional<double> VirableRateVideoWriter::init_stamp() const { return impl_->init_stamp; }
double VirableRateVideoWriter::last_stamp() const { return impl_->last_stamp; }
bool VirableRateVideoWriter::auto_incr_stamp() const { return impl_->auto_incr_stamp; }

// ------------------------------------------------------------- CV2VideoWriter

CV2VideoWriter::CV2VideoWriter(const std::filesystem::path& video_path, cv::Size img_shape)
    : image_size_(img_shape),
      out_(std::make_unique<cv::VideoWriter>(
          video_path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, img_shape)) {
  // OpenCV would otherwise take every frame and silently drop it.
  if (!out_->isOpened()) {
    throw std::runtime_error(
        fmt::format("Could not open the video `{}` for writing.", video_path.string()));
  }
}

CV2VideoWriter::~CV2VideoWriter() = default;
CV2VideoWriter::CV2VideoWriter(CV2VideoWriter&&) noexcept = default;
CV2VideoWriter& CV2VideoWriter::operator=(CV2VideoWriter&&) noexcept = default;

void CV2VideoWriter::write(const cv::Mat& img) {
  if (!out_) return;
  // OpenCV's writer takes any other channel count and drops the frame.
  if (img.channels() != 1 && img.channels() != 3) {
    throw std::invalid_argument(
        fmt::format("Expected a BGR or gray image, got {} channels.", img.channels()));
  }
  cv::Mat frame = img;
  if (frame.rows != image_size_.height || frame.cols != image_size_.width) {
    cv::resize(img, frame, image_size_);
  }
  if (frame.channels() == 1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
  out_->write(frame);
}

void CV2VideoWriter::release() {
  if (out_) out_->release();
}

}  // namespace tavixsdk::vistane::utils
