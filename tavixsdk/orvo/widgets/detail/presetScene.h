#pragma once

// What the viewer widgets' scenes share: the title text, the preset views'
// shadow volume and the check that a widget may be made at all.

#include <memory>
#include <string_view>

#include "tavixsdk/vistane/items/GLTextItem.h"
#include "tavixsdk/vistane/items/light.h"

namespace tavixsdk::orvo::widgets::detail {

/// The title text: font size 300, grey (0.4, 0.4, 0.4, 1), at the origin in
/// world mode, translucent; scaled by 0.12, moved by (2.2, -5.06, 0.05),
/// then turned 90 degrees about its own z.
std::shared_ptr<vistane::items::GLTextItem> makeTitle();

/// The preset views' shadow volume: -3 .. 3 on every side, bias 0.05. It
/// shows only once the light renders shadows, which the scenes leave off.
vistane::items::ShadowSettings presetShadow();

/// \throws std::logic_error "<widget> needs a QApplication: create one
/// before the widget" when the process has none (a widget then aborts the
/// process inside Qt).
void requireApplication(std::string_view widget);

}  // namespace tavixsdk::orvo::widgets::detail
