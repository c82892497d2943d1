#pragma once

// GL3DGridItem: a lattice of H x W 3D points drawn as coloured quads between
// neighbours, with an optional black outline around every quad. Lattices
// may be replaced from any thread while a view draws: the item's lock keeps
// points, quads and colours of one call together up to the upload.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/items/Buffer.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"

namespace tavixsdk::vistane::items {

class Shader;

/// The constructor's settings, in the constructor's order.
struct Grid3DOptions {
  /// H x W x 3: an H x W Mat of 3 channels or a three-dimensional Mat.
  std::optional<cv::Mat> grid = std::nullopt;
  /// Anything make_color takes: one colour or one per point.
  std::optional<cv::Mat> color = cv::Mat((cv::Mat_<double>(1, 4) << 1.0, 1.0, 1.0, 1.0));
  double lineWidth = 2;
  GLOptionsArg glOptions = std::string("translucent");
  bool show_edge = true;
};

class TAVIX_EXPORT GL3DGridItem : public GLGraphicsItem {
 public:
  using Options = Grid3DOptions;
  static const char* const vertex_shader;
  static const char* const fragment_shader;

  /// Made through GLGraphicsItem::create<GL3DGridItem>({parent}, options).
  explicit GL3DGridItem(Passkey key, Options options = {});
  ~GL3DGridItem() override;

  /// Under the item's lock: the points (quads rebuilt when rows or columns
  /// change), then the colours (through make_color; none or empty keeps
  /// them). No GL call.
  /// \throws std::invalid_argument for a lattice that is not H x W x 3
  /// (nothing changed) and what make_color throws (the points stay).
  void setData(const std::optional<cv::Mat>& grid = std::nullopt,
               const std::optional<cv::Mat>& color = std::nullopt);

  void initializeGL() override;
  /// Both commits under the item's lock; context current.
  void updateGL();
  void paint(Camera& camera) override;

  /// Snapshots: points float32 n x 3, colours float16 n x 4, quad indices n x 1.
  cv::Mat points() const;
  cv::Mat colors() const;
  cv::Mat quads() const;
  std::pair<int, int> shape() const;
  /// Whether the index block waits for upload.
  bool quadsPending() const;
  /// Free right now (for tests: no call left the lock taken).
  bool lockFree();

  bool _show_edge;
  double _lineWidth;

 private:
  std::shared_ptr<GLDataBlock> _verts;
  std::shared_ptr<GLDataBlock> _colors;
  std::shared_ptr<GLDataBlock> _inds;
  std::pair<int, int> shape_{0, 0};
  mutable std::mutex _lock;
  std::atomic<bool> color_warned_{false};
  std::unique_ptr<Shader> shader;
  std::unique_ptr<VAO> vao;
  std::unique_ptr<VBO> vbo;
  std::unique_ptr<EBO> ebo;
};

}  // namespace tavixsdk::vistane::items
