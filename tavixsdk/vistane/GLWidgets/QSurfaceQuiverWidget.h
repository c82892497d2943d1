#pragma once

// QSurfaceQuiverWidget: the depth surface view with the markers drawn into
// the same scene: a dark sphere at each current marker position and an
// arrow from there one displacement further on, coloured by the
// displacement's length on the autumn map (0.8 - length / 50). Markers are
// (x, y, z) in the pixel frame of the image handed over with them and show
// where the surface shows that pixel: the surface spreads a map w columns
// wide and h rows high over x_size, so with s = x_size / w a marker shows at
// (y s - h s / 2, x s - x_size / 2, z s); for a 640-wide map,
// (y - h / 2, x - 320, z). The view does not look their heights up in the
// map. No markers (0 x 3 point sets) draw no arrows and no spheres.
//
// Threads: GUI thread only. The arrow and sphere items lock their own data;
// the surface item does not, the view draws on the same thread.

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/GLWidgets/QSurfaceWidget.h"
#include "tavixsdk/vistane/items/GLArrowPlotItem.h"
#include "tavixsdk/vistane/items/GLInstancedMeshItem.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT QSurfaceQuiverWidget : public QSurfaceWidget {
 public:
  /// The surface `x_size` wide; arrows and spheres as in QQuiverWidget,
  /// placed from `x_size`. Requests no repaint.
  /// \throws std::invalid_argument for a tip_size of fewer than two values.
  explicit QSurfaceQuiverWidget(QWidget* parent = nullptr, double x_size = 640,
                                std::vector<double> tip_size = {1.2, 1.5}, double width = 2.5);
  ~QSurfaceQuiverWidget() override;

  /// Replaces the surface (heights from `img`, colours from the scaled
  /// values), the arrows and the spheres (placed by the map's size, see
  /// above; their colours from the pixel displacements), then requests a
  /// repaint. Point sets of no rows are taken: nothing to draw.
  /// Everything is checked before any item changes: a refused call changes
  /// nothing and requests no repaint.
  /// \throws what QSurfaceWidget::setData throws for the map; what
  /// QQuiverWidget::setData throws for the points.
  void setData(const cv::Mat& img, const cv::Mat& start_pts, const cv::Mat& end_pts,
               const ColorSettings& settings = {});
  /// The same with named settings: the four colour keys are read, any other
  /// name is passed over (the frame hands its whole panel along).
  /// \throws what colorSettingsOf throws for a colour key of the wrong kind.
  void setData(const cv::Mat& img, const cv::Mat& start_pts, const cv::Mat& end_pts,
               const tavixsdk::utils::ValueDict& settings);

  std::shared_ptr<items::GLInstancedMeshItem> sphere;
  std::shared_ptr<items::GLArrowPlotItem> quiver;

 private:
  double x_size_;
};

}  // namespace tavixsdk::vistane::GLWidgets
