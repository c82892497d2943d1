#pragma once

// The visualisation frame's side of its six views: it makes each tab's view
// and hands it what the frame routed to it. TactileViews is the kit's six
// (the image viewer and the five tactile views); the frame never calls a
// view directly, so another set of views (a recording one in tests) can
// stand in.

#include <optional>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

class QWidget;

namespace tavixsdk::vistane::GLWidgets {
class QGelSlimWidget;
class QPointCloudWidget;
class QQuiverWidget;
class QSurfaceQuiverWidget;
class QSurfaceWidget;
}  // namespace tavixsdk::vistane::GLWidgets

namespace tavixsdk::vistane::qttools {

class QImageViewWidget;

/// One routed call: the data the current tab takes (absent ones absent) and,
/// on the surface, point-cloud and surface-with-arrows tabs, the colour-map
/// panel's table as named settings.
struct ViewData {
  std::optional<cv::Mat> img;
  std::optional<cv::Mat> start_pts;
  std::optional<cv::Mat> stop_pts;
  std::optional<tavixsdk::utils::ValueDict> settings;
};

class TAVIX_EXPORT FrameViews {
 public:
  virtual ~FrameViews();
  /// The view of tab `tab` (a VisualizeType), with `parent` as its parent;
  /// called once per tab, in tab order. Tab 0's is a QImageViewWidget.
  virtual QWidget* create(int tab, QWidget* parent) = 0;
  /// Hands `data` to `view`, the view of tab `tab`.
  virtual void setData(int tab, QWidget* view, const ViewData& data) = 0;
  /// Hands the grid panel's table (grid1, grid2, grid1_z, grid2_z) to
  /// `view`'s set_grid (tabs 1 to 4).
  virtual void setGrid(int tab, QWidget* view, const tavixsdk::utils::ValueDict& grid) = 0;
};

/// The kit's views: QImageViewWidget (auto_scale on), QSurfaceWidget,
/// QPointCloudWidget, QQuiverWidget, QSurfaceQuiverWidget, QGelSlimWidget.
class TAVIX_EXPORT TactileViews : public FrameViews {
 public:
  QWidget* create(int tab, QWidget* parent) override;
  /// \throws what the view's setData throws.
  void setData(int tab, QWidget* view, const ViewData& data) override;
  /// \throws std::invalid_argument "set_grid() got an unexpected keyword
  /// argument '<key>'", "set_grid() missing required argument '<key>'", or
  /// "<key> must be a number, got <type>"; std::logic_error for a view
  /// without grids.
  void setGrid(int tab, QWidget* view, const tavixsdk::utils::ValueDict& grid) override;

  QImageViewWidget* image_view = nullptr;
  GLWidgets::QSurfaceWidget* surface_view = nullptr;
  GLWidgets::QPointCloudWidget* pc_view = nullptr;
  GLWidgets::QQuiverWidget* quiver_view = nullptr;
  GLWidgets::QSurfaceQuiverWidget* surface_quiver_view = nullptr;
  GLWidgets::QGelSlimWidget* gelslim_view = nullptr;
};

}  // namespace tavixsdk::vistane::qttools
