#pragma once

// QGelSlimWidget: tactile data on a lit model of a gel slab: the depth map
// pressed into the gel's surface, orange spheres at the current marker
// positions and red arrows from the reference positions to them, with a
// small axis, a corner axis and a grid under the slab. Built on the plain
// desktop view (its own camera, light, axes and grid; click focus).
//
// Markers are (x, y, z) in the pixel frame of the depth map handed over
// with them (x column, y row, z height). They follow the gel surface: a map
// w columns wide spans the gel's 1.35 across, so column x lies at
// x · 1.35 / w - 0.675, row y at (y / h - 1/2) · E with E the surface's
// extent across rows (1.35 · 360 / 480 for maps reduced to 360 x 480,
// else 1.35 · h / w), height -z · 1.35 / w.
//
// Threads: GUI thread only. The arrow and sphere items lock their own data;
// the gel item does not, the view draws on the same thread.

#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLGelSlimItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/transform3d.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT QGelSlimWidget : public views::GLViewWidget {
 public:
  /// \throws what loading the gel slab's model throws.
  explicit QGelSlimWidget(QWidget* parent = nullptr);
  ~QGelSlimWidget() override;

  /// Gives the gel the negated depth map (maps taller than 400 rows reduced
  /// to 360 x 480 by nearest neighbour, then a border of zeros), and, when
  /// both point sets are given, the spheres at `end_pts` and the arrows from
  /// `start_pts` to `end_pts`; when either is absent the spheres and arrows
  /// are hidden with their last data. Then requests a repaint. A map of
  /// several channels or three dimensions is passed over: nothing changes,
  /// no repaint. Everything else is checked before any item changes.
  /// \throws std::invalid_argument "zmap must be two-dimensional (rows x
  /// columns), got shape <shape>" for an empty map or one of one axis;
  /// what QQuiverWidget::setData throws for the points.
  void setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
               const std::optional<cv::Mat>& end_pts);
  /// The same; further named settings are accepted and passed over.
  void setData(const cv::Mat& zmap, const std::optional<cv::Mat>& start_pts,
               const std::optional<cv::Mat>& end_pts, const tavixsdk::utils::ValueDict& settings);

  std::shared_ptr<items::PointLight> light;
  std::shared_ptr<items::GLAxisItem> ax;
  std::shared_ptr<items::GLAxisItem> axis_fixed;
  std::shared_ptr<items::GLGridItem> grid;
  std::shared_ptr<items::GLGelSlimItem> model;
  std::shared_ptr<items::GLInstancedMeshItem> pointcloud;
  std::shared_ptr<items::GLArrowPlotItem> arrow;
  /// The placement of the spheres and arrows (the class has no Q_OBJECT:
  /// its tr() would clash with this name): T · S, S swapping x and y, T
  /// the move by (-0.50625, -0.675, 0) (-3/8 and -1/2 of the gel's 1.35).
  Matrix4x4 tr;
};

}  // namespace tavixsdk::vistane::GLWidgets
