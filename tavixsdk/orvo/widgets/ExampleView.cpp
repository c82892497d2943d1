/*
 * Builds a 3D scene around the sensor item that fits the sensor's type, then lets a 10 ms timer
 * call the application's callback and request a repaint. Inside the callback the setters pass
 * arrays through ops_ to the same item the view draws. Construction order matters: the sensor is
 * checked first, the application object exists before the widget base, and the scene is complete
 * before the timer is added. create2d moves the view into a panel window, after which show also
 * has to show that window.
 */
#include "tavixsdk/orvo/widgets/ExampleView.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tavixsdk/orvo/widgets/detail/presetScene.h"
#include "tavixsdk/orvo/widgets/detail/sensorItemOps.h"
#include "tavixsdk/tavixInterface/sensor/TavixSensor.h"
#include "tavixsdk/tavixInterface/sensorEnum.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/colormap.h"
#include "tavixsdk/vistane/utils/toolbox/builder.h"

namespace tavixsdk::orvo::widgets {

namespace {

using tavixInterface::OutputType;
using vistane::GLGraphicsItem;
using vistane::utils::toolbox::ToolBox;
namespace vitems = vistane::items;

// Returns the reference it was given, so the check can sit inside a constructor's arguments, right
// before the pointer is dereferenced.
const std::shared_ptr<tavixInterface::Sensor>& requireSensor(const std::shared_ptr<tavixInterface::Sensor>& sensor) {
  if (!sensor) throw std::invalid_argument("ExampleView needs a sensor, got None");
  return sensor;
}

// The kit's enumeration, read only once the sensor is known to be there
// (arguments of one call are evaluated in no set order).
const tavixInterface::SensorTypes& kitTypesFor(const std::shared_ptr<tavixInterface::Sensor>& sensor) {
  requireSensor(sensor);
  return tavixInterface::sensorTypes();
}

// One value without an OutputType fails the whole list; otherwise order and duplicates are kept.
std::vector<OutputType> outputTypesOf(const std::vector<tavixsdk::utils::Value>& values) {
  std::vector<OutputType> types;
  types.reserve(values.size());
  for (const auto& v : values) {
    const auto t = tavixInterface::outputTypeOf(v);
    if (!t) throw std::invalid_argument("All arguments must be of type {Sensor.OutputType}");
    types.push_back(*t);
  }
  return types;
}

// The member's name ("Depth") through the core's function: the enumeration's
// table stays in the core library.
QString memberName(OutputType type) {
  const std::string text = tavixInterface::outputTypeString(type);
  // In "A.Depth" the dot is at index 1, so the text from index 2 is kept. Without a dot, npos + 1
  // wraps to 0 and the whole text stays.
  return QString::fromStdString(text.substr(text.find('.') + 1));
}

QWidget* requireParent(QWidget* parent) {
  if (!parent) throw std::invalid_argument("View2d() missing 1 required keyword-only argument: 'parent'");
  return parent;
}

}  // namespace

QApplicationFirst::QApplicationFirst(std::string_view user) : app(&vistane::sharedQApplication(user)) {}

// The sensor is copied here, not moved: the other two arguments read the same parameter, and a
// move evaluated before them would leave them a null pointer.
ExampleView::ExampleView(std::shared_ptr<tavixInterface::Sensor> sensor, ExampleViewOptions options)
    : ExampleView(sensor, requireSensor(sensor)->sensor_type(), kitTypesFor(sensor), std::move(options)) {}

// Bases are constructed in the order the class declaration lists them, so QApplicationFirst has to
// stay ahead of GLViewWidget there; reordering this list changes nothing.
ExampleView::ExampleView(std::shared_ptr<tavixInterface::Sensor> sensor_, const tavixInterface::SensorType& type,
                         const tavixInterface::SensorTypes& types, ExampleViewOptions options)
    : QApplicationFirst("ExampleView"),
      vistane::views::GLViewWidget(kDefaultBackground, nullptr),
      sensor(std::move(sensor_)),
      options_(std::move(options)) {
  initUI(type, types);
  // Added last, so a tick finds ops_ and the items in place. The lambda holds a bare this, so the
  // timer must not outlive the view.
  ToolBox::add_timer("timer", 10, [this] { onTimeout(); }, this);
}

// Defaulted here because the header only declares SensorItemOps, and unique_ptr needs the complete
// type to delete it.
ExampleView::~ExampleView() = default;

void ExampleView::initUI(const tavixInterface::SensorType& type, const tavixInterface::SensorTypes& types) {
  setBackgroundColor({237, 237, 237});
  camera().set_vector6d({-0.17, -2.948, -10.364, -82.569, -63.994, -5.507});

  axis = GLGraphicsItem::create<vitems::GLAxisItem>({}, vitems::AxisOptions{.size = {3, 3, 3}});
  // Hidden but still created, so the application can switch it on through the axis member.
  axis->setVisible(false);

  text = detail::makeTitle();

  // Handed to the sensor item below and not added to the view as an item of its own.
  light = GLGraphicsItem::create<vitems::PointLight>(
      {}, vitems::PointLightOptions{.pos = {5, 10, 10},
                                    .ambient = {0.8, 0.8, 0.8},
                                    .diffuse = {0.5, 0.5, 0.5},
                                    .specular = {0.2, 0.2, 0.2},
                                    .visible = false,
                                    .directional = true,
                                    .render_shadow = false});

  griditem = GLGraphicsItem::create<vitems::GLGridItem>(
      {}, vitems::GridOptions{.size = {20, 20},
                              .spacing = {2, 2},
                              .color = {0.89, 0.89, 0.9},
                              .lineColor = {0.97, 0.97, 0.97},
                              .lineWidth = 4});
  // The grid lies in its own x-z plane; the quarter turn about x lays it in x-y.
  griditem->rotate(90, 1, 0, 0);

  // The kind is settled and the item built before the first addItem, so a failure in either leaves
  // the scene empty. The same kind must go to both calls, since the wrapper has to match the item
  // it wraps.
  const detail::ItemKind kind = detail::itemKindFor(type, types);
  orvo_sensor = detail::makeSensorItem(kind, light);
  ops_ = detail::wrapItem(kind, orvo_sensor);

  // Only the adding is skipped on aarch64: text, griditem and axis are still valid pointers there.
  if (options_.machine != "aarch64") {
    addItem(text);
    addItem(griditem);
    addItem(axis);
  }
  addItem(orvo_sensor);
}

void ExampleView::setCallback(std::function<void()> function) { _callback_func = std::move(function); }

// Without a callback a tick is just a repaint request.
void ExampleView::onTimeout() {
  if (_callback_func) {
    try {
      _callback_func();
    } catch (...) {
      // Printed once while the same failure repeats every tick; a tick that
      // passes, or another failure, prints again.
      if (failures_.remember(std::current_exception())) {
        vistane::printExc("ExampleView: the callback failed; the view is not repainted");
      }
      return;
    }
    failures_.clear();
  }
  requestUpdate();
}

void ExampleView::show() {
  // Qualified, because a plain show() would call this method again.
  QWidget::show();
  QWidget* top = window();
  // After create2d the view is a child, and showing a child does not show its hidden window.
  // Before that, window() is the view itself.
  if (top != this && !top->isVisible()) top->show();
  QApplication::exec();
}

// The constructor has filled ops_ before a setter can be called, so the setters dereference it
// without a test.
void ExampleView::setDepth(const cv::Mat& depth) { detail::setDepth(*ops_, depth); }

void ExampleView::setMarker(const cv::Mat& marker3d) { detail::setMarker(*ops_, marker3d); }

void ExampleView::setMarkerFlow(const cv::Mat& marker_init, const cv::Mat& marker3d) {
  detail::setMarkerFlow(*ops_, marker_init, marker3d);
}

void ExampleView::setMarkerUnorder(const cv::Mat& marker_unordered) {
  detail::setMarkerUnorder(*ops_, marker_unordered);
}

void ExampleView::setForceFlow(const cv::Mat& force, const cv::Mat& res_force, const cv::Mat& mesh_init) {
  detail::setForceFlow(*ops_, force, res_force, mesh_init);
}

std::shared_ptr<ExampleView::View2d> ExampleView::create2d(const std::vector<OutputType>& types) {
  // Assigned only after the new View2d is complete: if its construction throws, _view2d keeps the
  // former one.
  _view2d = std::make_shared<View2d>(types, this);
  return _view2d;
}

std::shared_ptr<ExampleView::View2d> ExampleView::create2d(const std::vector<tavixsdk::utils::Value>& types) {
  _view2d = std::make_shared<View2d>(types, this);
  return _view2d;
}

// Both checks finish before the delegated constructor builds anything. With a bad value and a null
// parent together, which error is thrown is not fixed.
ExampleView::View2d::View2d(const std::vector<tavixsdk::utils::Value>& types, QWidget* parent)
    : View2d(outputTypesOf(types), requireParent(parent)) {}

ExampleView::View2d::View2d(const std::vector<OutputType>& types, QWidget* parent) {
  // Checked again because callers with typed lists arrive here directly.
  requireParent(parent);
  const QSize size(1100, 600);
  QWidget* group = nullptr;
  {
    // Both builder objects stay alive while the views are added; the end of the block destroys
    // them, view_group first, before any size is measured.
    auto window = ToolBox::window({.label = QStringLiteral("tb"), .size = size});
    auto view_group = ToolBox::group({.label = QStringLiteral("view"), .horizontal = true, .show = false});
    for (const OutputType t : types) {
      // A type listed twice gets two views, but the map keeps only the later one, so setData
      // cannot reach the first.
      winlist[t] = ToolBox::add_image_view({.label = memberName(t),
                                            .img_size = QSize(300, 500),
                                            .img_format = QStringLiteral("bgr")});
    }
    ToolBox::add_widget(QStringLiteral("3d_view"), parent);
    // Read after add_widget, once the view has its new parent in the panel.
    group = parent->parentWidget();
  }
  // The panel window keeps its height at its content's minimum, and neither
  // the 3D view nor an image view without an image asks for any: the group's
  // minimum makes up the height the window was asked for, so the view is not
  // squashed into the title bar's height.
  QWidget* window = group ? group->window() : nullptr;
  if (window && window != group) {
    // With a minimum hint of 150, 600 - 150 = 450 becomes the group's minimum height; a hint of
    // 600 or more leaves the group alone.
    const int missing = size.height() - window->minimumSizeHint().height();
    if (missing > 0) group->setMinimumHeight(missing);
    window->resize(size);
  }
}

void ExampleView::View2d::setData(OutputType name, const cv::Mat& img) {
  const auto it = winlist.find(name);
  if (it == winlist.end()) throw std::out_of_range(tavixInterface::outputTypeString(name));
  // The QPointer turns null when Qt deletes the view, while its map entry remains.
  if (!it->second) {
    throw std::runtime_error("the image view of " + tavixInterface::outputTypeString(name) + " was destroyed");
  }
  if (name != OutputType::Depth) {
    // An empty image is skipped without an error, so the view keeps its last picture.
    if (!img.empty()) it->second->setData(img);
    return;
  }
  if (img.empty() || img.dims != 2 || img.channels() != 1) {
    throw std::invalid_argument(fmt::format("img must be a two-dimensional depth map for {}",
                                            tavixInterface::outputTypeString(name)));
  }
  cv::Mat bgr;
  // The views were created for BGR, hence the channel swap after the colour map.
  cv::cvtColor(vistane::utils::cm::jet(img), bgr, cv::COLOR_RGB2BGR);
  // Scales the local matrix, so the caller's img keeps its values; a channel of 1 becomes 255.
  bgr *= 255;
  it->second->setData(bgr);
}

}  // namespace tavixsdk::orvo::widgets
