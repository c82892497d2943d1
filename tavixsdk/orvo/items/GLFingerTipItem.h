#pragma once

// GLFingerTipItem: the fingertip-shaped sensor in a 3D view: a translucent
// shell, the curved gel over a quarter ellipsoid (deformed by Depth and
// textured with the camera image, both warped from the sensor's image frame
// into the gel's by the item's rectifier), marker spheres, flow arrows and
// the force arrow and torque ring. Its one drawing hook gives the gel
// texture its grey border.
//
// Threads: built and fed on the thread that owns the view; no lock of its
// own. initializeGL runs on the drawing thread with the context current.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/orvo/transforms.h"
#include "tavixsdk/vistane/experimental/items/GLEllipseItem.h"
#include "tavixsdk/vistane/items/GLModelItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/texture.h"

namespace tavixsdk::orvo {

/// ((s0, s1), (t0, t1)): the stretch of the grid's columns and of its rows,
/// as fractions 0..1, that the image spans.
using UvRange = std::array<std::array<double, 2>, 2>;

/// The fingertip item's settings after its lights; the parent comes with
/// the factory's placement.
struct FingerTipOptions {
  /// (columns, rows) of the gel grid.
  std::array<int, 2> grid_size = {120, 160};
  UvRange uv_range = {{{0, 1}, {0, 1}}};
  /// The gel's preset; no other child takes it.
  std::string glOptions = "translucent";
};

class TAVIX_EXPORT GLFingerTipItem : public GLSensorItem {
 public:
  using Options = FingerTipOptions;

  /// Made through GLGraphicsItem::create<GLFingerTipItem>({parent}, lights,
  /// options). Reads ORVO_DIR() / "assets/init_gel_depth.npy" here, the
  /// shell ORVO_DIR() / "assets/finger/shell.obj" once the item is placed (a
  /// failure then takes it out of its parent again). No GL call.
  /// \throws std::invalid_argument naming grid_size for a count below 1 or
  /// naming uv_range for a range with equal ends, before anything is read;
  /// "cols or rows must be greater than 1" for a count of 1; what the NPY
  /// reader and the model loader throw.
  GLFingerTipItem(Passkey key, std::vector<std::shared_ptr<vistane::items::PointLight>> lights,
                  Options options = {});
  ~GLFingerTipItem() override;

  using GLSensorItem::process_force_for_show;
  using GLSensorItem::set_3d_arrow;
  using GLSensorItem::set_3d_marker;
  /// Reads `force` only (the parameter is shared with the other items).
  using GLSensorItem::set_force;

  /// New texture coordinates: s = (j / (C - 1) - s0) / (s1 - s0) for grid
  /// column j, t likewise over the rows; points outside 0..1 read the
  /// texture's border colour. The depth map always spans the whole grid.
  /// \throws std::invalid_argument naming the range when either pair has
  /// equal (or non-finite) ends; nothing changes then.
  void set_uv_range(const UvRange& uv_range);
  /// Presses the gel by -depth / 4, warped into the gel's frame (border 0,
  /// no offset) when `rectify`; none restores the rest shape.
  /// \throws std::invalid_argument for a map that is empty, not
  /// two-dimensional or has channels; the gel keeps its shape.
  void set_depth(const std::optional<cv::Mat>& depth = std::nullopt, bool rectify = true);
  /// The image (warped with border (110, 110, 110) when `rectify`) as the
  /// gel's texture; none takes the texture off the material. The warp and
  /// the texture take the image before it is attached, so a refused image
  /// leaves the material as it was.
  /// \throws what the rectifier and Texture2D::setTexture throw.
  void set_image(const std::optional<cv::Mat>& img, bool rectify = true);
  /// The gel's convert_depth.
  cv::Mat convert_depth(const cv::Mat& depth) { return gel->convert_depth(depth); }
  /// Binds the gel texture and gives it the border colour grey 0.4 (alpha 1).
  void initializeGL() override;

  const std::array<int, 2>& grid_size() const { return grid_size_; }

  /// The rest heights, rows x columns float32.
  cv::Mat init_gel;
  std::shared_ptr<vistane::experimental::GLEllipseItem> gel;
  /// The gel's own mesh.
  std::shared_ptr<vistane::items::Mesh> gel_mesh_data;
  std::shared_ptr<vistane::items::Texture2D> _gel_texture;
  std::shared_ptr<vistane::items::Material> _gel_material;
  std::shared_ptr<vistane::items::GLModelItem> base;
  /// Between the sensor's 200 x 350 image frame and the gel's.
  std::optional<Rectify2> rectify;

 protected:
  void created() override;

 private:
  std::array<int, 2> grid_size_;
  UvRange uv_range_;
  std::string gl_options_;
  std::vector<std::shared_ptr<vistane::items::PointLight>> lights_;
};

/// The rectifier's points: 5 rows x 4 (x, y) in the gel-grid image of
/// 200 x 350 (the sensor image's 400 x 700 points halved), CV_64FC2.
TAVIX_EXPORT cv::Mat fingertipRectifyGrid();

}  // namespace tavixsdk::orvo
