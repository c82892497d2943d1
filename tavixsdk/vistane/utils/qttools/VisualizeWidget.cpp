/*
 * Shows images and point arrays in a tabbed frame, leaving the making and filling of the views to
 * a FrameViews object. set_data fills only the tab in front, with the arrays that tab uses, so
 * data must be sent again after a switch. Switching tabs decides which of the two settings panels
 * is visible. Colour settings travel with the next set_data, while a grid edit goes to the current
 * view at once.
 */
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"

#include <cstring>
#include <stdexcept>

#include <QImage>
#include <QOpenGLWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/vistane/utils/qttools/QColormapPanel.h"
#include "tavixsdk/vistane/utils/qttools/QGridMovepanel.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/module.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::qttools {
namespace {

// Indexed by tab number, so the order must match VisualizeType. type() returns these texts to
// callers.
constexpr const char* kTabTexts[] = {"image", "surface", "pointcloud", "quiver", "surfacequiver", "sensor"};

// Gaussian pyramid steps while the image is taller than 800 rows; columns
// are not looked at.
cv::Mat reducedRows(cv::Mat img) {
  // pyrDown halves both sides, rounding up: 1700 rows become 850, then 425, while 800 stay as they
  // are. Each pass writes into a new array, so the caller's pixels are not changed.
  while (img.rows > 800) {
    cv::Mat half;
    cv::pyrDown(img, half);
    img = half;
  }
  return img;
}

// The picture of a view as it renders: a GL view's frame buffer, any other
// widget's own painting.
QImage renderedPicture(QWidget* view) {
  if (auto* gl = qobject_cast<QOpenGLWidget*>(view)) return gl->grabFramebuffer();
  return view->grab().toImage();
}

}  // namespace

VisualizeWidget::VisualizeWidget(QWidget* parent) : VisualizeWidget(parent, std::make_unique<TactileViews>()) {}

VisualizeWidget::VisualizeWidget(QWidget* parent, std::unique_ptr<FrameViews> views)
    : QFrame(parent), views_(std::move(views)) {
  loadQtTools();
  // Checked before init_ui, which calls views_ for every tab.
  if (!views_) throw std::invalid_argument("the frame needs its views");
  init_ui();
}

VisualizeWidget::~VisualizeWidget() = default;

void VisualizeWidget::init_ui() {
  vbox = new QVBoxLayout(this);
  vbox->setContentsMargins(0, 0, 0, 0);
  vbox->setSpacing(0);
  tab_widget = new QTabWidget(this);
  vbox->addWidget(tab_widget);
  // Made without a parent; adding it to the layout makes this frame its owner. It starts hidden
  // because the first tab, the image, uses neither panel and no handler runs for that tab during
  // set-up.
  color_map_panel = QColormapPanel();
  color_map_panel->hide();
  vbox->addWidget(color_map_panel);
  grid_move_panel = QGridMovepanel();
  grid_move_panel->hide();
  vbox->addWidget(grid_move_panel);
  for (int tab = 0; tab < 6; ++tab) {
    QWidget* view = views_->create(tab, this);
    if (tab == VisualizeType::Image) {
      image_view = qobject_cast<QImageViewWidget*>(view);
      // qrect and grab_frame use image_view without a null check, so a view of another class has
      // to be refused here.
      if (image_view == nullptr) throw std::logic_error("the image tab's view must be a QImageViewWidget");
    }
    tab_widget->addTab(view, QString::fromLatin1(kTabTexts[tab]));
  }
  // Connected after the tabs exist: selecting the first tab while adding
  // them runs no handler.
  connect(tab_widget, &QTabWidget::currentChanged, this, [this] { on_tab_changed(); });
  connect(grid_move_panel, &QTablePanel::sigTableChanged, this,
          [this] { tavixsdk::vistane::utils::toolbox::runGuarded([this] { on_grid_changed(); }); });
}

void VisualizeWidget::set_data(const std::optional<cv::Mat>& img, const std::optional<cv::Mat>& start_pts,
                               const std::optional<cv::Mat>& stop_pts, std::optional<int> tab_index) {
  // Switching first lets the panels' visibility follow, and the tab then in front decides which
  // arrays are needed. When one is missing, the view keeps what it showed.
  if (tab_index) tab_widget->setCurrentIndex(*tab_index);
  const int tab = tab_widget->currentIndex();
  QWidget* view = tab_widget->currentWidget();
  ViewData data;
  switch (tab) {
    case VisualizeType::Image:
      if (!img) return;
      data.img = img;
      break;
    case VisualizeType::Surface:
    case VisualizeType::PointCloud:
      if (!img) return;
      data.img = reducedRows(*img);
      // The settings are taken at this moment; a later colour change has no effect on the view
      // until the next call.
      data.settings = color_map_panel->table();
      break;
    case VisualizeType::Quiver:
      if (!start_pts || !stop_pts) return;
      data.start_pts = start_pts;
      data.stop_pts = stop_pts;
      break;
    case VisualizeType::SurfaceQuiver:
      if (!img || !start_pts || !stop_pts) return;
      // Unlike on the two tabs above, the image goes on at its full size.
      data = ViewData{img, start_pts, stop_pts, color_map_panel->table()};
      break;
    case VisualizeType::gelslim:
      // The gel view needs a depth map; without one there is nothing to show.
      if (!img) return;
      data = ViewData{img, start_pts, stop_pts, std::nullopt};
      break;
    default: return;
  }
  views_->setData(tab, view, data);
}

std::string VisualizeWidget::type() const { return tab_widget->tabText(tab_widget->currentIndex()).toStdString(); }

QRect VisualizeWidget::qrect() const {
  QWidget* view = tab_widget->currentWidget();
  // The image tab reports the size of its image at origin 0, 0 rather than a place on the screen.
  if (view == image_view) {
    const QSize size = image_view->img_size();
    return {0, 0, size.width(), size.height()};
  }
  const QPoint pos = view->mapToGlobal(view->pos());
  return {pos.x(), pos.y(), view->width(), view->height()};
}

std::optional<cv::Mat> VisualizeWidget::grab_frame() const {
  // Returns the image the view holds, without rendering it, so zoom or widget size play no part.
  if (tab_widget->currentIndex() == VisualizeType::Image) return image_view->get_img();
  const QRect rect = qrect();
  const int w = rect.width();
  const int h = rect.height();
  cv::Mat out(h, w, CV_8UC3);
  // A view without area gives an empty array, not std::nullopt.
  if (w <= 0 || h <= 0) return out;
  QImage picture = renderedPicture(tab_widget->currentWidget());
  // A display scale other than 1 renders more pixels than the widget has.
  if (picture.size() != QSize(w, h)) picture = picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // Three bytes a pixel in blue, green, red order, matching CV_8UC3 as OpenCV uses it. A row of
  // 101 pixels is 303 bytes in the array but 304 in the QImage, hence the copy row by row.
  picture = picture.convertToFormat(QImage::Format_BGR888);
  // QImage pads its rows to 4 bytes; the array's rows are dense.
  for (int y = 0; y < h; ++y) std::memcpy(out.ptr(y), picture.constScanLine(y), static_cast<std::size_t>(w) * 3);
  return out;
}

void VisualizeWidget::on_tab_changed() {
  const int tab = tab_widget->currentIndex();
  const bool colours = tab == VisualizeType::Surface || tab == VisualizeType::PointCloud ||
                       tab == VisualizeType::SurfaceQuiver;
  color_map_panel->setVisible(colours);
  // The quiver tab has a grid but no colours; the image and sensor tabs show neither panel.
  grid_move_panel->setVisible(colours || tab == VisualizeType::Quiver);
}

void VisualizeWidget::on_grid_changed() {
  // Sends the whole grid table, whichever key changed, and only to the tab in front; other tabs
  // are not told of the edit.
  views_->setGrid(tab_widget->currentIndex(), tab_widget->currentWidget(), grid_move_panel->table());
}

}  // namespace tavixsdk::vistane::qttools
