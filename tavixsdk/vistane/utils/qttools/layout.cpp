/*
 * Builds a box layout from standard containers by converting them to the panel builder's Qt types
 * and calling its create_layout, and appends separator lines to an existing layout.
 */
#include "tavixsdk/vistane/utils/qttools/layout.h"

#include <stdexcept>

#include <QFrame>
#include <QList>
#include <QMargins>

#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::qttools {

QBoxLayout* create_layout(QWidget* parent, std::string_view type, const std::vector<QWidget*>& widgets,
                          const std::vector<int>& stretchs, ContentMargins content_margins,
                          int spacing) {
  // The panel builder's layout function, with this unit's text orientation
  // (only "v" is vertical).
  return tavixsdk::vistane::utils::toolbox::create_layout(
      parent, type != "v", QList<QWidget*>(widgets.begin(), widgets.end()),
      QList<int>(stretchs.begin(), stretchs.end()),
      QMargins(content_margins.left, content_margins.top, content_margins.right,
               content_margins.bottom),
      spacing);
}

void add_line(QBoxLayout* layout, std::string_view type) {
  if (!layout) throw std::invalid_argument("layout must be a box layout, not None");
  // The frame is made for the layout's own widget; a layout not yet installed has none, so the
  // frame then starts without a parent and gets one when the layout is installed on a widget.
  auto* line = new QFrame(layout->parentWidget());
  if (type == "h") {
    line->setFrameShape(QFrame::HLine);
  } else if (type == "v") {
    line->setFrameShape(QFrame::VLine);
  }
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
}

}  // namespace tavixsdk::vistane::qttools
