/*
 * Samples a depth map on a square grid of pixels and hands the result to a scatter item as
 * coloured points. One matrix of samples feeds both halves: the colours through
 * detail::scaledValues and get_color, the heights as unscaled doubles. The checks and the colour
 * lookup come before pc->setData, so an exception from them leaves the old cloud in place.
 */
#include "tavixsdk/vistane/GLWidgets/QPointCloudWidget.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavixsdk/vistane/GLWidgets/detail/arrays.h"
#include "tavixsdk/vistane/GLWidgets/detail/placement.h"
#include "tavixsdk/vistane/experimental/np_compat.h"

namespace tavixsdk::vistane::GLWidgets {

namespace {

// Called by the constructor and again by setData, because xy_cnt is a public field that may change
// in between. A negative count would otherwise become a huge size in reserve.
void requireSamples(int xy_cnt) {
  if (xy_cnt < 1) {
    throw std::invalid_argument("xy_cnt must be at least 1, got " + std::to_string(xy_cnt));
  }
}

// numpy's linspace(0, n - 1, count).astype(int): the step in double, the
// last value exact, then truncation.
std::vector<int> sampleIndices(int n, int count) {
  // For n = 3 and count = 5 the positions 0, 0.5, 1, 1.5, 2 truncate to 0, 0, 1, 1, 2.
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(count));
  for (double v : experimental::linspace(0, n - 1, count)) out.push_back(static_cast<int>(v));
  return out;
}

}  // namespace

QPointCloudWidget::QPointCloudWidget(QWidget* parent, double x_size, float point_size, int xy_cnt)
    : DefaultViewWidget(parent), xy_cnt(xy_cnt), x_size(x_size) {
  requireSamples(xy_cnt);
  pc = GLGraphicsItem::create<items::GLScatterPlotItem>(
      {}, items::ScatterPlotOptions{.size = point_size, .auto_size = true});
  pc->applyTransform(detail::imagePlacement(x_size));
  addItem(pc);
}

QPointCloudWidget::~QPointCloudWidget() = default;

void QPointCloudWidget::setData(const cv::Mat& img, const ColorSettings& settings) {
  const cv::Mat map = detail::requireMap(detail::takePlane(img, settings.channel), "img");
  // requireMap looks at axes, not sizes, so a 0 x 5 map gets this far.
  if (map.empty()) throw std::invalid_argument("img must not be empty");
  requireSamples(xy_cnt);
  // One factor serves both axes and keeps pixels square: at x_size 640 a map 320 wide gives 2.
  const double scale = x_size / map.cols;
  const std::vector<int> xs = sampleIndices(map.cols, xy_cnt);
  const std::vector<int> ys = sampleIndices(map.rows, xy_cnt);

  // The samples keep the image's element type, so the colours see the
  // values in numpy's arithmetic for that type.
  cv::Mat samples(xy_cnt, xy_cnt, map.type());
  const std::size_t item = map.elemSize();
  for (int r = 0; r < xy_cnt; ++r) {
    for (int c = 0; c < xy_cnt; ++c) {
      std::memcpy(samples.ptr(r, c), map.ptr(ys[r], xs[c]), item);
    }
  }
  cv::Mat colors = get_color(detail::scaledValues(samples, settings.cm_scale, settings.cm_bias),
                             settings.colormap);

  cv::Mat heights;
  samples.convertTo(heights, CV_64F);
  cv::Mat cloud(xy_cnt * xy_cnt, 3, CV_64F);
  for (int r = 0; r < xy_cnt; ++r) {
    for (int c = 0; c < xy_cnt; ++c) {
      // Row r · xy_cnt + c follows the row-major order in which get_color emits its rows, so each
      // point meets its own colour.
      double* row = cloud.ptr<double>(r * xy_cnt + c);
      row[0] = xs[c] * scale;
      row[1] = ys[r] * scale;
      row[2] = heights.at<double>(r, c);
    }
  }
  pc->setData(items::TypedArray(cloud), colors);
  requestUpdate();
}

void QPointCloudWidget::setData(const cv::Mat& img, const tavixsdk::utils::ValueDict& settings) {
  setData(img, colorSettingsOf(settings, OtherSettings::Refuse));
}

}  // namespace tavixsdk::vistane::GLWidgets
