#pragma once

// The image steps the graph's nodes are built from. Each is a free function
// without state: it takes what it needs (engine, sizes, references), never
// changes an argument and returns a new array. Arithmetic stays in 32-bit
// float throughout, as numpy does with float32 arrays and Python scalars.

#include <opencv2/core.hpp>

#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::tavixInfer {
class InferBase;
}

namespace tavixsdk::tavixInterface {

/// The default `binary_threshold` of the marker mask.
inline constexpr float kDefaultBinaryThreshold = -0.025f;

/// The grid (rows x columns x 2, any numeric type, (x, y) in a frame of
/// `grid_coord_size` = (width, height)) mirrored left to right in its
/// coordinates and its column order, as 32-bit floats.
/// \throws std::invalid_argument unless `marker` has two channels.
TAVIX_EXPORT cv::Mat convertMarkerToFem(const cv::Mat& marker, cv::Size grid_coord_size);

/// The 8-bit image divided by 255, then resized (bilinear) to `infer_size`:
/// H x W x 3, 32-bit float in 0..1.
TAVIX_EXPORT cv::Mat convertUint8ToInfer(const cv::Mat& img_uint8, cv::Size infer_size);

/// `img` resized (bilinear) to `src_size`, element type and channels kept.
TAVIX_EXPORT cv::Mat convertOriginSize(const cv::Mat& img, cv::Size src_size);

/// The engine's marker-free image of an inference image.
TAVIX_EXPORT cv::Mat convertMarkerFree(const tavixInfer::InferBase& infer_engine,
                                       const cv::Mat& img_float);

/// clip((marker-free - reference) * 2.5 + 110/255, 0, 1).
/// \throws std::invalid_argument unless both are float32 arrays of one shape.
TAVIX_EXPORT cv::Mat convertObjectEnhance(const cv::Mat& img_marker_free, const cv::Mat& ref_img);

/// 1.0 where (image - marker-free) * 2 <= threshold in every channel, else
/// 0.0: H x W x 1 (a one-channel Mat), 32-bit float.
/// \throws std::invalid_argument unless both are float32 arrays of one shape.
TAVIX_EXPORT cv::Mat convertMarkerEnhance(const cv::Mat& img_float, const cv::Mat& img_marker_free,
                                          float threshold = kDefaultBinaryThreshold);

/// The engine's fine depth (H x W) of an object-enhanced image.
TAVIX_EXPORT cv::Mat convertDepth(const tavixInfer::InferBase& infer_engine,
                                  const cv::Mat& img_obj_enhance);

/// The engine's flow map between the frame's marker mask and the reference
/// mask, passed in that order.
TAVIX_EXPORT cv::Mat predictMarker(const tavixInfer::InferBase& infer_engine,
                                   const cv::Mat& img_marker_enhance,
                                   const cv::Mat& img_ref_binary);

/// What the blob search finds in a marker mask.
struct MarkerRegions {
  /// Every outer contour, rejected blobs included; empty without blobs.
  std::vector<std::vector<cv::Point>> contours;
  /// The kept boxes (x, y, w, h), k x 4 int32; empty without blobs.
  cv::Mat bboxes;
  /// The kept blob centres (x + w div 2, y + h div 2); the single (0, 0)
  /// when the mask holds no blob at all.
  std::vector<cv::Point> centers;
  /// The kept boxes' areas w x h.
  std::vector<int> areas;
};

/// The blobs of a single-channel mask of any numeric type: pixels above 0.3
/// are marker; each outer blob whose upright box has an area above
/// `min_area` and a width / height ratio strictly between 0.25 and 4 is kept.
/// A blob inside another blob's hole is not reported.
/// \throws std::invalid_argument for a mask with more than one channel.
TAVIX_EXPORT MarkerRegions _extractMarkerRegions(const cv::Mat& img_marker_enhance,
                                                 double min_area = 60);

/// The centres of the kept blobs of a marker mask resized (bilinear) to
/// `grid_coord_size` (width, height): n x 2 int32 (x, y) rows in contour
/// order; one row (0, 0) for a mask without blobs, 0 x 2 when blobs were
/// found but none was kept.
TAVIX_EXPORT cv::Mat detectMarker(const cv::Mat& img_marker_enhance, double min_area,
                                  cv::Size grid_coord_size);

}  // namespace tavixsdk::tavixInterface
