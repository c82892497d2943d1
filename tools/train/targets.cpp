#include "tools/train/targets.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

#include "tavixsdk/tavixInfer/markerTracker.h"

namespace tavixsdk::train {

namespace {

std::vector<double> resized(int n, int from, int to, int crop) {
  // OpenCV's bilinear resize: destination pixel d reads the source at
  // (d + 0.5) * from / to - 0.5; here the destination is the inference map
  // seen from the rectified frame, the crop shifting its origin.
  std::vector<double> out(static_cast<std::size_t>(n));
  const double scale = static_cast<double>(to) / from;
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = (i - crop + 0.5) * scale - 0.5;
  return out;
}

// Piecewise linear through (knots[k], values[k]), extended linearly past the
// first and last knot.
std::vector<double> throughKnots(int n, const std::vector<double>& knots, const std::vector<double>& values) {
  std::vector<double> out(static_cast<std::size_t>(n));
  const std::size_t last = knots.size() - 1;
  for (int i = 0; i < n; ++i) {
    std::size_t k = 0;
    while (k + 1 < last && i > knots[k + 1]) ++k;
    const double t = (i - knots[k]) / (knots[k + 1] - knots[k]);
    out[static_cast<std::size_t>(i)] = values[k] + t * (values[k + 1] - values[k]);
  }
  return out;
}

// Where OpenCV's bilinear resize of an inner map of `inner` pixels to
// `nodes` pixels samples it, in the whole map's pixels.
std::vector<double> samplePoints(int nodes, int inner, int crop) {
  std::vector<double> out(static_cast<std::size_t>(nodes));
  const double scale = static_cast<double>(inner) / nodes;
  for (int k = 0; k < nodes; ++k) out[static_cast<std::size_t>(k)] = crop + (k + 0.5) * scale - 0.5;
  return out;
}

}  // namespace

Correspondence fineDepthLayout(cv::Size infer, cv::Size rectified) {
  return {resized(infer.width, infer.width, rectified.width, 0),
          resized(infer.height, infer.height, rectified.height, 0)};
}

Correspondence coarseDepthLayout(cv::Size infer, cv::Size rectified, int crop) {
  return {resized(infer.width, infer.width - 2 * crop, rectified.width, crop),
          resized(infer.height, infer.height - 2 * crop, rectified.height, crop)};
}

Correspondence motionLayout(cv::Size infer, cv::Size grid_coord, int crop) {
  const tavixInfer::FlowTracker tracker(grid_coord);
  const cv::Mat nodes = tracker.grid_init();
  std::vector<double> gx, gy;
  for (int c = 0; c < nodes.cols; ++c) gx.push_back(nodes.at<cv::Vec2i>(0, c)[0]);
  for (int r = 0; r < nodes.rows; ++r) gy.push_back(nodes.at<cv::Vec2i>(r, 0)[1]);
  return {throughKnots(infer.width, samplePoints(nodes.cols, infer.width - 2 * crop, crop), gx),
          throughKnots(infer.height, samplePoints(nodes.rows, infer.height - 2 * crop, crop), gy)};
}

cv::Mat sampleAt(const cv::Mat& map, const Correspondence& at) {
  if (map.depth() != CV_32F) throw std::invalid_argument("sampleAt: expected a float32 map");
  const int w = static_cast<int>(at.x.size()), h = static_cast<int>(at.y.size());
  cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      mx.at<float>(r, c) = static_cast<float>(at.x[static_cast<std::size_t>(c)]);
      my.at<float>(r, c) = static_cast<float>(at.y[static_cast<std::size_t>(r)]);
    }
  }
  cv::Mat out;
  cv::remap(map, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat fineDepthTarget(const cv::Mat& depth_mm, cv::Size infer) {
  return sampleAt(depth_mm, fineDepthLayout(infer, depth_mm.size()));
}

cv::Mat flowTarget(const std::function<cv::Vec2d(cv::Point2d)>& displacement, const cv::Mat& depth_mm,
                   cv::Size infer, cv::Size grid_coord) {
  const Correspondence motion = motionLayout(infer, grid_coord);
  const cv::Mat coarse = sampleAt(depth_mm, coarseDepthLayout(infer, depth_mm.size()));
  cv::Mat out(infer, CV_32FC3);
  for (int r = 0; r < infer.height; ++r) {
    for (int c = 0; c < infer.width; ++c) {
      const cv::Vec2d d = displacement({motion.x[static_cast<std::size_t>(c)], motion.y[static_cast<std::size_t>(r)]});
      out.at<cv::Vec3f>(r, c) = {static_cast<float>(truncatedToNearest(d[0]) / kFlowUnitPx),
                                 static_cast<float>(truncatedToNearest(d[1]) / kFlowUnitPx), coarse.at<float>(r, c)};
    }
  }
  return out;
}

cv::Mat coarseInFineLayout(const cv::Mat& flow_map, cv::Size rectified) {
  const int h = flow_map.rows, w = flow_map.cols;
  cv::Mat coarse, in_frame;
  cv::extractChannel(flow_map(cv::Range(kCoarseCrop, h - kCoarseCrop), cv::Range(kCoarseCrop, w - kCoarseCrop)),
                     coarse, 2);
  cv::resize(coarse, in_frame, rectified, 0, 0, cv::INTER_LINEAR);
  return sampleAt(in_frame, fineDepthLayout(flow_map.size(), rectified));
}

double truncatedToNearest(double px) {
  // d + sign(d) / 2 beyond half a pixel, 2 d within it: truncated, both
  // give d rounded to the nearest whole pixel, and the map stays continuous
  // through 0 (a rest frame's small noise moves no marker either way).
  return px + 0.5 * std::clamp(px / 0.5, -1.0, 1.0);
}

cv::Mat roundedToHalf(const cv::Mat& image) {
  cv::Mat half, out;
  image.convertTo(half, CV_16F);
  half.convertTo(out, CV_32F);
  return out;
}

}  // namespace tavixsdk::train
