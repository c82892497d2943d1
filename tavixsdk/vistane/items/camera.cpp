/*
 * Turns a pose and projection settings into the matrices a scene is drawn with. The pose is held
 * solely as the item's transform; view matrix, distance, centre and eye are derived from it on
 * request, and orbit, pan and set_vector6d all build a new view matrix and hand it to
 * set_view_matrix. The projection is likewise computed on request and takes its depth range from
 * the current distance, so pose comes before projection. The axes and frustum outline are child
 * line items that exist once created() has run.
 */
#include "tavixsdk/vistane/items/camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

namespace tavixsdk::vistane::items {

// The strip goes out along an axis and back, so the colour changes on a zero-length step at the
// origin and no line blends two colours.
const std::array<int, 36> Camera::axis_verts = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0,  //
                                                0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0,  //
                                                0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
const std::array<int, 48> Camera::axis_colors = {
    1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1,  //
    0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,  //
    0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
// Some edges are walked twice because one unbroken strip has to reach all of them.
const std::array<int, 57> Camera::frustum_verts = {
    -1, -1, -1, -1, 1,  -1, -1, 1, 1,  -1, -1, 1,  -1, -1, -1, 1,  -1, -1, 1,
    1,  -1, 1,  1,  1,  1,  -1, 1, 1,  -1, -1, 1,  1,  -1, -1, 1,  -1, -1, 1,
    1,  1,  1,  1,  1,  -1, 1,  -1, -1, 1,  1,  1,  1,  0,  0,  1,  0,  0,  0};

namespace {

template <std::size_t N>
TypedArray intArray(const std::array<int, N>& values) {
  // The Mat merely wraps the static array, and clone() gives the result its own memory, so the
  // const_cast never leads to a write into the constants.
  return TypedArray(cv::Mat(1, static_cast<int>(N), CV_32S, const_cast<int*>(values.data())).clone());
}

}  // namespace

// initial_ is declared last in the class, so options is moved from after the other members have
// copied their values.
Camera::Camera(Passkey key, Options options)
    : GLGraphicsItem(key),
      _aspect(options.aspect),
      _fov(options.fov),
      _ortho_space(options.ortho_space),
      _near_far_wrt_distance(options.near_far_wrt_distance),
      initial_(std::move(options)) {
  applyGLOptionsArg(*this, initial_.glOptions);
}

// shared_from_this() needs an owning shared_ptr, which does not exist during construction, so the
// children are made here. The order matters: set_proj_matrix fills frustum_plot and reads the
// distance that set_view_matrix establishes.
void Camera::created() {
  // The parent is attached by now, so the look-at below is taken against its
  // world transform of this moment.
  LinePlotOptions line;
  line.lineWidth = 2;
  line.glOptions = std::string("opaque");
  axis_plot = create<GLLinePlotItem>({shared_from_this()}, line);
  axis_plot->setData(intArray(axis_verts), intArray(axis_colors));
  frustum_plot = create<GLLinePlotItem>({shared_from_this()}, line);
  set_view_matrix(Matrix4x4::lookAt(initial_.eye, initial_.center, initial_.up));
  set_proj_matrix({initial_.aspect, initial_.fov, initial_.ortho_space, initial_.proj_type});
  setVisible(initial_.frustum_visible, true);
}

void Camera::set_proj_matrix(const ProjSettings& settings) {
  if (settings.aspect) _aspect = *settings.aspect;
  if (settings.fov) _fov = *settings.fov;
  if (settings.ortho_space) _ortho_space = *settings.ortho_space;
  if (settings.proj_type) _perspective = *settings.proj_type == "perspective";
  // The inverse projection takes the device cube back to camera coordinates, which are the local
  // coordinates of the child plot. The depth range is that of the pose at this call.
  const Matrix4x4 inverse = get_proj_matrix().inverse();
  Matrix4x4::Points corners(19, 3);
  for (int i = 0; i < 19; ++i) {
    for (int j = 0; j < 3; ++j) corners(i, j) = frustum_verts[static_cast<std::size_t>(3 * i + j)];
  }
  const Matrix4x4::Points outline = inverse * corners;
  cv::Mat rows(19, 3, CV_32F);
  for (int i = 0; i < 19; ++i) {
    for (int j = 0; j < 3; ++j) rows.at<float>(i, j) = static_cast<float>(outline(i, j));
  }
  frustum_plot->setData(TypedArray(rows));
}

Matrix4x4 Camera::get_proj_matrix() const {
  const double d = get_distance();
  if (_perspective) {
    // At d = 5 the planes are 0.05 and 105; the floor of 0.001 keeps near positive when the origin
    // is at or behind the camera.
    return Matrix4x4::perspective(_fov, _aspect, std::max(0.001, 0.01 * d), d + perspective_far);
  }
  const std::size_t n = _ortho_space.size();
  if (n < 6) {
    throw std::invalid_argument(fmt::format("not enough values to unpack (expected 2, got {})",
                                            n > 4 ? n - 4 : 0));
  }
  if (n > 6) throw std::invalid_argument("too many values to unpack (expected 2)");
  double near = _ortho_space[4];
  double far = _ortho_space[5];
  // With the default -5 and 20 and d = 5, the planes become 0 and 25.
  if (_near_far_wrt_distance) {
    near += d;
    far += d;
  }
  return Matrix4x4::ortho(_ortho_space[0], _ortho_space[1], _ortho_space[2], _ortho_space[3], near,
                          far);
}

Matrix4x4 Camera::get_proj_view_matrix() const { return get_proj_matrix() * get_view_matrix(); }

Matrix4x4 Camera::get_view_matrix() const { return transform(false).inverse(); }

void Camera::set_view_matrix(const Matrix4x4& view_matrix) {
  if (const auto parent = parentItem()) {
    // World is parent times local and must equal the inverse of view, so local is the inverse of
    // view times parent.
    setTransform((view_matrix * parent->transform(false)).inverse());
  } else {
    setTransform(view_matrix.inverse());
  }
}

Matrix4x4::Vector6d Camera::get_vector6d() const { return get_view_matrix().toVector6d(); }

void Camera::set_vector6d(std::span<const double> v) {
  if (v.size() != 6) {
    throw std::invalid_argument(
        fmt::format("set_vector6d takes exactly 6 values, got {}", v.size()));
  }
  set_view_matrix(Matrix4x4::fromVector6d(v[0], v[1], v[2], v[3], v[4], v[5]));
}

double Camera::get_distance() const { return -get_view_matrix()(2, 3); }

Eigen::Vector3d Camera::get_center() const {
  const double d = get_distance();
  const double point[3] = {0.0, 0.0, -d};
  const std::vector<double> world = transform(false) * std::span<const double>(point);
  return Eigen::Vector3d(world[0], world[1], world[2]);
}

Eigen::Vector3d Camera::get_eye() const { return transform(false).toTranslation(); }

void Camera::orbit(double rotx, double roty, double rotz, const std::optional<Matrix4x4>& base) {
  Matrix4x4 m = base ? base->copy() : get_view_matrix();
  const Eigen::Vector3d t = m.toTranslation();
  const Matrix4x4 turn = Matrix4x4::fromVector6d(t.x(), t.y(), t.z(), rotx, roty, rotz);
  // The old translation is already in turn, so it is cleared here; otherwise it would be rotated
  // and added a second time.
  m.moveto(0, 0, 0);
  set_view_matrix(turn * m);
}

void Camera::pan(double dx, double dy, double dz, double scale,
                 const std::optional<Matrix4x4>& base) {
  Matrix4x4 m = base ? base->copy() : get_view_matrix();
  const double d = std::max(-m(2, 3), 1.0);
  // The view height at depth d is 2·d·tan(fov/2): for d = 5 and 45 degrees about 4.14, so one unit
  // at the default scale moves about 0.00414.
  const double step = d * 2.0 * std::tan(0.5 * _fov * std::numbers::pi / 180.0) * scale;
  m.translate(dx * step, dy * step, dz * step, false);
  // The negated comparison also catches NaN, which a plain >= test would let through.
  if (!(m(2, 3) < -0.1)) m.setItem(2, 3, -0.1);
  set_view_matrix(m);
}

}  // namespace tavixsdk::vistane::items
