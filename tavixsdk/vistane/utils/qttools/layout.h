#pragma once

// Box layouts in one call, and sunken separator lines.

#include <initializer_list>
#include <string_view>
#include <vector>

#include <QBoxLayout>
#include <QWidget>

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::qttools {

/// Left, top, right and bottom margins in pixels.
struct ContentMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

/// A QVBoxLayout for `type` "v", a QHBoxLayout for any other text, made for
/// `parent` (installed on it when it has no layout yet; free with a null
/// parent), tight by default (margins 0, spacing 0), holding `widgets` in
/// order: widget i gets element i of `stretchs` while there is one, else no
/// stretch factor; factors beyond the last widget are ignored.
/// \throws std::invalid_argument for a null entry of `widgets`; the widgets
/// before it are in the layout by then.
TAVIX_EXPORT QBoxLayout* create_layout(QWidget* parent, std::string_view type = "v",
                                       const std::vector<QWidget*>& widgets = {},
                                       const std::vector<int>& stretchs = {},
                                       ContentMargins content_margins = {}, int spacing = 0);

/// Appends a sunken QFrame to `layout`: a horizontal line for `type` "h", a
/// vertical one for "v", no shape (it draws nothing, yet takes its place)
/// for anything else. The frame belongs to the layout's widget.
/// \throws std::invalid_argument for a null layout.
TAVIX_EXPORT void add_line(QBoxLayout* layout, std::string_view type = "h");

}  // namespace tavixsdk::vistane::qttools
