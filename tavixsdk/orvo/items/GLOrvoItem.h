#pragma once

// OrvoSensorItem: the dome sensor in a 3D view. Its children draw it, in
// this order: the translucent shell (the model file's first mesh), the gel
// rebuilt as a regular grid over the model's last mesh and deformed by Depth
// maps, the flow arrows, the torque ring, the force arrow and the marker
// spheres (GLSensorItem's, with the dome's member table). The item keeps the
// gel's rest state, so every depth map is laid on the rest grid afresh.
//
// Threads: construction and the setters change CPU-side data only (data
// blocks, the texture's pending image, the material's list); called off the
// drawing thread they hold the write side of the hosting view's lock while
// they change what a frame reads. The drawing hooks run on the drawing
// thread.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {
class GLMeshItem;
class GLModelItem;
class Shader;
class Texture1D;
class Texture2D;
}  // namespace tavixsdk::vistane::items

namespace tavixsdk::orvo {

/// The triangles of a grid of `nrow` rows of `ncol` cells (vertex r (ncol +
/// 1) + c): per cell (b, b + W, b + 1) and (b + W, b + W + 1, b + 1), W =
/// ncol + 1; cell row by cell row, within one the first triangles of its
/// cells, then the second ones. 2 nrow ncol x 3 32-bit integers.
/// \throws std::invalid_argument "cols or rows is zero" when either count
/// is 0, and for a negative count (naming it).
TAVIX_EXPORT cv::Mat surface_indices(int nrow, int ncol);

/// The vertex stage of the dome's parameter-space pass: a point p = view *
/// model * (aPos, 1) goes to clip (p.y / y_max(t), 1 - 2t, d over
/// depth_range), (t, d) read from `t_depth_tex` at p's (x, z) over x_range
/// and z_range, and y_max = -y_tex(t).
TAVIX_EXPORT extern const char* const xyz_to_param_shader_str;

/// Where the sensor's rectified image lies on the dome gel, in the
/// normalised gel coordinates get_3d_marker takes: its columns, mirrored,
/// over px 0.03 .. 0.97 (column 0 at 0.97), its rows over py 0.003 .. 0.933
/// of the profile. The sensor viewer maps marker pixels there; the force
/// model's nodes and the gel model are laid out the same way.
struct DomeImageExtent {
  double px0, px1, py0, py1;
};
inline constexpr DomeImageExtent kDomeImageExtent{0.03, 0.97, 0.003, 0.933};

/// A depth map of the rectified image laid over that part of the gel:
/// the grid_size (columns, rows) map that OrvoSensorItem::set_depth, which
/// spreads a map over the whole gel, puts where the markers of the same
/// frame lie. Bilinear samples of `depth` over its own extent; the gel
/// beyond the image gets 0 (at rest). CV_32F.
/// \throws std::invalid_argument for an empty, multi-channel or
/// non-two-dimensional map, and for a grid size below 2 (naming it).
TAVIX_EXPORT cv::Mat depthOverImageExtent(const cv::Mat& depth, cv::Size grid_size,
                                          const DomeImageExtent& extent = kDomeImageExtent);

/// The dome item's settings after its lights; the parent comes with the
/// factory's placement.
struct OrvoSensorOptions {
  /// (grid columns across the gel, grid rows along its profile).
  cv::Size grid_size = {90, 180};
  /// Bounds of the gel depth before scaling.
  cv::Vec2d depth_range = {-0.7, 0.7};
  /// The gel's preset only; the shell and the markers stay
  /// "translucent_cull".
  vistane::items::GLOptionsArg glOptions = std::string("opaque");
  /// Divides every length of the model file and the three ranges.
  double scale_factor = 1;
  /// Whether the parameter-space pass sets its height table.
  bool has1DTexture = true;
};

/// The parameter-space pass's lookup tables.
struct DomeParamTables {
  /// 330 x 190 texels of (t, d), CV_32FC2: rows follow z over _z_range,
  /// columns x over _x_range.
  cv::Mat tex;
  /// 700 x 1 CV_32F: the right edge's y at t = k / 699.
  cv::Mat y_tex;
};

class TAVIX_EXPORT OrvoSensorItem : public GLSensorItem {
 public:
  using Options = OrvoSensorOptions;
  using Lights = std::vector<std::shared_ptr<vistane::items::PointLight>>;

  /// Made through GLGraphicsItem::create<OrvoSensorItem>({parent}, lights,
  /// options). The model file PROJ_DIR()/orvo/assets/m2-dome/vm_m2-dome.obj
  /// is read, scaled and its gel rebuilt before the item is placed, so a
  /// failure leaves the parent as it was. No GL call.
  /// \throws std::invalid_argument for a grid size below 1 (naming it), a
  /// scale factor of 0, a model of fewer than two meshes, a gel with fewer
  /// than two distinct right-edge points, and "cols or rows is zero" for a
  /// grid size of 1; what Mesh::load_model throws for a missing or
  /// unreadable model; std::out_of_range for an unknown preset.
  OrvoSensorItem(Passkey key, Lights lights, Options options = {});
  ~OrvoSensorItem() override;

  using GLSensorItem::process_force_for_show;
  using GLSensorItem::set_3d_arrow;
  using GLSensorItem::set_3d_marker;
  /// The dome's: force[0] becomes -2 force[0] in the caller's array, so
  /// callers pass a copy (a second call changes it again).
  using GLSensorItem::set_force;
  using GLSensorItem::toggle_ft_plot_visible;

  /// Marker image positions (px, py in 0..1) as points on the resting gel
  /// (curvedGelMarkers over the right edge).
  /// \throws what curvedGelMarkers throws.
  cv::Mat get_3d_marker(const cv::Mat& grid) const;

  /// Rebuilds the gel as a grid of _grid_size over the model's gel vertices
  /// `gel_mesh_vert` (n x 3 float32, already scaled): the right edge is the
  /// spline through the vertices with y > 0.4 / _scale_factor, resampled
  /// evenly in x-z arc length, the left edge its mirror in y, each row the
  /// segment between them. Writes the rest state and the gel mesh's blocks.
  /// \throws std::invalid_argument for fewer than two distinct right-edge
  /// points or vertices that are not rows of three; nothing has changed then.
  void _calc_gel_mesh_grid(const cv::Mat& gel_mesh_vert);

  /// Deforms the gel: -depth / 6 with its columns mirrored, resized to the
  /// grid, moves each vertex along its rest normal; normals from the moved
  /// surface, then positions and normals smoothed once each (the normals
  /// not renormalised). Depth maps are positive where pressed, any size.
  /// \throws std::invalid_argument for an empty, multi-channel or
  /// non-two-dimensional map; the gel keeps its shape.
  void set_depth(const cv::Mat& depth);
  /// Lays `img` on the gel as its texture (channels as red, green, blue,
  /// alpha; uint8, float16 or float32; first row at the grid's first row,
  /// first column at its last column); none takes the texture off.
  /// \throws what Texture2D::setTexture throws for another image; the
  /// texture and the material's list are unchanged then.
  void set_image(const std::optional<cv::Mat>& img);
  /// `depth` (0 .. 1) mapped into _depth_range and capped at `base_depth`,
  /// a number or an array of depth's shape. CV_32F stays CV_32F, other
  /// element types give CV_64F.
  /// \throws std::invalid_argument for an empty or multi-channel depth, or
  /// a base array of another shape.
  cv::Mat convert_depth(const cv::Mat& depth,
                        const std::variant<double, cv::Mat>& base_depth = 0.0) const;
  /// The contact map of an 8-bit three-channel image: halved by one
  /// Gaussian pyramid step, blurred 5 x 5, then -0.1f where a pixel leaves
  /// (92..128, 92..128, 90..130) and 0 where it stays, CV_32F.
  /// \throws std::invalid_argument for another image.
  cv::Mat contact_region(const cv::Mat& img) const;
  /// The parameter-space pass's lookup and height tables, computed afresh
  /// from the rest state (no GL).
  DomeParamTables get_texture() const;

  /// Nothing: the item makes no GL objects of its own.
  void initializeGL() override;
  /// Nothing: the children draw.
  void paint(vistane::items::Camera& camera) override;
  /// updateGL; the camera, the pass's program and the options are not used.
  void paintWithShader(vistane::items::Camera& camera, vistane::items::Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;
  /// Sets the parameter-space pass's uniforms, in this order: t_depth_tex,
  /// x_range, z_range, y_tex (only with _has1DTexture), depth_range, each
  /// texture bound before its sampler. Nothing while the pass's program or
  /// a texture it needs is absent: nothing in the kit makes them.
  void updateGL();
  /// Hands the item the pass's program and textures (none: absent again).
  void setPassResources(std::shared_ptr<vistane::items::Shader> shader,
                        std::shared_ptr<vistane::items::Texture2D> t_depth_tex,
                        std::shared_ptr<vistane::items::Texture1D> y_tex);

  // --- state ------------------------------------------------------------------

  cv::Size _grid_size() const { return grid_size_; }
  double _scale_factor() const { return scale_factor_; }
  cv::Vec2d _depth_range() const { return depth_range_; }
  cv::Vec2d _x_range() const { return x_range_; }
  cv::Vec2d _z_range() const { return z_range_; }
  bool _has1DTexture() const { return has1DTexture_; }
  /// Rest positions and unit normals of the grid (R C x 3 float32, row by
  /// row), its triangles (int32 x 3) and neighbour table (int32 x 6).
  const cv::Mat& _init_vertices() const { return init_vertices_; }
  const cv::Mat& _init_normals() const { return init_normals_; }
  const cv::Mat& _init_indices() const { return init_indices_; }
  const cv::Mat& _neighbors() const { return neighbors_; }
  /// The right edge, one point per grid row, and the rest normals of grid
  /// column 0 (R x 3 float32).
  const cv::Mat& _right_vertices() const { return right_vertices_; }
  const cv::Mat& _right_normals() const { return right_normals_; }

  /// The gel's mesh, shared with sensor_gel; its material and texture.
  const std::shared_ptr<vistane::items::Mesh>& _gel_mesh() const { return gel_mesh_; }
  const std::shared_ptr<vistane::items::Material>& _gel_material() const { return gel_material_; }
  const std::shared_ptr<vistane::items::Texture2D>& _gel_texture() const { return gel_texture_; }

  /// The shell (its first mesh drawn) and the gel.
  const std::shared_ptr<vistane::items::GLModelItem>& sensor_base() const { return sensor_base_; }
  const std::shared_ptr<vistane::items::GLMeshItem>& sensor_gel() const { return sensor_gel_; }

 protected:
  void created() override;

 private:
  cv::Size grid_size_;
  double scale_factor_;
  cv::Vec2d depth_range_;
  cv::Vec2d x_range_;
  cv::Vec2d z_range_;
  bool has1DTexture_;

  std::shared_ptr<vistane::items::GLModelItem> sensor_base_;
  std::shared_ptr<vistane::items::Texture2D> gel_texture_;
  std::shared_ptr<vistane::items::Material> gel_material_;
  std::shared_ptr<vistane::items::Mesh> gel_mesh_;
  std::shared_ptr<vistane::items::GLMeshItem> sensor_gel_;

  cv::Mat init_vertices_;
  cv::Mat init_normals_;
  cv::Mat init_indices_;
  cv::Mat right_vertices_;
  cv::Mat right_normals_;
  cv::Mat neighbors_;
  // The caller's lights, until the glyphs are made.
  Lights lights_;

  // The parameter-space pass; absent unless handed in.
  std::shared_ptr<vistane::items::Shader> shader_;
  std::shared_ptr<vistane::items::Texture2D> t_depth_tex_;
  std::shared_ptr<vistane::items::Texture1D> y_tex_;
};

}  // namespace tavixsdk::orvo
