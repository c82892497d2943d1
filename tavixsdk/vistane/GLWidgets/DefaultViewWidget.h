#pragma once

// DefaultViewWidget: the desktop 3D view the tactile views stand on. The
// camera looks down on a 480 x 640 floor from 1000 away, with a large axis
// gizmo at the floor's corner (-240, -320, 0), a small one pinned to a
// corner of the viewport, a fine ground grid shown at height -5 and a
// coarse one hidden at height 255. Images of 640 x 480 pixels placed by the
// derived views lie centred over the grids.
//
// Threads: GUI thread only, like the widget. The constructor adds its items
// under the view's write lock; set_grid changes visibility and transforms
// without it, as the view draws on the same thread.

#include <memory>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::vistane::GLWidgets {

class TAVIX_EXPORT DefaultViewWidget : public views::GLViewWidget {
 public:
  /// The base view with its default background; strong focus (tab and
  /// click). Requests no repaint.
  explicit DefaultViewWidget(QWidget* parent = nullptr);
  ~DefaultViewWidget() override;

  /// Shows or hides each grid and puts it at its height. Each grid's
  /// transform is reset first, which also drops both quarter turns about x:
  /// the grid then lies in its own x-y plane, parallel to the floor, with
  /// its local y and z no longer reversed. Requests no repaint.
  void set_grid(bool grid1, bool grid2, double grid1_z, double grid2_z);

  std::shared_ptr<items::GLAxisItem> axis;
  std::shared_ptr<items::GLAxisItem> axis_fixed;
  std::shared_ptr<items::GLGridItem> grid1;
  std::shared_ptr<items::GLGridItem> grid2;
};

}  // namespace tavixsdk::vistane::GLWidgets
