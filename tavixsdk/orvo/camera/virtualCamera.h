#pragma once

// The replay camera: a sensor opened on a recording instead of a device.
// It plays a video file, or the rectified frames of a recorder's HDF5 file,
// frame by frame and without end, one frame per request, in the caller's
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraFactory.h"
#include "tavixsdk/orvo/transforms.h"

namespace tavixsdk::orvo {

/// The largest width and height of a recording's frame the replay camera
/// decodes; a frame whose header states more is skipped as undecodable.
inline constexpr int kMaxReplayFrameSide = 4096;

/// "LINUX" or "WIN": the platform the replay camera was built for.
TAVIX_EXPORT const char* replayPlatform();

class TAVIX_EXPORT VirtualCamera : public Camera {
 public:
  /// Opens `data_path`: as an HDF5 recording when its last component's
  /// extension (from its last dot; a leading dot starts none) is ".h5" in
  /// any case, otherwise as a video, by absolute path through OpenCV's
  /// FFmpeg back-end (never as a URL, a pipeline or a numbered image
  /// pattern). `params` (size, source, sensor type, rectified size) change
  /// nothing: frames keep their stored size.
  /// \throws std::invalid_argument "Video file path must be a string." for
  /// no path; utils::FileNotFoundError "Video file <path> not found." when
  /// nothing is there (the path as given); std::invalid_argument "Video file
  /// <path> is not a regular file." for a directory, device or pipe;
  /// std::runtime_error naming the file for a recording that does not open,
  /// has no "rectify_data" or no frame in it, or whose "rectify_data" is an
  /// external link, a virtual dataset or keeps its data in external files,
  /// has chunks over utils::kMaxDataFileBytes, or is stored with a filter
  /// that is missing (HDF5's filter plugins are switched off, for the
  /// process) or other than deflate, shuffle and fletcher32, naming it.
  explicit VirtualCamera(const std::optional<std::filesystem::path>& data_path,
                         const CameraParams& params = {});
  ~VirtualCamera() override;
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;

  /// Opens another recording or video (checked as the constructor checks,
  /// before the current source is closed; a refused path leaves the camera
  /// as it was). Playback starts at the first frame.
  /// \throws as the constructor.
  void init(const std::filesystem::path& path);
  /// The facade's reopening: `target` is the new path (an index is
  /// refused with "Video file path must be a string."); `size` and `api`
  /// change nothing.
  void init(const CameraTarget& target, std::optional<cv::Size> size = std::nullopt,
            std::optional<CameraSource> api = std::nullopt) override;
  /// "VirtualCamera". The replay camera has no index, connection flag or
  /// callback list: those operations refuse (the interface's defaults).
  std::string kindName() const override { return "VirtualCamera"; }

  /// The next frame: a video's next frame (rewound to the first after the
  /// last, once per call); a recording's next stored frame (after the last,
  /// the first again). (false, empty) when a video gives none or a stored
  /// frame does not decode (with a warning; the position still advances):
  /// no JPEG or PNG image, one whose header states a side over
  /// kMaxReplayFrameSide (checked before decoding), a row over
  /// utils::kMaxDataFileBytes, or a row whose stored chunk inflates to more
  /// than its size (checked before HDF5 inflates it); and after release.
  FramePair get_raw_frame() override;
  /// get_raw_frame: frames are stored rectified.
  FramePair get_frame() override { return get_raw_frame(); }
  /// The next frame with its number (1, 2, … per camera, one per frame
  /// read) and read time; empty without a frame.
  Frame get_raw_frame_record() override;
  Frame get_frame_record() override { return get_raw_frame_record(); }

  /// Frames are stored rectified: a VirtualRectify for 400 x 700.
  Rectify& rectify() override { return rectify_; }
  /// No difference image here: nothing to switch.
  void set_diff_enabled(bool) override {}
  /// Closes the source; harmless when closed.
  void release() override;
  void destroyFetchThread() override { release(); }

  /// The path given at construction.
  const std::filesystem::path& video_path() const { return video_path_; }
  /// The position of the next stored frame of a recording (0 for a video).
  std::int64_t count() const;
  /// Whether the source is a recording (else a video, or nothing).
  bool isRecording() const;

  class Source;

 private:
  std::filesystem::path video_path_;
  VirtualRectify rectify_;

  // Serialises every read and the change of source: one frame per call,
  // whatever the thread.
  mutable std::mutex lock_;
  std::unique_ptr<Source> source_;  // guarded by lock_
  std::uint64_t frames_ = 0;        // guarded by lock_
};

}  // namespace tavixsdk::orvo
