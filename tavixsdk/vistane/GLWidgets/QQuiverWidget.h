#pragma once

// QQuiverWidget: marker displacements as arrows over the default tactile
// view, one from each start point to its end point, coloured by length on
// the autumn map (0.8 - length / 50: still markers at 0.8, 40 or more at
// 0), and a dark dot at every start point drawn over the arrows. Points are
// (x, y, z) in the pixel frame of a 640 x 480 image and show at
// (y - 240, x - 320, z), centred over the grids.
//
// Threads: GUI thread only. The arrow and dot items lock their own data.

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/GLWidgets/DefaultViewWidget.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT QQuiverWidget : public DefaultViewWidget {
 public:
  /// Arrow shafts `width` pixels wide with tips of `tip_size` times that
  /// (radius, length); dots of radius `width` scene units. Requests no
  /// repaint.
  /// \throws std::invalid_argument for a tip_size of fewer than two values.
  explicit QQuiverWidget(QWidget* parent = nullptr, std::vector<double> tip_size = {1.2, 1.5},
                         double width = 2.5);
  ~QQuiverWidget() override;

  /// Replaces every arrow and dot, then requests a repaint. Both point sets
  /// are checked first: a refused call changes nothing and requests no
  /// repaint. Point sets of no rows are taken: no arrows, no dots.
  /// \throws std::invalid_argument "start_pts must be n x 3 points, got
  /// shape <shape>" (or end_pts); "start_pos and end_pos must have the same
  /// size".
  void setData(const cv::Mat& start_pts, const cv::Mat& end_pts);

  std::shared_ptr<items::GLInstancedMeshItem> sphere;
  std::shared_ptr<items::GLArrowPlotItem> quiver;
};

}  // namespace tavixsdk::vistane::GLWidgets
