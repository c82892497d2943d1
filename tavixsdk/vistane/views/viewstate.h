#pragma once

// What the desktop view and the Qt Quick view share: the camera, the item and
// light groups under a read/write lock, item management, the background
// colour, the pointer fields and the camera navigation of mouse and wheel,
// the size arithmetic, and the frame itself. Each view adds its Qt base.
//
// Threads: item management may come from any thread and holds the write side
// of `rw_lock`; a frame holds the read side from its clear to its last item.
// The lock is not re-entrant: never manage items from inside a frame.
// The view's own changes of the camera and the background colour (input,
// size, setBackgroundColor) and its pixelSize hold the view's state lock,
// as does the Qt Quick renderer when it copies them for a frame: that is the
// order between the GUI thread and Qt Quick's render thread (a frame reads
// pixelSize there), in a form ThreadSanitizer follows too.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <QPointF>
#include <QtGlobal>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/functions/rwlock.h"
#include "tavixsdk/vistane/items/camera.h"
#include "tavixsdk/vistane/items/render.h"
#include "tavixsdk/vistane/items/sensor.h"

namespace tavixsdk::vistane::views {

using items::ItemPtr;

class TAVIX_EXPORT ViewState : public items::OffscreenHost {
 public:
  using Color = std::array<float, 4>;

  explicit ViewState(Color bg_color);
  /// Detaches the items it still holds (their view link would dangle).
  ~ViewState() override;
  ViewState(const ViewState&) = delete;
  ViewState& operator=(const ViewState&) = delete;

  /// The view camera, the same object for the view's whole life.
  items::Camera& camera() { return *_camera; }
  const std::shared_ptr<items::Camera>& cameraItem() const { return _camera; }

  /// Shows an item tree: the item joins the item group, every item of the
  /// tree gets this view, the lights of every item of the tree join the
  /// light group. Under the write side of `rw_lock`, released also when an
  /// item's own operation throws.
  void addItem(const ItemPtr& item);
  void addItems(const std::vector<ItemPtr>& items);
  /// Detaches an item tree: out of the item group, view cleared, lit items
  /// lose their lights (which stay in the light group).
  void removeItem(const ItemPtr& item);
  /// Detaches every item; the light group stays.
  void clear();
  /// The first row of make_color: 0..255 colours scaled, a missing alpha 1.
  /// \throws what make_color throws; the colour stays.
  void setBackgroundColor(const std::vector<double>& color);

  /// World size of one device pixel at `pos` (the field of view is used in
  /// either projection).
  /// \throws std::domain_error "float division by zero" at device height 0.
  double pixelSize(const Eigen::Vector3d& pos = Eigen::Vector3d::Zero()) const override;
  int deviceWidth() const override = 0;
  int deviceHeight() const override = 0;
  /// Logical height / width.
  /// \throws std::domain_error "float division by zero" at width 0.
  double deviceRatio() const override;
  ReadWriteLock* drawLock() override { return &rw_lock; }
  std::array<float, 4>* backgroundColor() override { return &bg_color; }
  std::array<int, 4> getViewport() const;

  // items::OffscreenHost
  items::RenderGroup& item_group() override { return item_group_; }
  items::RenderGroup& light_group() override { return light_group_; }

  Color bg_color;
  std::optional<QPointF> last_pos;
  std::optional<QPointF> press_pos;
  std::optional<Matrix4x4> cam_pressed_matrix;
  ReadWriteLock rw_lock;

 protected:
  virtual double logicalWidth() const = 0;
  virtual double logicalHeight() const = 0;
  /// The camera's aspect follows a size change: width / (height + 1).
  void updateProjection();
  /// Holds the state lock: the camera and the background colour do not
  /// change through the view meanwhile. Not re-entrant.
  std::unique_lock<std::mutex> lockState() const { return std::unique_lock(state_mutex_); }

  // Input, as the Qt handlers receive it.
  void onPress(QPointF lpos);
  void onMove(QPointF lpos, Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons);
  void onWheel(double delta, Qt::KeyboardModifiers modifiers);

  /// One frame with the GL context current and `camera`: clear to
  /// `background`, shadow passes, lights, items; under the read side.
  void drawFrame(items::Camera& camera, const Color& background);
  /// drawFrame inside a ContextScope, its errors printed like an item's
  /// ("Error while drawing frame: <view>.") and never passed on.
  void guardedFrame(const std::shared_ptr<GLContext>& context, items::Camera& camera,
                    const Color& background);

 private:
  std::shared_ptr<items::Camera> _camera;
  // Guards the view's own changes of *_camera and bg_color against the Qt
  // Quick renderer's copy of them.
  mutable std::mutex state_mutex_;
  items::RenderGroup item_group_;
  items::RenderGroup light_group_;
};

/// "[  1.500,  -2.000, ...]": fixed, 3 decimals, right-aligned to the widest.
TAVIX_EXPORT std::string formatPose(const Matrix4x4::Vector6d& pose);

}  // namespace tavixsdk::vistane::views
