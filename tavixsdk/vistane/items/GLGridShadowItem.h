#pragma once

// The shadowed ground grid: the ground grid's lit plane and lines, framed on
// all four sides by a border strip that fades from half-transparent black at
// the plane's edge to transparent at its outer edge. Its class shares the
// name GLGridItem with the ground grid (GLGridItem.h) and is told apart by
// this namespace; the package's plain GLGridItem is the ground grid.
//
// Threads: as the ground grid (colour setters publish snapshots).

#include <memory>
#include <span>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/items/GLGridItem.h"

namespace tavixsdk::vistane::items::GLGridShadowItem {

using items::make_grid_data;

/// Lit vertex stage of the plane and the lines: the ground grid's own text.
TAVIX_EXPORT extern const char* const vertex_shader;
/// The border strip's unlit stages: positions at location 0, RGBA at 1.
TAVIX_EXPORT extern const char* const shadow_vertex_shader;
TAVIX_EXPORT extern const char* const shadow_fragment_shader;

/// The border strip of a plane of `size` (extent along x and y): ten float32
/// rows (x, y, z) in triangle-strip order, each corner (-,-), (+,-), (+,+),
/// (-,+), (-,-) first on the plane's edge then `width` further out along both
/// axes, all at height `z`; and ten RGBA rows, black at alpha 0.5 on the
/// edge and 0 outside. Drawn, the alpha at a point of the strip is
/// 0.5 (1 - d / width), d its larger distance from the plane along x or y.
/// No range checks: a zero width gives a strip without area, a negative one
/// fades inwards.
/// \throws std::invalid_argument for a size without exactly two values.
TAVIX_EXPORT std::pair<cv::Mat, cv::Mat> make_shadow_data(std::span<const double> size,
                                                          double width = 2, double z = -0.01);

/// The shadowed grid. Made through GLGraphicsItem::create<GLGridItem>({parent},
/// options, shadowWidth); it joins the parent at depth 0 and then takes
/// depth value -1.
class TAVIX_EXPORT GLGridItem : public GridItemBase {
 public:
  using Options = GridOptions;

  /// \throws what make_color, setGLOptions, make_shadow_data and
  /// make_grid_data throw, before the item exists.
  GLGridItem(Passkey key, Options options = {}, double shadowWidth = 0.5);

  void initializeGL() override;
  /// The strip blended over the frame, then the plane with blending off and
  /// the lines over it.
  void paint(Camera& camera) override;
  /// The plane alone, only with render_shadow. The setting "select", when
  /// present whatever its value, writes select_label to the uniform "label".
  /// \throws std::logic_error "the item has no select_label" when "select"
  /// is given and select_label is unset; nothing is drawn.
  void paintWithShader(Camera& camera, Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;

  const GLDataBlock& shadowVertices() const { return *_shadow_vert; }
  const GLDataBlock& shadowColors() const { return *_shadow_color; }

 private:
  std::shared_ptr<GLDataBlock> _shadow_vert;
  std::shared_ptr<GLDataBlock> _shadow_color;
  std::unique_ptr<Shader> shadow_shader;
  std::unique_ptr<VAO> vao1;
  std::unique_ptr<VBO> vbo2;
};

}  // namespace tavixsdk::vistane::items::GLGridShadowItem
