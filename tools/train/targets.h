#pragma once

// What the trained networks must output for a rendered scene, laid out so
// that the graph's fixed steps after each network read the truth back:
//
// - the depth network's map (inference size) is resized to the rectified
//   frame (bilinear), so its pixel (i, j) must hold the depth at the
//   rectified point that resize takes it to;
// - the flow network's channel 2 (coarse depth) is cropped by 3 pixels on
//   every side and then resized to the rectified frame;
// - its channels 0 and 1 (motion / 60) are cropped by 4 pixels, resized to
//   the marker tracker's 26 x 14 lattice (bilinear), scaled by 60,
//   truncated and added to the lattice's rest positions: the value the
//   resize samples for node (r, c) must be the displacement of the material
//   point at rest at that node, moved half a pixel away from zero so that
//   the truncation rounds it to the nearest whole pixel (truncatedToNearest).
//   Between the nodes' sample points the map follows the same
//   piecewise-linear correspondence, so a smooth field is read back at
//   every node.

#include <functional>

#include <opencv2/core.hpp>

#include "tavixsdk/tavixInfer/inference/tools/trainedLayout.h"

namespace tavixsdk::train {

/// The graph's crop of the flow map before the tracker reads the motion.
inline constexpr int kMotionCrop = tavixInfer::trained::kMotionCrop;
/// The graph's crop of the flow map before it resizes the coarse depth.
inline constexpr int kCoarseCrop = tavixInfer::trained::kCoarseCrop;
/// The tracker's unit of motion, rectified pixels.
inline constexpr double kFlowUnitPx = 60.0;

/// Where a map of `infer` size is sampled in the rectified frame: for each
/// inference column (row) the rectified x (y) whose value it must hold.
struct Correspondence {
  std::vector<double> x;  ///< one per column of the inference map
  std::vector<double> y;  ///< one per row
};

/// Resizing the whole `infer` map to `rectified` (bilinear, as the graph
/// resizes the fine depth): pixel i holds the value at
/// (i + 0.5) * rectified / infer - 0.5.
Correspondence fineDepthLayout(cv::Size infer, cv::Size rectified);

/// Cropping `crop` pixels on every side, then resizing to `rectified`:
/// pixel i holds the value at (i - crop + 0.5) * rectified / (infer - 2 crop)
/// - 0.5.
Correspondence coarseDepthLayout(cv::Size infer, cv::Size rectified, int crop = kCoarseCrop);

/// The marker tracker's reading of a map of `infer` size (crop 4, resize to
/// the lattice): pixel i holds the value at the rest position (in the
/// tracker's frame of `grid_coord` pixels) that is piecewise linear in i
/// through the nodes, each node's sample point taken to its lattice position
/// (extended linearly beyond the outer nodes).
Correspondence motionLayout(cv::Size infer, cv::Size grid_coord, int crop = kMotionCrop);

/// `map` (one or more channels, float32, rectified size) sampled at the
/// correspondence's points (bilinear, edges replicated): a map of
/// x.size() x y.size().
cv::Mat sampleAt(const cv::Mat& map, const Correspondence& at);

/// The fine depth target: `depth_mm` (rectified) as the depth network must
/// give it at `infer` size.
cv::Mat fineDepthTarget(const cv::Mat& depth_mm, cv::Size infer);

/// What the flow map holds for a motion of `px` pixels so that the
/// tracker's truncation toward zero gives `px` rounded to the nearest whole
/// pixel: px + 0.5 sign(px) from half a pixel on, 2 px below it.
double truncatedToNearest(double px);

/// The flow target (infer size, 3 channels): the motion / 60 of the
/// material points the tracker's nodes follow, from `displacement` (rest
/// position in the tracker's frame -> displacement in its pixels), as
/// truncatedToNearest gives it, and the coarse depth from `depth_mm`
/// (rectified).
cv::Mat flowTarget(const std::function<cv::Vec2d(cv::Point2d)>& displacement, const cv::Mat& depth_mm,
                   cv::Size infer, cv::Size grid_coord);

/// The coarse depth of a flow network's map (its channel 2; any size) as
/// the graph blends it with the fine depth: cropped by kCoarseCrop, resized
/// to `rectified`, then read in the fine depth's layout at the map's size
/// (fineDepthLayout): pixel for pixel what the blend adds to the depth
/// network's map.
cv::Mat coarseInFineLayout(const cv::Mat& flow_map, cv::Size rectified);

/// An image rounded to half precision element by element, as the engines'
/// float16 inputs round it (float32 in, float32 out).
cv::Mat roundedToHalf(const cv::Mat& image);

}  // namespace tavixsdk::train
