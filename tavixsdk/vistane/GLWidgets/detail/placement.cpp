/*
 * Puts image-frame points and the marker items into the frame of the tactile views. onMapSurface
 * rescales marker rows but leaves them in image coordinates, so its result still has to pass
 * through the imagePlacement matrix for the same width. makeMarkerArrows applies the one matrix it
 * is given to both of its items, which keeps the dots and the arrows aligned.
 */
#include "tavixsdk/vistane/GLWidgets/detail/placement.h"

#include <span>

#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::GLWidgets::detail {

Matrix4x4 imagePlacement(double width) {
  const double swap_xy[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return Matrix4x4::fromTranslation(-width * 3 / 8, -width / 2, 0)
      .applyTransform(Matrix4x4(std::span<const double>(swap_xy)), true);
}

// The input must already hold doubles, since rows are read by pointer without conversion. With
// width 640, a 320 x 240 map and extent 400, row 120 becomes 120 · 400/240 + 40 = 240, which
// imagePlacement(640) then shifts by -240 to the centre.
cv::Mat onMapSurface(const cv::Mat& points, double width, cv::Size map, double extent,
                     double z_sign) {
  const double s = width / map.width;
  // imagePlacement adds -3/8 of the width to rows; the rows' own offset
  // replaces it.
  const double row_scale = extent / map.height, row_offset = width * 3 / 8 - extent / 2;
  cv::Mat out(points.rows, 3, CV_64F);
  for (int i = 0; i < points.rows; ++i) {
    const double* p = points.ptr<double>(i);
    double* q = out.ptr<double>(i);
    q[0] = p[0] * s;
    q[1] = p[1] * row_scale + row_offset;
    q[2] = p[2] * s * z_sign;
  }
  return out;
}

MarkerArrows makeMarkerArrows(double width, const std::vector<double>& tip_size,
                              const Matrix4x4& placement) {
  const items::SphereMesh ball = items::sphere(width, 8, 8, true);
  auto mesh = std::make_shared<items::Mesh>(
      items::MeshParams{.vertexes = ball.verts, .indices = ball.faces, .normals = ball.normals});
  MarkerArrows out;
  out.sphere = GLGraphicsItem::create<items::GLInstancedMeshItem>(
      {}, std::move(mesh),
      items::InstancedMeshOptions{.color = cv::Mat((cv::Mat_<double>(1, 4) << 0.1, 0.1, 0.1, 1)),
                                  .glOptions = std::string("ontop")});
  // Drawn after the arrows, and with "ontop" over them.
  out.sphere->setDepthValue(1);
  out.quiver = GLGraphicsItem::create<items::GLArrowPlotItem>(
      {}, items::ArrowPlotOptions{.color = std::nullopt, .tip_size = tip_size, .width = width});
  out.sphere->applyTransform(placement);
  out.quiver->applyTransform(placement);
  return out;
}

}  // namespace tavixsdk::vistane::GLWidgets::detail
