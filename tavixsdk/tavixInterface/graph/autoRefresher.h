#pragma once

// Renews a runner's reference images in the background while the gel is
// untouched: every 30 s (the first time 1 s after start) it takes the newest
// frame, and adopts it when its marker-free image is nowhere noticeably
// brighter than the reference the refresher first saw.

#include <opencv2/core.hpp>

#include <memory>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/timer.h"

namespace tavixsdk::tavixInterface {

class DAGBase;

class TAVIX_EXPORT AutoRefresher {
 public:
  /// Keeps `dag_runner` and a stopped timer; reads nothing yet.
  /// \throws std::invalid_argument for a null runner.
  explicit AutoRefresher(std::shared_ptr<DAGBase> dag_runner);
  /// Stops the timer (waiting at most 1 s; a run still going finishes on
  /// its own, holding what it uses).
  ~AutoRefresher();
  AutoRefresher(const AutoRefresher&) = delete;
  AutoRefresher& operator=(const AutoRefresher&) = delete;

  /// Starts the timer; no second thread while one is alive.
  void start();
  /// Stops the timer.
  void release();
  /// One refresh run. Errors after the reference check are printed as one
  /// line "Auto refresher error:<text>" and end the run.
  void refreshReference();

  /// The mean SSIM of two images of one shape (H x W or H x W x C) with the
  /// constants of samples on a 0..255 scale, computed in double whatever
  /// the element type.
  /// \throws std::invalid_argument for images of different shapes.
  static double calSSIM(const cv::Mat& ref_img, const cv::Mat& cur_img);

  const std::shared_ptr<DAGBase>& dag_runner() const;
  /// Not read by any run; kept for callers.
  double press_min_thresh() const { return 0.99999; }
  /// The runner's reference image at the first run that found one; empty
  /// before.
  cv::Mat original_ref() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  utils::Timer timer_;
};

}  // namespace tavixsdk::tavixInterface
