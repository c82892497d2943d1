#pragma once

// The frames the panel demo plays: the kit's rendered recording of a press
// (a 6 mm sphere pressed 1.0 mm into the gel, held while it shears sideways,
// then released; 400 x 700 BGR at 30 Hz, in the data tree's demo/press),
// read frame by frame through the replay camera, with the truth the
// renderer wrote beside it.

#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::orvo {
class VirtualCamera;
}

namespace panel_demo {

/// What the renderer wrote beside a press recording (truth.csv), one entry
/// per frame from frame 0.
struct PressTruth {
  std::vector<double> depth_mm;
  std::vector<double> shear_px;

  int frames() const { return static_cast<int>(depth_mm.size()); }
  /// The first frame of the deepest press.
  int peakPress() const;
  /// The first frame of the largest shear (either way along x).
  int peakShear() const;
  /// The last frame before the press begins (before the first frame
  /// deeper than 0); -1 when the first frame is already pressed.
  int lastRestBeforePress() const;
};

/// Reads `truth_csv` (columns frame, depth_mm, shear_px among others).
/// \throws std::runtime_error naming the file when it is missing, lacks a
/// column, lists no frame or has a row that does not read.
PressTruth readPressTruth(const std::filesystem::path& truth_csv);

class PressRecording {
 public:
  /// The kit's own recording: PROJ_DIR()/demo/press.
  static std::filesystem::path defaultDirectory();

  /// Opens `directory`/press.h5 through the replay camera and reads
  /// `directory`/truth.csv (one row per frame).
  /// \throws what the replay camera throws for a missing or unreadable
  /// recording; std::runtime_error naming truth.csv when it is missing, has
  /// no frame or a row that does not read.
  explicit PressRecording(const std::filesystem::path& directory = defaultDirectory());
  ~PressRecording();
  PressRecording(const PressRecording&) = delete;
  PressRecording& operator=(const PressRecording&) = delete;

  /// The number of frames (the truth's rows).
  int frames() const { return truth_.frames(); }
  /// The first frame of the deepest press.
  int peakPress() const { return peak_press_; }

  /// Frame `index` (0 .. frames() - 1), 8-bit BGR. The frame after the last
  /// one read is the camera's next; any other index replays the recording
  /// from its start up to it.
  /// \throws std::out_of_range outside 0 .. frames() - 1; std::runtime_error
  /// when the camera gives no frame there.
  cv::Mat frame(int index);
  /// The index the next frame() without seeking would read.
  int position() const;

  /// The press depth in mm and the shear in pixels at frame `index`, as the
  /// renderer wrote them. \throws std::out_of_range outside the frames.
  double depthMm(int index) const;
  double shearPx(int index) const;

 private:
  std::filesystem::path recording_;
  std::unique_ptr<tavixsdk::orvo::VirtualCamera> camera_;
  PressTruth truth_;
  int peak_press_ = 0;
};

}  // namespace panel_demo
