/*
 * Keeps a view's items, lights and camera, turns pointer input into camera moves and draws the
 * frame. Adding, removing or clearing items takes the write side of rw_lock and drawFrame the read
 * side, so a frame sees an item tree either wholly in or wholly out. A press stores the start
 * point and camera matrix that later moves depend on. guardedFrame wraps drawFrame with the GL
 * context and stops its exceptions.
 */
#include "tavixsdk/vistane/views/viewstate.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/vistane/detail/gl.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/items/MeshData.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::vistane::views {

namespace glcall = vistane::detail::glcall;

ViewState::ViewState(Color bg) : bg_color(bg) {
  items::CameraOptions options;
  options.eye = {0, 0, 10};
  options.fov = 45;
  _camera = GLGraphicsItem::create<items::Camera>({}, options);
}

ViewState::~ViewState() {
  // Items outlive the view; their link to it must not.
  // The base's own setView: an off-screen camera's override keeps its host
  // when given none, and an item's override may throw.
  for (const auto& item : item_group_.recursiveItems()) {
    // The comparison spares an item that has since been given to another view: its link is no
    // longer ours to clear.
    if (item->view() == this) item->GLGraphicsItem::setView(nullptr);
  }
}

void ViewState::addItem(const ItemPtr& item) {
  if (!item) return;
  WriteLocker lock(rw_lock);
  item_group_.addItem(item);
  for (const auto& node : item->treeItems()) {
    node->setView(this);
    if (!node->lights.empty()) {
      light_group_ |= std::vector<ItemPtr>(node->lights.begin(), node->lights.end());
    }
  }
}

void ViewState::addItems(const std::vector<ItemPtr>& items) {
  // The lock is taken once per item, so a frame may be drawn between two of them. Holding it
  // around the loop would deadlock in addItem.
  for (const auto& item : items) addItem(item);
}

void ViewState::removeItem(const ItemPtr& item) {
  if (!item) return;
  WriteLocker lock(rw_lock);
  for (const auto& node : item->treeItems()) {
    item_group_.remove(node);
    node->setView(nullptr);
    if (auto* lit = dynamic_cast<items::LightMixin*>(node.get())) lit->removeAllLight();
  }
}

void ViewState::clear() {
  WriteLocker lock(rw_lock);
  // Links are cleared first, because the walk needs the group still filled.
  for (const auto& node : item_group_.recursiveItems()) node->setView(nullptr);
  item_group_.clear();
}

void ViewState::setBackgroundColor(const std::vector<double>& color) {
  // Parsed before the state lock is taken, so a bad colour throws with bg_color untouched.
  const auto rows = items::make_color(color);
  if (!rows) throw std::invalid_argument("setBackgroundColor needs a colour");
  cv::Mat f;
  rows->row(0).convertTo(f, CV_32F);
  const auto lock = lockState();
  bg_color = {f.at<float>(0), f.at<float>(1), f.at<float>(2), f.at<float>(3)};
}

double ViewState::pixelSize(const Eigen::Vector3d& pos) const {
  const int h = deviceHeight();
  if (h == 0) throw std::domain_error("float division by zero");
  const double point[3] = {pos.x(), pos.y(), pos.z()};
  const auto lock = lockState();
  const std::vector<double> cam = _camera->get_view_matrix() * std::span<const double>(point);
  // In camera space the view looks down -z, so -z is the depth; a point behind the camera counts
  // as depth 0 and gives size 0.
  const double d = std::max(0.0, -cam[2]);
  // The visible height at depth d, divided by the pixel rows: d = 10, a 45 degree field and 800
  // rows give 2 * 10 * tan(22.5°) / 800, about 0.0104.
  return d * 2.0 * std::tan(0.5 * _camera->_fov * std::numbers::pi / 180.0) / h;
}

double ViewState::deviceRatio() const {
  const double w = logicalWidth();
  if (w == 0) throw std::domain_error("float division by zero");
  return logicalHeight() / w;
}

std::array<int, 4> ViewState::getViewport() const { return {0, 0, deviceWidth(), deviceHeight()}; }

void ViewState::updateProjection() {
  const auto lock = lockState();
  // The + 1 keeps the division finite at height 0; 800 x 599 gives 800 / 600.
  _camera->set_proj_matrix({.aspect = logicalWidth() / (logicalHeight() + 1)});
}

void ViewState::onPress(QPointF lpos) {
  press_pos = lpos;
  last_pos = lpos;
  cam_pressed_matrix = _camera->get_view_matrix();
}

void ViewState::onMove(QPointF lpos, Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
  // Only a press starts a drag: a move without one (hover delivery) only
  // records where the pointer is.
  if (!press_pos || !last_pos || !cam_pressed_matrix) {
    last_pos = lpos;
    return;
  }
  const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
  const bool shift = modifiers.testFlag(Qt::ShiftModifier);
  const bool alt = modifiers.testFlag(Qt::AltModifier);
  const auto lock = lockState();
  Matrix4x4 cam_matrix = _camera->get_view_matrix();
  QPointF diff = lpos - *last_pos;
  last_pos = lpos;
  // Shift locks the drag to its dominant axis, measured from the press and applied to the camera
  // as it was then, so changing axis midway leaves nothing of the old one. A total of (30, 10)
  // becomes (30, 0); a tie keeps y.
  if (shift && !alt) {
    cam_matrix = *cam_pressed_matrix;
    diff = lpos - *press_pos;
    if (std::abs(diff.x()) > std::abs(diff.y())) {
      diff.setY(0);
    } else {
      diff.setX(0);
    }
  }
  if (ctrl) diff *= 0.1;
  const double roll = diff.x() / 5;
  // An exact match: with a second button held too, the camera stays still, though last_pos has
  // already advanced.
  if (buttons == Qt::LeftButton) {
    if (alt) {
      _camera->orbit(0, 0, roll, cam_matrix);
    } else {
      _camera->orbit(diff.y(), diff.x(), 0, cam_matrix);
    }
  } else if (buttons == Qt::MiddleButton) {
    _camera->pan(diff.x(), -diff.y(), 0, 0.001, cam_matrix);
  }
}

void ViewState::onWheel(double delta, Qt::KeyboardModifiers modifiers) {
  const auto lock = lockState();
  // The zoom is multiplicative: a delta of 120 scales the field of view by 0.999^120, about 0.887,
  // so 45 becomes about 39.9 degrees.
  if (modifiers.testFlag(Qt::ControlModifier)) {
    // Beyond 1..179 degrees the projection turns degenerate or inside out.
    _camera->_fov = std::clamp(_camera->_fov * std::pow(0.999, delta), 1.0, 179.0);
  } else {
    _camera->pan(0, 0, delta, 0.001);
  }
}

void ViewState::drawFrame(items::Camera& camera, const Color& background) {
  ReadLocker lock(rw_lock);
  glcall::ClearColor(background[0], background[1], background[2], background[3]);
  // glClear obeys the depth mask, so a mask left off by earlier drawing would keep the old depth
  // values.
  glcall::DepthMask(GL_TRUE);
  glcall::Clear(GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
  for (const auto& item : light_group_) {
    if (auto* light = dynamic_cast<items::PointLight*>(item.get())) light->renderShadow();
  }
  light_group_.render(camera);
  item_group_.render(camera);
}

void ViewState::guardedFrame(const std::shared_ptr<GLContext>& context, items::Camera& camera,
                             const Color& background) {
  try {
    // Inside the try, so a failure to enter the context is caught as well.
    ContextScope scope(context);
    drawFrame(camera, background);
  } catch (...) {
    // Qt cannot take an exception from its paint callback.
    printExc();
    utils::printLine(fmt::format("Error while drawing frame: <view object at {}>.",
                                 static_cast<const void*>(this)));
  }
}

std::string formatPose(const Matrix4x4::Vector6d& pose) {
  std::vector<std::string> parts;
  std::size_t width = 0;
  for (int i = 0; i < 6; ++i) {
    parts.push_back(fmt::format("{:.3f}", pose[i]));
    width = std::max(width, parts.back().size());
  }
  // A second pass, since the common width is known only once all six numbers are formatted.
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(width - parts[i].size(), ' ') + parts[i];
  }
  return out + "]";
}

}  // namespace tavixsdk::vistane::views
