#pragma once

// GLSurfacePlotItem: a height map drawn as a lit, smoothly shaded surface.
// The map's columns span x_size along x, its rows a proportional depth along
// y (row 0 at +y), heights scaled by x_size / columns. Normals travel as a
// texture of one smoothed cell normal per grid cell, sampled by the vertex
// stage, instead of a vertex attribute. Takes part in shadow and depth
// passes with the pass's program.
//
// No lock of its own: a caller on another thread than the drawing one
// serialises with the drawing (a view's write lock).

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/heightGrid.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {

class Shader;
class Texture2D;

/// The constructor's settings, in the constructor's order.
struct SurfacePlotOptions {
  /// A two-dimensional map of any numeric depth, at least 2 x 2; none: no surface yet.
  std::optional<cv::Mat> zmap = std::nullopt;
  /// Width of the surface along x; neither 0 nor infinite nor NaN.
  double x_size = 10;
  MaterialSource material = {};
  std::vector<std::shared_ptr<PointLight>> lights = {};
  GLOptionsArg glOptions = std::string("translucent");
};

class TAVIX_EXPORT GLSurfacePlotItem : public GLGraphicsItem, public LightMixin {
 public:
  using Options = SurfacePlotOptions;
  /// Positions at location 0; the normal from "norm_texture" at the vertex's
  /// place on the surface ("texScale" = the extent), carried to world space
  /// by the model matrix's inverse transpose.
  static const char* const vertex_shader;

  /// Made through GLGraphicsItem::create<GLSurfacePlotItem>({parent}, options).
  /// \throws std::invalid_argument for an x_size of 0 or not finite; what
  /// setData throws.
  explicit GLSurfacePlotItem(Passkey key, Options options = {});
  ~GLSurfacePlotItem() override;

  /// Replaces the height map (copied to float32; the caller's map is never
  /// changed). A map of the shape before rewrites only the heights; another
  /// shape rebuilds the grid. The cell normals are recomputed either way.
  /// None changes nothing. No GL call.
  /// \throws std::invalid_argument for a map that is not two-dimensional
  /// with one channel; std::runtime_error "cols or rows is zero" for fewer
  /// than two rows or columns. Nothing changes then.
  void setData(const std::optional<cv::Mat>& zmap);
  /// A record makes a new material, a material is shared, none or a null
  /// pointer keeps the current one.
  void setMaterial(const MaterialSource& material);
  std::shared_ptr<Material> getMaterial() const { return _material; }

  void initializeGL() override;
  /// Uploads the pending vertex and index rows; context current.
  void updateGL();
  void paint(Camera& camera) override;
  void paintWithShader(Camera& camera, Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;

  /// (rows, columns) of the last map; (0, 0) before the first.
  std::pair<int, int> shape() const { return grid_.shape(); }
  double x_size() const { return grid_.x_size(); }
  double scale_ratio() const { return grid_.scale_ratio(); }
  /// (x extent, y extent); none before the first map.
  std::optional<std::array<double, 2>> xy_size() const { return grid_.xy_size(); }
  const GLDataBlock& vertexes() const { return *grid_.vertexes(); }
  const GLDataBlock& indices() const { return *grid_.indices(); }
  Texture2D& normalTexture() const { return *_normal_texture; }

  /// The cell normals of a grid (float32 rows of positions, int32 rows of
  /// triangles in the grid's order) of h x w vertices: the two face vectors
  /// of each cell summed, blurred 5 x 5 (reflect-101 border) and scaled to
  /// unit length; (h - 1) x (w - 1), three channels of float32.
  static cv::Mat cellNormals(const cv::Mat& verts, const cv::Mat& faces, int h, int w);

 protected:
  void created() override;

 private:
  HeightGrid grid_;
  std::unique_ptr<Texture2D> _normal_texture;
  std::shared_ptr<Material> _material;
  std::vector<std::shared_ptr<PointLight>> initial_lights_;
  // GL objects, made by initializeGL.
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
  std::unique_ptr<EBO> ebo;
};

}  // namespace tavixsdk::vistane::items
