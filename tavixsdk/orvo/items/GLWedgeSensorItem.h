#pragma once

// GLWedgeSensorItem: the wedge-shaped sensor (sensor type Quillon) in a 3D
// view: its translucent shell, the flat gel sheet that Depth presses in and
// the camera image textures, the marker spheres, the flow arrows and the
// force arrow and torque ring. The item draws nothing itself.
//
// Item frame: the gel lies in z = 0 at rest, x from -0.865 to 0.865, y from
// 3.014 (grid row 0) down to 0.1; lengths in centimetres.
//
// Threads: built and fed on the thread that owns the view; no lock of its
// own (the gel's setData holds the view's write lock off the drawing
// thread, the instanced children lock their own data).

#include <array>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/vistane/experimental/items/GLSurfMeshItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/sensor.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::orvo {

/// A count that takes an int and nothing else: a bool or a floating value
/// does not compile.
struct IterationCount {
  constexpr IterationCount(int v) : value(v) {}
  template <typename T>
    requires(!std::same_as<T, int>)
  IterationCount(T) = delete;
  int value;
};

/// The wedge item's settings after its lights; the parent comes with the
/// factory's placement.
struct WedgeSensorOptions {
  /// (columns, rows) of the gel grid.
  std::array<int, 2> grid_size = {110, 200};
  /// Accepted and applied to nothing: the gel keeps "opaque", the shell and
  /// spheres "translucent_cull".
  std::string glOptions = "opaque";
  /// Normal-smoothing passes of each depth map.
  IterationCount smooth_iter = 1;
  /// Divisor of every shell vertex.
  double scale_factor = 1;
};

class TAVIX_EXPORT GLWedgeSensorItem : public GLSensorItem {
 public:
  using Options = WedgeSensorOptions;

  /// Made through GLGraphicsItem::create<GLWedgeSensorItem>({parent},
  /// lights, options). The shell is read from ORVO_DIR() /
  /// "assets/m2-wedge/vm_m2-wedge.obj" once the item is placed; a failure
  /// takes the item out of its parent again. No GL call.
  /// \throws std::invalid_argument naming grid_size when a count is below 1
  /// (before anything is made), "cols or rows must be greater than 1" for a
  /// count of 1, naming scale_factor when it is 0 or not finite; what the
  /// model loader throws; what setPaintOrder throws for a model without
  /// meshes.
  GLWedgeSensorItem(Passkey key, std::vector<std::shared_ptr<vistane::items::PointLight>> lights,
                    Options options = {});
  ~GLWedgeSensorItem() override;

  using GLSensorItem::set_3d_arrow;
  using GLSensorItem::set_3d_marker;
  /// Turns the force z component over in the caller's array (pass a copy)
  /// and shows both glyphs whose own flags are off.
  using GLSensorItem::set_force;
  using GLSensorItem::toggle_ft_plot_visible;

  /// The image as the gel's texture (image row 0 at the +y end, column 0 at
  /// the +x edge); none takes the texture off the material. The texture
  /// takes the image before it is attached, so a refused image leaves the
  /// material as it was.
  /// \throws what Texture2D::setTexture throws for an element type or
  /// channel count it has no format for.
  void set_image(const std::optional<cv::Mat>& img);
  /// Presses the gel by -depth / 6, columns mirrored, raised parts flat,
  /// normals smoothed _smooth_iter times.
  /// \throws std::invalid_argument for a map that is empty, not
  /// two-dimensional or has channels; the gel keeps its shape.
  void set_depth(const cv::Mat& depth);
  /// Points on the rest gel for marker image positions (px, py in 0..1),
  /// as flatGelMarkers with width and height.
  cv::Mat get_3d_marker(const cv::Mat& grid) const;
  /// A depth camera on the gel's rest plane looking along +z over the gel's
  /// box (orthographic, near -1, far 1, distances), made on `view` and then
  /// moved, under the view's write lock, from its item group to the gel,
  /// so it follows the item. It renders the items `view` holds now.
  /// Ownership: the gel holds the camera; the camera holds the item only
  /// weakly (OffscreenCamera::holdAncestorsWeakly), so once the view and
  /// every handle are gone, the item, the camera and the view's items the
  /// camera copied are destroyed.
  /// \throws std::invalid_argument "view is None" for nullptr, before
  /// anything changes; what DepthCamera's creation throws for a host
  /// without item groups.
  std::shared_ptr<vistane::items::DepthCamera> create_depth_cam(vistane::GLViewHost* view,
                                                                std::array<int, 2> img_size = {192, 336});

  /// The gel's extent used by the marker mapping and the depth camera.
  static constexpr double width = 1.73;
  static constexpr double height = 2.914;

  const std::array<int, 2>& _grid_size() const { return grid_size_; }
  int _smooth_iter() const { return smooth_iter_; }
  double scale_factor() const { return scale_factor_; }

  std::shared_ptr<vistane::items::GLModelItem> sensor_base;
  std::shared_ptr<vistane::items::Texture2D> _gel_texture;
  std::shared_ptr<vistane::items::Material> _gel_material;
  std::shared_ptr<vistane::experimental::GLSurfMeshItem> _gel;

 protected:
  void created() override;

 private:
  std::array<int, 2> grid_size_;
  int smooth_iter_;
  double scale_factor_;
  std::vector<std::shared_ptr<vistane::items::PointLight>> lights_;
};

}  // namespace tavixsdk::orvo
