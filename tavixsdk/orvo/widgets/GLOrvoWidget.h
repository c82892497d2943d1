#pragma once

// GLOrvoWidget: a ready-made 3D view of the dome sensor for an application's
// own windows. A fixed scene (light grey background, camera pose, one
// directional light, a ground grid in the x-y plane, an axis gizmo in a
// corner, the title) around the dome item, which the application feeds
// through `sensor` and repaints itself (a timer calling update, say). The
// widget makes no application object and no timer.
//
//   GLOrvoWidget view;             // a QApplication exists already
//   view.sensor->set_depth(depth);
//   view.update();
//
// Threads: GUI thread only, like the widget; the items are changed there
// and the view draws there.

#include <memory>

#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLOrvoItem.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::orvo::widgets {

/// The GLViewWidget's named settings, as the preset views hand them on.
/// Names the view does not take cannot be written.
struct GLViewOptions {
  /// RGBA in 0..1.
  vistane::views::GLViewWidget::Color bg_color = vistane::views::GLViewWidget::kDefaultBackground;
};

class TAVIX_EXPORT GLOrvoWidget : public vistane::views::GLViewWidget {
 public:
  /// The scene, built in full; nothing is drawn before the widget is shown
  /// and repainted. The background is (237, 237, 237) whatever `options`
  /// says.
  /// \throws std::logic_error when the process has no QApplication (Qt
  /// would abort), before anything is built; what the dome item's
  /// construction throws (a missing model), with nothing added to the view.
  explicit GLOrvoWidget(QWidget* parent = nullptr, GLViewOptions options = {});
  ~GLOrvoWidget() override;

  /// Pinned to the view's corner.
  std::shared_ptr<vistane::items::GLAxisItem> axis;
  /// Lights the dome; reaches the view through the dome's light list.
  std::shared_ptr<vistane::items::PointLight> light;
  /// In the x-y plane, unlit.
  std::shared_ptr<vistane::items::GLGridItem> grid;
  std::shared_ptr<vistane::items::GLTextItem> text;
  std::shared_ptr<OrvoSensorItem> sensor;
};

}  // namespace tavixsdk::orvo::widgets
