#include "tavixsdk/vistane/utils/video_utils.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tavixsdk/detail/ffmpeg/ffmpeg.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/video_fixture.h"

namespace tavixsdk::vistane::utils {

namespace av = tavixsdk::detail::ffmpeg;
namespace {

using test::FixtureParams;
using test::frameIndex;
using test::indexedImage;
using test::readAllFrames;
using test::writeFixture;

// Two streams whose frame spacing is exact in one case and not in the other
// as a 64-bit float: 25 fps in 1/12800 (512 ticks, the MP4 default for 25
// fps) and 30 fps in 1/90000 (3000 ticks).
struct Fixtures {
  tavixsdk::test::TempDir dir;
  std::filesystem::path fps25 = dir.path() / "fps25.mp4";
  std::filesystem::path fps30 = dir.path() / "fps30.mp4";
  Fixtures() {
    writeFixture(fps25, {.frames = 75, .fps = 25, .time_base_den = 12800, .gop = 10});
    writeFixture(fps30, {.frames = 90, .fps = 30, .time_base_den = 90000, .gop = 10});
  }
};

class VideoReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new Fixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static const std::filesystem::path& fps25() { return fixtures_->fps25; }
  static const std::filesystem::path& fps30() { return fixtures_->fps30; }

  // Reads the next frame and returns the index it shows; -1 for no frame.
  static int nextIndex(VideoReader& reader) {
    const StampedFrame frame = reader.get_frame();
    return frame ? frameIndex(frame.image) : -1;
  }

 private:
  static Fixtures* fixtures_;
};
Fixtures* VideoReaderTest::fixtures_ = nullptr;

TEST_F(VideoReaderTest, OpensWithTheStreamsProperties) {
  VideoReader reader(fps25());
  EXPECT_EQ(reader.width(), 64);
  EXPECT_EQ(reader.height(), 48);
  EXPECT_EQ(reader.average_rate(), 25.0);
  EXPECT_EQ(reader.time_base(), 1.0 / 12800);
  EXPECT_EQ(reader.index_base(), reader.time_base() * 25.0);
  EXPECT_EQ(reader.total_frames(), 74);
  EXPECT_DOUBLE_EQ(reader.duration(), 3.0);
  EXPECT_EQ(reader.pts_0(), 0);
  EXPECT_EQ(reader.pts_cur(), 0);
  EXPECT_EQ(reader.index(), 0);
  EXPECT_EQ(reader.stamp(), 0.0);
}

TEST_F(VideoReaderTest, ReadsEveryFrameInOrderThenReportsNoFrame) {
  VideoReader reader(fps25());
  for (int k = 0; k < 75; ++k) {
    const StampedFrame frame = reader.get_frame();
    ASSERT_TRUE(frame) << k;
    EXPECT_EQ(frame.image.type(), CV_8UC3);
    EXPECT_EQ(frame.image.size(), cv::Size(64, 48));
    EXPECT_EQ(frameIndex(frame.image), k);
    EXPECT_EQ(frame.stamp, k / 25.0);
    EXPECT_EQ(reader.pts_cur(), k * 512);
    EXPECT_EQ(reader.index(), k);
    EXPECT_DOUBLE_EQ(reader.stamp(), frame.stamp);
  }
  for (int again = 0; again < 3; ++again) {
    const StampedFrame none = reader.get_frame();
    EXPECT_TRUE(none.image.empty());
    EXPECT_EQ(none.stamp, -1);
    EXPECT_EQ(reader.pts_cur(), 74 * 512);
  }
}

TEST_F(VideoReaderTest, LoopFrameRewindsPastTheFirstFrame) {
  VideoReader reader(fps25());
  StampedFrame frame = reader.get_loop_frame();
  EXPECT_EQ(frameIndex(frame.image), 0);
  EXPECT_EQ(frame.stamp, 0.0);
  for (int k = 1; k < 75; ++k) ASSERT_EQ(frameIndex(reader.get_loop_frame().image), k);
  // The rewind to the start consumes the first frame.
  frame = reader.get_loop_frame();
  EXPECT_EQ(frameIndex(frame.image), 1);
  EXPECT_EQ(frame.stamp, 1 / 25.0);
  EXPECT_EQ(frameIndex(reader.get_loop_frame().image), 2);
}

// Whether the frame one spacing before the target ends the search depends on
// the float 1 / index_base: exactly 512 ticks at 25 fps, just below 3000 at 30.
// Key frames (every tenth) behave like any other frame.
TEST_F(VideoReaderTest, JumpLandsByTheNominalFrameDuration) {
  struct Case {
    bool fps25;
    int k;
    int64_t pts_cur;
    int next;
  };
  const Case cases[] = {
      {true, 1, 0, 1},
      {true, 7, 6 * 512, 7},
      {true, 10, 9 * 512, 10},
      {true, 11, 10 * 512, 11},
      {true, 40, 39 * 512, 40},
      {true, 74, 73 * 512, 74},
      {false, 1, 3000, 2},
      {false, 9, 9 * 3000, 10},
      {false, 10, 10 * 3000, 11},
      {false, 11, 11 * 3000, 12},
      {false, 55, 55 * 3000, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fps25 ? "25 fps, frame " : "30 fps, frame ") + std::to_string(c.k));
    VideoReader reader(c.fps25 ? fps25() : fps30());
    const int spacing = c.fps25 ? 512 : 3000;
    reader.jump(c.k * spacing);
    EXPECT_EQ(reader.pts_cur(), c.pts_cur);
    const StampedFrame frame = reader.get_frame();
    EXPECT_EQ(frameIndex(frame.image), c.next);
    EXPECT_EQ(frame.stamp, c.next * spacing / (c.fps25 ? 12800.0 : 90000.0));
  }
}

TEST_F(VideoReaderTest, JumpOutsideTheStream) {
  VideoReader reader(fps25());
  reader.jump(40 * 512);
  reader.jump(-5000);  // clamped to pts_0: stops on frame 0
  EXPECT_EQ(reader.pts_cur(), 0);
  EXPECT_EQ(nextIndex(reader), 1);

  reader.jump(20 * 512);
  const int64_t before = reader.pts_cur();
  reader.jump(1e9);
  EXPECT_EQ(reader.pts_cur(), before);
  EXPECT_EQ(nextIndex(reader), -1);
  EXPECT_EQ(frameIndex(reader.get_loop_frame().image), 1);

  EXPECT_THROW(reader.jump(std::nan("")), std::invalid_argument);
}

TEST_F(VideoReaderTest, SkipTimeSetsTheStart) {
  struct Case {
    double skip_time;
    int64_t pts_0;
    int64_t pts_cur;
    int first;
  };
  const Case cases[] = {
      {-1.0, 0, 0, 0},
      {1e-9, 0, 0, 0},
      {2.0, 25600, 25088, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip_time);
    VideoReader reader(fps25(), c.skip_time);
    EXPECT_EQ(reader.pts_0(), c.pts_0);
    EXPECT_EQ(reader.pts_cur(), c.pts_cur);
    const StampedFrame frame = reader.get_frame();
    EXPECT_EQ(frameIndex(frame.image), c.first);
    EXPECT_EQ(frame.stamp, c.first / 25.0);
  }

  // The start bounds every seek and the loop.
  VideoReader reader(fps25(), 2.0);
  reader.jump(0);
  EXPECT_EQ(reader.pts_cur(), 25088);
  reader.fast_back(100);
  EXPECT_EQ(nextIndex(reader), 50);
  reader.jump(74 * 512);
  EXPECT_EQ(nextIndex(reader), 74);
  EXPECT_EQ(nextIndex(reader), -1);
  EXPECT_EQ(frameIndex(reader.get_loop_frame().image), 50);

  EXPECT_THROW(VideoReader(fps25(), INFINITY), std::invalid_argument);
}

TEST_F(VideoReaderTest, BackKeyReturnsToTheKeyFrameTenThousandTicksBack) {
  struct Case {
    bool fps25;
    int from;  // frame read last
    int key;   // key frame at or before pts_cur - 10000
  };
  const Case cases[] = {
      {true, 40, 20},   // goal 10480: frame 20.5
      {true, 30, 10},   // goal 5360: frame 10.5
      {true, 15, 0},    // goal clamped to the start
      {false, 20, 10},  // goal 50000: frame 16.7
      {false, 44, 40},  // goal 122000: frame 40.7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fps25 ? "25 fps from " : "30 fps from ") + std::to_string(c.from));
    VideoReader reader(c.fps25 ? fps25() : fps30());
    for (int k = 0; k <= c.from; ++k) reader.get_frame();
    reader.back_key();
    EXPECT_EQ(reader.pts_cur(), c.key * (c.fps25 ? 512 : 3000));
    EXPECT_EQ(nextIndex(reader), c.key);
    EXPECT_EQ(nextIndex(reader), c.key + 1);
  }
}

TEST_F(VideoReaderTest, BackFrameStepsBackAboutThreeFrames) {
  struct Case {
    bool fps25;
    int from;
    int64_t pts_cur;
    int next;
  };
  const Case cases[] = {
      // Exactly 1536 ticks back: ends three frames back.
      {true, 40, 37 * 512, 38},
      {true, 21, 18 * 512, 19},
      // The key frame already lies within three frames: nothing taken.
      {true, 2, 0, 0},
      // 3 / index_base is just below 9000. Subtracted from 12000 the
      // threshold stays above 3000, and frame 1 does not end the loop;
      // subtracted from 60000 it rounds to 51000, and frame 17 does.
      {false, 4, 2 * 3000, 3},
      {false, 20, 17 * 3000, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fps25 ? "25 fps from " : "30 fps from ") + std::to_string(c.from));
    VideoReader reader(c.fps25 ? fps25() : fps30());
    for (int k = 0; k <= c.from; ++k) reader.get_frame();
    reader.back_frame();
    EXPECT_EQ(reader.pts_cur(), c.pts_cur);
    EXPECT_EQ(nextIndex(reader), c.next);
  }
}

TEST_F(VideoReaderTest, FastBackAndForwardMoveBySeconds) {
  VideoReader reader(fps25());
  for (int k = 0; k <= 40; ++k) reader.get_frame();
  reader.fast_back(1.0);  // target frame 15
  EXPECT_EQ(reader.pts_cur(), 14 * 512);
  EXPECT_EQ(nextIndex(reader), 15);
  reader.fast_forward(1.0);  // from frame 15 to 40
  EXPECT_EQ(nextIndex(reader), 40);
  reader.fast_forward(100);
  EXPECT_EQ(reader.pts_cur(), 40 * 512);
  EXPECT_EQ(nextIndex(reader), -1);
}

TEST_F(VideoReaderTest, IndexTruncates) {
  // 1/90000 × 30 as floats: 9000 ticks give 3.0000000000000004, 3 × 3000.
  VideoReader reader(fps30());
  for (int k = 0; k < 12; ++k) {
    reader.get_frame();
    EXPECT_EQ(reader.index(), k);
  }
}

TEST_F(VideoReaderTest, GeneratorThinsToTheRequestedRate) {
  auto indices = [](FrameGenerator generator) {
    std::vector<int> out;
    for (const StampedFrame& frame : generator) {
      out.push_back(frameIndex(frame.image));
      EXPECT_NEAR(frame.stamp, out.back() / 30.0, 1e-12);
    }
    return out;
  };
  std::vector<int> every, thirds;
  for (int k = 1; k < 90; ++k) every.push_back(k);
  for (int k = 4; k < 90; k += 3) thirds.push_back(k);
  std::vector<int> from_two(every.begin() + 1, every.end());

  VideoReader reader(fps30());
  reader.jump(50 * 3000);
  EXPECT_EQ(indices(reader.get_generator()), every);  // starts after the rewind's frame
  EXPECT_EQ(reader.pts_cur(), 0);
  EXPECT_EQ(indices(reader.get_generator(12)), thirds);  // every third: 10 a second, not 12
  // At or above the video's own rate every frame after the reference comes,
  // though 1/30 s steps are not exact in doubles.
  EXPECT_EQ(indices(reader.get_generator(60)), from_two);
  EXPECT_EQ(indices(reader.get_generator(30)), from_two);
  EXPECT_EQ(indices(reader.get_generator(-1)), every);
}

// Stamps rounded to the time base are uneven: 30 fps in Matroska's 1/1000
// gives gaps of 33 and 34 ms. Frame choice follows the real spacing, so the
// same content yields the same frames in either container.
TEST(VideoGenerator, JitteredStampsYieldTheSameFramesAsExactOnes) {
  tavixsdk::test::TempDir dir;
  const std::filesystem::path mkv = dir.path() / "ms.mkv";
  const std::filesystem::path mp4 = dir.path() / "exact.mp4";
  writeFixture(mkv, {.frames = 60, .fps = 30, .gop = 10});
  writeFixture(mp4, {.frames = 60, .fps = 30, .time_base_den = 90000, .gop = 10});
  auto every = [](int step) {
    std::vector<int> out;
    for (int k = 1 + step; k < 60; k += step) out.push_back(k);
    return out;
  };
  struct Case {
    double fps;
    std::vector<int> expected;
  };
  const Case cases[] = {{120, every(1)}, {60, every(1)}, {30, every(1)},   {25, every(2)},
                        {15, every(2)},  {12, every(3)}, {10, every(3)},   {7.5, every(4)}};
  for (const auto& path : {mkv, mp4}) {
    VideoReader reader(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(path.filename().string() + " at " + std::to_string(c.fps));
      std::vector<int> got;
      for (const StampedFrame& frame : reader.get_generator(c.fps)) {
        got.push_back(frameIndex(frame.image));
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A variable-rate file from the kit's own writer: at or above its rate every
// frame comes; below it, yielded frames lie at least the period apart (less
// the stamps' rounding) and no frame that reaches the period is skipped.
TEST(VideoGenerator, VariableRateStampsFromTheKitsWriter) {
  tavixsdk::test::TempDir dir;
  const std::filesystem::path path = dir.path() / "jitter.mp4";
  std::vector<double> stamps;
  {
    VirableRateVideoWriter writer(path, {66, 50});
    double t = 1.25;
    for (int k = 0; k < 50; ++k) {
      stamps.push_back(t);
      writer.write(indexedImage(k, {66, 50}), t);
      t += 0.0333 + 0.004 * ((k * 7) % 5 - 2) / 2.0;  // 29.3 … 37.3 ms
    }
    writer.release();
  }
  VideoReader reader(path);
  // The first frame of the pass (frame 1) only sets the reference.
  for (double fps : {reader.average_rate(), 60.0}) {
    std::vector<int> got;
    for (const StampedFrame& frame : reader.get_generator(fps)) got.push_back(frameIndex(frame.image));
    std::vector<int> all;
    for (int k = 2; k < 50; ++k) all.push_back(k);
    EXPECT_EQ(got, all) << "at " << fps;
  }
  for (double fps : {20.0, 12.0, 7.0}) {
    SCOPED_TRACE(fps);
    std::vector<int> got;
    for (const StampedFrame& frame : reader.get_generator(fps)) got.push_back(frameIndex(frame.image));
    ASSERT_FALSE(got.empty());
    int last = 1;
    for (int k : got) {
      // Written stamps in whole milliseconds: a tick of rounding each.
      EXPECT_GE(stamps[k] - stamps[last], 1 / fps - 0.002) << k;
      EXPECT_LT(stamps[k - 1] - stamps[last], 1 / fps) << "frame " << k - 1 << " skipped";
      last = k;
    }
  }
}

TEST_F(VideoReaderTest, GeneratorIsLazyAndSharesTheDecoder) {
  VideoReader reader(fps25());
  for (int k = 0; k < 10; ++k) reader.get_frame();
  FrameGenerator generator = reader.get_generator();
  EXPECT_EQ(reader.pts_cur(), 9 * 512);  // nothing read yet
  EXPECT_EQ(frameIndex(generator.next()->image), 1);
  EXPECT_EQ(reader.pts_cur(), 0);
  // The reader's own pass continues from the same decoder.
  EXPECT_EQ(nextIndex(reader), 2);
  EXPECT_EQ(frameIndex(generator.next()->image), 3);
}

TEST_F(VideoReaderTest, ReleaseEndsUse) {
  auto reader = std::make_unique<VideoReader>(fps25());
  FrameGenerator generator = reader->get_generator();
  reader->release();
  reader->release();
  EXPECT_EQ(reader->width(), 64);
  EXPECT_THROW(reader->get_frame(), std::logic_error);
  EXPECT_THROW(reader->get_loop_frame(), std::logic_error);
  EXPECT_THROW(reader->jump(0), std::logic_error);
  EXPECT_THROW(reader->back_frame(), std::logic_error);
  EXPECT_THROW(generator.next(), std::logic_error);

  // A generator keeps what it reads from alive after the reader is gone.
  VideoReader other(fps25());
  FrameGenerator survivor = other.get_generator();
  { VideoReader gone = std::move(other); }
  EXPECT_EQ(frameIndex(survivor.next()->image), 1);
}

TEST(VideoReaderFailure, BadFilesAreRefused) {
  tavixsdk::test::TempDir dir;
  const auto missing = dir.path() / "missing.mp4";
  EXPECT_THROW_MSG(
      VideoReader{missing}, std::runtime_error,
      "Could not open the video `" + missing.string() + "`: No such file or directory");
  const auto text = dir.write("notes.mp4", "not a video at all\n");
  EXPECT_THROW(VideoReader{text}, std::runtime_error);
  // Raw H.264 records no length anywhere (nor time stamps).
  const auto raw = dir.path() / "clip.h264";
  writeFixture(raw, {.frames = 5, .codec = "libx264"});
  EXPECT_THROW_MSG(VideoReader{raw}, std::runtime_error,
                   "The video `" + raw.string() + "` records no duration.");
}

TEST(VideoReaderFailure, ATruncatedFileReadsUpToTheCut) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "cut.mkv";
  writeFixture(path, {.frames = 40, .fps = 10, .gop = 5});
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  VideoReader reader(path);
  int expected = 0;
  while (const StampedFrame frame = reader.get_frame()) {
    EXPECT_EQ(frameIndex(frame.image), expected++);
  }
  EXPECT_GT(expected, 5);
  EXPECT_LT(expected, 40);
  EXPECT_EQ(reader.get_frame().stamp, -1);
  EXPECT_EQ(frameIndex(reader.get_loop_frame().image), 1);
}

// ------------------------------------------------------------------ writers

// What the FFmpeg libraries' own probe sees in a file.
struct Probe {
  std::string format;
  std::string codec;
  std::string pix_fmt;
  int width = 0;
  int height = 0;
  int64_t frames = 0;
  double duration = 0;
  bool stream_duration = false;  // whether the stream records a length
};

Probe probe(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  av::checkAv(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "open");
  av::InputFormatPtr ctx(raw);
  av::checkAv(avformat_find_stream_info(raw, nullptr), "probe");
  const AVStream* st = raw->streams[0];
  return Probe{raw->iformat->name,
               avcodec_get_name(st->codecpar->codec_id),
               av_get_pix_fmt_name(static_cast<AVPixelFormat>(st->codecpar->format)),
               st->codecpar->width,
               st->codecpar->height,
               st->nb_frames,
               static_cast<double>(raw->duration) / AV_TIME_BASE,
               st->duration != AV_NOPTS_VALUE};
}

TEST(VideoReaderFailure, ContainerDurationStandsInForTheStreams) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "clip.mkv";
  writeFixture(path, {.frames = 20, .fps = 10, .gop = 5});
  ASSERT_FALSE(probe(path).stream_duration);
  VideoReader reader(path);
  EXPECT_EQ(reader.total_frames(), -1);  // Matroska records no frame count
  EXPECT_NEAR(reader.duration(), 2.0, 0.101);
  EXPECT_EQ(frameIndex(reader.get_frame().image), 0);
}

// Writes frames showing 0, 1, 2, … at `stamps`; "err" where write throws.
std::vector<std::string> writeStamps(const std::filesystem::path& path,
                                     const std::vector<double>& stamps, bool auto_incr) {
  VirableRateVideoWriter writer(path, {64, 48}, auto_incr);
  std::vector<std::string> outcome;
  int index = 0;
  for (double stamp : stamps) {
    try {
      writer.write(indexedImage(index, {64, 48}), stamp);
      outcome.push_back(std::to_string(index++));
    } catch (const std::invalid_argument& e) {
      outcome.push_back(e.what());
    }
  }
  writer.release();
  return outcome;
}

// (index shown, presentation time in ms) of every frame, read back.
std::vector<std::pair<int, int64_t>> readBack(const std::filesystem::path& path) {
  VideoReader reader(path);
  std::vector<std::pair<int, int64_t>> frames;
  while (const StampedFrame frame = reader.get_frame()) {
    frames.emplace_back(frameIndex(frame.image), std::llround(frame.stamp * 1000));
  }
  return frames;
}

TEST(VirableRateVideoWriter, FramesKeepTheirStampsInMilliseconds) {
  using Frames = std::vector<std::pair<int, int64_t>>;
  struct Case {
    const char* name;
    std::vector<double> stamps;
    bool auto_incr;
    std::vector<std::string> outcome;
    Frames frames;
  };
  const Case cases[] = {
      {"spaced", {10.0, 10.5}, false, {"0", "1"}, {{0, 0}, {1, 500}}},
      // A repeated stamp and one that goes back land one frame interval
      // (1/24 s, truncated) after the frame before; later frames keep the
      // shift.
      {"auto increment",
       {10.0, 10.5, 10.5, 11.0, 0.0, 0.5},
       true,
       {"0", "1", "2", "3", "4", "5"},
       {{0, 0}, {1, 500}, {2, 541}, {3, 1041}, {4, 1083}, {5, 1583}}},
      {"refused",
       {10.0, 10.5, 10.5, 11.0},
       false,
       {"0", "1", "stamp error", "2"},
       {{0, 0}, {1, 500}, {2, 1000}}},
      // Stamps within one millisecond take the next free one instead of
      // sharing it (and losing a frame).
      {"same millisecond",
       {0.0, 0.0004, 0.0012, 0.25},
       false,
       {"0", "1", "2", "3"},
       {{0, 0}, {1, 1}, {2, 2}, {3, 250}}},
  };
  tavixsdk::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".mp4");
    EXPECT_EQ(writeStamps(path, c.stamps, c.auto_incr), c.outcome);
    EXPECT_EQ(readBack(path), c.frames);
  }
}

TEST(VirableRateVideoWriter, StampBookkeeping) {
  tavixsdk::test::TempDir dir;
  const cv::Mat img = indexedImage(0, {64, 48});
  struct Case {
    double first;
    bool auto_incr;
    bool refused;
    double init_stamp;
  };
  // -1 is the starting last_stamp: a first stamp at or below it does not
  // increase.
  const Case cases[] = {
      {-0.5, false, false, -0.5},
      {-1.0, false, true, -1.0},
      {-1.0, true, false, -1.0 - 1.0 / 24},
      {-2.0, true, false, -2.0 - 1.0 / 24 - 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    VirableRateVideoWriter writer(dir.path() / "stamps.mp4", {64, 48}, c.auto_incr);
    EXPECT_EQ(writer.init_stamp(), std::nullopt);
    EXPECT_EQ(writer.last_stamp(), -1);
    if (c.refused) {
      EXPECT_THROW_MSG(writer.write(img, c.first), std::invalid_argument, "stamp error");
      EXPECT_EQ(writer.last_stamp(), -1);
    } else {
      writer.write(img, c.first);
      EXPECT_EQ(writer.last_stamp(), c.first);
    }
    EXPECT_DOUBLE_EQ(*writer.init_stamp(), c.init_stamp);
    writer.release();
  }

  // A bad image changes nothing.
  VirableRateVideoWriter writer(dir.path() / "bad.mp4", {64, 48}, false);
  writer.write(img, 1.0);
  EXPECT_THROW(writer.write(cv::Mat(48, 64, CV_16UC3), 2.0), std::invalid_argument);
  EXPECT_THROW(writer.write(cv::Mat(48, 64, CV_8UC1), 2.0), std::invalid_argument);
  EXPECT_THROW(writer.write(cv::Mat(), 2.0), std::invalid_argument);
  EXPECT_THROW_MSG(writer.write(img, std::nan("")), std::invalid_argument, "stamp error");
  EXPECT_EQ(writer.last_stamp(), 1.0);
  writer.write(img, 2.0);
  writer.release();
  writer.release();
  EXPECT_THROW(writer.write(img, 3.0), std::logic_error);
  EXPECT_EQ(readBack(dir.path() / "bad.mp4").size(), 2u);
}

TEST(VirableRateVideoWriter, WritesAStandardH264Mp4) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "clip.mp4";
  VirableRateVideoWriter writer(path, {128, 96});
  EXPECT_EQ(writer.video_path(), path.string());
  // Another size is scaled to the writer's.
  for (int k = 0; k < 10; ++k) writer.write(indexedImage(k, {129, 97}), k / 10.0);
  writer.release();  // flushes what the encoder held back

  const Probe info = probe(path);
  EXPECT_EQ(info.format, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.pix_fmt, "yuv420p");
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(info.frames, 10);
  // The last frame keeps a length of its own.
  EXPECT_NEAR(info.duration, 0.9 + 1.0 / 24, 0.002);
  const auto frames = readAllFrames(path);
  ASSERT_EQ(frames.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(frameIndex(frames[k]), k);
}

TEST(VirableRateVideoWriter, GrayFrames) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "gray.mp4";
  VirableRateVideoWriter writer(path, {64, 48}, true, 2048000, "gray");
  cv::Mat gray;
  cv::cvtColor(indexedImage(77, {64, 48}), gray, cv::COLOR_BGR2GRAY);
  writer.write(gray, 0.0);
  EXPECT_THROW(writer.write(indexedImage(1, {64, 48}), 0.1), std::invalid_argument);
  writer.release();
  EXPECT_EQ(readBack(path), (std::vector<std::pair<int, int64_t>>{{77, 0}}));
}

TEST(VirableRateVideoWriter, DestructorFinishesTheFile) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "dropped.mp4";
  {
    VirableRateVideoWriter writer(path, {64, 48});
    for (int k = 0; k < 3; ++k) writer.write(indexedImage(k, {64, 48}), k * 0.1);
  }
  EXPECT_EQ(readBack(path).size(), 3u);
}

TEST(VirableRateVideoWriter, BadPathsAndSettingsAreRefused) {
  tavixsdk::test::TempDir dir;
  const auto no_dir = dir.path() / "no" / "such.mp4";
  EXPECT_THROW_MSG(VirableRateVideoWriter{no_dir}, std::runtime_error,
                   "Could not create `" + no_dir.string() + "`: No such file or directory");
  const auto no_format = dir.path() / "clip.nosuchformat";
  EXPECT_THROW(VirableRateVideoWriter{no_format}, std::runtime_error);
  EXPECT_THROW_MSG(VirableRateVideoWriter(dir.path() / "a.mp4", {64, 48}, true, 1, "nonsense"),
                   std::invalid_argument, "Unknown pixel format `nonsense`.");
}

TEST(CV2VideoWriter, ResizesAndConvertsToTheWritersFrames) {
  struct Case {
    const char* name;
    cv::Size writer;
    cv::Mat image;
  };
  cv::Mat depth(240, 144, CV_8UC1);
  for (int row = 0; row < depth.rows; ++row) depth.row(row).setTo(row);
  const Case cases[] = {
      {"matching", {400, 700}, indexedImage(5, {400, 700})},
      {"depth map", {400, 700}, depth},
      {"swapped", {400, 700}, indexedImage(9, {700, 400})},
      {"gray of the right size", {400, 700}, cv::Mat(700, 400, CV_8UC1, cv::Scalar(200))},
      {"default size", {1280, 960}, indexedImage(3, {64, 48})},
  };
  tavixsdk::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".mp4");
    {
      CV2VideoWriter writer =
          c.writer == cv::Size(1280, 960) ? CV2VideoWriter(path) : CV2VideoWriter(path, c.writer);
      EXPECT_EQ(writer.image_size(), c.writer);
      writer.write(c.image);
      writer.release();
      writer.release();
      writer.write(c.image);  // ignored once closed
    }
    const auto frames = readAllFrames(path);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), c.writer);
    if (c.image.channels() == 3) {
      EXPECT_EQ(frameIndex(frames[0]), frameIndex(c.image));
    } else {
      cv::Mat expected, channels[3];
      cv::resize(c.image, expected, c.writer);
      cv::split(frames[0], channels);
      EXPECT_LT(cv::norm(channels[0], channels[2], cv::NORM_L1) / expected.total(), 2.0);
      EXPECT_LT(cv::norm(channels[1], expected, cv::NORM_L1) / expected.total(), 8.0);
    }
  }
}

TEST(CV2VideoWriter, PlaysAtThirtyFramesPerSecond) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "diff.mp4";
  CV2VideoWriter writer(path, {64, 48});
  for (int k = 0; k < 60; ++k) writer.write(indexedImage(k, {64, 48}));
  writer.release();

  const Probe info = probe(path);
  EXPECT_EQ(info.codec, "mpeg4");
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 48);
  VideoReader reader(path);
  EXPECT_EQ(reader.total_frames(), 59);
  EXPECT_DOUBLE_EQ(reader.duration(), 2.0);
  EXPECT_EQ(reader.average_rate(), 30.0);
  for (int k = 0; k < 60; ++k) {
    const StampedFrame frame = reader.get_frame();
    EXPECT_EQ(frameIndex(frame.image), k);
    EXPECT_NEAR(frame.stamp, k / 30.0, 1e-9);
  }
}

TEST(CV2VideoWriter, ReportsWhatItCannotWrite) {
  tavixsdk::test::TempDir dir;
  const auto path = dir.path() / "no" / "such.mp4";
  EXPECT_THROW_MSG(CV2VideoWriter{path}, std::runtime_error,
                   "Could not open the video `" + path.string() + "` for writing.");

  // OpenCV refuses other depths itself, but would drop a four-channel frame
  // without a word.
  const auto clip = dir.path() / "clip.mp4";
  CV2VideoWriter writer(clip, {64, 48});
  EXPECT_THROW(writer.write(cv::Mat(48, 64, CV_16UC3, cv::Scalar::all(1000))), cv::Exception);
  EXPECT_THROW_MSG(writer.write(cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(9))),
                   std::invalid_argument, "Expected a BGR or gray image, got 4 channels.");
  writer.write(indexedImage(1, {64, 48}));
  writer.release();
  EXPECT_EQ(readAllFrames(clip).size(), 1u);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils
