/*
 * Adds marker spheres and arrows to the coloured surface of the base class, whose colorMap it
 * reuses. setData first computes the map, the checked points, the colours and the placed positions
 * into locals, and only then writes the three items.
 */
#include "tavixsdk/vistane/GLWidgets/QSurfaceQuiverWidget.h"

#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"
#include "tavixsdk/vistane/GLWidgets/detail/placement.h"

namespace tavixsdk::vistane::GLWidgets {

// x_size is kept here as well because QSurfaceWidget just passes it on to its surface item, while
// setData needs it to place the markers.
QSurfaceQuiverWidget::QSurfaceQuiverWidget(QWidget* parent, double x_size,
                                           std::vector<double> tip_size, double width)
    : QSurfaceWidget(parent, x_size), x_size_(x_size) {
  detail::MarkerArrows items =
      detail::makeMarkerArrows(width, tip_size, detail::imagePlacement(x_size));
  sphere = std::move(items.sphere);
  quiver = std::move(items.quiver);
  addItems({sphere, quiver});
}

QSurfaceQuiverWidget::~QSurfaceQuiverWidget() = default;

void QSurfaceQuiverWidget::setData(const cv::Mat& img, const cv::Mat& start_pts,
                                   const cv::Mat& end_pts, const ColorSettings& settings) {
  const ColoredMap shown = colorMap(img, settings);
  const auto [start, end] = detail::pointPairs(start_pts, end_pts);
  const cv::Mat colors = detail::arrowColors(start, end);
  // The markers where the surface shows their pixels: it spreads the map's
  // columns over x_size and scales its heights alike, whatever the map's
  // size. From the current position one displacement further on.
  const cv::Size map = shown.map.size();
  // At x_size 640 a map of 240 rows and 320 columns spans 640 · 240 / 320 = 480 across its rows.
  const double extent = x_size_ * map.height / map.width;
  // A marker that moved from (10, 10, 0) to (13, 14, 0) gets its arrow's head at (16, 18, 0).
  const cv::Mat ahead = end.empty() ? end : cv::Mat(2 * end - start);
  const cv::Mat at = detail::onMapSurface(end, x_size_, map, extent, 1);
  const cv::Mat onward = detail::onMapSurface(ahead, x_size_, map, extent, 1);
  // Written first because the surface can still refuse a map smaller than 2 x 2; arrows and
  // spheres then keep their old data.
  surface->setData(shown.map, shown.colors);
  quiver->setData(at, onward, colors);
  sphere->setData(at);
  requestUpdate();
}

void QSurfaceQuiverWidget::setData(const cv::Mat& img, const cv::Mat& start_pts,
                                   const cv::Mat& end_pts,
                                   const tavixsdk::utils::ValueDict& settings) {
  setData(img, start_pts, end_pts, colorSettingsOf(settings, OtherSettings::Ignore));
}

}  // namespace tavixsdk::vistane::GLWidgets
