#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tavixsdk/utils/fileio.h"
#include "tavixsdk/vistane/utils/parameter_tuner/InputSource.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/parameter_tuner/tuner_fixture.h"

namespace tavixsdk::vistane::parameter_tuner {
namespace {

namespace fs = std::filesystem;
using tavixsdk::test::TempDir;
using tavixsdk::vistane::utils::VideoReader;

// One 72-frame clip (3 s at 24 fps, 701 × 401) for the whole suite, in a
// folder with a non-ASCII name.
class VideoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::create_directories(dir_->path() / "Aufnahme_ü");
    clip_ = dir_->path() / "Aufnahme_ü" / "press clip.avi";
    test::writeMjpegClip(clip_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static int index(const std::optional<StampedImage>& frame) {
    EXPECT_TRUE(frame.has_value());
    return frame ? test::frameIndex(frame->first) : -1;
  }
  // Plays until `k` was the last frame returned.
  static void playTo(InputSource& source, int k) {
    for (int i = 0; i <= k; ++i) ASSERT_EQ(index(source.get_frame()), i);
  }
  static int held(const InputSource& source) { return test::frameIndex(source.img_curr); }

  static TempDir* dir_;
  static fs::path clip_;
};

TempDir* VideoSourceTest::dir_ = nullptr;
fs::path VideoSourceTest::clip_;

TEST_F(VideoSourceTest, OpensWithTheReadersSize) {
  InputSource source(clip_, "video");
  EXPECT_TRUE(source.is_connected());
  EXPECT_EQ(source.type, "video");
  EXPECT_EQ(source.width, 701);
  EXPECT_EQ(source.height, 401);
  EXPECT_FALSE(source.paused);
  EXPECT_TRUE(source.img_curr.empty());
  EXPECT_FALSE(source.stamp_curr.has_value());
  ASSERT_TRUE(std::holds_alternative<VideoReader>(source.input_source));

  const auto first = source.get_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.size(), cv::Size(701, 401));
  EXPECT_EQ(first->first.type(), CV_8UC3);
  EXPECT_EQ(test::frameIndex(first->first), 0);
  EXPECT_DOUBLE_EQ(first->second, 0.0);
  const auto second = source.get_frame();
  EXPECT_EQ(index(second), 1);
  EXPECT_NEAR(second->second, 1.0 / 24, 1e-9);
}

// The file-name test looks at the text after the last "." only, exactly.
TEST_F(VideoSourceTest, FileNameCheck) {
  struct Case {
    std::string name;
    bool refused;  // by the name test, before anything is opened
  };
  const std::vector<Case> cases = {
      {"clip.JPG", false},      {"clip.PNG", false},       {"clip", false},
      {"clip.jpg.avi", false},  {"clip.jpeg", false},      {"clip.jpg", true},
      {"clip.png", true},       {"take.2.v1.jpg", true},   {"take.2.v1.png", true},
      {"über.png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_->path() / c.name;
    fs::copy_file(clip_, path, fs::copy_options::overwrite_existing);
    InputSource source(cv::Mat(5, 7, CV_8UC3, cv::Scalar::all(9)), "image");
    if (c.refused) {
      EXPECT_THROW_MSG(source.update_source(path, "video"), std::logic_error, "");
      // Nothing changed.
      EXPECT_EQ(source.type, "image");
      EXPECT_TRUE(std::holds_alternative<cv::Mat>(source.input_source));
      EXPECT_EQ(source.width, 7);
      EXPECT_EQ(source.height, 5);
      EXPECT_THROW(InputSource(path, "video"), std::logic_error);
    } else {
      // Content decides what the reader sees: every one of these is the clip.
      source.update_source(path, "video");
      EXPECT_EQ(source.type, "video");
      EXPECT_EQ(source.width, 701);
      EXPECT_EQ(index(source.get_frame()), 0);
    }
  }
}

// A path whose text only looks like a still image with a directory of dots
// before it is judged by the last piece of the whole text.
TEST_F(VideoSourceTest, DotsInFoldersCount) {
  const fs::path folder = dir_->path() / "shots.png";
  fs::create_directories(folder);
  const fs::path no_dot = folder / "clip";
  fs::copy_file(clip_, no_dot, fs::copy_options::overwrite_existing);
  // The last piece is "png/clip", not "png".
  InputSource source(no_dot, "video");
  EXPECT_EQ(index(source.get_frame()), 0);
}

// Only local regular files reach the reader: no URL, protocol, pipeline,
// directory or pipe, whatever FFmpeg could open.
TEST_F(VideoSourceTest, OnlyLocalRegularFiles) {
  const fs::path fifo = dir_->path() / "camera.avi";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_->path() / "folder.avi";
  fs::create_directories(folder);
  struct Case {
    std::string path;
    bool missing;  // FileNotFoundError, else "is not a regular file."
  };
  const std::vector<Case> cases = {
      {"rtsp://127.0.0.1:8554/stream", true},
      {"http://127.0.0.1/clip.avi", true},
      {"pipe:0", true},
      {"concat:" + clip_.string() + "|" + clip_.string(), true},
      {"subfile,,start,0,end,0,,:" + clip_.string(), true},
      {"cat " + clip_.string() + " |", true},
      {(dir_->path() / "missing.avi").string(), true},
      {fifo.string(), false},
      {folder.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    InputSource source(cv::Mat(5, 7, CV_8UC3), "image");
    if (c.missing) {
      EXPECT_THROW_MSG(source.update_source(fs::path(c.path), "video"),
                       tavixsdk::utils::FileNotFoundError, "Video file " + c.path + " not found.");
    } else {
      EXPECT_THROW_MSG(source.update_source(fs::path(c.path), "video"), std::invalid_argument,
                       "Video file " + c.path + " is not a regular file.");
    }
    EXPECT_EQ(source.type, "image");
    EXPECT_TRUE(std::holds_alternative<cv::Mat>(source.input_source));
  }
}

// A file whose name would read as a protocol is opened as the file: the
// reader gets its absolute path.
TEST_F(VideoSourceTest, NamesWithColonsAreFiles) {
  const fs::path odd = dir_->path() / "file:take 1.avi";
  fs::copy_file(clip_, odd, fs::copy_options::overwrite_existing);
  InputSource source(odd, "video");
  EXPECT_EQ(index(source.get_frame()), 0);
}

TEST_F(VideoSourceTest, ReaderErrorsPassAndChangeNothing) {
  const fs::path text = dir_->path() / "notes.avi";
  std::ofstream(text) << "not a video\n";
  InputSource source(cv::Mat(5, 7, CV_8UC3), "image");
  EXPECT_THROW(source.update_source(text, "video"), std::runtime_error);
  EXPECT_EQ(source.type, "image");
  EXPECT_TRUE(std::holds_alternative<cv::Mat>(source.input_source));
  EXPECT_EQ(source.width, 7);
  // An array or nothing is no video.
  EXPECT_THROW_MSG(source.update_source(cv::Mat(5, 7, CV_8UC3), "video"), std::invalid_argument,
                   "source must be a path for type 'video'");
  EXPECT_THROW_MSG(source.update_source({}, "video"), std::invalid_argument,
                   "source must be a path for type 'video'");
  EXPECT_EQ(source.type, "image");
}

// Playing, last frame returned k: the toggle holds k + 1 until the next
// toggle, which holds k + 2; playback goes on with k + 3.
TEST_F(VideoSourceTest, PauseHoldsTheNextFrame) {
  InputSource source(clip_, "video");
  playTo(source, 4);
  source.pause_toggle();
  EXPECT_TRUE(source.paused);
  EXPECT_EQ(held(source), 5);
  EXPECT_NEAR(*source.stamp_curr, 5.0 / 24, 1e-9);
  for (int i = 0; i < 3; ++i) {
    const auto frame = source.get_frame();
    EXPECT_EQ(index(frame), 5);
    EXPECT_NEAR(frame->second, 5.0 / 24, 1e-9);
  }
  // Each call is a fresh copy: changing one leaves the held frame alone.
  auto a = source.get_frame();
  a->first.setTo(cv::Scalar::all(255));
  EXPECT_EQ(held(source), 5);
  EXPECT_NE(a->first.data, source.img_curr.data);

  source.pause_toggle();
  EXPECT_FALSE(source.paused);
  EXPECT_EQ(held(source), 6);
  EXPECT_EQ(index(source.get_frame()), 7);
  EXPECT_EQ(index(source.get_frame()), 8);
}

TEST_F(VideoSourceTest, PauseWithAValueStillMovesTheHeldFrame) {
  InputSource source(clip_, "video");
  playTo(source, 2);
  source.pause_toggle(true);
  EXPECT_EQ(held(source), 3);
  source.pause_toggle(true);
  EXPECT_TRUE(source.paused);
  EXPECT_EQ(held(source), 4);
  EXPECT_EQ(index(source.get_frame()), 4);
  source.pause_toggle(false);
  EXPECT_FALSE(source.paused);
  EXPECT_EQ(held(source), 5);
  source.pause_toggle(false);
  EXPECT_FALSE(source.paused);
  EXPECT_EQ(index(source.get_frame()), 7);
}

// Seeks and steps, paused and playing. `before` is the last frame returned
// (playing) or held (paused) before the operation; `after` the frame the
// next get_frame returns.
TEST_F(VideoSourceTest, SeeksAndSteps) {
  struct Case {
    std::string name;
    bool paused;
    std::function<void(InputSource&)> op;
    int before;
    int after;
  };
  const std::vector<Case> cases = {
      {"forward_frame 3 paused", true, [](InputSource& s) { s.forward_frame(3); }, 30, 33},
      {"forward_frame 3 playing", false, [](InputSource& s) { s.forward_frame(3); }, 30, 34},
      {"forward_frame 1 paused", true, [](InputSource& s) { s.forward_frame(); }, 30, 31},
      {"forward_frame 0 paused", true, [](InputSource& s) { s.forward_frame(0); }, 30, 30},
      {"forward_frame 0 playing", false, [](InputSource& s) { s.forward_frame(0); }, 30, 31},
      {"back 1 s paused", true, [](InputSource& s) { s.back(); }, 40, 16},
      {"back 1 s playing", false, [](InputSource& s) { s.back(1); }, 40, 16},
      {"back 0.5 s paused", true, [](InputSource& s) { s.back(0.5); }, 40, 28},
      {"back past the start paused", true, [](InputSource& s) { s.back(5); }, 10, 1},
      {"forward 1 s paused", true, [](InputSource& s) { s.forward(); }, 20, 44},
      {"forward 1 s playing", false, [](InputSource& s) { s.forward(1); }, 20, 44},
      {"back_frame paused", true, [](InputSource& s) { s.back_frame(); }, 30, 28},
      {"back_frame playing", false, [](InputSource& s) { s.back_frame(); }, 30, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputSource source(clip_, "video");
    if (c.paused) {
      playTo(source, c.before - 1);
      source.pause_toggle(true);
      ASSERT_EQ(held(source), c.before);
    } else {
      playTo(source, c.before);
    }
    c.op(source);
    EXPECT_EQ(source.paused, c.paused);
    if (c.paused) {
      EXPECT_EQ(held(source), c.after);
    }
    EXPECT_EQ(index(source.get_frame()), c.after);
    if (c.paused) {
      EXPECT_EQ(index(source.get_frame()), c.after);
    }
  }
}

// Playback never ends: after the last frame the reader starts again with
// the frame after the first, and the stamps start again with it.
TEST_F(VideoSourceTest, PlayingPastTheEndLoops) {
  InputSource source(clip_, "video");
  playTo(source, 71);
  const auto wrapped = source.get_frame();
  EXPECT_EQ(index(wrapped), 1);
  EXPECT_NEAR(wrapped->second, 1.0 / 24, 1e-9);
  EXPECT_EQ(index(source.get_frame()), 2);
}

TEST_F(VideoSourceTest, ReleaseKeepsTheSourceConnected) {
  InputSource source(clip_, "video");
  playTo(source, 3);
  source.release();
  EXPECT_TRUE(source.is_connected());
  EXPECT_EQ(source.type, "video");
  EXPECT_THROW(source.get_frame(), std::exception);
  // A second release does nothing.
  source.release();
}

TEST_F(VideoSourceTest, AnotherTypeKeepsTheReaderAndGivesNoFrame) {
  InputSource source(clip_, "video");
  source.update_source(fs::path("anything"), "gelslim");
  EXPECT_EQ(source.type, "gelslim");
  EXPECT_TRUE(source.is_connected());
  EXPECT_EQ(source.width, 701);
  EXPECT_FALSE(source.get_frame().has_value());
  // Playback operations are video-only.
  source.pause_toggle();
  EXPECT_FALSE(source.paused);
}

TEST(ImageSource, ArrayIsHeldWithoutACopy) {
  cv::Mat image(401, 701, CV_8UC3, cv::Scalar(10, 20, 30));
  InputSource source(image, "image");
  EXPECT_TRUE(source.is_connected());
  EXPECT_EQ(source.type, "image");
  EXPECT_EQ(source.height, 401);
  EXPECT_EQ(source.width, 701);
  ASSERT_TRUE(std::holds_alternative<cv::Mat>(source.input_source));
  EXPECT_EQ(std::get<cv::Mat>(source.input_source).data, image.data);

  const auto a = source.get_frame();
  auto b = source.get_frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cv::norm(a->first, image, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(b->first, image, cv::NORM_INF), 0);
  EXPECT_NE(a->first.data, b->first.data);
  EXPECT_NE(a->first.data, image.data);
  EXPECT_LT(a->second, b->second);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_NEAR(b->second, now, 60);

  // The caller's later changes show; the receiver's do not go back.
  image.at<cv::Vec3b>(200, 350) = {1, 2, 3};
  b->first.setTo(cv::Scalar::all(0));
  const auto c = source.get_frame();
  EXPECT_EQ(c->first.at<cv::Vec3b>(200, 350), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(c->first.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

TEST(ImageSource, SizeComesFromTheFirstTwoDimensions) {
  // A grey array of odd size: rows, then columns.
  cv::Mat grey(17, 5, CV_8UC1, cv::Scalar(7));
  InputSource source(grey, "image");
  EXPECT_EQ(source.height, 17);
  EXPECT_EQ(source.width, 5);
  EXPECT_EQ(source.get_frame()->first.type(), CV_8UC1);
}

TEST(ImageSource, ReadsAFileAsBgr) {
  TempDir dir;
  // A grey PNG with a non-ASCII name comes back as three channels.
  cv::Mat grey(401, 701, CV_8UC1);
  cv::randu(grey, 0, 256);
  const fs::path png = dir.path() / "Probe_ö_触觉.png";
  ASSERT_TRUE(cv::imwrite(png.string(), grey));
  InputSource source(png, "image");
  EXPECT_EQ(source.height, 401);
  EXPECT_EQ(source.width, 701);
  const auto frame = source.get_frame();
  ASSERT_EQ(frame->first.type(), CV_8UC3);
  std::vector<cv::Mat> planes;
  cv::split(frame->first, planes);
  for (const auto& plane : planes) EXPECT_EQ(cv::norm(plane, grey, cv::NORM_INF), 0);
}

TEST(ImageSource, ReadFailures) {
  TempDir dir;
  const fs::path text = dir.write("notes.png", "no picture");
  const std::vector<SourceArg> bad = {dir.path() / "missing.png", text, dir.path(), SourceArg{},
                                      cv::Mat()};
  for (const auto& arg : bad) {
    InputSource source(cv::Mat(5, 7, CV_8UC3), "image");
    EXPECT_THROW_MSG(source.update_source(arg, "image"), std::logic_error,
                     "[ERROR] Reading image failed");
    EXPECT_FALSE(source.is_connected());
    EXPECT_THROW_MSG(source.get_frame(), std::runtime_error,
                     "[ERROR] Input source is not connected");
    EXPECT_THROW_MSG(InputSource(arg, "image"), std::logic_error,
                     "[ERROR] Reading image failed");
  }
}

// Pause, seek and step are video-only.
TEST(ImageSource, IgnoresPlayback) {
  const std::vector<std::pair<std::string, std::function<void(InputSource&)>>> ops = {
      {"pause_toggle true", [](InputSource& s) { s.pause_toggle(true); }},
      {"pause_toggle", [](InputSource& s) { s.pause_toggle(); }},
      {"back", [](InputSource& s) { s.back(); }},
      {"forward", [](InputSource& s) { s.forward(); }},
      {"forward_frame 3", [](InputSource& s) { s.forward_frame(3); }},
      {"back_frame", [](InputSource& s) { s.back_frame(); }},
      {"release", [](InputSource& s) { s.release(); }},
  };
  cv::Mat image(9, 11, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    InputSource source(image, "image");
    op(source);
    EXPECT_FALSE(source.paused);
    EXPECT_TRUE(source.img_curr.empty());
    EXPECT_FALSE(source.stamp_curr.has_value());
    EXPECT_TRUE(source.is_connected());
    EXPECT_EQ(cv::norm(source.get_frame()->first, image, cv::NORM_INF), 0);
  }
}

TEST(InputSourceType, MustBeGiven) {
  EXPECT_THROW_MSG(InputSource(cv::Mat(3, 3, CV_8UC3)), std::invalid_argument,
                   "type must be str, not NoneType");
  EXPECT_THROW_MSG(InputSource(), std::invalid_argument, "type must be str, not NoneType");
  InputSource source(cv::Mat(3, 4, CV_8UC3), "image");
  EXPECT_THROW_MSG(source.update_source(cv::Mat(5, 6, CV_8UC3), std::nullopt),
                   std::invalid_argument, "type must be str, not NoneType");
  EXPECT_EQ(source.type, "image");
  EXPECT_EQ(source.width, 4);
}

// Any other text reads nothing; comparisons are exact.
TEST(InputSourceType, OtherTypesReadNothing) {
  for (const std::string type : {"gelslim", "Image", "VIDEO", "", " image"}) {
    SCOPED_TRACE(type);
    InputSource source(cv::Mat(3, 4, CV_8UC3), type);
    EXPECT_EQ(source.type, type);
    EXPECT_FALSE(source.is_connected());
    EXPECT_EQ(source.width, 0);
    EXPECT_EQ(source.height, 0);
    EXPECT_THROW_MSG(source.get_frame(), std::runtime_error,
                     "[ERROR] Input source is not connected");
  }
  // Over a held image: the image and its size stay, and no frame comes.
  InputSource source(cv::Mat(3, 4, CV_8UC3), "image");
  source.update_source(cv::Mat(5, 6, CV_8UC3), "gelslim");
  EXPECT_TRUE(source.is_connected());
  EXPECT_EQ(source.width, 4);
  EXPECT_FALSE(source.get_frame().has_value());
}

// A video source whose image replacement failed has no reader: playback
// operations report the source as not connected instead of touching one.
TEST_F(VideoSourceTest, FailedReplacementLeavesNoReader) {
  InputSource source(clip_, "video");
  EXPECT_THROW(source.update_source(dir_->path() / "missing.png", "image"), std::logic_error);
  EXPECT_EQ(source.type, "video");
  EXPECT_FALSE(source.is_connected());
  EXPECT_THROW_MSG(source.pause_toggle(), std::runtime_error,
                   "[ERROR] Input source is not connected");
  EXPECT_THROW_MSG(source.get_frame(), std::runtime_error,
                   "[ERROR] Input source is not connected");
  source.release();
}

}  // namespace
}  // namespace tavixsdk::vistane::parameter_tuner
