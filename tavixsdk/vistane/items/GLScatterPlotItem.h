#pragma once

// GLScatterPlotItem: a point cloud drawn as GL points, one colour for all or
// a colour per point, at a fixed pixel size or one that shrinks with the
// point's clip-space depth. Positions are kept in half precision (2049
// lands on 2048), colours in single precision. Unlit; it draws nothing in
// shadow or depth passes.

#include <atomic>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The scatter's constructor settings, in the constructor's order; the
/// parent comes with the placement.
struct ScatterPlotOptions {
  /// Any array whose number of values is a multiple of 3; none: no points.
  std::optional<TypedArray> pos;
  /// Point size factor: 10 x size pixels, or 100 x size / clip z with auto_size.
  float size = 1;
  /// Anything make_color takes (one colour or a colour per point).
  std::optional<cv::Mat> color = cv::Mat((cv::Mat_<double>(1, 4) << 1.0, 1.0, 1.0, 1.0));
  GLOptionsArg glOptions = std::string("opaque");
  bool auto_size = false;
};

class TAVIX_EXPORT GLScatterPlotItem : public GLGraphicsItem {
 public:
  static const char* const vertex_shader;
  static const char* const fragment_shader;

  using Options = ScatterPlotOptions;

  /// Made through GLGraphicsItem::create<GLScatterPlotItem>({parent}, options).
  /// \throws what setData and setGLOptions throw.
  GLScatterPlotItem(Passkey key, Options options = {});
  ~GLScatterPlotItem() override;

  /// Replaces the positions, then the colours (through make_color; empty
  /// keeps them), then the size; none keeps each. No GL call.
  /// \throws std::invalid_argument for positions that make no whole rows
  /// of 3 (nothing changed) and what make_color throws (the new positions
  /// stay, colours and size unchanged).
  void setData(const std::optional<TypedArray>& pos = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt,
               std::optional<float> size = std::nullopt);
  /// Uploads the pending rows; needs the context current.
  void updateGL();

  void initializeGL() override;
  void paint(Camera& camera) override;

  /// Snapshots of the CPU-side rows: positions float16 n x 3, colours float32 n x 4.
  cv::Mat positions() const { return _pos->data(); }
  cv::Mat colors() const { return _color->data(); }
  float size() const { return _size; }
  bool autoSize() const { return _auto_size; }

 private:
  std::shared_ptr<GLDataBlock> _color;
  std::shared_ptr<GLDataBlock> _pos;
  float _size = 1;
  bool _auto_size;
  std::atomic<bool> color_warned_{false};
  float max_point_size_ = 1;
  // GL objects, made by initializeGL.
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
};

}  // namespace tavixsdk::vistane::items
