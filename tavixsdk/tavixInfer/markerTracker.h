#pragma once

// The flow tracker that keeps the sensor's marker grid, and drawing functions
// for marker geometry.

#include <opencv2/core.hpp>

#include <concepts>
#include <utility>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"

namespace tavixsdk::tavixInfer {

/// Keeps a fixed 26 x 14 lattice of marker positions (the initial grid) and
/// their positions in the current frame, which `update` derives from the
/// marker network's flow field. Grids are 26 x 14 two-channel 32-bit integer
/// matrices of (x, y) pixel positions in the grid coordinate frame. A grid
/// handed out is never written again: every update stores a new one, so
/// readers on other threads see the previous or the new grid whole. Callers
/// only read the grids they get.
class TAVIX_EXPORT FlowTracker {
 public:
  /// Rows and columns of the grid, whatever the frame size.
  static constexpr std::pair<int, int> grid_shape{26, 14};

  /// A tracker over a frame of grid_coord_size (width, height) pixels whose
  /// lattice spans the frame with `border_size` lattice lines dropped on each
  /// side. \throws std::invalid_argument for a negative border.
  explicit FlowTracker(cv::Size grid_coord_size, int border_size = 2);

  /// The same; the sensor type is accepted for the callers' sake and does not
  /// change the grid.
  template <typename SensorType>
  requires(!std::convertible_to<SensorType, cv::Size>)
      FlowTracker(const SensorType& /*sensor_type*/, cv::Size grid_coord_size, int border_size = 2)
      : FlowTracker(grid_coord_size, border_size) {}

  /// The initial grid (the stored matrix itself).
  cv::Mat grid_init() const { return grid_init_; }
  /// The current grid (the stored matrix itself).
  cv::Mat grid_curr() const { return *grid_curr_.load(); }

  /// Makes the current grid a fresh copy of the initial grid.
  void reset();

  /// The current grid from a flow field (H x W, two channels: displacement
  /// along x and y in units of max_flow pixels): the field is resized to
  /// 26 x 14 (bilinear), scaled by max_flow in its own element type,
  /// truncated toward zero and added to the initial grid. Values that are not
  /// finite count as no displacement; sums saturate at the 32-bit range.
  /// \returns the new current grid (the stored matrix itself).
  /// \throws std::invalid_argument for a field without exactly two channels,
  /// cv::Exception for an empty one; the current grid is then unchanged.
  cv::Mat update(const cv::Mat& flow, double max_flow = 60);

  /// Replaces the current grid as a whole with `grid` (26 x 14 (x, y) pairs,
  /// any depth, truncated toward zero to 32-bit integers), as the remote
  /// graph does with the positions a sensor host sends.
  /// \throws std::invalid_argument for another shape or a NaN coordinate.
  void set_grid_curr(const cv::Mat& grid);

  /// A new image with one anti-aliased circle per point of `grid` (any array
  /// of (x, y) pairs in row-major order, coordinates truncated toward zero).
  /// A gray `img` becomes three-channel, and an image of another size is
  /// resized (bilinear) to the grid coordinate frame first; `img` itself is
  /// never written.
  /// \throws std::invalid_argument for an odd number of values or a NaN
  /// coordinate, std::overflow_error for coordinates out of the int range.
  cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid,
                      const cv::Scalar& color = {3, 253, 253}, int radius = 2,
                      int thickness = 2) const;

  /// A new image (prepared as by draw_marker) with the current grid drawn in
  /// yellow: a circle per marker, optionally its "row,column" label 30 pixels
  /// below it, and an arrow from its initial to its current position (heads
  /// 3 pixels long); with alpha < 1 the marks are blended over the unmarked
  /// image with opacity alpha.
  cv::Mat draw_move(const cv::Mat& img, double alpha = 0.8, bool draw_arrow = true,
                    bool show_text = false) const;

  int width() const { return width_; }
  int height() const { return height_; }
  int border_size() const { return border_size_; }

 private:
  cv::Mat prepared(const cv::Mat& img) const;

  const int width_;
  const int height_;
  const int border_size_;
  cv::Mat grid_init_;  // written only by the constructor
  utils::Snapshot<cv::Mat> grid_curr_;
};

/// A copy of `img` (gray made three-channel) with one anti-aliased circle per
/// point of `grid`, at the image's own size.
/// \throws std::invalid_argument for an odd number of values or a NaN
/// coordinate, std::overflow_error for an infinite or too large one.
TAVIX_EXPORT cv::Mat draw_marker(const cv::Mat& img, const cv::Mat& grid,
                                 const cv::Scalar& color = {3, 253, 253}, int radius = 2,
                                 int thickness = 1);

/// A copy of `img` (gray made three-channel) with an arrow (thickness 2,
/// anti-aliased, tip 0.2 of its length) from each point of `start_grid` to
/// the point at the same position of `end_grid`, each optionally over a small
/// dark-yellow circle at its tail. Extra end points are not drawn.
/// \throws std::out_of_range when `end_grid` has fewer points; the argument
/// errors of draw_marker.
TAVIX_EXPORT cv::Mat draw_arrow(const cv::Mat& img, const cv::Mat& start_grid,
                                const cv::Mat& end_grid, const cv::Scalar& color = {0, 0, 255},
                                bool draw_start = true);

/// Draws `grid_cnt` white vertical and horizontal lines into `img`, dividing
/// it into (n + 1) x (n + 1) nearly equal cells, and returns it.
/// \throws std::invalid_argument for a negative count.
TAVIX_EXPORT cv::Mat draw_grid(cv::InputOutputArray img, int grid_cnt);

/// Draws into `img` a preview of a marker layout: a filled red dot at each of
/// the row x col expected centres (x0 + j dx, y0 + i dy, truncated) and a
/// yellow circle of radius win_size div 2 around it; returns `img`.
/// \throws std::invalid_argument for a negative row or col (before drawing).
TAVIX_EXPORT cv::Mat draw_marker_track_config(cv::InputOutputArray img, int row, int col, double x0,
                                              double y0, double dx, double dy, int win_size);

}  // namespace tavixsdk::tavixInfer
