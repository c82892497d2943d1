#pragma once

// What the network evaluation measures on one frame, against the truth the
// renderer kept: each figure a pure function of arrays, so it can be checked
// against an independent computation.
//
// Conventions: depth maps are float32 H x W in mm, positive pressed in;
// positions are (x, y) pixels of the rectified frame; a displacement field
// is float32 H x W x 2 (dx, dy) indexed by the REST position of the
// material point, as the scene generator writes it.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tavixsdk::evaluate {

/// The largest value of a depth map and its first position in row order.
struct Peak {
  double value = 0;
  cv::Point at;
};
/// \throws std::invalid_argument for a map that is not float32 H x W.
Peak depthPeak(const cv::Mat& depth);

/// The map's signed sum times the pixel's area: mm^3 for a map in mm and
/// `pixel_mm` mm per pixel. Pixels pressed out count against the volume,
/// as the force model sees them.
double depthVolume(const cv::Mat& depth, double pixel_mm);

/// Which of `centres` each pixel of a `size` map lies nearest to (the first
/// of equals): CV_32S labels 0 .. n-1. Splits a map of several contacts
/// into one region per contact.
/// \throws std::invalid_argument for no centre.
cv::Mat nearestCentreLabels(cv::Size size, const std::vector<cv::Point2d>& centres);

/// The depth-weighted centroid of the pixels of region `label` (of
/// `labels`; every pixel when `labels` is empty) whose depth is at least
/// `share` of the region's largest: the contact's centre as a depth map
/// shows it, whatever its scale. None when the region holds no depth above
/// zero.
std::optional<cv::Point2d> depthCentroid(const cv::Mat& depth, const cv::Mat& labels, int label,
                                         double share = 0.5);

/// `field` (float32, one or two channels) at `p` by bilinear interpolation
/// between pixel centres, clamped to the map's edge pixels.
cv::Vec2d sampleBilinear(const cv::Mat& field, cv::Point2d p);

/// The marker grid's motion under one contact: the nodes whose material
/// point lies, now, where the true depth is at least half the contact's
/// depth (the part of the gel the indenter holds; nearest-centre regions
/// keep several contacts apart), with the mean measured shift (Marker2D
/// minus Marker2DInit) and the mean true displacement there.
struct ShiftUnderContact {
  int nodes = 0;
  cv::Vec2d measured{0, 0};
  cv::Vec2d truth{0, 0};
};

/// The inputs of shiftUnderContact beside the truth maps.
struct MarkerGrid {
  /// Marker2D and Marker2DInit as the sensor gives them: rows x cols, two
  /// channels (any depth) or rows x cols x 2.
  cv::Mat current;
  cv::Mat rest;
  /// Rectified pixels per grid unit along x and y (the grid lives in the
  /// marker configuration's frame, the truth in the rectified frame).
  cv::Vec2d to_rectified{1, 1};
};

/// None when no node lies under contact `k` of `centres`.
/// \throws std::invalid_argument for grids of different shapes, or maps of
/// different sizes.
std::optional<ShiftUnderContact> shiftUnderContact(const MarkerGrid& grid, const cv::Mat& true_depth,
                                                   const cv::Mat& true_displacement,
                                                   const std::vector<cv::Point2d>& centres,
                                                   const std::vector<double>& contact_depth_mm,
                                                   std::size_t k);

/// A force split along a unit normal: the normal part (signed, along
/// `normal`) and the size of what is left.
struct LocalForce {
  double normal = 0;
  double lateral = 0;
};
/// \throws std::invalid_argument for a normal of zero length.
LocalForce inLocalFrame(const cv::Vec3d& force, const cv::Vec3d& normal);

/// Where the force model looks for an image position: the processing graph
/// hands it the depth mirrored left to right and samples it at node (u, v)
/// at column u * w / W, row v * h / H of the w x h map, so image pixel (x,
/// y) is grid position ((w - 1 - x) * W / w, y * H / h) of the W x H grid
/// frame.
cv::Point2d forceModelPosition(cv::Point2d image_px, cv::Size depth_size, cv::Size grid_size);

/// The node of a rows x cols two-channel rest lattice (the force model's
/// mesh_uv_init) nearest to `uv`.
cv::Point nearestNode(const cv::Mat& node_uv, cv::Point2d uv);

/// numpy's percentile (linear interpolation between order statistics),
/// `q` in 0..100.
/// \throws std::invalid_argument for no value or q outside 0..100.
double percentile(std::vector<double> values, double q);
double median(std::vector<double> values);

/// sd / mean of `values` (numpy's std, ddof 0); none for fewer than two or a
/// mean of 0.
std::optional<double> relativeSpread(const std::vector<double>& values);

}  // namespace tavixsdk::evaluate
