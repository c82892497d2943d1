/*
 * Shows a depth map as a height surface coloured by value. colorMap does the checking and the
 * colour lookup without touching the scene, and setData then passes its result to the surface item
 * and asks for a repaint.
 */
#include "tavixsdk/vistane/GLWidgets/QSurfaceWidget.h"

#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"

namespace tavixsdk::vistane::GLWidgets {

QSurfaceWidget::QSurfaceWidget(QWidget* parent, double x_size) : DefaultViewWidget(parent) {
  surface = GLGraphicsItem::create<items::GLColorSurfaceItem>(
      {}, items::ColorSurfaceOptions{.x_size = x_size});
  surface->rotate(90, 0, 0, 1);
  addItem(surface);
}

QSurfaceWidget::~QSurfaceWidget() = default;

// Static, so it cannot alter a widget; derived views call it to validate a map before they change
// their items.
QSurfaceWidget::ColoredMap QSurfaceWidget::colorMap(const cv::Mat& img,
                                                    const ColorSettings& settings) {
  const cv::Mat map = detail::requireMap(detail::takePlane(img, settings.channel), "img");
  cv::Mat colors = get_color(detail::scaledValues(map, settings.cm_scale, settings.cm_bias),
                             settings.colormap);
  // For a plain single-channel map takePlane returns img itself, so this matrix shares the
  // caller's pixels.
  return {map, std::move(colors)};
}

void QSurfaceWidget::setData(const cv::Mat& img, const ColorSettings& settings) {
  const ColoredMap shown = colorMap(img, settings);
  // Heights from the raw values, colours from the scaled ones.
  surface->setData(shown.map, shown.colors);
  requestUpdate();
}

void QSurfaceWidget::setData(const cv::Mat& img, const tavixsdk::utils::ValueDict& settings) {
  setData(img, colorSettingsOf(settings, OtherSettings::Refuse));
}

}  // namespace tavixsdk::vistane::GLWidgets
