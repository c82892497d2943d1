#pragma once

// The tuner's frame provider: a video file or a still image (a file or an
// array) behind one interface that hands out the current frame with its
// time stamp, pauses, seeks by seconds and steps by frames.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/video_utils.h"

namespace tavixsdk::vistane::parameter_tuner {

/// The two source kinds InputSource reads, and the live feed whose rate
/// and stamp the control bar reads out.
struct InputType {
  static constexpr std::string_view VIDEO = "video";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view GELSLIM = "gelslim";
};

/// A live sensor feed held by a "gelslim" source: what it reports of its
/// stream. Read on the GUI thread; an implementation fed by another thread
/// guards its own values.
class TAVIX_EXPORT LiveFeed {
 public:
  virtual ~LiveFeed();
  /// Frames per second the feed delivers now.
  virtual double fps() const = 0;
  /// The time stamp of its latest frame, in seconds.
  virtual double stamp() const = 0;
};

/// What a source is made from: nothing, a path (of a video or an image
/// file), an image array (height × width × 3, 8-bit, BGR) or a live feed.
using SourceArg =
    std::variant<std::monostate, std::filesystem::path, cv::Mat, std::shared_ptr<LiveFeed>>;

/// A frame and its time stamp in seconds.
using StampedImage = std::pair<cv::Mat, double>;

/// A video (read through VideoReader) or a still image for the tuner. Used
/// on the GUI thread only.
///
/// A video plays from construction: each get_frame() reads the next frame,
/// looping at the end. Paused, get_frame() returns copies of the held frame,
/// which pause_toggle(), seeks and steps move. An image source never pauses:
/// every get_frame() returns a fresh copy of the image stamped with the wall
/// clock, and the playback operations do nothing.
class TAVIX_EXPORT InputSource {
 public:
  /// Sets the source with update_source(); `paused` starts false.
  /// \throws as update_source(); a construction without a type fails there.
  explicit InputSource(SourceArg source = {}, std::optional<std::string> type = std::nullopt);
  ~InputSource();
  InputSource(InputSource&&) noexcept;
  InputSource& operator=(InputSource&&) noexcept;
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  /// Replaces the source; the old reader is not released first, and
  /// `paused`, `img_curr` and `stamp_curr` stay as they are.
  /// - "video": a path whose last "."-piece is "jpg" or "png" (exactly, so
  ///   "JPG" passes) fails with std::logic_error without a message; the path
  ///   must name a local regular file (never a URL or a pipeline), opened by
  ///   its absolute path.
  /// - "image": an array is held as given, without a copy; a path is read
  ///   with cv::imread (BGR). Nothing read leaves the source empty and fails
  ///   with std::logic_error "[ERROR] Reading image failed".
  /// - "gelslim" given a feed: the feed is held (the size stays); given
  ///   anything else it reads nothing, as another text does.
  /// - any other text reads nothing; the source and size stay.
  /// Last, `type` becomes the given type.
  /// \throws std::invalid_argument "type must be str, not NoneType" for no
  /// type, "source must be a path for type 'video'" for an array or nothing
  /// given for a video; utils::FileNotFoundError "Video file <path> not
  /// found."; std::invalid_argument "Video file <path> is not a regular
  /// file."; the reader's std::runtime_error for a file it cannot open;
  /// std::invalid_argument "source must not be an empty feed" for a null
  /// feed. The failures before the reader opens change nothing.
  void update_source(SourceArg source, std::optional<std::string> type);

  /// True while a source is held (also after release()).
  bool is_connected() const;

  /// The next frame with its stamp (video playing), a copy of the held
  /// frame (video paused), a copy of the image with the wall-clock time in
  /// seconds since the epoch (image), or nothing for another type or for a
  /// paused video that holds no frame yet.
  /// \throws std::runtime_error "[ERROR] Input source is not connected";
  /// the reader's errors (after release() among them).
  std::optional<StampedImage> get_frame();

  /// Closes a video's reader; the source stays connected. Other types
  /// release nothing.
  void release();

  /// Video only: pauses (true), resumes (false) or toggles (nothing), then
  /// in every case reads the next frame into the held pair.
  void pause_toggle(std::optional<bool> val = std::nullopt);
  /// Video only: seeks `sec` seconds back / forward from the last frame
  /// read; paused, the next frame becomes the held one.
  void back(double sec = 1);
  void forward(double sec = 1);
  /// Video only: reads `n` frames; paused, the last of them is held. A count
  /// below 1 reads nothing and holds what was held.
  void forward_frame(int n = 1);
  /// Video only: the reader's step back (two frame periods before the last
  /// frame read, at a constant rate); paused, the next frame is held.
  void back_frame();

  /// The held source: nothing, the video's reader, the image, or the feed.
  std::variant<std::monostate, utils::VideoReader, cv::Mat, std::shared_ptr<LiveFeed>>
      input_source;
  /// "video", "image", "gelslim" or any other text.
  std::string type;
  /// Frame size, set when a "video" or "image" source is set.
  int height = 0;
  int width = 0;
  /// Only video sources ever change it.
  bool paused = false;
  /// The held frame: what get_frame() returns while paused.
  cv::Mat img_curr;
  /// The held frame's stamp; nothing until a frame is held.
  std::optional<double> stamp_curr;

 private:
  // The held reader when the type is "video", else null.
  utils::VideoReader* videoReader();
  utils::VideoReader& requireReader();
  void holdNextFrame();
};

}  // namespace tavixsdk::vistane::parameter_tuner
