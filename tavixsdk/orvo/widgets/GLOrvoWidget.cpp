/*
 * Builds the dome sensor's scene in one constructor: view settings, then the items, then the
 * addItem calls. The dome item is created last because it takes the light, and nothing joins the
 * view until it exists, so a failed construction adds nothing.
 */
#include "tavixsdk/orvo/widgets/GLOrvoWidget.h"

#include "tavixsdk/orvo/widgets/detail/presetScene.h"
#include "tavixsdk/vistane/GLGraphicsItem.h"

namespace tavixsdk::orvo::widgets {

namespace vitems = vistane::items;
using vistane::GLGraphicsItem;

// The comma expression calls requireApplication before it yields bg_color, which puts the check
// ahead of the base constructor.
GLOrvoWidget::GLOrvoWidget(QWidget* parent, GLViewOptions options)
    // Checked before the widget base exists: Qt aborts a widget made without
    // an application.
    : vistane::views::GLViewWidget((detail::requireApplication("GLOrvoWidget"), options.bg_color),
                                   parent) {
  // Runs after the base has received bg_color, so this colour replaces it.
  setBackgroundColor({237, 237, 237});
  camera().set_vector6d({0.3, -1.4, -11, 30, -67, -121});

  axis = GLGraphicsItem::create<vitems::GLAxisItem>(
      {}, vitems::AxisOptions{.size = {0.5, 0.5, 0.5}, .tip_size = 0.4, .fix_to_corner = true});

  light = GLGraphicsItem::create<vitems::PointLight>(
      {}, vitems::PointLightOptions{.pos = {5, 10, 10},
                                    .ambient = {0.6, 0.6, 0.6},
                                    .diffuse = {0.6, 0.6, 0.6},
                                    .visible = false,
                                    .directional = true,
                                    .render_shadow = false});
  light->setShadow(detail::presetShadow());

  // The light list is empty on purpose of the scene's layout: only the dome item receives the
  // light.
  grid =
      GLGraphicsItem::create<vitems::GLGridItem>({}, vitems::GridOptions{.size = {20, 20},
                                                                         .spacing = {2, 2},
                                                                         .color = {0.9, 0.9, 0.9},
                                                                         .lineColor = {1, 1, 1},
                                                                         .lineWidth = 3,
                                                                         .lights = {}});
  // The grid lies in its own x-z plane; a quarter turn about x lays it in x-y.
  grid->rotate(90, 1, 0, 0);

  text = detail::makeTitle();

  // The light enters the scene through this list; there is no addItem call for it below.
  sensor = GLGraphicsItem::create<OrvoSensorItem>({}, OrvoSensorItem::Lights{light});

  addItem(text);
  addItem(grid);
  addItem(axis);
  addItem(sensor);
}

GLOrvoWidget::~GLOrvoWidget() = default;

}  // namespace tavixsdk::orvo::widgets
