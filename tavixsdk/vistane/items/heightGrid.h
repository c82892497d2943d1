#pragma once

// The grid both surface items draw a height map on: the map's columns
// spread over x_size along x, its rows over x_size x rows / columns along y
// (row 0 at +y), heights times x_size / columns. A map of the shape before
// rewrites only the heights; another shape rebuilds vertices and triangles.
// A map is checked and the new rows computed before anything changes, so a
// refused map leaves the shape, the ratio, the extent and both blocks as
// they were.

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/items/Buffer.h"

namespace tavixsdk::vistane::items {

class TAVIX_EXPORT HeightGrid {
 public:
  /// \throws std::invalid_argument for an x_size of 0 or not finite (every
  /// cell normal would be 0/0).
  explicit HeightGrid(double x_size);

  /// What a map makes of the grid, not yet stored.
  struct Update {
    int rows = 0;
    int cols = 0;
    double scale_ratio = 1;
    std::array<double, 2> xy_size{0, 0};
    cv::Mat verts;                 ///< float32, rows x cols rows of (x, y, z)
    std::optional<cv::Mat> faces;  ///< int32 triangle rows, only for a new shape
    /// The triangles the grid will have: the new ones or the stored ones.
    cv::Mat triangles;
  };
  /// Checks `zmap` (two dimensions, one channel, at least 2 x 2; any numeric
  /// depth, copied to float32, never changed) and computes its rows.
  /// \throws std::invalid_argument for another number of dimensions or
  /// channels; std::runtime_error "cols or rows is zero" for fewer than two
  /// rows or columns.
  Update prepare(const cv::Mat& zmap) const;
  /// Stores a prepared update: the blocks become pending (the index block
  /// only for a new shape).
  void store(const Update& update);

  std::pair<int, int> shape() const { return shape_; }
  double x_size() const { return x_size_; }
  double scale_ratio() const { return scale_ratio_; }
  const std::optional<std::array<double, 2>>& xy_size() const { return xy_size_; }
  const std::shared_ptr<GLDataBlock>& vertexes() const { return vertexes_; }
  const std::shared_ptr<GLDataBlock>& indices() const { return indices_; }

 private:
  std::pair<int, int> shape_{0, 0};
  double x_size_;
  double scale_ratio_ = 1;
  std::optional<std::array<double, 2>> xy_size_;
  std::shared_ptr<GLDataBlock> vertexes_;
  std::shared_ptr<GLDataBlock> indices_;
};

}  // namespace tavixsdk::vistane::items
