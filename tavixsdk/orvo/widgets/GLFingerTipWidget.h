#pragma once

// GLFingerTipWidget: a ready-made 3D view of the fingertip sensor for an
// application's own windows. A fixed scene (camera pose, one directional
// light, axes at the origin and a gizmo in a corner, a lit ground grid in
// the x-z plane half a unit below the origin) around the fingertip item,
// which the application feeds through `sensor` and repaints itself. The
// background is the view's own, or the bg_color given. The widget makes no
// application object and no timer.
//
// Threads: GUI thread only, like the widget.

#include <memory>

#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLFingerTipItem.h"
#include "tavixsdk/orvo/widgets/GLOrvoWidget.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::orvo::widgets {

class TAVIX_EXPORT GLFingerTipWidget : public vistane::views::GLViewWidget {
 public:
  /// The scene, built in full; nothing is drawn before the widget is shown
  /// and repainted.
  /// \throws std::logic_error when the process has no QApplication, before
  /// anything is built; what the fingertip item's construction throws (a
  /// missing asset), with nothing added to the view.
  explicit GLFingerTipWidget(QWidget* parent = nullptr, GLViewOptions options = {});
  ~GLFingerTipWidget() override;

  /// Axes of length 3 at the origin, in the scene.
  std::shared_ptr<vistane::items::GLAxisItem> axis;
  /// Pinned to the view's corner.
  std::shared_ptr<vistane::items::GLAxisItem> ax_fixed;
  /// Lights the fingertip and the grid.
  std::shared_ptr<vistane::items::PointLight> light;
  /// In the x-z plane, 0.5 below the origin along y.
  std::shared_ptr<vistane::items::GLGridItem> grid;
  std::shared_ptr<GLFingerTipItem> sensor;
};

}  // namespace tavixsdk::orvo::widgets
