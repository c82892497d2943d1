#pragma once

// GLColorSurfaceItem: a height map drawn unlit, in one colour or a colour per
// vertex (row-major over the map), with an opacity that every later colour
// takes as alpha. The depth view shows depth images with it. Draws nothing
// in shadow or depth passes.
//
// No lock of its own: a caller on another thread than the drawing one
// serialises with the drawing (a view's write lock).

#include <atomic>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/heightGrid.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings, in the constructor's order.
struct ColorSurfaceOptions {
  std::optional<cv::Mat> zmap = std::nullopt;
  double x_size = 10;
  /// Anything make_color takes; an h x w x 3 image (3 channels) is a colour per vertex.
  std::optional<cv::Mat> color = cv::Mat((cv::Mat_<double>(1, 3) << 1.0, 1.0, 1.0));
  std::optional<double> opacity = std::nullopt;
  GLOptionsArg glOptions = std::string("translucent");
};

class TAVIX_EXPORT GLColorSurfaceItem : public GLGraphicsItem {
 public:
  using Options = ColorSurfaceOptions;
  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GLColorSurfaceItem>({parent}, options).
  /// \throws what HeightGrid and setData throw.
  explicit GLColorSurfaceItem(Passkey key, Options options = {});
  ~GLColorSurfaceItem() override;

  /// The height map (as the lit surface takes it), then the opacity, then
  /// the colours (through make_color with the stored opacity); none keeps
  /// each. An opacity alone changes nothing drawn until the next colour; it
  /// cannot be withdrawn. No GL call.
  /// \throws what HeightGrid::prepare throws (nothing changed) and what
  /// make_color throws (the map and opacity stored).
  void setData(const std::optional<cv::Mat>& zmap = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt,
               std::optional<double> opacity = std::nullopt);

  void initializeGL() override;
  void updateGL();
  void paint(Camera& camera) override;

  std::pair<int, int> shape() const { return grid_.shape(); }
  double scale_ratio() const { return grid_.scale_ratio(); }
  std::optional<std::array<double, 2>> xy_size() const { return grid_.xy_size(); }
  const GLDataBlock& vertexes() const { return *grid_.vertexes(); }
  const GLDataBlock& indices() const { return *grid_.indices(); }
  /// Snapshot of the colour rows (float16 n x 4).
  cv::Mat colors() const { return _colors->data(); }
  std::optional<double> opacity() const { return _opacity; }

 private:
  HeightGrid grid_;
  std::shared_ptr<GLDataBlock> _colors;
  std::optional<double> _opacity;
  std::atomic<bool> color_warned_{false};
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
  std::unique_ptr<EBO> ebo;
};

}  // namespace tavixsdk::vistane::items
