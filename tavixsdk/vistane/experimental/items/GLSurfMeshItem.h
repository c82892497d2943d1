#pragma once

// GLSurfMeshItem: a flat rectangular gel (the wedge sensor's) deformed by
// depth maps. The grid of nrow x ncol vertices spans an x and a y range;
// every depth map is resized to it and becomes the heights, the normals
// follow from the heights, and both are averaged over each vertex's six
// neighbours a chosen number of times (the border stays as computed). A
// child lit mesh item draws the surface; the item draws nothing itself.
//
// Threads: setData called off the drawing thread holds the write side of
// the hosting view's lock while it replaces the child's data.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"
#include "tavixsdk/vistane/experimental/mesh_neighbors.h"
#include "tavixsdk/vistane/items/GLLinePlotItem.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::items {
class GLMeshItem;
}  // namespace tavixsdk::vistane::items

namespace tavixsdk::vistane::experimental {

/// The flat gel's settings besides its grid; the parent comes with the
/// factory's placement.
struct SurfMeshOptions {
  /// A first depth map, shown with one averaging pass.
  std::optional<cv::Mat> zmap = std::nullopt;
  std::vector<std::shared_ptr<items::PointLight>> lights = {};
  items::MaterialSource material = {};
  bool show_edge = false;
  /// The item's own preset; the child draws with "opaque" whatever it says.
  items::GLOptionsArg glOptions = std::string("opaque");
};

class TAVIX_EXPORT GLSurfMeshItem : public GLGraphicsItem {
 public:
  using Options = SurfMeshOptions;

  /// Made through GLGraphicsItem::create<GLSurfMeshItem>({parent}, shape,
  /// x_range, y_range, options): `shape` is (nrow, ncol), the ranges run
  /// from their first to their second value (either way). Everything that
  /// can fail, the first map included, runs before the item is placed.
  /// \throws std::invalid_argument "cols or rows must be greater than 1";
  /// what setData and setGLOptions throw.
  GLSurfMeshItem(Passkey key, std::array<int, 2> shape, cv::Vec2d x_range, cv::Vec2d y_range,
                 Options options = {});
  ~GLSurfMeshItem() override;

  /// Shows a depth map (one channel, any size): heights from the map
  /// resized to the grid, normals from them, then `smooth` averaging passes
  /// of both (none for 0 or less). None changes nothing.
  /// \throws std::invalid_argument for a map with several channels, empty
  /// or not two-dimensional; nothing changes then.
  void setData(const std::optional<cv::Mat>& zmap = std::nullopt, int smooth = 1);

  int nrow() const { return _nrow; }
  int ncol() const { return _ncol; }
  cv::Vec2d x_range() const { return _x_range; }
  cv::Vec2d y_range() const { return _y_range; }
  const cv::Mat& indices() const { return _indices; }
  /// The rest grid (heights 0).
  const cv::Mat& vertices_init() const { return _vertices_init; }
  /// The normals last handed to the child ((0, 0, 1) at first).
  const cv::Mat& normals() const { return _normals; }
  const MeshSmoother& smoother() const { return _smoother; }

  /// The child that draws the surface (callers give its mesh texture
  /// coordinates); null only inside construction.
  std::shared_ptr<items::GLMeshItem> mesh_item;

 protected:
  void created() override;

 private:
  struct Surface {
    cv::Mat vertices;
    cv::Mat normals;
  };
  Surface surfaceOf(const cv::Mat& zmap, int smooth) const;

  int _nrow;
  int _ncol;
  cv::Vec2d _x_range;
  cv::Vec2d _y_range;
  cv::Mat _indices;
  cv::Mat _vertices_init;
  cv::Mat _normals;
  MeshSmoother _smoother;
  // What the child is made with, kept until it exists.
  std::optional<Surface> first_;
  std::vector<std::shared_ptr<items::PointLight>> lights_;
  items::MaterialSource material_;
  bool show_edge_;
};

}  // namespace tavixsdk::vistane::experimental
