/*
 * Assembles a fixed scene in one constructor: camera, axes, light and grid first, then the
 * fingertip item, and last the hand-over to the view. The grid and the fingertip are given the
 * same light object, so it has to exist before either.
 */
#include "tavixsdk/orvo/widgets/GLFingerTipWidget.h"

#include "tavixsdk/orvo/widgets/detail/presetScene.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"

namespace tavixsdk::orvo::widgets {

namespace vitems = vistane::items;
using vistane::GLGraphicsItem;

// The comma expression runs the check, drops its result and yields bg_color as the base's
// argument.
GLFingerTipWidget::GLFingerTipWidget(QWidget* parent, GLViewOptions options)
    // Checked before the widget base exists: Qt aborts a widget made without
    // an application.
    : vistane::views::GLViewWidget(
          (detail::requireApplication("GLFingerTipWidget"), options.bg_color), parent) {
  camera().set_vector6d({0.18, -0.725, -4.76, 11.8, -14.6, -3.5});

  axis = GLGraphicsItem::create<vitems::GLAxisItem>({}, vitems::AxisOptions{.size = {3, 3, 3}});
  ax_fixed =
      GLGraphicsItem::create<vitems::GLAxisItem>({}, vitems::AxisOptions{.fix_to_corner = true});

  light = GLGraphicsItem::create<vitems::PointLight>(
      {}, vitems::PointLightOptions{.pos = {2, 3, 2},
                                    .ambient = {0.5, 0.5, 0.5},
                                    .diffuse = {0.6, 0.6, 0.6},
                                    .specular = {0.14, 0.14, 0.14},
                                    .visible = false,
                                    .directional = true,
                                    .render_shadow = false});
  light->setShadow(detail::presetShadow());

  // The item grid's default plane colour, twice as bright (above 1, kept so).
  grid = GLGraphicsItem::create<vitems::GLGridItem>(
      {}, vitems::GridOptions{.size = {11, 11},
                              .spacing = {0.5, 0.5},
                              .color = {0.78 * 2, 0.71 * 2, 0.6 * 2},
                              .lineColor = {0.4, 0.3, 0.2},
                              .lineWidth = 1,
                              .lights = {light}});
  // Moves the grid along y, perpendicular to its x-z plane; it is not rotated.
  grid->translate(0, -0.5, 0);

  sensor = GLGraphicsItem::create<GLFingerTipItem>(
      {}, std::vector<std::shared_ptr<vitems::PointLight>>{light},
      FingerTipOptions{.grid_size = {30, 40}});

  // Comes after every create call, so a fingertip item that fails to build leaves the view empty.
  // The light is not listed because the items carry it.
  addItems({sensor, axis, ax_fixed, grid});
}

GLFingerTipWidget::~GLFingerTipWidget() = default;

}  // namespace tavixsdk::orvo::widgets
