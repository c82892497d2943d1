#pragma once

// Reading and writing video files: a reader that loops, steps and seeks by
// presentation time, a variable-frame-rate H.264 writer that keeps each
// frame's own time stamp, and a fixed-rate writer.
//
// Times: frame stamps are seconds; presentation time stamps (pts) count
// ticks of the video stream's time base.

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"

namespace cv {
class VideoWriter;
}

namespace tavixsdk::vistane::utils {

/// A decoded frame and its time in seconds. "No frame" is an empty image
/// with the stamp -1.
struct StampedFrame {
  cv::Mat image;  ///< height × width × 3, 8-bit, BGR
  double stamp = -1;

  explicit operator bool() const { return !image.empty(); }
};

namespace detail {
struct ReaderState;
class DecodePass;
}  // namespace detail

class FrameGenerator;

/// Reads the first video stream of a file as BGR frames with their stamps.
///
/// Every seek decodes forward from the key frame at or before its target.
/// Positions below `pts_0()` (the start given by `skip_time`) are never
/// reached by a seek. Used from one thread at a time.
class TAVIX_EXPORT VideoReader {
 public:
  /// Opens `video_path` and, for a positive `skip_time` (seconds), seeks to
  /// it.
  /// \throws std::runtime_error when the file cannot be opened or decoded,
  /// holds no video stream, or its stream has no frame rate, time base or
  /// duration (the container's duration stands in for a missing stream
  /// duration); std::invalid_argument for a `skip_time` that is not finite.
  explicit VideoReader(const std::filesystem::path& video_path, double skip_time = 0);
  ~VideoReader();
  VideoReader(VideoReader&&) noexcept;
  VideoReader& operator=(VideoReader&&) noexcept;
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  /// The next frame; after the last one, rewinds to `pts_0()` and returns
  /// the frame after the one the rewind stopped on.
  /// \throws when the rewind or the read after it fails (a stream without
  /// frames).
  StampedFrame get_loop_frame();

  /// The next frame, or "no frame" at the end of the stream and on any
  /// failure to read, decode or convert it.
  StampedFrame get_frame();

  /// A lazily read sequence of frames from the start (`pts_0()`), thinned
  /// to at most `fps` per second of video time, a frame's gap to the last
  /// yielded one judged within a tick of the time base; at or above the
  /// video's average rate, and for `fps` <= 0, every frame comes. Starting it seeks
  /// the reader. It shares this reader's decoder and may outlive the reader
  /// object, but not `release()`.
  FrameGenerator get_generator(double fps = 0);

  /// Seeks to `pts` ticks (never below `pts_0()`): the next read returns the
  /// frame after the first one that lies at most one nominal frame duration
  /// before the target. A target beyond the last frame leaves `pts_cur()`
  /// unchanged and the stream at its end.
  /// \throws std::runtime_error when FFmpeg refuses the seek or decoding
  /// fails; std::invalid_argument for a `pts` that is not finite.
  void jump(double pts);

  /// Seeks back to the key frame at or before `pts_cur()` - 10000 ticks; the
  /// next read returns that key frame.
  /// \throws std::runtime_error as jump(), and when no frame follows the seek.
  void back_key();

  /// Moves back by about three frame durations (from the key frame found by
  /// back_key(), frames are decoded but not converted).
  /// \throws as back_key().
  void back_frame();

  /// jump() to `n` seconds before / after `pts_cur()`.
  void fast_back(double n);
  void fast_forward(double n);

  /// Closes the file. Only the accessors below may be used afterwards;
  /// a second call does nothing.
  void release();

  int width() const;
  int height() const;
  /// Frames per second.
  double average_rate() const;
  /// Seconds per tick.
  double time_base() const;
  /// Frames per tick, time_base() × average_rate().
  double index_base() const;
  /// The frame count the container records, minus 1 (-1 when it records
  /// none).
  int64_t total_frames() const;
  /// Seconds.
  double duration() const;
  /// The pts of the last frame read or reached by a seek.
  int64_t pts_cur() const;
  /// The start position, from `skip_time`.
  int64_t pts_0() const;
  /// Frame number of `pts_cur()`, truncated.
  int64_t index() const;
  /// Seconds of `pts_cur()`.
  double stamp() const;

 private:
  detail::ReaderState& state() const;
  std::shared_ptr<detail::ReaderState> state_;
};

/// The sequence of VideoReader::get_generator(). Nothing is read before the
/// first next().
class TAVIX_EXPORT FrameGenerator {
 public:
  ~FrameGenerator();
  FrameGenerator(FrameGenerator&&) noexcept;
  FrameGenerator& operator=(FrameGenerator&&) noexcept;
  FrameGenerator(const FrameGenerator&) = delete;
  FrameGenerator& operator=(const FrameGenerator&) = delete;

  /// The next frame, or nullopt once the stream has ended.
  /// \throws std::logic_error after the reader's release(); decoding errors
  /// as std::runtime_error.
  std::optional<StampedFrame> next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = StampedFrame;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    const StampedFrame& operator*() const { return *current_; }
    const StampedFrame* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_; }

   private:
    friend class FrameGenerator;
    explicit iterator(FrameGenerator* owner) : owner_(owner), current_(owner->next()) {}
    FrameGenerator* owner_ = nullptr;
    std::optional<StampedFrame> current_;
  };

  /// Range-for support; begin() reads the first frame.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class VideoReader;
  FrameGenerator(std::shared_ptr<detail::ReaderState> state, std::optional<double> fps);

  std::shared_ptr<detail::ReaderState> state_;
  std::optional<double> fps_;        // none: every frame
  std::optional<int64_t> last_pts_;  // the previous yielded (or reference) frame
  std::unique_ptr<detail::DecodePass> pass_;
  bool started_ = false;
};

/// Writes stamped images into an H.264 video ("libx264", 2048000 bit/s by
/// default) whose frames keep the spacing of their stamps: a frame's
/// presentation time is its stamp's distance from the first frame's stamp in
/// milliseconds. The file is complete after release(); a writer destroyed
/// without it finishes the file itself and logs a failure.
class TAVIX_EXPORT VirableRateVideoWriter {
 public:
  /// Opens `video_path` (container format from the file name) for frames of
  /// `img_shape` (width, height; both even for "yuv420p").
  /// \throws std::runtime_error when FFmpeg has no format for the name,
  /// cannot create the file or refuses the encoder settings;
  /// std::invalid_argument for an unknown `pix_fmt`.
  explicit VirableRateVideoWriter(const std::filesystem::path& video_path,
                                  cv::Size img_shape = {1280, 960}, bool auto_incr_stamp = true,
                                  int64_t bit_rate = 2048000,
                                  const std::string& pix_fmt = "yuv420p");
  ~VirableRateVideoWriter();
  VirableRateVideoWriter(VirableRateVideoWriter&&) noexcept;
  VirableRateVideoWriter& operator=(VirableRateVideoWriter&&) noexcept;
  VirableRateVideoWriter(const VirableRateVideoWriter&) = delete;
  VirableRateVideoWriter& operator=(const VirableRateVideoWriter&) = delete;

  /// Encodes `img` (8-bit BGR; 8-bit gray for a "gray" writer; scaled to the
  /// writer's size when it differs) at `stamp` seconds. A stamp that does not
  /// increase is placed one frame interval (1/24 s) after the previous frame
  /// with `auto_incr_stamp`, and refused otherwise; a stamp within the
  /// previous frame's millisecond takes the next free millisecond.
  /// \throws std::invalid_argument "stamp error" for a refused stamp, or for
  /// an image of the wrong type (both before anything changes);
  /// std::runtime_error for encoder and file errors; std::logic_error after
  /// release().
  void write(const cv::Mat& img, double stamp);

  /// Flushes the encoder into the file and closes it. A second call does
  /// nothing.
  /// \throws std::runtime_error when the file cannot be finished.
  void release();

  /// The output path as text.
  const std::string& video_path() const;
  /// The base stamp presentation times are measured from; none before the
  /// first write().
  std::optional<double> init_stamp() const;
  /// The stamp of the previous write() as given; -1 at first.
  double last_stamp() const;
  bool auto_incr_stamp() const;
  /// Seconds per unit of presentation time.
  static constexpr double time_base() { return 1.0 / 1000; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Appends images to an "mp4v" video at a fixed 30 frames per second: the
/// n-th frame written plays at n/30 s.
class TAVIX_EXPORT CV2VideoWriter {
 public:
  /// \throws std::runtime_error when OpenCV cannot open `video_path` for
  /// writing.
  explicit CV2VideoWriter(const std::filesystem::path& video_path,
                          cv::Size img_shape = {1280, 960});
  ~CV2VideoWriter();
  CV2VideoWriter(CV2VideoWriter&&) noexcept;
  CV2VideoWriter& operator=(CV2VideoWriter&&) noexcept;
  CV2VideoWriter(const CV2VideoWriter&) = delete;
  CV2VideoWriter& operator=(const CV2VideoWriter&) = delete;

  /// Appends `img` (8-bit; BGR, or one channel, converted to BGR), resized
  /// to image_size() when it differs (aspect ratio not kept). Ignored after
  /// release().
  /// \throws std::invalid_argument for another channel count; cv::Exception
  /// from OpenCV for an image it cannot take (not 8-bit).
  void write(const cv::Mat& img);

  /// Finishes and closes the file; may be called again.
  void release();

  /// (width, height).
  cv::Size image_size() const { return image_size_; }

 private:
  cv::Size image_size_;
  std::unique_ptr<cv::VideoWriter> out_;
};

}  // namespace tavixsdk::vistane::utils
