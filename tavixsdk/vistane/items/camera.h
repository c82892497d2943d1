#pragma once

// Camera: the point of view every scene is drawn with. It is a scene item,
// so its pose is its world transform (camera to world) and the view matrix
// is that transform's inverse; it can hang under a parent that carries it
// along (a light's shadow camera) and shows itself, when visible, as three
// coloured axes and the outline of its viewing volume. The near and far
// planes of the perspective projection, and on request those of the
// orthographic one, follow the look distance d: the depth of the world
// origin in front of the camera.
//
// No lock: whoever moves a camera while another thread draws with it orders
// the two (the views move theirs from their input handlers).

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

/// The constructor's settings, with their defaults; the parent item comes
/// with the factory's placement.
struct CameraOptions {
  std::array<double, 3> eye{0.0, 0.0, 5.0};
  std::array<double, 3> center{0.0, 0.0, 0.0};
  std::array<double, 3> up{0.0, 1.0, 0.0};
  double aspect = 4.0 / 3.0;
  double fov = 45;
  std::vector<double> ortho_space{-4, 4, -4, 4, -5, 20};
  /// "perspective"; any other text gives the orthographic projection.
  std::string proj_type = "perspective";
  bool near_far_wrt_distance = true;
  GLOptionsArg glOptions = std::string("opaque");
  bool frustum_visible = false;
};

class TAVIX_EXPORT Camera : public GLGraphicsItem {
 public:
  using Options = CameraOptions;

  /// The settings set_proj_matrix changes; absent ones stay.
  struct ProjSettings {
    std::optional<double> aspect;
    std::optional<double> fov;
    std::optional<std::vector<double>> ortho_space;
    std::optional<std::string> proj_type;
  };

  /// Twelve vertices of one strip (three unit axes from the origin, each in
  /// its colour: +x red, +y green, +z blue), as flat integer rows.
  static const std::array<int, 36> axis_verts;
  static const std::array<int, 48> axis_colors;
  /// Nineteen points in normalised device coordinates tracing the twelve
  /// edges of the viewing volume, the far face's diagonal and the view axis.
  static const std::array<int, 57> frustum_verts;

  /// Made through GLGraphicsItem::create<Camera>({parent}, options): the
  /// factory places the camera (look-at of eye, center, up in world
  /// coordinates, also under a parent), then sets the projection.
  /// \throws std::invalid_argument from the look-at or the projection (an
  /// orthographic box without six values, "matrix is not invertible").
  Camera(Passkey key, Options options = {});

  /// Stores the given settings, then recomputes the frustum outline. The
  /// settings stay stored when the outline fails.
  void set_proj_matrix(const ProjSettings& settings = {});
  /// The projection for the current settings and pose, computed afresh.
  /// \throws std::invalid_argument "not enough values to unpack (expected 2,
  /// got N)" / "too many values to unpack (expected 2)" for an orthographic
  /// box without exactly six values.
  Matrix4x4 get_proj_matrix() const;
  /// get_proj_matrix() * get_view_matrix().
  Matrix4x4 get_proj_view_matrix() const;

  // --- pose ------------------------------------------------------------------

  /// The inverse of the world transform, walked afresh.
  /// \throws std::invalid_argument "matrix is not invertible".
  Matrix4x4 get_view_matrix() const;
  /// Makes the world transform the inverse of `view_matrix` (world to
  /// camera, whatever the parent): the local transform is computed against
  /// the parent's world transform of this moment.
  /// \throws std::invalid_argument "matrix is not invertible"; nothing changes.
  void set_view_matrix(const Matrix4x4& view_matrix);
  /// The view matrix's translation column and its Euler angles in degrees.
  Matrix4x4::Vector6d get_vector6d() const;
  /// \throws std::invalid_argument "set_vector6d takes exactly 6 values, got N".
  void set_vector6d(std::span<const double> vector6d);
  void set_vector6d(std::initializer_list<double> vector6d) {
    set_vector6d(std::span<const double>(vector6d.begin(), vector6d.size()));
  }
  /// d = -V[2, 3]: the depth of the world origin in front of the camera.
  double get_distance() const;
  /// The point of the view axis at the world origin's depth, in world
  /// coordinates.
  Eigen::Vector3d get_center() const;
  /// The camera position in world coordinates.
  Eigen::Vector3d get_eye() const;
  /// Turns the world about its origin by Rz(rotz)·Ry(roty)·Rx(rotx) in
  /// camera axes, starting from `base` (a copy) or the current view; the
  /// origin keeps its camera coordinates.
  void orbit(double rotx, double roty, double rotz,
             const std::optional<Matrix4x4>& base = std::nullopt);
  /// Shifts the world in camera axes by (dx, dy, dz) times a step of `scale`
  /// view heights at the look distance (at least 1); keeps the world origin
  /// at least 0.1 in front of the camera.
  void pan(double dx, double dy, double dz = 0.0, double scale = 0.001,
           const std::optional<Matrix4x4>& base = std::nullopt);

  // Fields other modules read and write directly.
  double _aspect;
  double _fov;
  std::vector<double> _ortho_space;
  bool _perspective = true;
  bool _near_far_wrt_distance;
  double perspective_far = 100;
  std::shared_ptr<GLLinePlotItem> axis_plot;
  std::shared_ptr<GLLinePlotItem> frustum_plot;

 protected:
  void created() override;

 private:
  Options initial_;
};

}  // namespace tavixsdk::vistane::items
