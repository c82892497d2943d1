#pragma once

// The ground grid: a flat plane in one colour covered by a regular grid of
// lines in a second colour, lit by the item's lights and, on request,
// written into their shadow maps. The kit's views put it under their
// content as a floor. The plane is built in the item's own x-y plane and the
// item is turned 90 degrees about x, so it lies in the parent's x-z plane
// with its lit side (local -z) facing the parent's +y.
//
// A second grid of the same name, framed by a fading border strip, lives in
// GLGridShadowItem.h; both take GridOptions.
//
// Threads: the colour setters publish a new colour as a whole snapshot, so
// any thread may call them while another draws; the geometry never changes
// after construction.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/snapshot.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {

class Shader;

namespace detail {
/// Python's unpacking of a pair, shared by the two grid modules (not
/// exported): "too many values to unpack (expected 2)" /
/// "not enough values to unpack (expected 2, got N)" as std::invalid_argument.
void requirePair(std::span<const double> values);
}  // namespace detail

/// End points of the grid lines of a plane of `size` (extent along x and y)
/// with lines `spacing` apart: float32 rows (x, y, 0), two a line; first the
/// nx lines of constant x in increasing x, each from the first to the last
/// y position, then the ny lines of constant y. The positions of an axis run
/// from -extent/2 in steps of the spacing while below extent/2 +
/// 0.001 spacing (numpy's float32 arange), so an extent of n spacings gives
/// n + 1 lines.
/// \throws std::invalid_argument "too many values to unpack (expected 2)" /
/// "not enough values to unpack (expected 2, got N)" for a size or spacing
/// without exactly two values; "size and spacing must be finite and not 0"
/// for a zero or non-finite value; "no grid positions along <x|y>" for an
/// axis whose range holds no position (a spacing of the wrong sign);
/// "too many grid lines" when the rows would not fit an int. Nothing is
/// allocated before these checks.
TAVIX_EXPORT cv::Mat make_grid_data(std::span<const double> size, std::span<const double> spacing);

/// The settings of both grid items (the shadowed one also takes the border
/// strip's width); the parent comes with the factory's placement.
struct GridOptions {
  std::vector<double> size = {1.0, 1.0};
  std::vector<double> spacing = {1.0, 1.0};
  /// Plane colour: 3 or 4 values in 0..1 or 0..255 (make_color).
  std::vector<double> color = {0.78, 0.71, 0.6, 1};
  std::vector<double> lineColor = {0.4, 0.3, 0.2, 1};
  double lineWidth = 1;
  std::vector<std::shared_ptr<PointLight>> lights = {};
  /// Whether the plane is drawn into the lights' shadow maps and depth images.
  bool render_shadow = false;
  GLOptionsArg glOptions = std::string("translucent");
};

/// What the two grid items share: the colours, the plane-and-lines block and
/// its program, the lit main pass and the plane-only geometry pass.
class TAVIX_EXPORT GridItemBase : public GLGraphicsItem, public LightMixin {
 public:
  /// Lit vertex stage of the plane and the lines (every vertex carries the
  /// plane's normal, local -z).
  static const char* const vertex_shader;

  ~GridItemBase() override;

  /// Replaces the plane colour. \throws what make_color throws, and
  /// std::invalid_argument "empty colour"; the colour stays.
  void setColor(const std::vector<double>& color);
  void setLineColor(const std::vector<double>& color);
  /// The stored colours, float16 rows of RGBA.
  cv::Mat color() const { return *color_.load(); }
  cv::Mat lineColor() const { return *line_color_.load(); }
  double lineWidth() const { return _lineWidth; }
  bool renderShadow() const { return _render_shadow; }
  /// Rows 0..3 the plane's corners in strip order, then make_grid_data's rows.
  const GLDataBlock& vertices() const { return *_vert; }
  /// The pick label a selection pass writes; unset by default.
  std::optional<int> select_label;

 protected:
  GridItemBase(Passkey key, const GridOptions& options);
  void created() override;

  /// Makes `shader`, `vao` and `vbo1`.
  void initializeGridGL();
  /// The lit plane, then the lines over it with depth test and blending off;
  /// both switched on again afterwards.
  void paintPlaneAndLines(Camera& camera);
  /// The plane alone with the caller's program; nothing without
  /// render_shadow. With `label`, the uniform "label" first.
  void paintPlane(Camera& camera, Shader& shader, std::optional<int> label);

  std::shared_ptr<GLDataBlock> _vert;
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo1;

 private:
  tavixsdk::utils::Snapshot<cv::Mat> color_;
  tavixsdk::utils::Snapshot<cv::Mat> line_color_;
  double _lineWidth;
  bool _render_shadow;
  std::vector<std::shared_ptr<PointLight>> initial_lights_;
};

/// The ground grid. Made through GLGraphicsItem::create<GLGridItem>({parent},
/// options); it joins the parent at depth 0 and then takes depth value -1.
class TAVIX_EXPORT GLGridItem : public GridItemBase {
 public:
  using Options = GridOptions;

  /// \throws what make_color, setGLOptions and make_grid_data throw, before
  /// the item exists.
  GLGridItem(Passkey key, Options options = {});

  void initializeGL() override;
  /// The plane blended by the item's options, then the lines unblended and
  /// untested over it.
  void paint(Camera& camera) override;
  /// The plane alone, only with render_shadow; the named settings are ignored.
  void paintWithShader(Camera& camera, Shader& shader,
                       const tavixsdk::utils::ValueDict& kwargs = {}) override;
};

}  // namespace tavixsdk::vistane::items
