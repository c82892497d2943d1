/*
 * Shows marker displacements as coloured arrows with a dot at each start. One
 * detail::makeMarkerArrows call supplies both items with a common placement, and setData gives
 * both the same start rows, so dots and arrow tails coincide.
 */
#include "tavixsdk/vistane/GLWidgets/QQuiverWidget.h"

#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"
#include "tavixsdk/vistane/GLWidgets/detail/placement.h"

namespace tavixsdk::vistane::GLWidgets {

QQuiverWidget::QQuiverWidget(QWidget* parent, std::vector<double> tip_size, double width)
    : DefaultViewWidget(parent) {
  // The placement of a 640-pixel-wide frame, whatever the view's size.
  detail::MarkerArrows items = detail::makeMarkerArrows(width, tip_size, detail::imagePlacement(640));
  sphere = std::move(items.sphere);
  quiver = std::move(items.quiver);
  addItem(sphere);
  addItem(quiver);
}

QQuiverWidget::~QQuiverWidget() = default;

void QQuiverWidget::setData(const cv::Mat& start_pts, const cv::Mat& end_pts) {
  const auto [start, end] = detail::pointPairs(start_pts, end_pts);
  // Lengths are measured on the pixel rows, before the items' placement.
  quiver->setData(start, end, detail::arrowColors(start, end));
  sphere->setData(start);
  requestUpdate();
}

}  // namespace tavixsdk::vistane::GLWidgets
