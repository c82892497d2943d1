#pragma once

// GLAxisItem: three lines from the item's origin along its x (red), y (green)
// and z (blue) axes, each ending in a cone tip of its colour. Placed in the
// world like any item, or pinned to a corner of the hosting view: then it
// keeps its place and size on screen, turns with the camera but does not
// move with it, and is drawn over the scene (it clears the depth buffer and
// comes last, depth value 1000).
//
// Threads: setSize changes drawn data; off the drawing thread it holds the
// hosting view's write side, so it never overlaps a frame.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The axis's settings; the parent comes with the factory's placement.
struct AxisOptions {
  /// Axis lengths along local x, y, z (three values).
  std::vector<double> size = {1.0, 1.0, 1.0};
  /// Line width in pixels; with tip_size also the scale of the cone tips.
  double width = 2;
  double tip_size = 1;
  GLOptionsArg glOptions = std::string("opaque");
  bool fix_to_corner = false;
  /// Where a pinned axis's origin shows, in normalised device coordinates.
  std::array<double, 2> corner_pos = {0.75, 0.75};
};

class TAVIX_EXPORT GLAxisItem : public GLGraphicsItem {
 public:
  using Options = AxisOptions;

  static const char* const vertex_shader;
  static const char* const vertex_shader_cone;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLAxisItem>({parent}, options); a
  /// pinned axis joins the parent at depth 0, then takes 1000.
  /// \throws std::invalid_argument for a size of fewer than three values;
  /// what setGLOptions throws. Nothing is attached then.
  GLAxisItem(Passkey key, Options options = {});
  ~GLAxisItem() override;

  /// Absent lengths keep theirs; the tips move to the new ends.
  void setSize(std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt,
               std::optional<double> z = std::nullopt);
  std::array<float, 3> size() const;
  bool fixToCorner() const { return _fix_to_corner; }
  /// (cx, cy, 0.96): the pinned origin in normalised device coordinates.
  const std::array<double, 3>& corner_pos() const { return _corner_pos; }
  /// 3 rows of 16 float32: each tip's transform column by column.
  const GLDataBlock& transforms() const { return *_transforms; }
  const GLDataBlock& coneVertices() const { return *_cone_verts; }
  const GLDataBlock& coneIndices() const { return *_cone_inds; }

  void initializeGL() override;
  /// Three lines, then the three tips as one instanced draw.
  /// \throws what proj_view_matrix throws, before anything is drawn.
  void paint(Camera& camera) override;
  /// World-placed: the camera's projection times view. Pinned: a 20 degree
  /// perspective of the view's aspect times the camera's rotation, moved so
  /// that the origin lands on corner_pos.
  /// \throws std::logic_error "the axis is pinned to a corner but no view
  /// hosts it"; std::domain_error "float division by zero" for a view of
  /// zero width or height.
  Matrix4x4 proj_view_matrix(Camera& camera) const;

 protected:
  void created() override;

 private:
  void storeTransforms();

  Vector3 _size;
  double _width;
  bool _fix_to_corner;
  std::array<double, 3> _corner_pos;
  std::shared_ptr<GLDataBlock> _verts;
  std::shared_ptr<GLDataBlock> _colors;
  std::shared_ptr<GLDataBlock> _cone_verts;
  std::shared_ptr<GLDataBlock> _cone_colors;
  std::shared_ptr<GLDataBlock> _cone_inds;
  std::shared_ptr<GLDataBlock> _transforms;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<Shader> shader_cone;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
  std::unique_ptr<EBO> ebo;
};

}  // namespace tavixsdk::vistane::items
