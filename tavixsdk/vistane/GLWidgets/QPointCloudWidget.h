#pragma once

// QPointCloudWidget: a depth map, or one plane of a three-plane image,
// sampled on an xy_cnt x xy_cnt grid of pixels and shown as coloured points
// over the default tactile view. A sample at column x, row y with value v
// lies at (x, y) scaled so that the image width spans x_size, at height v;
// its colour comes from a named colour map at v / cm_scale + cm_bias. The
// cloud is placed with image columns along world y and rows along world x,
// its pixel (0, 0) at (-3/8, -1/2) x_size: for the default 640 that is the
// base view's large axis, and a 4:3 image lies centred.
//
// Threads: GUI thread only. setData writes the point item's data without
// the view's lock; the view draws on the same thread.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/GLWidgets/DefaultViewWidget.h"
#include "tavixsdk/vistane/GLWidgets/colors.h"
#include "tavixsdk/vistane/items/GLScatterPlotItem.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT QPointCloudWidget : public DefaultViewWidget {
 public:
  /// Points of `point_size`, shrinking with distance. The placement is
  /// fixed here from `x_size`. Requests no repaint.
  /// \throws std::invalid_argument "xy_cnt must be at least 1, got <n>".
  explicit QPointCloudWidget(QWidget* parent = nullptr, double x_size = 640,
                             float point_size = 50, int xy_cnt = 40);
  ~QPointCloudWidget() override;

  /// Replaces the cloud by xy_cnt² samples of `img` (rows x columns, or
  /// with a last axis of 3 entries, whose plane `settings.channel` is
  /// taken), then requests a repaint. Sample i along an axis of n pixels is
  /// the integer part of i · ((n - 1) / (xy_cnt - 1)) in double precision,
  /// the last one n - 1; more samples than pixels repeat pixels. Reads the
  /// fields xy_cnt and x_size anew. Everything is checked before the cloud
  /// changes: a refused call changes nothing and requests no repaint.
  /// \throws std::out_of_range for a channel outside -3..2;
  /// std::invalid_argument "img must be two-dimensional (rows x columns),
  /// got shape <shape>", "img must not be empty", "xy_cnt must be at least
  /// 1, got <n>"; what get_color throws.
  void setData(const cv::Mat& img, const ColorSettings& settings = {});
  /// The same with the colour-map panel's named settings.
  /// \throws what colorSettingsOf throws (unknown keys refused), then as above.
  void setData(const cv::Mat& img, const tavixsdk::utils::ValueDict& settings);

  std::shared_ptr<items::GLScatterPlotItem> pc;
  int xy_cnt;
  double x_size;
};

}  // namespace tavixsdk::vistane::GLWidgets
