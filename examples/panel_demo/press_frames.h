#pragma once

// The frames the panel demo plays: a press of a 6 mm sphere into the gel,
// held while it shears sideways, then released, filmed at 30 Hz as 400 x 700
// BGR images of the gel with its marker lattice. Rendered here, one frame at
// a time, in place of the kit's recorded press (the replay camera is not part
// of this build yet).

#include <vector>

#include <opencv2/core.hpp>

namespace panel_demo {

class PressRecording {
 public:
  static constexpr int kFrames = 120;
  static constexpr int kRows = 700;
  static constexpr int kCols = 400;
  /// The last frame of the press: the sphere 1.0 mm deep, no shear yet.
  static constexpr int kPeakPress = 39;

  PressRecording();

  /// Frame `index` (0 .. kFrames - 1), a new 8-bit BGR image, the same for
  /// the same index every time.
  cv::Mat frame(int index) const;
  /// The press depth in mm and the shear in pixels at frame `index`:
  /// 8 frames at rest, 32 pressing to 1.0 mm, 30 holding while shearing
  /// 15 px in x, 35 releasing, 15 at rest.
  static double depthMm(int index);
  static double shearPx(int index);

 private:
  std::vector<cv::Point2f> markers_;
  cv::Mat noise_;  // (kRows + kFrames) x kCols, 16-bit, 3 channels
};

}  // namespace panel_demo
