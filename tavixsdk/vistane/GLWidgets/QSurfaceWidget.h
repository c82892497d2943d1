#pragma once

// QSurfaceWidget: a depth map, or one plane of a three-plane image, as a
// coloured height surface over the default tactile view. Heights are the
// map's own values; colours come from a named colour map at
// value / cm_scale + cm_bias. The surface lies turned a quarter about z:
// the map's columns run along world y, its rows along world x.
//
// Threads: GUI thread only. setData writes the surface item's data without
// the view's lock; the view draws on the same thread.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/GLWidgets/DefaultViewWidget.h"
#include "tavixsdk/vistane/GLWidgets/colors.h"
#include "tavixsdk/vistane/items/GLColorSurfaceItem.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT QSurfaceWidget : public DefaultViewWidget {
 public:
  /// The surface spans `x_size` across the map's columns. Requests no
  /// repaint.
  explicit QSurfaceWidget(QWidget* parent = nullptr, double x_size = 400);
  ~QSurfaceWidget() override;

  /// Shows `img` (rows x columns, or with a last axis of 3 entries, whose
  /// plane `settings.channel` is taken) with its colours, then requests a
  /// repaint. Everything is checked before the surface changes: a refused
  /// call changes nothing and requests no repaint.
  /// \throws std::out_of_range for a channel outside -3..2 (three-plane
  /// images only); std::invalid_argument "img must be two-dimensional (rows
  /// x columns), got shape <shape>" (a map 3 columns wide yields one
  /// column); what get_color throws for an unknown colour map; what the
  /// surface item throws for a map smaller than 2 x 2.
  void setData(const cv::Mat& img, const ColorSettings& settings = {});
  /// The same with the colour-map panel's named settings.
  /// \throws what colorSettingsOf throws (unknown keys refused), then as above.
  void setData(const cv::Mat& img, const tavixsdk::utils::ValueDict& settings);

  std::shared_ptr<items::GLColorSurfaceItem> surface;

 protected:
  /// The map to show and its colours, checked; nothing changes.
  struct ColoredMap {
    cv::Mat map;
    cv::Mat colors;
  };
  static ColoredMap colorMap(const cv::Mat& img, const ColorSettings& settings);
};

}  // namespace tavixsdk::vistane::GLWidgets
