/*
 * Converts a video to an animated GIF with the FFmpeg libraries and shrinks GIFs by running the
 * gifsicle program as a child process. video2gif() checks its settings, takes the output size from
 * the first frame, then crops, scales and encodes the sampled frames one by one. It must finish
 * and close the file before it calls optimize_gif(), because the child opens that file by its
 * path. optimize_gif() checks the paths, builds the argument list and leaves starting, waiting and
 * interrupt handling to runProgram(). Failures are reported as exceptions throughout.
 */
#include "tavixsdk/vistane/utils/gifsicle.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/fd.h"
#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/detail/ffmpeg/ffmpeg.h"
#include "tavixsdk/vistane/utils/video_utils.h"

// POSIX leaves this declaration to the program. runProgram() passes it on so that the child gets
// the caller's environment.
extern char** environ;

namespace tavixsdk::vistane::utils {

namespace av = tavixsdk::detail::ffmpeg;

namespace fs = std::filesystem;

namespace {

// Cells in the progress bar, so one block stands for 5 percent.
constexpr int kBarWidth = 20;
constexpr const char* kFullBlock = "\u2588";
// The largest side a GIF can describe.
constexpr double kMaxGifSide = 65535;

// Appends whole strings because the block character takes several bytes in UTF-8, which the fill
// constructor of std::string cannot repeat. A count of zero or less gives an empty string.
std::string blocks(int count) {
  std::string bar;
  for (int i = 0; i < count; ++i) bar += kFullBlock;
  return bar;
}

// Writes one progress line ending in a carriage return, so that the next one
// overwrites it, and returns the number of full blocks drawn.
int writeProgress(double stamp, double duration) {
  // A video that records no length has no fraction to show.
  const double percent = duration > 0 ? stamp / duration : 0.0;
  // At stamp 3 of 12 seconds the ratio is 0.25, which gives 5 blocks, 15 spaces and 25.00%. A
  // stamp past the recorded duration is not cut to 100%: 13 of 12 gives 21 blocks and 108.33%, and
  // the padding below is held at zero. The clamp keeps an extreme ratio within the range of int.
  const int k = static_cast<int>(std::trunc(std::clamp(percent * kBarWidth, -1e6, 1e6)));
  const std::string line =
      fmt::format("Converting to gif: |{}{}| {:.2f}%\r", blocks(std::max(k, 0)),
                  std::string(std::max(kBarWidth - k, 0), ' '), percent * 100);
  tavixsdk::utils::printText(line);
  return k;
}

// Rejects NaN and infinity as well as zero and negative numbers. video2gif() relies on this when
// it divides fps by speed and inverts the frame rate.
void requirePositive(double value, const char* name) {
  if (!(std::isfinite(value) && value > 0)) {
    throw std::invalid_argument(fmt::format("{} must be a positive number, not {}", name, value));
  }
}

// The search resumes behind the inserted text, so a replacement is never scanned again. Every
// occurrence counts, directories included: "a.mp4/b.mp4" becomes "a.gif/b.gif". `from` must not be
// empty, as an empty string is found at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A path that starts with "-" would reach gifsicle as an option.
std::string asOperand(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}

void waitBlocking(pid_t pid, int& status, const std::string& program) {
  // A signal handled by this thread can break off the wait with EINTR while the child is still
  // running, so only other errors are reported. Success also reaps the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), fmt::format("Could not wait for {}", program));
    }
  }
}

// The wait of a program whose caller takes Ctrl+C (or SIGTERM): the
// interrupt ends it, and the program is ended first, so that none outlives
// its caller and writes a file the caller has removed in the meantime.
void waitInterruptibly(pid_t pid, int& status, const std::string& program) {
  // The child's descriptor wakes the wait the moment it ends; without one
  // (kernels before 5.3) the wait looks every 10 ms.
  const tavixsdk::utils::UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  try {
    // The callback is called repeatedly until it returns true, and each call may block for about
    // one slice. It asks for the child's state first and sleeps afterwards, so a child that has
    // already ended costs no delay.
    tavixsdk::utils::waitInterruptibly([&](std::chrono::duration<double> slice) {
      // With WNOHANG the call returns 0 while the child runs. Once it returns the pid the child is
      // reaped and `status` is set, and the pid must not be waited for again.
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) return true;
      if (done < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), fmt::format("Could not wait for {}", program));
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slice).count();
      if (child.get() >= 0) {
        // The descriptor becomes readable when the child ends. The result of poll() is not needed,
        // because the next round asks waitpid() in any case.
        pollfd entry{child.get(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(ms));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 10)));
      }
      return false;
    });
  } catch (const tavixsdk::utils::Interrupted&) {
    ::kill(pid, SIGTERM);
    // Collects the child after SIGTERM, so that it has really ended and leaves no zombie before
    // the interrupt travels on. This takes as long as the program needs to exit.
    waitBlocking(pid, status, program);
    throw;
  }
}

// Runs `argv` (argv[0] looked up on PATH, no shell, standard streams shared)
// and returns its exit status.
int runProgram(const std::vector<std::string>& args) {
  // The pointers borrow the strings in `args`, which must stay unchanged until the spawn returns.
  // The cast is needed because the POSIX signature takes pointers to non-const char, and the
  // closing null pointer marks the end of the list.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno, which is why rc is what gets
  // compared and thrown below. The two null arguments ask for no file actions and no special
  // attributes.
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc == ENOENT) {
    throw std::system_error(
        std::make_error_code(std::errc::no_such_file_or_directory),
        "The gifsicle program was not found on this system; install it with your package manager "
        "(Debian, Ubuntu: sudo apt install gifsicle)");
  }
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            fmt::format("Could not start {}", args[0]));
  }
  int status = 0;
  // Only a thread that takes interrupts needs the sliced wait; any other blocks in waitpid() until
  // the child ends.
  if (tavixsdk::utils::isInterruptibleThread()) {
    waitInterruptibly(pid, status, args[0]);
  } else {
    waitBlocking(pid, status, args[0]);
  }
  if (WIFSIGNALED(status)) {
    // Ctrl+C reaches the whole foreground group: the program's end is the
    // interrupt's, and the caller's interrupt is what to report.
    tavixsdk::utils::checkInterrupt();
    throw std::runtime_error(
        fmt::format("{} was terminated by signal {}.", args[0], WTERMSIG(status)));
  }
  // Meaningful only for a normal exit, which is all that remains here: the signal case has thrown
  // above, and waitpid() was not asked to report stopped children.
  return WEXITSTATUS(status);
}

}  // namespace

cv::Mat crop_img(const cv::Mat& img, const CropRect& rect) {
  for (double fraction : rect) {
    if (!std::isfinite(fraction) || fraction < 0) {
      throw std::invalid_argument(
          fmt::format("Crop fractions must be finite and not negative, not ({}, {}, {}, {})",
                      rect[0], rect[1], rect[2], rect[3]));
    }
  }
  // The arithmetic stays in double until the limits are applied, so even a huge fraction is cut to
  // the image size before it is converted to int.
  const double rows = img.rows;
  const double cols = img.cols;
  // Truncated like int(); then clamped to the image, as array ranges are.
  const double x = std::min(std::trunc(rect[0] * cols), cols);
  const double y = std::min(std::trunc(rect[1] * rows), rows);
  // Start and extent are truncated separately. With 101 columns, x = 0.5 and w = 0.5 both give 50,
  // so the range is columns 50 to 99. As no fraction is negative, the end never lies before the
  // start.
  const double x_end = std::min(x + std::trunc(rect[2] * cols), cols);
  const double y_end = std::min(y + std::trunc(rect[3] * rows), rows);
  return img(cv::Range(static_cast<int>(y), static_cast<int>(y_end)),
             cv::Range(static_cast<int>(x), static_cast<int>(x_end)));
}

void video2gif(const fs::path& video_path, const Video2GifOptions& options) {
  requirePositive(options.speed, "speed");
  requirePositive(options.fps, "fps");
  // Only finiteness is checked here. A zero or negative scale is caught by the size check below,
  // which sees a side smaller than 1.
  if (!std::isfinite(options.shape_scale)) {
    throw std::invalid_argument(
        fmt::format("shape_scale must be a finite number, not {}", options.shape_scale));
  }
  const std::string video_text = video_path.string();

  VideoReader reader(video_path);
  const StampedFrame first = reader.get_frame();
  if (!first) throw std::runtime_error(fmt::format("Could not read a frame of `{}`.", video_text));
  const cv::Mat cropped = crop_img(first.image, options.crop_rect);
  // `img_shape` is (height, width), the order of an array's shape, while cv::Size below takes the
  // width first.
  const double base_h = options.img_shape ? (*options.img_shape)[0] : cropped.rows;
  const double base_w = options.img_shape ? (*options.img_shape)[1] : cropped.cols;
  // Truncated, not rounded: 720 x 1280 at a scale of 0.33 gives 237 x 422.
  const double out_h = std::trunc(base_h * options.shape_scale);
  const double out_w = std::trunc(base_w * options.shape_scale);
  // The upper limit also makes the conversion to int below well defined. A crop that leaves no
  // pixels ends here too when no `img_shape` is given.
  if (!(out_h >= 1 && out_w >= 1 && out_h <= kMaxGifSide && out_w <= kMaxGifSide)) {
    throw std::invalid_argument(
        fmt::format("A gif of {} x {} pixels (height x width) cannot be written.", out_h, out_w));
  }
  const cv::Size out_size(static_cast<int>(out_w), static_cast<int>(out_h));

  const std::string out_path =
      options.save_path ? options.save_path->string() : replaceAll(video_text, ".mp4", ".gif");
  std::error_code ec;
  // A video whose name lacks ".mp4" keeps its name under the default, so "clip.avi" would be its
  // own output. Comparing the files and not the strings also catches links and different spellings
  // of one path. This has to come before the output is opened, or the input could be overwritten.
  if (fs::exists(out_path, ec) && fs::equivalent(video_path, out_path, ec)) {
    throw std::invalid_argument(
        fmt::format("The gif path `{}` is the video itself; give another save_path.", out_path));
  }

  // Looked up before the output is opened, so a library without the encoder leaves no file behind.
  const AVCodec* codec = avcodec_find_encoder_by_name("gif");
  if (!codec) throw std::runtime_error("The FFmpeg libraries have no gif encoder.");
  av::OutputFormatPtr out = av::openOutput(out_path);
  av::CodecContextPtr enc(avcodec_alloc_context3(codec));
  if (!enc) throw std::bad_alloc();
  // The rate becomes a fraction with terms of at most 65536: 12 gives 12/1 and 29.97 gives
  // 2997/100. Its inverse is the time base, so one tick lasts one GIF frame and the frame counter
  // can serve as the timestamp.
  const AVRational rate = av_d2q(options.fps, 1 << 16);
  enc->width = out_size.width;
  enc->height = out_size.height;
  enc->pix_fmt = AV_PIX_FMT_RGB8;
  enc->framerate = rate;
  enc->time_base = av_inv_q(rate);
  av::DictionaryPtr no_options;
  AVStream* stream = av::openEncoderStream(out.get(), enc.get(), no_options);
  av::checkAv(avformat_write_header(out.get(), nullptr),
                  fmt::format("Could not write the header of `{}`", out_path));

  const double duration = reader.duration();
  int64_t frames = 0;
  int last_k = 0;
  av::SwsPtr scaler;
  // Speed changes which frames are taken, not how long each is shown. With fps 12 and speed 2, 6
  // frames are taken per second of video and shown at 12 per second, which plays twice as fast.
  for (const StampedFrame& item : reader.get_generator(options.fps / options.speed)) {
    // Cropped and scaled to the GIF's size in one pass: "rgb8" keeps only
    // 3-3-2 bits per pixel, so scaling after that would quantise twice.
    const cv::Mat part = crop_img(item.image, options.crop_rect);
    av::FramePtr frame = av::imageToFrame(part, false, AV_PIX_FMT_RGB8, out_size, scaler);
    frame->pts = frames;  // one GIF frame per tick of 1/fps
    av::encodeAndMux(out.get(), stream, enc.get(), frame.get(), 1);
    last_k = writeProgress(item.stamp, duration);
    tavixsdk::utils::checkInterrupt();
    ++frames;
  }
  if (frames == 0) {
    // The file is released before it is removed. The error code of the removal is ignored so that
    // the exception below names the real cause.
    out.reset();
    fs::remove(out_path, ec);
    throw std::runtime_error(
        fmt::format("The video `{}` gave no frame for the gif at {} frames per second.", video_text,
                    options.fps / options.speed));
  }
  // Replaces the last progress line. The bar repeats the last count drawn while the figure is
  // fixed at 100: a final stamp of 11.9 in 12 seconds leaves 19 blocks.
  tavixsdk::utils::printLine(fmt::format("Converting to gif: |{}| {:.2f}%, frames: {}",
                                         blocks(std::max(last_k, 0)), 100.0, frames));

  // A null frame tells the encoder that no more input follows and makes it hand out what it still
  // holds. Those packets must be written before the trailer.
  av::encodeAndMux(out.get(), stream, enc.get(), nullptr, 1);
  av::checkAv(av_write_trailer(out.get()), fmt::format("Could not finish `{}`", out_path));
  // Closed explicitly because buffered data may be written only now, and a failure such as a full
  // disk should be reported. The call also sets pb to null.
  av::checkAv(avio_closep(&out->pb), fmt::format("Could not close `{}`", out_path));
  out.reset();

  tavixsdk::utils::printLine("Optimizing gif...");
  // Rewrites the file in place. `optimize` is false because the level comes from
  // `optimize_options`, which holds "-O3" by default.
  optimize_gif(fs::path(out_path), std::nullopt, false, 256, options.optimize_options);
}

void avalible_codecs() {
  // FFmpeg lists a format's encoder and decoder as separate entries that may share a name, as
  // "gif" does. The set merges them and sorts the output.
  std::set<std::string> names;
  void* cursor = nullptr;
  while (const AVCodec* codec = av_codec_iterate(&cursor)) names.insert(codec->name);
  for (const auto& name : names) tavixsdk::utils::printLine(name);
}

void optimize_gif(const std::vector<fs::path>& sources, const std::optional<fs::path>& destination,
                  bool optimize, int colors, const std::vector<std::string>& options) {
  if (sources.empty()) throw std::invalid_argument("No source gif given.");
  for (const auto& source : sources) {
    const std::string text = source.string();
    // All sources are checked before anything runs, so one bad path in a list leaves every file
    // untouched.
    if (!fs::exists(source)) {
      throw std::invalid_argument(fmt::format("Given source path `{}` does not exist.", text));
    }
    if (!text.ends_with(".gif")) {
      throw std::invalid_argument(fmt::format("Given source path `{}` is not a gif image.", text));
    }
  }
  const std::string target = destination ? destination->string() : sources.front().string();
  if (!target.ends_with(".gif")) {
    throw std::invalid_argument("Given destination path is not a gif image.");
  }

  std::vector<std::string> args{"gifsicle"};
  args.insert(args.end(), options.begin(), options.end());
  if (optimize && std::find(options.begin(), options.end(), "-O3") == options.end()) {
    args.emplace_back("-O3");
  }
  // Options come first, then the sources. With `optimize` set, no destination and the source
  // "-a.gif" the command is: gifsicle -O3 ./-a.gif --colors 256 --output ./-a.gif. No shell is
  // involved, so spaces in paths need no quoting.
  for (const auto& source : sources) args.push_back(asOperand(source.string()));
  args.insert(args.end(), {"--colors", std::to_string(colors), "--output", asOperand(target)});

  const int status = runProgram(args);
  if (status != 0) {
    throw std::runtime_error(
        fmt::format("gifsicle failed on `{}` with exit status {}.", target, status));
  }
}

void optimize_gif(const fs::path& source, const std::optional<fs::path>& destination, bool optimize,
                  int colors, const std::vector<std::string>& options) {
  // Naming the vector type selects the overload for lists; passing `source` itself would call this
  // function again.
  optimize_gif(std::vector<fs::path>{source}, destination, optimize, colors, options);
}

}  // namespace tavixsdk::vistane::utils
