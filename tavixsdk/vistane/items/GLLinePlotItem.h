#pragma once

// GLLinePlotItem: one connected polyline through an ordered list of points,
// in one colour or a colour per point, with a fixed width and an optional
// stipple pattern. Points are replaced or appended from any thread; the
// drawing thread uploads what changed right before each draw, and an append
// uploads only the new rows. The view camera draws its axes and frustum with
// two of these.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"

namespace tavixsdk::vistane::items {

class Shader;

/// What a line hands its positions to: an item that shows something at every
/// point (an instanced mesh item). It must also be a GLGraphicsItem, so that
/// it can hang under the line.
class TAVIX_EXPORT PointMarker {
 public:
  virtual ~PointMarker();
  /// Replaces the marked points; no value keeps them.
  virtual void setData(const std::optional<TypedArray>& pos) = 0;
  /// Appends points; no value appends nothing.
  virtual void addData(const std::optional<TypedArray>& pos) = 0;
};

/// A preset name or a map of GL options, as setGLOptions takes them.
using GLOptionsArg = std::variant<std::string, GLOptionMap>;

/// Applies `opts` to `item` with the matching setGLOptions.
TAVIX_EXPORT void applyGLOptionsArg(GLGraphicsItem& item, const GLOptionsArg& opts);

/// The line's constructor settings; the parent comes with the placement.
struct LinePlotOptions {
  std::optional<TypedArray> pos;
  double lineWidth = 1;
  std::optional<TypedArray> color = TypedArray({1.0, 1.0, 1.0, 1.0});
  std::shared_ptr<PointMarker> marker;
  std::optional<std::uint16_t> lineStipple;
  GLOptionsArg glOptions = std::string("translucent");
};


class TAVIX_EXPORT GLLinePlotItem : public GLGraphicsItem {
 public:
  static const char* const vertex_shader;
  static const char* const fragment_shader;

  using Options = LinePlotOptions;

  /// Made through GLGraphicsItem::create<GLLinePlotItem>({parent}, options).
  /// \throws std::invalid_argument "the marker is not a scene item" for a
  /// marker that is no GLGraphicsItem; what setData throws.
  GLLinePlotItem(Passkey key, Options options = {});
  ~GLLinePlotItem() override;

  /// Replaces the points (n x 3 after conversion to float32) and/or the
  /// colours (rows of four, converted to float16, not scaled), under the
  /// item's lock; the marker receives `pos` as given. No value keeps a block.
  /// \throws std::invalid_argument when the numbers make no whole rows; the
  /// blocks changed before the failing one stay changed.
  void setData(const std::optional<TypedArray>& pos = std::nullopt,
               const std::optional<TypedArray>& color = std::nullopt);
  /// Appends points, and colours through make_color (0..255 values scaled,
  /// a missing alpha becomes 1).
  void addData(const std::optional<TypedArray>& pos = std::nullopt,
               const std::optional<TypedArray>& color = std::nullopt);
  /// Uploads the pending rows of both blocks; needs the context current.
  void updateGL();

  void initializeGL() override;
  void paint(Camera& camera) override;

  double lineWidth() const { return _lineWidth; }
  std::optional<std::uint16_t> lineStipple() const { return _lineStipple; }
  /// Snapshots of the CPU-side rows (points float32 n x 3, colours float16 n x 4).
  cv::Mat points() const;
  cv::Mat colors() const;
  const std::shared_ptr<PointMarker>& marker() const { return _marker_plot; }

 protected:
  void created() override;

 private:
  double _lineWidth;
  std::optional<std::uint16_t> _lineStipple;
  std::shared_ptr<GLDataBlock> _verts;
  std::shared_ptr<GLDataBlock> _color;
  mutable std::mutex _lock;  // guards _verts, _color and vbo's uploads
  std::shared_ptr<PointMarker> _marker_plot;
  std::optional<TypedArray> initial_pos_;
  std::optional<TypedArray> initial_color_;
  // GL objects, made by initializeGL.
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
};

}  // namespace tavixsdk::vistane::items
