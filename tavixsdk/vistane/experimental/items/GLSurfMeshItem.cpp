/*
 * Turns depth maps into a flat grid surface with normals and passes both to a child mesh. The
 * constructor computes the rest grid and, if a map is given, the first surface; created() then
 * makes the child and shows that surface. Later maps take the same path through surfaceOf().
 */
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"

#include <utility>

#include "tavixsdk/vistane/experimental/ellipse_surface.h"
#include "tavixsdk/vistane/experimental/kernels.h"
#include "tavixsdk/vistane/experimental/items/detail/gelMesh.h"
#include "tavixsdk/vistane/items/GLMeshItem.h"

namespace tavixsdk::vistane::experimental {

// surface_indices runs ahead of the other grid work and rejects a shape below 2 x 2. The 6 matches
// the neighbours of an inner vertex: with 100 columns, vertex 250 touches 249, 251, 150, 350, 151
// and 349.
GLSurfMeshItem::GLSurfMeshItem(Passkey key, std::array<int, 2> shape, cv::Vec2d x_range,
                               cv::Vec2d y_range, Options options)
    : GLGraphicsItem(key),
      _nrow(shape[0]),
      _ncol(shape[1]),
      _x_range(x_range),
      _y_range(y_range),
      _indices(surface_indices(shape[0], shape[1])),
      _vertices_init(surface_vertexes(cv::Mat::zeros(10, 10, CV_32F), x_range, y_range, _nrow, _ncol)),
      _normals(_nrow * _ncol, 1, CV_32FC3, cv::Scalar(0, 0, 1)),
      _smoother(_nrow * _ncol, _indices, 6),
      lights_(std::move(options.lights)),
      material_(std::move(options.material)),
      show_edge_(options.show_edge) {
  items::applyGLOptionsArg(*this, options.glOptions);
  // A Scalar fills by channel, so (0, 0, 1) needed a three-channel matrix; the reshape views the
  // same data as n x 3.
  _normals = _normals.reshape(1, _nrow * _ncol);
  if (options.zmap) first_ = surfaceOf(*options.zmap, 1);
}

GLSurfMeshItem::~GLSurfMeshItem() = default;

void GLSurfMeshItem::created() {
  mesh_item = detail::makeGelMesh(shared_from_this(), _vertices_init, _indices, _normals,
                                  std::move(lights_), std::move(material_), show_edge_);
  lights_.clear();
  material_ = {};
  if (first_) {
    _normals = first_->normals;
    mesh_item->setData(items::TypedArray(first_->vertices), items::TypedArray(first_->normals));
    first_.reset();
  }
}

GLSurfMeshItem::Surface GLSurfMeshItem::surfaceOf(const cv::Mat& zmap, int smooth) const {
  // The rest grid with the map's heights: the same x and y, whatever the map.
  cv::Mat vertices = surface_vertexes(zmap, _x_range, _y_range, _nrow, _ncol);
  // Normals come from the unsmoothed heights and are then averaged on their own, not recomputed
  // from the smoothed vertices.
  cv::Mat normals = compute_normals(vertices, _indices);
  if (smooth > 0) {
    vertices = _smoother.smooth(vertices, smooth);
    normals = _smoother.smooth(normals, smooth);
  }
  return {std::move(vertices), std::move(normals)};
}

void GLSurfMeshItem::setData(const std::optional<cv::Mat>& zmap, int smooth) {
  if (!zmap) return;
  // Runs before the guard, so a rejected map changes nothing and frames do not wait for the
  // computation.
  Surface s = surfaceOf(*zmap, smooth);
  ViewWriteGuard guard(*this);
  _normals = s.normals;
  mesh_item->setData(items::TypedArray(s.vertices), items::TypedArray(s.normals));
}

}  // namespace tavixsdk::vistane::experimental
