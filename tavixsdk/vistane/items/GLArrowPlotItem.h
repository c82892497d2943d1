#pragma once

// GLArrowPlotItem: a field of arrows, each a line from its start to its end
// point plus a cone tip turned onto the arrow's direction at its end; all
// shafts in one point draw (a geometry stage makes the lines), all tips in
// one instanced draw of a shared cone. Arrows are replaced or appended from
// any thread under the item's lock; the drawing thread uploads what changed
// right before the draws. Unlit; nothing in depth and shadow passes.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings, in the constructor's order.
struct ArrowPlotOptions {
  /// 3n numbers each (n x 3 normally); the same count of points.
  std::optional<cv::Mat> start_pos = std::nullopt;
  std::optional<cv::Mat> end_pos = std::nullopt;
  /// Anything make_color takes; none leaves the arrows without colour
  /// (drawn white, with a warning).
  std::optional<cv::Mat> color = cv::Mat((cv::Mat_<double>(1, 4) << 1.0, 1.0, 1.0, 1.0));
  /// Cone radius and height, as multiples of `width`.
  std::vector<double> tip_size = {0.1, 0.2};
  /// Shift of the cone along its own axis.
  double tip_pos = 0;
  /// Shaft width in pixels; also scales the cone.
  double width = 1.0;
  GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLArrowPlotItem : public GLGraphicsItem {
 public:
  using Options = ArrowPlotOptions;

  static const char* const vertex_shader;
  static const char* const vertex_shader_cone;
  static const char* const geometry_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLArrowPlotItem>({parent}, options).
  /// \throws std::invalid_argument for a tip_size of fewer than two
  /// numbers; what setData throws.
  explicit GLArrowPlotItem(Passkey key, Options options = {});
  ~GLArrowPlotItem() override;

  /// Replaces the start points, end points and/or colours (through
  /// make_color); none keeps a block. New points recompute every tip
  /// transform. Everything is checked before any block changes.
  /// \throws std::invalid_argument "start_pos and end_pos must have the same
  /// size" when the start and end points would differ in count; the
  /// conversion errors of points that make no whole rows or of make_color.
  void setData(const std::optional<cv::Mat>& start_pos = std::nullopt,
               const std::optional<cv::Mat>& end_pos = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt);
  /// Appends arrows; colours are RGBA rows appended as they come (no
  /// scaling, no alpha added). Checked before any block changes.
  /// \throws std::invalid_argument as setData; for colours that make no
  /// whole rows of 4.
  void addData(const cv::Mat& start_pos, const cv::Mat& end_pos,
               const std::optional<cv::Mat>& color = std::nullopt);
  /// Uploads the pending rows under the lock.
  void updateGL();

  void initializeGL() override;
  /// Shafts, then tips; nothing without arrows.
  void paint(Camera& camera) override;

  double width() const { return _width; }
  /// Snapshots of the CPU-side rows.
  cv::Mat startPoints() const;
  cv::Mat endPoints() const;
  cv::Mat colors() const;
  cv::Mat transforms() const;
  cv::Mat coneVertices() const;
  std::size_t coneIndexCount() const;

 private:
  mutable std::mutex _lock;  // guards the four arrow blocks and their uploads
  double _width;
  std::shared_ptr<GLDataBlock> _cone_vert;
  std::shared_ptr<GLDataBlock> _cone_ind;
  std::shared_ptr<GLDataBlock> _st_pos;
  std::shared_ptr<GLDataBlock> _ed_pos;
  std::shared_ptr<GLDataBlock> _color;
  std::shared_ptr<GLDataBlock> _transform;
  std::atomic<bool> color_warned_{false};
  // GL objects, made by initializeGL; buffers go before their vertex array.
  std::unique_ptr<Shader> shader;
  std::unique_ptr<Shader> shader_cone;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<EBO> ebo_cone;
  std::unique_ptr<VBO> vbo_cone;
  std::unique_ptr<VBO> vbo_shaft;
};

/// The segment count of the solid arrows' meshes on a processor of that
/// architecture name: 4 for "aarch64" exactly, else 8.
TAVIX_EXPORT int arrowMeshSegments(std::string_view machine);

/// The solid arrows' settings, in the constructor's order.
struct ArrowMeshOptions {
  std::optional<cv::Mat> start_pos = std::nullopt;
  std::optional<cv::Mat> end_pos = std::nullopt;
  /// Cone base radius and length.
  std::vector<double> tip_size = {0.06, 0.1};
  /// Shaft radius.
  double width = 0.03;
  std::optional<cv::Mat> color = cv::Mat((cv::Mat_<double>(1, 4) << 1.0, 1.0, 1.0, 1.0));
  int color_divisor = 1;
  std::vector<std::shared_ptr<PointLight>> lights = {};
  /// For both children; the arrow item itself draws nothing.
  GLOptionsArg glOptions = std::string("opaque");
};

/// Solid arrows: a cylinder shaft from each start to its end point and a
/// cone standing on the end point, drawn by two instanced children (one
/// draw each, whatever the number of arrows). No lock of its own: each
/// child locks its own blocks, so a frame between the two updates may show
/// new tips with old shafts.
class TAVIX_EXPORT GLArrowMeshItem : public GLGraphicsItem {
 public:
  using Options = ArrowMeshOptions;

  /// Made through GLGraphicsItem::create<GLArrowMeshItem>({parent}, options).
  /// The meshes have arrowMeshSegments(MACHINE()) segments.
  /// \throws std::invalid_argument for a tip_size of fewer than two numbers;
  /// what setData throws.
  explicit GLArrowMeshItem(Passkey key, Options options = {});
  ~GLArrowMeshItem() override;

  /// Replaces every arrow (nothing when either point set is none); one start
  /// may go with n ends. None for the colour keeps the children's colours.
  /// \throws std::invalid_argument, before either child changes, for points
  /// that make no rows of 3 or counts that do not pair.
  void setData(const std::optional<cv::Mat>& start_pos = std::nullopt,
               const std::optional<cv::Mat>& end_pos = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt);

  std::shared_ptr<GLInstancedMeshItem> cone_item;
  std::shared_ptr<GLInstancedMeshItem> shaft_item;

 protected:
  void created() override;

 private:
  int segments_;
  std::vector<double> tip_size_;
  double width_;
  Options initial_;
};

}  // namespace tavixsdk::vistane::items
