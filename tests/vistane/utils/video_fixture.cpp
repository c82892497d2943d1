/*
 * Produces short test videos through FFmpeg's encoder and muxer and reads them back through
 * OpenCV, so the two directions do not share a reader. Frame k carries its own number as eight
 * black or white bands: indexedImage paints them, writeFixture encodes them in order, and
 * frameIndex recovers the number from a decoded picture. Failures to find an encoder or open a
 * file surface as exceptions.
 */
#include "tests/vistane/utils/video_fixture.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tavixsdk/detail/ffmpeg/ffmpeg.h"

namespace tavixsdk::vistane::utils::test {

using namespace tavixsdk::detail::ffmpeg;

// Bits above 7 are ignored, so index 256 looks like index 0.
cv::Mat indexedImage(int index, cv::Size size) {
  cv::Mat image(size, CV_8UC3, cv::Scalar::all(0));
  for (int bit = 0; bit < 8; ++bit) {
    const int top = bit * size.height / 8;
    const int bottom = (bit + 1) * size.height / 8;
    // Index 5 is 00000101, so at height 48 bands 5 and 7 turn white: rows 30 to 35 and 42 to 47.
    if ((index >> (7 - bit)) & 1) {
      image.rowRange(top, bottom).setTo(cv::Scalar::all(255));
    }
  }
  return image;
}

int frameIndex(const cv::Mat& image) {
  cv::Mat gray = image;
  if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // The middle row of the band, away from edges that lossy coding smears: 3, 9, 15 and so on for
    // 48 rows.
    const int row = (2 * bit + 1) * image.rows / 16;
    const double level = cv::mean(gray.row(row).colRange(image.cols / 4, 3 * image.cols / 4))[0];
    index = index << 1 | (level > 127 ? 1 : 0);
  }
  return index;
}

void writeFixture(const std::filesystem::path& path, const FixtureParams& params) {
  OutputFormatPtr out = openOutput(path.string());
  const AVCodec* codec = avcodec_find_encoder_by_name(params.codec.c_str());
  if (!codec) throw std::runtime_error("no encoder " + params.codec);
  CodecContextPtr enc(avcodec_alloc_context3(codec));
  enc->width = params.size.width;
  enc->height = params.size.height;
  // One tick is one frame, which lets pts below be the plain frame number.
  enc->time_base = AVRational{1, params.fps};
  enc->framerate = AVRational{params.fps, 1};
  enc->gop_size = params.gop;
  enc->max_b_frames = 0;
  const bool lossless = params.codec == "ffv1";
  // MJPEG takes full-range 4:2:0 at any size, odd ones included.
  enc->pix_fmt = lossless                    ? AV_PIX_FMT_BGR0
                 : params.codec == "mjpeg" ? AV_PIX_FMT_YUVJ420P
                                           : AV_PIX_FMT_YUV420P;
  if (!lossless) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * 2;
  }
  DictionaryPtr options;
  AVStream* stream = openEncoderStream(out.get(), enc.get(), options);
  // Has to precede the header, since the muxer settles the stream's time base there.
  if (params.time_base_den) stream->time_base = AVRational{1, params.time_base_den};
  stream->avg_frame_rate = AVRational{params.fps, 1};
  checkAv(avformat_write_header(out.get(), nullptr), "header");
  SwsPtr scaler;
  for (int k = 0; k < params.frames; ++k) {
    FramePtr frame =
        imageToFrame(indexedImage(k, params.size), false, enc->pix_fmt, params.size, scaler);
    frame->pts = k;
    // Forces key frames at multiples of gop (0, 10, 20 for gop 10); elsewhere the encoder picks
    // the type.
    frame->pict_type = k % params.gop == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    encodeAndMux(out.get(), stream, enc.get(), frame.get(), 1);
  }
  // A null frame drains packets the encoder still holds; they must be muxed before the trailer.
  encodeAndMux(out.get(), stream, enc.get(), nullptr, 1);
  checkAv(av_write_trailer(out.get()), "trailer");
}

std::vector<cv::Mat> readAllFrames(const std::filesystem::path& path) {
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  if (!capture.isOpened()) throw std::runtime_error("OpenCV cannot open " + path.string());
  std::vector<cv::Mat> frames;
  // read() can reuse this buffer, hence the clone; without it stored frames could share pixels.
  cv::Mat frame;
  while (capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

}  // namespace tavixsdk::vistane::utils::test
