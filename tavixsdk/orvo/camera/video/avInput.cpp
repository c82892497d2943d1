#include "tavixsdk/orvo/camera/video/detail/backends.h"

#include <dlfcn.h>

extern "C" {
#include <libavdevice/version.h>
#include <libavutil/macros.h>
}

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "tavixsdk/detail/ffmpeg/ffmpeg.h"

namespace tavixsdk::orvo::detail {

namespace av = tavixsdk::detail::ffmpeg;

namespace {

// The soname of the libavdevice the headers describe.
constexpr const char* kAvDevice = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);

// The "v4l2" input format lives in libavdevice, which must announce its
// formats once per process before the first open. It is loaded here, not
// linked: it brings SDL, PulseAudio, X11 and GL with it, which no program
// needs until it opens a camera this way.
void registerDevices() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept loaded: the formats it announced stay in FFmpeg's lists.
    void* library = dlopen(kAvDevice, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      throw std::runtime_error(fmt::format("The FFmpeg camera input needs {}: {}", kAvDevice,
                                           reason != nullptr ? reason : "unknown error"));
    }
    auto* register_all = reinterpret_cast<void (*)()>(dlsym(library, "avdevice_register_all"));
    if (register_all == nullptr) {
      throw std::runtime_error(fmt::format("{} has no avdevice_register_all", kAvDevice));
    }
    register_all();
  });
}

// An open FFmpeg input and the decoder of its first video stream.
class AvInput final : public AvInputDevice {
 public:
  explicit AvInput(const AvInputRequest& request);
  AvInput(const AvInput&) = delete;
  AvInput& operator=(const AvInput&) = delete;

  std::optional<cv::Mat> readBgr() override;
  bool decodesFrame() override;
  std::string codecTag() const override;
  int width() const override;
  int height() const override;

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

AvInput::AvInput(const AvInputRequest& request) : url_(request.url) {
  av::routeFfmpegLog();
  registerDevices();
  const AVInputFormat* format = nullptr;
  if (!request.format.empty()) {
    format = av_find_input_format(request.format.c_str());
    if (format == nullptr) {
      throw std::runtime_error(fmt::format("Unknown FFmpeg input format `{}`", request.format));
    }
  }
  av::DictionaryPtr options;
  for (const auto& [key, value] : request.options) {
    AVDictionary* raw = options.release();
    const int rc = av_dict_set(&raw, key.c_str(), value.c_str(), 0);
    options.reset(raw);
    av::checkAv(rc, "Could not set an option");
  }
  AVFormatContext* raw_input = nullptr;
  AVDictionary* raw_options = options.release();
  const int rc = avformat_open_input(&raw_input, url_.c_str(), format, &raw_options);
  options.reset(raw_options);
  input_.reset(raw_input);
  av::checkAv(rc, fmt::format("Could not open `{}`", url_));
  av::checkAv(avformat_find_stream_info(input_.get(), nullptr),
              fmt::format("Could not read the streams of `{}`", url_));

  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      stream_index_ = static_cast<int>(i);
      break;
    }
  }
  if (stream_index_ < 0) throw std::runtime_error(fmt::format("`{}` has no video stream", url_));
  const AVCodecParameters* params = input_->streams[stream_index_]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (codec == nullptr) {
    throw std::runtime_error(
        fmt::format("No decoder for {} in `{}`", avcodec_get_name(params->codec_id), url_));
  }
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) throw std::bad_alloc();
  av::checkAv(avcodec_parameters_to_context(decoder_.get(), params),
              "Could not set up the decoder");
  av::checkAv(avcodec_open2(decoder_.get(), codec, nullptr),
              fmt::format("Could not open the {} decoder", codec->name));
}

av::FramePtr AvInput::decodeNext() {
  av::FramePtr frame = av::allocFrame();
  av::PacketPtr packet = av::allocPacket();
  for (;;) {
    int rc = avcodec_receive_frame(decoder_.get(), frame.get());
    if (rc == 0) return frame;
    if (rc == AVERROR_EOF) return nullptr;
    if (rc != AVERROR(EAGAIN)) av::checkAv(rc, fmt::format("Could not decode `{}`", url_));
    rc = av_read_frame(input_.get(), packet.get());
    if (rc == AVERROR_EOF) {
      // Drain what the decoder still holds; after that every call ends here.
      if (flushed_) return nullptr;
      flushed_ = true;
      av::checkAv(avcodec_send_packet(decoder_.get(), nullptr),
                  fmt::format("Could not decode `{}`", url_));
      continue;
    }
    av::checkAv(rc, fmt::format("Could not read `{}`", url_));
    const bool ours = packet->stream_index == stream_index_;
    rc = ours ? avcodec_send_packet(decoder_.get(), packet.get()) : 0;
    av_packet_unref(packet.get());
    av::checkAv(rc, fmt::format("Could not decode `{}`", url_));
  }
}

std::optional<cv::Mat> AvInput::readBgr() {
  av::FramePtr frame = decodeNext();
  if (!frame) return std::nullopt;
  // A new image per frame: frames handed out earlier are never written again.
  return av::frameToBgr(*frame, to_bgr_, url_);
}

bool AvInput::decodesFrame() { return decodeNext() != nullptr; }

std::string AvInput::codecTag() const {
  std::string tag;
  for (int shift = 0; shift < 32; shift += 8) {
    const auto byte = static_cast<unsigned char>((decoder_->codec_tag >> shift) & 0xFF);
    if (byte >= 0x20 && byte < 0x7F) {
      tag += static_cast<char>(byte);
    } else {
      tag += fmt::format("[{}]", byte);
    }
  }
  return tag;
}

int AvInput::width() const { return decoder_->width; }
int AvInput::height() const { return decoder_->height; }

}  // namespace

std::unique_ptr<AvInputDevice> openAvInput(const AvInputRequest& request) {
  return std::make_unique<AvInput>(request);
}

}  // namespace tavixsdk::orvo::detail
