#pragma once

// GLEllipseItem: the curved gel, a grid laid over a surface of elliptic
// section and deformed by depth maps (the fingertip sensor's gel). The
// geometry is experimental::EllipseGel's and needs no GL context; a child
// lit mesh item draws it in every pass. The item itself draws nothing: it
// keeps the parameter-space program `ellipse_shader` ready, with its lookup
// texture, for callers that draw other geometry into the gel's
// (phi, theta, t) space.
//
// Threads: construction and the setters change CPU-side state only.
// setData and setGeometry called off the drawing thread hold the write side
// of the hosting view's lock while they change what a frame reads;
// convert_depth keeps a cache and is not for two threads at once.

#include <atomic>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/experimental/ellipse_gel.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {
class GLMeshItem;
class Shader;
class Texture2D;
}  // namespace tavixsdk::vistane::items

namespace tavixsdk::vistane::experimental {

/// The curved gel's settings; the parent comes with the factory's placement.
struct EllipseItemOptions {
  /// (b, a): the semi-axis across (x and z) and the one along y; finite, > 0.
  cv::Vec2d ellipse_size = {2.0, 3.0};
  cv::Vec2d phi_range = {0, std::numbers::pi};
  cv::Vec2d theta_range = {0, std::numbers::pi};
  /// (ncol, nrow); also the size of the depth maps.
  cv::Size grid_size = {300, 400};
  /// The rest offset map (any size); none means nrow x ncol zeros.
  std::optional<cv::Mat> init_zmap = std::nullopt;
  /// Handed to the child mesh item.
  std::vector<std::shared_ptr<items::PointLight>> lights = {};
  items::MaterialSource material = {};
  bool show_edge = false;
  /// The item's own preset; the child draws with "opaque" whatever it says.
  items::GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLEllipseItem : public GLGraphicsItem {
 public:
  using Options = EllipseItemOptions;

  /// The parameter-space vertex stage: a point p = view * model * (aPos, 1)
  /// goes to clip (phi, theta, t) over the item's ranges, theta and t read
  /// from `params_tex` at (y, distance from the y axis).
  static const char* const xyz_to_param_shader_str;

  /// Made through GLGraphicsItem::create<GLEllipseItem>({parent}, options).
  /// The rest surface is computed here, before the item is placed; the
  /// child mesh item follows once the item exists. No GL call.
  /// \throws what EllipseGel's constructor and setGLOptions throw; the
  /// parent then has no new child.
  explicit GLEllipseItem(Passkey key, Options options = {});
  ~GLEllipseItem() override;

  /// Replaces the settings given and recomputes the rest surface, all or
  /// nothing; once the lookup texture exists it is refilled for the new
  /// semi-axes. The child keeps showing the old surface until setData.
  /// \throws what EllipseGel::setGeometry throws; nothing has changed then.
  void setGeometry(std::optional<cv::Vec2d> ellipse_size = std::nullopt,
                   std::optional<cv::Vec2d> phi_range = std::nullopt,
                   std::optional<cv::Vec2d> theta_range = std::nullopt,
                   std::optional<cv::Mat> init_zmap = std::nullopt);
  /// The surface deformed by `depth_map` (pressed regions negative; none:
  /// zero depth), smoothed once, into the child's vertex and normal blocks.
  /// \throws what EllipseGel::deform throws; the child keeps its data.
  void setData(const std::optional<cv::Mat>& depth_map = std::nullopt);
  /// EllipseGel::convert_depth.
  cv::Mat convert_depth(const cv::Mat& depth) { return gel_.convert_depth(depth); }
  /// The lookup table for the present semi-axes (ellipse_lookup_table).
  cv::Mat get_texture() const;

  /// Once, context current: the program and the lookup texture (its pixels
  /// pending until the first pass).
  void initializeGL() override;
  /// Binds the lookup texture on the next unit and sends the program its
  /// sampler and the five ranges; no program is bound afterwards.
  /// \throws std::logic_error before a successful initializeGL.
  void updateGL();
  /// updateGL only; nothing is drawn.
  void paint(items::Camera& camera) override;
  void paintWithShader(items::Camera& camera, items::Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;

  const EllipseGel& gel() const { return gel_; }
  const cv::Mat& _init_vertices() const { return gel_.init_vertices(); }
  const cv::Mat& _init_normals() const { return gel_.init_normals(); }
  /// The child that draws the surface; null only inside construction.
  const std::shared_ptr<items::GLMeshItem>& _mesh_item() const { return mesh_item_; }
  /// Null before initializeGL.
  items::Shader* ellipse_shader() const { return ellipse_shader_.get(); }
  items::Texture2D* _texture() const { return texture_.get(); }

 protected:
  void created() override;

 private:
  EllipseGel gel_;
  std::vector<std::shared_ptr<items::PointLight>> lights_;
  items::MaterialSource material_;
  bool show_edge_;
  std::shared_ptr<items::GLMeshItem> mesh_item_;
  std::unique_ptr<items::Shader> ellipse_shader_;
  std::unique_ptr<items::Texture2D> texture_;
  // Whether texture_ exists, readable off the drawing thread.
  std::atomic<bool> has_texture_{false};
};

}  // namespace tavixsdk::vistane::experimental
