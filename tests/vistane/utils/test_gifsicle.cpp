/*
 * Tests fractional cropping, GIF optimisation through the external gifsicle program, conversion of
 * videos to GIFs, and the codec listing. For most tests a shell script alone on PATH takes the
 * program's place and logs its arguments, so the exact command line can be compared. The
 * conversion tests write a video whose frames show their own index, convert it and read the
 * indices back from the GIF, which reveals the frames that were kept. PATH, the working directory
 * and standard output belong to the whole process, so they are changed through scoped objects, and
 * the order in which these are declared matters.
 */
#include "tavixsdk/vistane/utils/gifsicle.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tavixsdk/detail/ffmpeg/ffmpeg.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/video_fixture.h"

namespace tavixsdk::vistane::utils {

namespace av = tavixsdk::detail::ffmpeg;
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using tavixsdk::test::EnvGuard;
using tavixsdk::test::StdoutCapture;
using tavixsdk::test::TempDir;
using test::frameIndex;
using test::readAllFrames;
using test::writeFixture;

// A stand-in `gifsicle`, alone on PATH, that records the arguments of every
// run and exits with a chosen status.
class FakeGifsicle {
 public:
  explicit FakeGifsicle(int exit_status = 0) : path_("PATH", dir_.path().string()) {
    // The script writes its own name without directories, then one argument per line, then an end
    // mark. It appends, so several runs collect in one log. With nothing else on PATH it can use
    // only what the shell has built in, and /bin/sh is named by its full path.
    const fs::path script =
        dir_.write("gifsicle",
                   "#!/bin/sh\n{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\n' "
                   "\"$a\"; done; echo '--end--'; } >> '" +
                       log().string() + "'\nexit " + std::to_string(exit_status) + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
  }

  // The argument lists of the runs so far, argv[0] first.
  std::vector<Args> runs() const {
    // The last list is the one being filled. Each end mark opens a new one, so after the final
    // mark an empty list remains, which is dropped below. If the program never ran there is no
    // log, the loop reads nothing, and the result is empty.
    std::vector<Args> runs(1);
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

 private:
  fs::path log() const { return dir_.path() / "argv.log"; }
  // Must stay declared before path_, which is built from this directory's path. Destruction runs
  // the other way round, so path_ goes before the directory does.
  TempDir dir_;
  EnvGuard path_;
};

// Runs the test inside a directory of its own, so relative names are exact.
class CwdGuard {
 public:
  // The old directory is stored by the initialiser, before the body switches. Declare the guard
  // after the TempDir it enters, so that the process leaves the directory before the TempDir is
  // destroyed.
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(CropImg, TakesTheFractionalRectangle) {
  struct Case {
    cv::Size image;
    CropRect rect;
    cv::Rect expected;
  };
  // Fractions are multiplied by the image size and cut to whole pixels: 641 * 0.5 = 320.5 gives
  // 320. A rectangle that reaches past the edge is shortened, so a start of 0.5 with size 1 leaves
  // 50 of 100 pixels, and a start beyond the image leaves none.
  const Case cases[] = {
      {{100, 100}, {0.5, 0.5, 1, 1}, {50, 50, 50, 50}},  // ends at the image's edge
      {{640, 480}, {0.25, 0, 0.5, 1}, {160, 0, 320, 480}},
      {{641, 481}, {0.5, 0.5, 0.5, 0.5}, {320, 240, 320, 240}},  // truncated
      {{100, 100}, {0, 0, 1, 1}, {0, 0, 100, 100}},
      {{100, 100}, {1.0, 0, 0.5, 1}, {100, 0, 0, 100}},  // empty
      {{100, 100}, {2.0, 3.0, 1, 1}, {100, 100, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rect));
    cv::Mat image(c.image, CV_8UC3);
    // Random pixels make a crop taken from the wrong place differ from the expected one.
    cv::randu(image, 0, 255);
    const cv::Mat part = crop_img(image, c.rect);
    if (c.expected.empty()) {
      EXPECT_TRUE(part.empty());  // cv::Mat keeps no rows of zero columns
    } else {
      EXPECT_EQ(part.size(), c.expected.size());
      // Equal data pointers show that the crop is a view; writing to it would change the source
      // image.
      EXPECT_EQ(part.data, image(c.expected).data);  // shares the pixels
      EXPECT_EQ(cv::norm(part, image(c.expected), cv::NORM_INF), 0);
    }
  }
  const cv::Mat image(10, 10, CV_8UC3);
  // Negative and NaN fractions are refused, whereas starts above 1 were accepted in the cases
  // above.
  EXPECT_THROW(crop_img(image, {-0.1, 0, 1, 1}), std::invalid_argument);
  EXPECT_THROW(crop_img(image, {0, 0, std::nan(""), 1}), std::invalid_argument);
}

TEST(OptimizeGif, RunsGifsicleWithTheArgumentList) {
  struct Case {
    const char* name;
    std::vector<fs::path> sources;
    // Without a destination the single source is overwritten.
    std::optional<fs::path> destination;
    bool optimize;
    int colors;
    Args options;
    Args expected;
  };
  const Case cases[] = {
      {"defaults rewrite in place",
       {"a.gif"},
       std::nullopt,
       false,
       256,
       {},
       {"gifsicle", "a.gif", "--colors", "256", "--output", "a.gif"}},
      {"merge, optimised",
       {"a.gif", "b.gif"},
       "out.gif",
       true,
       64,
       {},
       {"gifsicle", "-O3", "a.gif", "b.gif", "--colors", "64", "--output", "out.gif"}},
      {"-O3 only once",
       {"a.gif"},
       std::nullopt,
       true,
       256,
       {"-O3"},
       {"gifsicle", "-O3", "a.gif", "--colors", "256", "--output", "a.gif"}},
      {"options first, in order",
       {"b.gif"},
       "c.gif",
       true,
       16,
       {"--lossy=30", "-O2"},
       {"gifsicle", "--lossy=30", "-O2", "-O3", "b.gif", "--colors", "16", "--output", "c.gif"}},
      // A file name is never read as an option.
      {"names starting with -",
       {"-x.gif"},
       "-y.gif",
       false,
       256,
       {},
       {"gifsicle", "./-x.gif", "--colors", "256", "--output", "./-y.gif"}},
  };
  TempDir work;
  // The sources have to exist, because a missing one is refused before the program runs.
  for (const char* name : {"a.gif", "b.gif", "-x.gif"}) work.write(name, "GIF89a");
  CwdGuard cwd(work.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts with an empty log, so the comparison below also proves that
    // the program ran exactly once.
    FakeGifsicle fake;
    optimize_gif(c.sources, c.destination, c.optimize, c.colors, c.options);
    EXPECT_EQ(fake.runs(), std::vector<Args>{c.expected});
  }

  // One path (a path object) is its own destination.
  FakeGifsicle fake;
  const fs::path absolute = work.path() / "a.gif";
  optimize_gif(absolute);
  EXPECT_EQ(fake.runs(), (std::vector<Args>{{"gifsicle", absolute.string(), "--colors", "256",
                                             "--output", absolute.string()}}));
}

TEST(OptimizeGif, RefusesBadPathsBeforeRunning) {
  struct Case {
    std::vector<fs::path> sources;
    std::optional<fs::path> destination;
    std::string message;
  };
  // A.GIF is created below, so its refusal comes from the upper-case extension alone. missing.png
  // is wrong in two ways, and the message shows that existence is checked before the extension.
  const Case cases[] = {
      {{"A.GIF"}, std::nullopt, "Given source path `A.GIF` is not a gif image."},
      {{"missing.png"}, std::nullopt, "Given source path `missing.png` does not exist."},
      {{"a.gif", "missing.gif"}, "out.gif", "Given source path `missing.gif` does not exist."},
      {{"a.gif"}, "out.png", "Given destination path is not a gif image."},
      {{"a.gif"}, "out.GIF", "Given destination path is not a gif image."},
      {{}, std::nullopt, "No source gif given."},
      {{}, "out.gif", "No source gif given."},
  };
  TempDir work;
  work.write("a.gif", "GIF89a");
  work.write("A.GIF", "GIF89a");
  CwdGuard cwd(work.path());
  FakeGifsicle fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THROW_MSG(optimize_gif(c.sources, c.destination), std::invalid_argument, c.message);
  }
  // One fake serves all the cases, so an empty log means that none of them reached the program.
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(fs::exists(work.path() / "out.gif"));
}

TEST(OptimizeGif, ReportsAFailingOrMissingProgram) {
  TempDir work;
  const fs::path gif = work.write("a.gif", "GIF89a");
  {
    // The inner scope ends this fake before PATH is pointed at an empty directory, where no
    // gifsicle can be found.
    FakeGifsicle failing(3);
    EXPECT_THROW_MSG(optimize_gif(gif), std::runtime_error,
                     "gifsicle failed on `" + gif.string() + "` with exit status 3.");
    // A failure is reported after a single run, without another try.
    EXPECT_EQ(failing.runs().size(), 1u);
  }
  TempDir empty;
  EnvGuard path("PATH", empty.path().string());
  // Written out instead of using a macro because both the error code and two parts of the message
  // are checked.
  try {
    optimize_gif(gif);
    ADD_FAILURE() << "no error without gifsicle";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("gifsicle program was not found"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("apt install gifsicle"));
  }
}

// ---------------------------------------------------------------- video2gif

// The GIF's own length in seconds, as the FFmpeg libraries' probe sees it.
double gifDuration(const fs::path& gif) {
  AVFormatContext* raw = nullptr;
  // avformat_open_input frees the context itself on failure, so ctx takes ownership only after
  // this check. From then on ctx closes the file, also when the probe below throws.
  av::checkAv(avformat_open_input(&raw, gif.c_str(), nullptr, nullptr), "open");
  av::InputFormatPtr ctx(raw);
  av::checkAv(avformat_find_stream_info(raw, nullptr), "probe");
  // FFmpeg gives the container's duration in units of 1 / AV_TIME_BASE seconds.
  return static_cast<double>(raw->duration) / AV_TIME_BASE;
}

// Turns pictures back into the frame numbers drawn in them, so a wrong choice of frames shows up
// as a plain list of integers.
std::vector<int> indices(const std::vector<cv::Mat>& frames) {
  std::vector<int> out;
  for (const cv::Mat& frame : frames) out.push_back(frameIndex(frame));
  return out;
}

TEST(Video2Gif, ConvertsAtTheGifRateWithProgress) {
  TempDir work;
  const fs::path video = work.path() / "clip.mp4";
  writeFixture(video, {.frames = 90, .fps = 30, .gop = 10});
  const fs::path gif = work.path() / "clip.gif";

  // The fake leaves the GIF as the converter wrote it, so the frames and duration checked below
  // are the converter's own.
  FakeGifsicle fake;
  StdoutCapture out;
  video2gif(video);
  const std::string printed = out.text();

  // Every third frame after the reference frame 1: 10 per video second,
  // shown at 12 per second.
  std::vector<int> expected;
  // One period of 1/12 s is 2.5 frames at 30 fps, so the third frame after the last kept one is
  // the first to reach it. That gives 4, 7, ... 88, which is 29 frames.
  for (int k = 4; k < 90; k += 3) expected.push_back(k);
  const auto frames = readAllFrames(gif);
  EXPECT_EQ(indices(frames), expected);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].size(), cv::Size(64, 48));
  // 29 frames at 12 per second last about 2.417 s; the tolerance leaves room for GIF delays, which
  // are stored in hundredths of a second.
  EXPECT_NEAR(gifDuration(gif), 29 / 12.0, 0.02);

  const std::string bar19 = [] {
    std::string bar;
    for (int i = 0; i < 19; ++i) bar += "\u2588";
    return bar;
  }();
  // Frame 4 at 4/30 s of 3 s: 4.44 %, no full block yet.
  EXPECT_TRUE(printed.starts_with("Converting to gif: |" + std::string(20, ' ') + "| 4.44%\r"))
      << printed;
  // Each of the 29 frames leaves one progress text ending in a carriage return; the last return
  // comes just before the closing line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\r'), 29);
  // The closing line shows the last frame's bar (88/90 of the way).
  EXPECT_TRUE(printed.ends_with("\rConverting to gif: |" + bar19 +
                                "| 100.00%, frames: 29\nOptimizing gif...\n"))
      << printed;
  EXPECT_EQ(fake.runs(), (std::vector<Args>{{"gifsicle", "-O3", gif.string(), "--colors", "256",
                                             "--output", gif.string()}}));
}

// Matroska keeps milliseconds: 30 fps becomes gaps of 33 and 34 ms. A GIF
// rate (fps / speed) at or above the video's keeps every frame after the
// reference.
TEST(Video2Gif, KeepsEveryFrameAtOrAboveTheVideosRate) {
  TempDir work;
  FakeGifsicle fake;
  const fs::path video = work.path() / "ms.mkv";
  writeFixture(video, {.frames = 40, .fps = 30, .gop = 10});
  // Frame 1 is the reference and is not written, so the list starts at 2.
  std::vector<int> expected;
  for (int k = 2; k < 40; ++k) expected.push_back(k);
  struct Case {
    double speed, fps;
  };
  // fps / speed is 30, 30, 45 and 50 here, never below the video's 30.
  for (const Case c : {Case{1, 30}, Case{2, 60}, Case{1, 45}, Case{0.5, 25}}) {
    SCOPED_TRACE(std::to_string(c.speed) + " x " + std::to_string(c.fps));
    const fs::path gif = work.path() / "ms.gif";
    StdoutCapture quiet;
    video2gif(video, {.save_path = gif, .speed = c.speed, .fps = c.fps});
    EXPECT_EQ(indices(readAllFrames(gif)), expected);
  }
}

TEST(Video2Gif, SizeFollowsCropScaleAndShape) {
  struct Case {
    const char* name;
    cv::Size video;
    Video2GifOptions options;
    cv::Size gif;
  };
  // Crop and scale multiply: 640 * 0.5 * 0.5 = 160 wide and 480 * 0.5 = 240 high. img_shape is
  // height before width, so {100, 200} at half scale becomes 100 wide and 50 high.
  const Case cases[] = {
      {"crop", {640, 480}, {.crop_rect = {0.25, 0, 0.5, 1}}, {320, 480}},
      {"crop and scale",
       {640, 480},
       {.shape_scale = 0.5, .crop_rect = {0.25, 0, 0.5, 1}},
       {160, 240}},
      {"odd size truncated", {641, 481}, {.shape_scale = 0.5}, {320, 240}},
      {"scaled shape",
       {64, 48},
       {.shape_scale = 0.5, .img_shape = std::array{100, 200}},
       {100, 50}},
      {"speed", {64, 48}, {.speed = 2}, {64, 48}},
  };
  TempDir work;
  FakeGifsicle fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = work.path() / (std::string(c.name) + ".mkv");
    // ffv1 can store the odd 641 x 481 size, which H.264 in 4:2:0 cannot. Twelve frames, 0 to 11,
    // are enough for the indices expected below.
    writeFixture(video, {.frames = 12, .fps = 30, .size = c.video, .codec = "ffv1"});
    Video2GifOptions options = c.options;
    options.save_path = work.path() / (std::string(c.name) + ".gif");
    StdoutCapture quiet;
    video2gif(video, options);
    const auto frames = readAllFrames(*options.save_path);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].size(), c.gif);
    // At twice the speed the frames lie at least 1/6 s (5 frames) apart.
    const std::vector<int> expected =
        c.options.speed == 2 ? std::vector<int>{6, 11} : std::vector<int>{4, 7, 10};
    EXPECT_EQ(indices(frames), expected);
  }
}

TEST(Video2Gif, PathsAndSettingsAreChecked) {
  TempDir work;
  FakeGifsicle fake;
  StdoutCapture quiet;
  const fs::path video = work.path() / "clip.mp4";
  writeFixture(video, {.frames = 12, .fps = 30});
  const auto video_size = fs::file_size(video);

  // The default name replaces every ".mp4", directories included.
  fs::create_directories(work.path() / "a.mp4s");
  // The replacement also changes the directory's name, so the GIF for a.mp4s/b.mp4 lands in
  // a.gifs, which is made ready here.
  fs::create_directories(work.path() / "a.gifs");
  const fs::path nested = work.path() / "a.mp4s" / "b.mp4";
  fs::copy_file(video, nested);
  video2gif(nested);
  EXPECT_TRUE(fs::exists(work.path() / "a.gifs" / "b.gif"));

  // Never over the video it reads: named directly, by default, or through a
  // link.
  const fs::path mkv = work.path() / "clip.mkv";
  fs::copy_file(video, mkv);
  // The link has a different name but leads to the video, so comparing the path strings would not
  // be enough to refuse it.
  fs::create_symlink(video, work.path() / "alias.gif");
  const fs::path refused[][2] = {
      {video, video},
      {mkv, mkv},
      {video, work.path() / "alias.gif"},
  };
  for (const auto& [input, output] : refused) {
    SCOPED_TRACE(output);
    // The mkv case passes no save_path, which exercises the default name; the other two name their
    // output.
    EXPECT_THROW_MSG(
        video2gif(input,
                  {.save_path = input == mkv ? std::nullopt : std::optional<fs::path>(output)}),
        std::invalid_argument,
        "The gif path `" + output.string() + "` is the video itself; give another save_path.");
  }
  // Unchanged sizes show that the refusal came before the output was opened and the video cut
  // short. The mkv is a copy, so the same size holds for both.
  EXPECT_EQ(fs::file_size(video), video_size);
  EXPECT_EQ(fs::file_size(mkv), video_size);

  const fs::path gif = work.path() / "out.gif";
  EXPECT_THROW_MSG(video2gif(video, {.save_path = gif, .speed = 0}), std::invalid_argument,
                   "speed must be a positive number, not 0");
  EXPECT_THROW_MSG(video2gif(video, {.save_path = gif, .fps = -12}), std::invalid_argument,
                   "fps must be a positive number, not -12");
  EXPECT_THROW(video2gif(video, {.save_path = gif, .shape_scale = 0}), std::invalid_argument);
  EXPECT_THROW(video2gif(video, {.save_path = gif, .crop_rect = {0, 0, 0, 1}}),
               std::invalid_argument);
  EXPECT_THROW(video2gif(work.path() / "missing.mp4"), std::runtime_error);
  // None of the refused calls above may leave a file at the path they were given.
  EXPECT_FALSE(fs::exists(gif));

  // A video too short for one GIF frame leaves no GIF behind.
  const fs::path single = work.path() / "single.mp4";
  // The only frame serves as the reference, so nothing is left to write.
  writeFixture(single, {.frames = 1, .fps = 30});
  EXPECT_THROW_MSG(
      video2gif(single, {.save_path = gif}), std::runtime_error,
      "The video `" + single.string() + "` gave no frame for the gif at 12 frames per second.");
  EXPECT_FALSE(fs::exists(gif));

  // A name FFmpeg takes but the optimiser does not: written, then refused.
  const fs::path upper = work.path() / "out.GIF";
  EXPECT_THROW_MSG(video2gif(video, {.save_path = upper}), std::invalid_argument,
                   "Given source path `" + upper.string() + "` is not a gif image.");
  // Frames 4, 7 and 10 of the twelve were written before the optimiser refused the name.
  EXPECT_EQ(readAllFrames(upper).size(), 3u);
  EXPECT_EQ(fake.runs().size(), 1u);  // only the nested conversion ran it
}

TEST(Video2Gif, RealGifsicleRewritesTheGif) {
  // This test needs the installed program, so it creates no fake and leaves PATH alone.
  if (!fs::exists("/usr/bin/gifsicle")) GTEST_SKIP() << "gifsicle is not installed";
  TempDir work;
  const fs::path video = work.path() / "clip.mp4";
  writeFixture(video, {.frames = 30, .fps = 30});
  StdoutCapture quiet;
  // At 6 frames per second the period is 1/6 s, five frames of the 30 fps video: 1 + 5 = 6, then
  // 11 and so on up to 26.
  video2gif(video, {.fps = 6});
  // Every fifth frame after the reference; gifsicle keeps every frame.
  EXPECT_EQ(indices(readAllFrames(work.path() / "clip.gif")),
            (std::vector<int>{6, 11, 16, 21, 26}));
  EXPECT_NEAR(gifDuration(work.path() / "clip.gif"), 5 / 6.0, 0.02);

  // And it fails on what is not a GIF, which is reported.
  const fs::path bogus = work.write("bogus.gif", "not a gif");
  // The name passes the extension check, so this error comes from the program's own exit status.
  EXPECT_THROW(optimize_gif(bogus), std::runtime_error);
}

TEST(AvalibleCodecs, ListsEachCodecOnce) {
  StdoutCapture out;
  avalible_codecs();
  std::istringstream lines(out.text());
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  // In FFmpeg, gif and mpeg4 each name both an encoder and a decoder, so a listing that did not
  // merge the two would print them twice.
  for (const char* codec : {"gif", "h264", "libx264", "mpeg4"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), codec), 1) << codec;
  }
}

}  // namespace
}  // namespace tavixsdk::vistane::utils
