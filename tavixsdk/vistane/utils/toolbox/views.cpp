/*
 * Shows images as scaled pixmaps and draws labelled line series on a chart. An image is checked,
 * converted by astypeUint8 and kept in _img_np; drawing scales that array afresh, not the last
 * pixmap, so repeated resizing does not pile up scaling loss. The plot finds a series by its label
 * in series_dict_, whose order also governs default colours and the result of value(). set_data
 * replaces the points of a series, while add_data appends one and may slide the x axis. The
 * QVariant setters check the shape of their input, then use the same set and set_data as typed
 * callers.
 */
#include "tavixsdk/vistane/utils/toolbox/views.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <QChart>
#include <QColor>
#include <QList>
#include <QPen>
#include <QPixmap>
#include <QPointF>
#include <QResizeEvent>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/functions/arrays.h"
#include "tavixsdk/vistane/utils/toolbox/detail/variant_name.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

// Names are matched exactly, so "RGB" throws as well.
QImage::Format threeChannelFormat(const QString& img_format) {
  if (img_format == QLatin1String("rgb")) return QImage::Format_RGB888;
  if (img_format == QLatin1String("bgr")) return QImage::Format_BGR888;
  throw std::out_of_range(tavixsdk::utils::strRepr(img_format.toStdString()));
}

// Returns its argument so that it can run in the initialiser list. The requested size needs an
// area because _update_image falls back on it.
QSize positiveSize(QSize size) {
  if (size.width() <= 0 || size.height() <= 0) {
    throw std::invalid_argument("img_size must be positive, got (" + std::to_string(size.width()) + ", " +
                                std::to_string(size.height()) + ")");
  }
  return size;
}

// Emptiness is tested first, so a default-constructed Mat, which has 0 dimensions, gets that
// message and not the one about dimensions.
void checkImage(const cv::Mat& img) {
  if (img.empty()) throw std::invalid_argument("the image is empty");
  if (img.dims != 2) {
    throw std::invalid_argument("an image has two dimensions, not " + std::to_string(img.dims));
  }
  if (img.channels() != 1 && img.channels() != 3) {
    throw std::invalid_argument("an image has 1 or 3 channels, not " + std::to_string(img.channels()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ImageViewItem

ImageViewItem::ImageViewItem(QWidget* parent, const std::optional<cv::Mat>& img, QSize img_size,
                             bool auto_scale, QWidget* window, const QString& img_format)
    : QLabel(parent),
      _auto_scale(auto_scale),
      requested_size_(positiveSize(img_size)),
      _img_size(img_size),
      _win(window),
      _img_format_3channel(threeChannelFormat(img_format)) {
  setupPanelModule();
  setStyleSheet(QStringLiteral("border: 1px solid gray;"));
  if (img) set(*img);
}

void ImageViewItem::set(const cv::Mat& img) {
  // Runs before _img_np is replaced, so a refused image leaves the old one in place.
  checkImage(img);
  _img_np = astypeUint8(img);
  _update_image(_img_size);
}

QVariant ImageViewItem::value() const {
  // A cv::Mat copy shares its pixels, so writing into the returned array also changes the stored
  // image.
  return _img_np.empty() ? QVariant() : QVariant::fromValue(_img_np);
}

void ImageViewItem::setValue(const QVariant& val) {
  // value() returns an invalid QVariant when there is no image; writing that back changes nothing.
  if (!val.isValid()) return;
  if (val.metaType() != QMetaType::fromType<cv::Mat>()) {
    throw std::invalid_argument("value must be an image array, not " + detail::variantTypeName(val));
  }
  set(val.value<cv::Mat>());
}

// The QImage borrows the pixels of img_np and must not outlive them. The row step is passed on
// because rows may be padded or belong to a larger array. For one channel img_format is ignored.
QImage ImageViewItem::array_to_qimage(const cv::Mat& img_np, QImage::Format img_format) {
  if (img_np.dims != 2 || (img_np.type() != CV_8UC1 && img_np.type() != CV_8UC3)) {
    throw std::invalid_argument("array_to_qimage takes a two-dimensional 8-bit array of 1 or 3 channels");
  }
  const QImage::Format format = img_np.channels() == 1 ? QImage::Format_Grayscale8 : img_format;
  return QImage(img_np.data, img_np.cols, img_np.rows, static_cast<qsizetype>(img_np.step[0]), format);
}

void ImageViewItem::_update_image(QSize size) {
  // A box with no area (a label 2 pixels wide, an image so flat that its
  // fitted height truncates to 0) would draw nothing and leave an empty box
  // that every later drawing keeps; the requested size takes its place.
  const QSize box = (size.width() > 0 && size.height() > 0) ? size : requested_size_;
  // The pixmap copies the pixels before the image over _img_np goes away.
  const QPixmap scaled_pixmap = QPixmap::fromImage(array_to_qimage(_img_np, _img_format_3channel))
                                    .scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Keeps the fitted size, not the box: a 400x200 image in a 300x300 box is stored as 300x150.
  // That size is the box for the next set and the base of the ratio in resizeEvent.
  _img_size = scaled_pixmap.size();
  setPixmap(scaled_pixmap);
}

void ImageViewItem::resizeEvent(QResizeEvent* a0) {
  if (!_img_np.empty() && _auto_scale) {
    const int w = _img_size.width();
    const int h = _img_size.height();
    // Leaves room for the 1-pixel border on both sides. With _img_size 200x100 and a label 302
    // wide, w_new is 300, the ratio 1.5 and h_new 150.
    const int w_new = width() - 2;
    // max(w, 1) prevents a division by zero, and the lower limit keeps the ratio positive when the
    // label is 2 pixels wide or less.
    const double ratio = std::max(static_cast<double>(w_new) / std::max(w, 1), 0.0001);
    const int h_new = static_cast<int>(std::trunc(h * ratio));
    _img_size = QSize(w_new, h_new);
    _update_image(_img_size);
  }
  a0->accept();
}

// ---------------------------------------------------------------------------
// LinePlotItem

namespace {

void checkColor(const PlotColor& color) {
  const bool components_ok = color.size() == 3 || color.size() == 4;
  const bool range_ok = std::all_of(color.begin(), color.end(), [](int c) { return c >= 0 && c <= 255; });
  if (components_ok && range_ok) return;
  std::string text = "(";
  for (std::size_t i = 0; i < color.size(); ++i) text += (i ? ", " : "") + std::to_string(color[i]);
  throw std::invalid_argument("color must be 3 or 4 components in 0..255, not " + text + ")");
}

// Indexes three components unchecked, so checkColor must have accepted the colour first. Without a
// fourth component the colour is opaque.
QColor toQColor(const PlotColor& c) { return QColor(c[0], c[1], c[2], c.size() == 4 ? c[3] : 255); }

// An invalid QVariant means no data and gives nullopt, while an empty list gives an empty vector.
// Integers are converted to double.
std::optional<std::vector<double>> samplesFromVariant(const QVariant& v, const std::string& what) {
  if (!v.isValid()) return std::nullopt;
  std::vector<double> out;
  for (const Number& n : numbersFromVariant(v, what.c_str())) out.push_back(toDouble(n));
  return out;
}

}  // namespace

LinePlotItem::LinePlotItem(const QString& title, PlotSamples x_data, PlotSamples y_data, const QString& x_label,
                           const QString& y_label, std::optional<std::pair<double, double>> x_range,
                           std::optional<std::pair<double, double>> y_range, const QString& series_label,
                           const std::optional<PlotColor>& color)
    : QChartView(new QChart()) {
  if (color) checkColor(*color);
  setupPanelModule();
  chart()->setTitle(title);
  set_label(title);
  chart()->setMargins(QMargins(5, 5, 5, 5));
  setMinimumSize(400, 400);
  setContentsMargins(0, 0, 0, 0);

  _axis_x = new QValueAxis();
  _axis_x->setTitleText(x_label);
  if (x_range) {
    _axis_x->setRange(x_range->first, x_range->second);
    // add_data slides a window of this width. Without x_range it is not set here, and add_data
    // then leaves the axis alone.
    _x_win_size = std::abs(x_range->second - x_range->first);
  }
  chart()->addAxis(_axis_x, Qt::AlignBottom);

  _axis_y = new QValueAxis();
  _axis_y->setTitleText(y_label);
  if (y_range) _axis_y->setRange(y_range->first, y_range->second);
  chart()->addAxis(_axis_y, Qt::AlignLeft);

  // Comes last because _add_line attaches the series to both axes, which must already be in the
  // chart. Without samples it still creates the series, empty.
  set_data(series_label, x_data, y_data, color);
}

QLineSeries* LinePlotItem::findSeries(const QString& series_label) const {
  for (const auto& [label, series] : series_dict_) {
    if (label == series_label) return series;
  }
  return nullptr;
}

QLineSeries* LinePlotItem::_add_line(const QString& series_label, const std::optional<PlotColor>& color) {
  // The count is taken before the new series is added, so the first gets index 0 and the colours
  // start again after the last one. Series with a colour of their own also advance the count.
  const auto& fallback = default_colors[series_dict_.size() % default_colors.size()];
  const PlotColor rgb = color ? *color : PlotColor(fallback.begin(), fallback.end());
  checkColor(rgb);
  auto series = std::make_unique<QLineSeries>();
  series->setName(series_label);
  series->setPen(QPen(toQColor(rgb), 2));
  // The unique_ptr still owns the series here, so it is freed if growing the list throws.
  series_dict_.emplace_back(series_label, series.get());
  chart()->addSeries(series.get());
  QLineSeries* added = series.release();  // the chart owns it now
  // Qt attaches an axis only to a series that is already in the same chart, so addSeries has to
  // come first.
  added->attachAxis(_axis_x);
  added->attachAxis(_axis_y);
  return added;
}

void LinePlotItem::set_data(const QString& series_label, PlotSamples x_data, PlotSamples y_data,
                            const std::optional<PlotColor>& color) {
  // Refuses a bad colour before any series is made. For a known label the colour is checked but
  // the existing pen stays.
  if (color) checkColor(*color);
  QLineSeries* series = findSeries(series_label);
  if (series == nullptr) series = _add_line(series_label, color);
  // If either side is missing the points go, but the series keeps its label, colour and place.
  if (!x_data || !y_data) {
    series->clear();
    return;
  }
  // Surplus samples of the longer side are ignored: 5 x values and 3 y values give 3 points.
  const std::size_t count = std::min(x_data->size(), y_data->size());
  QList<QPointF> points;
  points.reserve(static_cast<qsizetype>(count));
  for (std::size_t i = 0; i < count; ++i) points.append(QPointF((*x_data)[i], (*y_data)[i]));
  series->replace(points);
}

void LinePlotItem::add_data(const QString& series_label, double x_data, double y_data,
                            const std::optional<PlotColor>& color, bool slide_window) {
  if (color) checkColor(*color);
  QLineSeries* series = findSeries(series_label);
  if (series == nullptr) series = _add_line(series_label, color);
  series->append(x_data, y_data);
  // The negated comparison also returns for a NaN x, which would otherwise become an axis bound.
  if (!_x_win_size || !slide_window || !(x_data > _axis_x->max())) return;

  // With a window of 10 on the range 0 to 10, a point at x = 12 moves the range to 2 to 12. Points
  // below 2 are removed from all series, since they share the axis; a point at exactly 2 stays.
  const double left = x_data - *_x_win_size;
  _axis_x->setRange(left, x_data);
  // Series hold their points in ascending x: only leading points can have
  // fallen out of the window.
  for (const auto& [label, each] : series_dict_) {
    int leading = 0;
    while (leading < each->count() && each->at(leading).x() < left) ++leading;
    // Removes the expired points in one call instead of one by one.
    if (leading > 0) each->removePoints(0, leading);
  }
}

void LinePlotItem::set(const DataMap& val) {
  for (const auto& [label, data] : val) set_data(label, plotSamples(data.first), plotSamples(data.second));
}

QVariant LinePlotItem::value() const {
  QVariantList out;
  // The inner list is wrapped in a QVariant so that append adds it as one element and does not
  // splice in its two items. The series pointers remain owned by the chart.
  for (const auto& [label, series] : series_dict_) out.append(QVariant(QVariantList{label, QVariant::fromValue(series)}));
  return out;
}

void LinePlotItem::setValue(const QVariant& val) {
  // Both sides are converted before set_data runs, so a bad sample leaves its own series
  // untouched. Entries applied earlier in the same setValue call stay applied.
  const auto applyEntry = [this](const QString& label, const QVariant& pair) {
    const std::string what = "val[" + tavixsdk::utils::strRepr(label.toStdString()) + "]";
    if (pair.metaType().id() != QMetaType::QVariantList || pair.toList().size() != 2) {
      throw std::invalid_argument(what + " must be a pair (x data, y data), not " +
                                  detail::variantTypeName(pair));
    }
    const QVariantList xy = pair.toList();
    const auto x = samplesFromVariant(xy[0], what + "[0]");
    const auto y = samplesFromVariant(xy[1], what + "[1]");
    set_data(label, plotSamples(x), plotSamples(y));
  };

  if (val.metaType().id() == QMetaType::QVariantMap) {
    // A QVariantMap iterates in key order, so new series are created, and given default colours,
    // by sorted label. The list form below keeps the caller's order.
    const QVariantMap map = val.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) applyEntry(it.key(), it.value());
    return;
  }
  if (val.metaType().id() == QMetaType::QVariantList) {
    const QVariantList entries = val.toList();
    for (qsizetype i = 0; i < entries.size(); ++i) {
      const QVariantList entry = entries[i].toList();
      // The size test must precede entry[0], because toList() gives an empty list for a value that
      // cannot be converted.
      if (entries[i].metaType().id() != QMetaType::QVariantList || entry.size() != 2 ||
          entry[0].metaType().id() != QMetaType::QString) {
        throw std::invalid_argument("val[" + std::to_string(i) + "] must be a [label, (x data, y data)] entry");
      }
      applyEntry(entry[0].toString(), entry[1]);
    }
    return;
  }
  throw std::invalid_argument("val must be a map, not " + detail::variantTypeName(val));
}

}  // namespace tavixsdk::vistane::utils::toolbox
