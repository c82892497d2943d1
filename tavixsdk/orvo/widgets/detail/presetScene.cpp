/*
 * Builds the title item and the shadow volume that the viewer scenes share, and stops a widget
 * early, with a readable exception, when Qt has no application object for it.
 */
#include "tavixsdk/orvo/widgets/detail/presetScene.h"

#include <stdexcept>
#include <string>

#include <QApplication>

#include "tavixsdk/vistane/GLGraphicsItem.h"

namespace tavixsdk::orvo::widgets::detail {

namespace vitems = vistane::items;

std::shared_ptr<vitems::GLTextItem> makeTitle() {
  auto text = vistane::GLGraphicsItem::create<vitems::GLTextItem>(
      {}, vitems::TextOptions{.text = "Tavix Tactile Sensor",
                              .pos = {0, 0, 0},
                              .color = {0.4, 0.4, 0.4, 1},
                              .fontsize = 300,
                              .mode = "world",
                              .glOptions = std::string("translucent")});
  text->scale(0.12, 0.12, 0.12);
  text->translate(2.2, -5.06, 0.05);
  // The last argument makes the turn local, so the text spins in place; a turn about the scene's
  // axis would swing it around the origin.
  text->rotate(90, 0, 0, 1, true);
  return text;
}

vitems::ShadowSettings presetShadow() {
  return {.left = -3, .right = 3, .bottom = -3, .top = 3, .near = -3, .far = 3, .bias = 0.05};
}

void requireApplication(std::string_view widget) {
  // qobject_cast gives null for a null instance and for a plain QCoreApplication, so both end in
  // the exception.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw std::logic_error(std::string(widget) +
                           " needs a QApplication: create one before the widget");
  }
}

}  // namespace tavixsdk::orvo::widgets::detail
