#pragma once

// The panel's display items: an image view that shows grey, RGB or BGR
// arrays scaled into a label, and a line chart of named series with an
// optional sliding x window. Neither has a change signal.

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QChartView>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QValueAxis>
#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

class QResizeEvent;

Q_DECLARE_METATYPE(cv::Mat)

namespace tavixsdk::vistane::utils::toolbox {

/// A label showing an image array: two dimensions, 1 channel (grey) or 3
/// (RGB or BGR), any element type, stored as the item's own continuous 8-bit
/// copy (numpy's astype(uint8)). The image is scaled smoothly into a display
/// box with its aspect ratio kept; the box is the requested size at first,
/// then the size last drawn, and with auto-scaling a resize fits it to the
/// label's width. The item keeps no label text.
class TAVIX_EXPORT ImageViewItem : public QLabel, public ToolItem {
  Q_OBJECT

 public:
  /// `img_format` names the channel order of 3-channel arrays, "rgb" or
  /// "bgr". `window` is kept (not owned) and not used.
  /// \throws std::out_of_range with the format's repr for another format;
  /// std::invalid_argument for a requested size with a side of 0 or less,
  /// or an image set() refuses.
  explicit ImageViewItem(QWidget* parent = nullptr, const std::optional<cv::Mat>& img = std::nullopt,
                         QSize img_size = QSize(400, 300), bool auto_scale = true, QWidget* window = nullptr,
                         const QString& img_format = QStringLiteral("bgr"));

  /// The stored 8-bit image; empty before the first one.
  const cv::Mat& get() const { return _img_np; }
  /// Stores an 8-bit copy of `img` and draws it into the current box; later
  /// writes to the caller's array do not reach the item.
  /// \throws std::invalid_argument, with nothing changed, unless `img` is a
  /// non-empty two-dimensional array of 1 or 3 channels.
  void set(const cv::Mat& img);
  /// The same as set(); the call the sensor viewer makes for every frame.
  void setData(const cv::Mat& img) { set(img); }

  /// The stored image as a cv::Mat QVariant (an empty QVariant before the
  /// first image).
  QVariant value() const override;
  /// An empty QVariant changes nothing; a cv::Mat goes to set().
  /// \throws std::invalid_argument for another kind; as set().
  void setValue(const QVariant& val) override;

  /// A QImage over `img_np`'s own pixels (no copy: the array must outlive
  /// it): grey for one channel whatever `img_format` says, else `img_format`.
  /// \throws std::invalid_argument unless `img_np` is a two-dimensional
  /// 8-bit array of 1 or 3 channels.
  static QImage array_to_qimage(const cv::Mat& img_np, QImage::Format img_format);

  /// The display box: the size last drawn (the requested size before).
  QSize imageSize() const { return _img_size; }
  bool autoScale() const { return _auto_scale; }
  /// The window given to the constructor (null once destroyed).
  QWidget* panelWindow() const { return _win; }
  QImage::Format format3Channel() const { return _img_format_3channel; }

 protected:
  void resizeEvent(QResizeEvent* a0) override;

 private:
  void _update_image(QSize size);

  cv::Mat _img_np;
  bool _auto_scale;
  const QSize requested_size_;
  QSize _img_size;
  QPointer<QWidget> _win;
  QImage::Format _img_format_3channel;
};

/// An RGB or RGBA colour, each component 0..255.
using PlotColor = std::vector<int>;
/// Samples of one axis; none stands for no data.
using PlotSamples = std::optional<std::span<const double>>;
/// The samples an optional array holds (none for none).
inline PlotSamples plotSamples(const std::optional<std::vector<double>>& data) {
  if (!data) return std::nullopt;
  return std::span<const double>(*data);
}

/// A chart of named line series over two value axes, titled `title` (also
/// the item's label). Series are made on first use of their label and kept
/// in creation order. With `x_range`, add_data slides an x window of that
/// width along the newest point.
class TAVIX_EXPORT LinePlotItem : public QChartView, public ToolItem {
  Q_OBJECT

 public:
  /// The palette of series made without a colour, taken in turn by the
  /// number of series already there.
  static constexpr std::array<std::array<int, 3>, 8> default_colors = {{{41, 128, 185},
                                                                        {231, 76, 60},
                                                                        {46, 204, 113},
                                                                        {155, 89, 182},
                                                                        {241, 196, 15},
                                                                        {230, 126, 34},
                                                                        {52, 152, 219},
                                                                        {26, 188, 156}}};

  /// `color` none takes palette entry 0.
  /// \throws std::invalid_argument for a colour that is not 3 or 4
  /// components in 0..255.
  explicit LinePlotItem(const QString& title = QStringLiteral("Line Plot"), PlotSamples x_data = std::nullopt,
                        PlotSamples y_data = std::nullopt, const QString& x_label = QStringLiteral("X"),
                        const QString& y_label = QStringLiteral("Y"),
                        std::optional<std::pair<double, double>> x_range = std::nullopt,
                        std::optional<std::pair<double, double>> y_range = std::nullopt,
                        const QString& series_label = QStringLiteral("Series 1"),
                        const std::optional<PlotColor>& color = PlotColor{41, 128, 185});

  /// Replaces the points of a series (made first, in `color` or the next
  /// palette entry, when its label is new; an existing series keeps its
  /// pen) with the pairs (x[i], y[i]) up to the shorter array, in one batch.
  /// Either array none leaves the series empty.
  /// \throws std::invalid_argument, with nothing changed, for a bad colour
  /// of a new series.
  void set_data(const QString& series_label, PlotSamples x_data, PlotSamples y_data,
                const std::optional<PlotColor>& color = std::nullopt);
  /// Appends one point. When the plot has an x window, `slide_window` is set
  /// and x passes the x axis maximum, the axis moves to [x - width, x] and
  /// every series drops its leading points left of it. Without a window the
  /// point is appended and nothing slides.
  /// \throws as set_data.
  void add_data(const QString& series_label, double x_data, double y_data,
                const std::optional<PlotColor>& color = std::nullopt, bool slide_window = true);

  /// One entry per series: its label and the live series.
  using SeriesList = std::vector<std::pair<QString, QLineSeries*>>;
  const SeriesList& series_dict() const { return series_dict_; }
  /// New data per label: (x data, y data), either none.
  using DataMap = std::vector<std::pair<QString, std::pair<std::optional<std::vector<double>>,
                                                           std::optional<std::vector<double>>>>>;
  /// set_data for each entry in order, without a colour.
  void set(const DataMap& val);

  /// A QVariantList of [label, QLineSeries*] pairs in creation order.
  QVariant value() const override;
  /// Takes a map from label to a pair [x data, y data] (lists of numbers or
  /// none): a QVariantMap (key order) or a QVariantList of [label, pair]
  /// entries (their order). An entry that is no pair stops the write there;
  /// the entries before it stay applied.
  /// \throws std::invalid_argument "val must be a map, ..." for another kind,
  /// naming the entry for a bad one.
  void setValue(const QVariant& val) override;

  QValueAxis* axisX() const { return _axis_x; }
  QValueAxis* axisY() const { return _axis_y; }
  /// The width of the sliding x window; none without `x_range`.
  std::optional<double> windowWidth() const { return _x_win_size; }

 private:
  QLineSeries* _add_line(const QString& series_label, const std::optional<PlotColor>& color);
  QLineSeries* findSeries(const QString& series_label) const;

  SeriesList series_dict_;
  QValueAxis* _axis_x = nullptr;
  QValueAxis* _axis_y = nullptr;
  std::optional<double> _x_win_size;
};

}  // namespace tavixsdk::vistane::utils::toolbox
