#pragma once

// The fixed placement of image-frame points in the tactile views, and the
// marker dots and arrows two of them share.

#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/transform3d.h"

namespace tavixsdk::vistane::GLWidgets::detail {

/// T · S: S swaps x and y (image columns to world y, rows to world x), T
/// moves pixel (0, 0) to (-3/8, -1/2) · width, so an image `width` wide
/// and 3/4 as high lies centred on the origin.
Matrix4x4 imagePlacement(double width);

/// Marker rows (x column, y row, z height, in the pixels of a map `map`
/// wide and high) moved to where a surface `width` across the map's columns
/// shows that pixel, in the frame imagePlacement(width) places: columns at
/// x · s with s = width / map.width, rows spread over `extent` and centred
/// where that placement centres a frame 3/4 as high as wide, heights at
/// z · s · z_sign. n x 3 double rows in, n x 3 double rows out (0 x 3 for
/// none).
cv::Mat onMapSurface(const cv::Mat& points, double width, cv::Size map, double extent,
                     double z_sign);

/// The dark marker dots (spheres of radius `width`, 8 x 8, drawn over
/// everything at depth value 1) and the arrows (shafts `width` pixels wide,
/// tips of `tip_size` times that, no colour until data comes), both placed
/// by `placement`.
struct MarkerArrows {
  std::shared_ptr<items::GLInstancedMeshItem> sphere;
  std::shared_ptr<items::GLArrowPlotItem> quiver;
};
MarkerArrows makeMarkerArrows(double width, const std::vector<double>& tip_size,
                              const Matrix4x4& placement);

}  // namespace tavixsdk::vistane::GLWidgets::detail
