// Decoded frames into BGR images at every width: swscale's vector code works
// in blocks of pixels, so a destination sized to the pixels alone was
// overrun for widths whose remainder modulo 16 is 8 to 15 (ASan reports it).

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavixsdk/detail/ffmpeg/ffmpeg.h"
#include "tavixsdk/vistane/utils/gifsicle.h"
#include "tavixsdk/vistane/utils/video_utils.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/video_fixture.h"

namespace tavixsdk::vistane::utils {
namespace {

namespace fs = std::filesystem;
using namespace tavixsdk::detail::ffmpeg;

// Widths 2…64 and sizes of real rectified frames (200 × 350 is the second
// rectifier's); heights odd and even.
std::vector<cv::Size> frameSizes() {
  std::vector<cv::Size> sizes;
  for (int w = 2; w <= 64; ++w) sizes.emplace_back(w, 5 + w % 4);
  for (int w : {152, 154, 170, 184, 200, 330}) sizes.emplace_back(w, 7);
  sizes.emplace_back(200, 350);
  return sizes;
}

// Luma of row r; chroma neutral so every pixel of a row is one grey.
int lumaOfRow(int r) { return 20 + (r * 37) % 200; }

// A planar YUV frame of `format` whose row r has luma lumaOfRow(r).
FramePtr greyRows(AVPixelFormat format, cv::Size size) {
  FramePtr frame = allocFrame();
  frame->format = format;
  frame->width = size.width;
  frame->height = size.height;
  checkAv(av_frame_get_buffer(frame.get(), 0), "frame");
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < 3; ++plane) {
    const int shift_y = plane == 0 ? 0 : desc->log2_chroma_h;
    const int rows = -((-size.height) >> shift_y);
    for (int r = 0; r < rows; ++r) {
      std::memset(frame->data[plane] + static_cast<std::ptrdiff_t>(r) * frame->linesize[plane],
                  plane == 0 ? lumaOfRow(r) : 128, static_cast<std::size_t>(frame->linesize[plane]));
    }
  }
  return frame;
}

TEST(FrameToBgr, EveryWidthAndFormatFillsExactlyTheImage) {
  struct Format {
    AVPixelFormat format;
    bool full_range;  // JPEG's range: grey level = luma
  };
  const Format formats[] = {{AV_PIX_FMT_YUV420P, false},
                            {AV_PIX_FMT_YUVJ420P, true},
                            {AV_PIX_FMT_YUVJ422P, true},
                            {AV_PIX_FMT_YUV444P, false}};
  for (const Format& f : formats) {
    SwsPtr cache;
    for (const cv::Size& size : frameSizes()) {
      SCOPED_TRACE(fmt::format("{} {}x{}", av_get_pix_fmt_name(f.format), size.width, size.height));
      FramePtr frame = greyRows(f.format, size);
      if (f.full_range) frame->color_range = AVCOL_RANGE_JPEG;
      const cv::Mat bgr = frameToBgr(*frame, cache, "table");
      ASSERT_EQ(bgr.size(), size);
      ASSERT_EQ(bgr.type(), CV_8UC3);
      ASSERT_TRUE(bgr.isContinuous());
      for (int r = 0; r < size.height; ++r) {
        const int y = lumaOfRow(r);
        const double grey = f.full_range ? y : (y - 16) * 255.0 / 219.0;
        double lo = 0, hi = 0;
        cv::minMaxLoc(bgr.row(r).reshape(1), &lo, &hi);
        ASSERT_NEAR(lo, grey, 2.5) << "row " << r;
        ASSERT_NEAR(hi, grey, 2.5) << "row " << r;
      }
    }
  }
}

TEST(FrameToBgr, H264VideosOfEveryWidthWriteReadAndConvertToGif) {
  tavixsdk::test::TempDir dir;
  tavixsdk::test::EnvGuard no_gifsicle("PATH", dir.path().string());
  // H.264 in 4:2:0 needs even sizes; the widths cover every remainder modulo 16.
  std::vector<cv::Size> sizes;
  for (int w = 2; w <= 64; w += 2) sizes.emplace_back(w, 16 + w % 3 * 2);
  sizes.emplace_back(154, 48);
  sizes.emplace_back(330, 48);
  sizes.emplace_back(200, 350);
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    const fs::path video = dir.path() / fmt::format("w{}.mp4", size.width);
    {
      // The kit's writer converts each image into the encoder's frames.
      VirableRateVideoWriter writer(video, size);
      for (int k = 0; k < 4; ++k) writer.write(test::indexedImage(k * 60, size), k * 0.0334);
      writer.release();
    }
    VideoReader reader(video);
    int frames = 0;
    while (const StampedFrame frame = reader.get_frame()) {
      ASSERT_EQ(frame.image.size(), size);
      // The bands are horizontal: a row holds one grey, up to coding noise.
      for (int r = 0; r < size.height; ++r) {
        double lo = 0, hi = 0;
        cv::minMaxLoc(frame.image.row(r).reshape(1), &lo, &hi);
        ASSERT_LE(hi - lo, 40) << "row " << r;
      }
      ++frames;
    }
    EXPECT_EQ(frames, 4);
    reader.release();
    const fs::path gif = dir.path() / fmt::format("w{}.gif", size.width);
    tavixsdk::test::StdoutCapture quiet;
    // No gifsicle on PATH: the GIF is written, then its optimisation fails.
    EXPECT_THROW(video2gif(video, {.save_path = gif, .speed = 1, .fps = 15}), std::system_error);
    const auto gif_frames = test::readAllFrames(gif);
    ASSERT_FALSE(gif_frames.empty());
    EXPECT_EQ(gif_frames[0].size(), size);
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::utils
