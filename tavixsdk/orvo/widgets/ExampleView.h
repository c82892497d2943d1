#pragma once

// ExampleView: the ready-made 3D viewer of one open sensor. A desktop 3D view
// with a fixed scene (grey background, camera pose, one light, ground grid,
// hidden axis gizmo, title) and the sensor's 3D item chosen by its type. A
// 10 ms timer calls the application's callback, which reads the sensor and
// hands the arrays to the data setters, then asks for a repaint. `create2d`
// moves the view into a window beside image views of chosen output types.
//
//   auto view = std::make_unique<ExampleView>(sensor);
//   view->setCallback([&] {
//     auto out = sensor->selectSensorInfo({OutputType::Depth});
//     view->setDepth(out.toMat());
//   });
//   view->show();
//
// Threads: GUI thread only: construction, the ticks (so the callback and the
// setters it calls), create2d and show. Nothing here takes a lock; drawing
// and item changes meet under the view's own lock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QPointer>
#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/items/GLSensorItem.h"
#include "tavixsdk/settings.h"
#include "tavixsdk/tavixInterface/enums.h"
#include "tavixsdk/vistane/items/GLAxisItem.h"
#include "tavixsdk/vistane/items/GLGridItem.h"
#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/items/light.h"
#include "tavixsdk/vistane/utils/toolbox/views.h"
#include "tavixsdk/vistane/views/GLViewWidget.h"

namespace tavixsdk::utils {
class Value;
}
namespace tavixsdk::tavixInterface {
class Sensor;
}

namespace tavixsdk::orvo::widgets {

namespace detail {
class SensorItemOps;
}

/// The viewer's settings beyond its sensor.
struct ExampleViewOptions {
  /// The processor architecture; on "aarch64" the title, grid and axis are
  /// left out of the scene.
  std::string machine = MACHINE();
};

/// Makes sure the process's QApplication exists (reusing one that does)
/// before any widget base of the class deriving from it is constructed.
class TAVIX_EXPORT QApplicationFirst {
 protected:
  /// \throws what vistane::sharedQApplication throws (a non-widget
  /// application in the process).
  explicit QApplicationFirst(std::string_view user);

  QApplication* app;
};

// No Q_OBJECT: moc needs the QObject base first, and the application has to
// come before it. The viewer adds no signals or slots.
class TAVIX_EXPORT ExampleView : private QApplicationFirst, public vistane::views::GLViewWidget {
 public:
  using OutputType = tavixInterface::OutputType;
  class View2d;

  /// Builds the scene for `sensor`'s type and starts the 10 ms timer (its
  /// ticks run only inside the event loop).
  /// \throws std::invalid_argument for a null sensor; std::runtime_error
  /// "No sensor type SensorType.<name>!" when no item fits the type;
  /// std::out_of_range when a member looked up before the match is not
  /// installed; what the chosen item's construction throws.
  explicit ExampleView(std::shared_ptr<tavixInterface::Sensor> sensor,
                       ExampleViewOptions options = {});
  ~ExampleView() override;

  /// The process's application object (not owned: it may be shared).
  using QApplicationFirst::app;

  /// Replaces the function every tick calls.
  void setCallback(std::function<void()> function);
  /// One tick: the callback (when one is set), then a repaint request. A
  /// failing callback requests no repaint; its report is printed once
  /// while the same failure repeats.
  void onTimeout();
  /// Shows the view (inside the 2D window after create2d) and runs the
  /// event loop until it ends.
  void show();

  /// The sensor's Depth map, handed on unchanged.
  /// \throws std::invalid_argument naming depth for an empty or
  /// multi-channel map (nothing reaches the item).
  void setDepth(const cv::Mat& depth);
  /// Markers at the points of `marker3d` (millimetres, element count a
  /// multiple of 3, any shape).
  /// \throws std::invalid_argument naming marker3d, before the item
  /// changes.
  void setMarker(const cv::Mat& marker3d);
  /// Arrows from the rest markers to the current ones (millimetres, same
  /// layout, element counts multiples of 3).
  /// \throws std::invalid_argument naming the argument, before the item
  /// changes.
  void setMarkerFlow(const cv::Mat& marker_init, const cv::Mat& marker3d);
  /// Unordered marker pixels (n x 2, x then y, of the 400 x 700 rectified
  /// image) as markers on the resting gel. The caller's array is not
  /// changed.
  /// \throws std::invalid_argument naming marker_unordered; std::logic_error
  /// naming get_3d_marker for the fingertip item; both before the item
  /// changes.
  void setMarkerUnorder(const cv::Mat& marker_unordered);
  /// Nodal forces as coloured arrows from the rest mesh (rows x columns x
  /// 3, with mesh_init of the same rows x columns, 35 x 20 for the dome and
  /// fingertip items) and the resultant (six values) as the force and
  /// torque display. The caller's arrays are not changed.
  /// \throws std::invalid_argument naming the argument, before the item
  /// changes.
  void setForceFlow(const cv::Mat& force, const cv::Mat& res_force, const cv::Mat& mesh_init);

  /// The 2D window: image views of `types` in order, then this view.
  /// \throws what View2d's constructor throws.
  std::shared_ptr<View2d> create2d(const std::vector<OutputType>& types = {});
  /// The same for dynamic values, each of which must hold an OutputType.
  std::shared_ptr<View2d> create2d(const std::vector<tavixsdk::utils::Value>& types);

  /// Not owned; only its type is read.
  std::shared_ptr<tavixInterface::Sensor> sensor;
  std::shared_ptr<vistane::items::GLAxisItem> axis;
  std::shared_ptr<vistane::items::GLTextItem> text;
  std::shared_ptr<vistane::items::PointLight> light;
  std::shared_ptr<vistane::items::GLGridItem> griditem;
  /// The dome, wedge or fingertip item.
  std::shared_ptr<GLSensorItem> orvo_sensor;
  /// The last create2d's window contents.
  std::shared_ptr<View2d> _view2d;

 protected:
  /// The scene for a sensor of `type`, whose members are looked up in
  /// `types` (the kit's enumeration for the public constructor).
  ExampleView(std::shared_ptr<tavixInterface::Sensor> sensor, const tavixInterface::SensorType& type,
              const tavixInterface::SensorTypes& types, ExampleViewOptions options);

 private:
  void initUI(const tavixInterface::SensorType& type, const tavixInterface::SensorTypes& types);

  ExampleViewOptions options_;
  std::function<void()> _callback_func;
  // The setters reach the item through this (wraps orvo_sensor).
  std::unique_ptr<detail::SensorItemOps> ops_;
  // The last failed tick's failure; cleared by a tick that passed.
  vistane::RepeatedFailure failures_;
};

/// The 2D window: one image view per requested output type, left to right,
/// then the embedded 3D view. Window, group and views belong to the panel
/// builder and to Qt; this keeps guarded pointers to the views.
class TAVIX_EXPORT ExampleView::View2d {
 public:
  /// Opens (or reuses) the panel window "tb" at 1100 x 600 and moves
  /// `parent` into it.
  /// \throws std::invalid_argument naming parent when it is null, before
  /// anything is built.
  View2d(const std::vector<OutputType>& types, QWidget* parent);
  /// \throws std::invalid_argument "All arguments must be of type
  /// {Sensor.OutputType}" when a value holds no OutputType, before any
  /// window; then as above.
  View2d(const std::vector<tavixsdk::utils::Value>& types, QWidget* parent);

  /// Shows `img` in the view of `name`: Depth through the jet colour map
  /// (values clipped to 0..1) as BGR x 255, anything else as it is. An
  /// empty image leaves a view other than Depth's unchanged.
  /// \throws std::out_of_range naming the type when it was not requested;
  /// std::invalid_argument naming img for an empty Depth map;
  /// std::runtime_error when the view was destroyed; what the view throws
  /// for an image it cannot show.
  void setData(OutputType name, const cv::Mat& img);

  /// The view made for each type (a type requested twice: the later one).
  std::map<OutputType, QPointer<vistane::utils::toolbox::ImageViewItem>> winlist;
};

}  // namespace tavixsdk::orvo::widgets
