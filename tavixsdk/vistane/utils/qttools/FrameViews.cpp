/*
 * Makes the widget for each visualisation tab and unpacks the frame's routed data into the
 * arguments that widget's setData takes. The widget create returns comes back with its tab number
 * to setData, where that number alone picks the cast, so the two must match. Absent data that a
 * view requires, an unknown tab or a bad grid table throws before the view is called.
 */
#include "tavixsdk/vistane/utils/qttools/FrameViews.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/GLWidgets/GLWidgets.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeType.h"

namespace tavixsdk::vistane::qttools {
namespace u = tavixsdk::utils;

namespace {

// set_grid(**grid): the four parameters by name, each a number (a bool
// counts; grid1 and grid2 by their truth).
std::array<double, 4> gridArguments(const u::ValueDict& grid) {
  // This order is also the order of the returned array, which setGrid unpacks by position, so the
  // two must change together.
  static constexpr std::array<const char*, 4> names = {"grid1", "grid2", "grid1_z", "grid2_z"};
  for (const auto& [key, value] : grid) {
    const bool known = key.isStr() && std::find(names.begin(), names.end(), key.asStr()) != names.end();
    if (!known) throw std::invalid_argument("set_grid() got an unexpected keyword argument " + u::pyRepr(key));
  }
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const u::Value* value = grid.find(names[i]);
    if (value == nullptr) throw std::invalid_argument(std::string("set_grid() missing required argument '") + names[i] + "'");
    out[i] = u::numberOf(*value, u::gotType(std::string(names[i]) + " must be a number"));
  }
  return out;
}

// The result refers into the optional, so it is valid only while the ViewData it came from lives.
const cv::Mat& given(const std::optional<cv::Mat>& m, const char* what) {
  if (!m) throw std::logic_error(std::string("the frame routed no ") + what);
  return *m;
}

}  // namespace

FrameViews::~FrameViews() = default;

// Each view is stored in its typed member as well as returned. The members do not own: a widget
// with a Qt parent is deleted by that parent.
QWidget* TactileViews::create(int tab, QWidget* parent) {
  switch (tab) {
    case VisualizeType::Image: return image_view = new QImageViewWidget(parent, true);
    case VisualizeType::Surface: return surface_view = new GLWidgets::QSurfaceWidget(parent);
    case VisualizeType::PointCloud: return pc_view = new GLWidgets::QPointCloudWidget(parent);
    case VisualizeType::Quiver: return quiver_view = new GLWidgets::QQuiverWidget(parent);
    case VisualizeType::SurfaceQuiver: return surface_quiver_view = new GLWidgets::QSurfaceQuiverWidget(parent);
    case VisualizeType::gelslim: return gelslim_view = new GLWidgets::QGelSlimWidget(parent);
    default: throw std::out_of_range("no view for tab " + std::to_string(tab));
  }
}

void TactileViews::setData(int tab, QWidget* view, const ViewData& data) {
  // Stands in when the frame sent no settings; it must live as long as the reference below.
  const u::ValueDict none;
  const u::ValueDict& settings = data.settings ? *data.settings : none;
  switch (tab) {
    case VisualizeType::Image:
      static_cast<QImageViewWidget*>(view)->setData(given(data.img, "image"));
      return;
    case VisualizeType::Surface:
      static_cast<GLWidgets::QSurfaceWidget*>(view)->setData(given(data.img, "image"), settings);
      return;
    case VisualizeType::PointCloud:
      static_cast<GLWidgets::QPointCloudWidget*>(view)->setData(given(data.img, "image"), settings);
      return;
    case VisualizeType::Quiver:
      static_cast<GLWidgets::QQuiverWidget*>(view)->setData(given(data.start_pts, "start points"),
                                                            given(data.stop_pts, "end points"));
      return;
    case VisualizeType::SurfaceQuiver:
      static_cast<GLWidgets::QSurfaceQuiverWidget*>(view)->setData(
          given(data.img, "image"), given(data.start_pts, "start points"), given(data.stop_pts, "end points"),
          settings);
      return;
    case VisualizeType::gelslim:
      // The points are optional on this tab, so they bypass given and may arrive absent.
      static_cast<GLWidgets::QGelSlimWidget*>(view)->setData(given(data.img, "image"), data.start_pts,
                                                             data.stop_pts);
      return;
    default: throw std::out_of_range("no view for tab " + std::to_string(tab));
  }
}

void TactileViews::setGrid(int tab, QWidget* view, const u::ValueDict& grid) {
  // Checked at run time, unlike the casts in setData: a view without grids yields null and ends in
  // the logic_error.
  auto* grids = dynamic_cast<GLWidgets::DefaultViewWidget*>(view);
  if (grids == nullptr) throw std::logic_error("the view of tab " + std::to_string(tab) + " has no set_grid");
  // With grid1 1, grid2 0, grid1_z -5 and grid2_z 255 the call is set_grid(true, false, -5, 255).
  const auto [grid1, grid2, grid1_z, grid2_z] = gridArguments(grid);
  grids->set_grid(grid1 != 0, grid2 != 0, grid1_z, grid2_z);
}

}  // namespace tavixsdk::vistane::qttools
