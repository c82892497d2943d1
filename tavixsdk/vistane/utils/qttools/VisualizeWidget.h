#pragma once

// VisualizeWidget: a frame that shows one datum at a time on six tabs (the
// image viewer and the five tactile views), with the colour-map and grid
// panels below the tabs, each shown only where it applies. set_data routes
// to the current tab's view; qrect and grab_frame give the rectangle and the
// picture a recording of the current view takes.
//
// Threads: GUI thread only.

#include <memory>
#include <optional>
#include <string>

#include <QFrame>
#include <QRect>
#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/qttools/FrameViews.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeType.h"

class QTabWidget;
class QVBoxLayout;

namespace tavixsdk::vistane::qttools {

class QImageViewWidget;
class QTablePanel;

class TAVIX_EXPORT VisualizeWidget : public QFrame {
  Q_OBJECT

 public:
  /// The frame over the kit's views.
  /// \throws what making a view throws.
  explicit VisualizeWidget(QWidget* parent);
  /// The frame over `views`, which it keeps.
  VisualizeWidget(QWidget* parent, std::unique_ptr<FrameViews> views);
  ~VisualizeWidget() override;

  /// Makes `tab_index` current when given (the panels follow at once),
  /// then hands the current tab's view what it takes: the image tab `img`;
  /// surface and point cloud `img` halved with pyrDown while it has more
  /// than 800 rows, with the colour-map table; quiver both point sets;
  /// surface with arrows all three at full size with the colour-map table;
  /// sensor whatever is given, when `img` is. Without what the tab needs
  /// nothing happens. The caller's arrays are not changed.
  /// \throws what the view throws; what pyrDown throws.
  void set_data(const std::optional<cv::Mat>& img = std::nullopt,
                const std::optional<cv::Mat>& start_pts = std::nullopt,
                const std::optional<cv::Mat>& stop_pts = std::nullopt, std::optional<int> tab_index = std::nullopt);
  void setData(const std::optional<cv::Mat>& img = std::nullopt,
               const std::optional<cv::Mat>& start_pts = std::nullopt,
               const std::optional<cv::Mat>& stop_pts = std::nullopt, std::optional<int> tab_index = std::nullopt) {
    set_data(img, start_pts, stop_pts, tab_index);
  }

  /// The current tab's text.
  std::string type() const;

  /// On the image tab (0, 0, columns, rows) of the image shown ((0, 0, 640,
  /// 480) before one); elsewhere the view's position mapped to the screen
  /// and its size.
  QRect qrect() const;

  /// On the image tab the stored image itself (none before one). Elsewhere
  /// the current view as it renders, not the screen (nothing laid over the
  /// frame shows): rows x columns x 3 BGR, 8-bit, of qrect's size.
  std::optional<cv::Mat> grab_frame() const;

  FrameViews& views() const { return *views_; }

  QVBoxLayout* vbox = nullptr;
  QTabWidget* tab_widget = nullptr;
  QTablePanel* color_map_panel = nullptr;
  QTablePanel* grid_move_panel = nullptr;
  QImageViewWidget* image_view = nullptr;

 public slots:
  void on_tab_changed();
  void on_grid_changed();

 private:
  void init_ui();

  std::unique_ptr<FrameViews> views_;
};

}  // namespace tavixsdk::vistane::qttools
