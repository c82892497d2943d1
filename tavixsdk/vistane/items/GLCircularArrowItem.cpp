/*
 * Bends a unit tube and a unit cone into one curved arrow, computing the vertex positions on the
 * CPU and handing them to the mesh base class. Construction builds the templates once, gives the
 * base the joined face list and keeps the template vertices as float32. setData then recomputes
 * positions from those templates and the stored length and radii, so the faces and vertex counts
 * stay fixed for the item's life. Tube rows come before tip rows in the vertex matrix, and the
 * face indices depend on that order.
 */
#include "tavixsdk/vistane/items/GLCircularArrowItem.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tavixsdk/vistane/items/MeshData.h"

namespace tavixsdk::vistane::items {

struct GLCircularArrowItem::Templates {
  MeshArrays tube;
  MeshArrays tip;
  // Faces of both shapes, with the tip's already shifted past the tube's vertices.
  cv::Mat indices;
};

namespace {

using Templates = GLCircularArrowItem::Templates;

Templates makeTemplates(int rings, int sides) {
  if (rings < 1 || sides < 1) {
    throw std::invalid_argument("rings and sides must be positive");
  }
  Templates t{cylinder({1.0, 1.0}, 1.0, rings, sides), cone(1.0, 1.0, sides), {}};
  cv::Mat tube_faces, tip_faces;
  t.tube.faces.convertTo(tube_faces, CV_32S);
  t.tip.faces.convertTo(tip_faces, CV_32S);
  // The cone's faces count from 0, but its vertices follow the tube's: with 200 tube vertices, tip
  // index 0 becomes 200. Scalar::all shifts each channel, whichever way the faces are laid out.
  tip_faces += cv::Scalar::all(t.tube.verts.rows);
  cv::vconcat(tube_faces, tip_faces, t.indices);
  return t;
}

MeshItemOptions baseOptions(const Templates& t, const CircularArrowOptions& o) {
  MeshItemOptions base;
  base.indices = t.indices;
  base.lights = o.lights;
  // The base gets no vertices here; setData derives the normals from the bent shape.
  base.calc_normals = false;
  base.usage = gl::kDynamicDraw;
  base.glOptions = o.glOptions;
  return base;
}

cv::Mat float32(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, CV_32F);
  return out;
}

}  // namespace

// Delegating lets the templates exist before the base class is built, since the base needs their
// indices. The temporary lives until the delegated constructor returns.
GLCircularArrowItem::GLCircularArrowItem(Passkey key, Options options)
    : GLCircularArrowItem(key, options, makeTemplates(options.rings, options.sides)) {}

GLCircularArrowItem::GLCircularArrowItem(Passkey key, const Options& options, const Templates& t)
    : GLMeshItem(key, baseOptions(t, options)),
      _length(options.length),
      _inner_radius(options.inner_radius),
      _outer_radius(options.outer_radius),
      _cyli_vert(float32(t.tube.verts)),
      _tip_vert(float32(t.tip.verts)),
      _n_cyli(t.tube.verts.rows),
      _n_tip(t.tip.verts.rows) {
  setData(options.length, options.color, options.inner_radius, options.outer_radius);
}

GLCircularArrowItem::~GLCircularArrowItem() = default;

void GLCircularArrowItem::setData(std::optional<double> length,
                                  const std::optional<std::array<double, 3>>& color,
                                  std::optional<double> inner_radius,
                                  std::optional<double> outer_radius) {
  // Applied before the early return below, so a call with a colour alone still takes effect. A
  // component of 0.6 gives ambient 0.24, diffuse 0.36 and specular 0.12.
  if (color) {
    const auto& c = *color;
    setMaterialData({.ambient = Vector3(c[0] * 0.4, c[1] * 0.4, c[2] * 0.4),
                     .diffuse = Vector3(c[0] * 0.6, c[1] * 0.6, c[2] * 0.6),
                     .specular = Vector3(c[0] * 0.2, c[1] * 0.2, c[2] * 0.2)});
  }
  if (length) _length = *length;
  const bool inner = inner_radius && *inner_radius != 0;
  const bool outer = outer_radius && *outer_radius != 0;
  if (inner) _inner_radius = *inner_radius;
  if (outer) _outer_radius = *outer_radius;
  if (!length && !inner && !outer) return;

  const double rot = std::clamp(_length, 0.0, 1.0) * 2 * std::numbers::pi;
  const double r = _inner_radius;
  const double R = _outer_radius;
  cv::Mat verts(_n_cyli + _n_tip, 3, CV_32F);
  // Template z (0 to 1) becomes the angle along the arc, y the offset from the centre line and x
  // stays sideways. With R = 1, r = 0.1 and length 0.5, the point (0, 1, 0.5) gets radial 1.1 and
  // angle pi/2, landing at (0, 0, 1.1).
  for (int i = 0; i < _n_cyli; ++i) {
    const float* c = _cyli_vert.ptr<float>(i);
    const double radial = R + c[1] * r;
    const double angle = c[2] * rot;
    float* v = verts.ptr<float>(i);
    v[0] = static_cast<float>(c[0] * r);
    v[1] = static_cast<float>(radial * std::cos(angle));
    v[2] = static_cast<float>(radial * std::sin(angle));
  }
  // The tip: T(end of the arc) · Rx(rot) · S(2r, 2r, 1.5r).
  const Eigen::Matrix4d place =
      Matrix4x4::fromVector6d(0, R * std::cos(rot), R * std::sin(rot), rot * 180 / std::numbers::pi,
                              0, 0)
          .matrix44() *
      Eigen::Vector4d(2 * r, 2 * r, 1.5 * r, 1).asDiagonal();
  // For r = 0.1 the cone gets base radius 0.2 and height 0.15. Turning by rot about x takes its +z
  // axis to (0, -sin rot, cos rot), the arc's tangent at its end.
  for (int i = 0; i < _n_tip; ++i) {
    const float* c = _tip_vert.ptr<float>(i);
    const Eigen::Vector4d p = place * Eigen::Vector4d(c[0], c[1], c[2], 1);
    float* v = verts.ptr<float>(_n_cyli + i);
    for (int k = 0; k < 3; ++k) v[k] = static_cast<float>(p[k]);
  }
  std::optional<TypedArray> normals;
  if (length && *length != 0) {
    // Uses the joined faces held by the base, so the tip rows must already sit after the _n_cyli
    // tube rows.
    normals = TypedArray(vertex_normal(verts, _mesh->_indices->data()));
  }
  GLMeshItem::setData(TypedArray(verts), normals);
}

}  // namespace tavixsdk::vistane::items
