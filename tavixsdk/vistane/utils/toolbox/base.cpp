/*
 * Holds the shared base of the panel items: default members that throw unless an item overrides
 * them, the box-layout builder, the one-time style set-up, the exception barrier for slots and
 * strict readers for QVariant values. An item such as the array item runs the set-up on
 * construction, arranges its frame and label through arrayRow, which uses create_layout, and wraps
 * its slots in runGuarded.
 */
#include "tavixsdk/vistane/utils/toolbox/base.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/utils/toolbox/detail/array_row.h"
#include "tavixsdk/vistane/utils/toolbox/detail/variant_name.h"

namespace tavixsdk::vistane::utils::toolbox {

void ToolItem::set_label(const QString& label) { label_ = label; }

QString ToolItem::get_label() const {
  // An unset label throws, while one set to empty text is returned as it is.
  if (!label_) throw std::logic_error("the item has no label");
  return *label_;
}

QVariant ToolItem::value() const { throw std::logic_error(""); }

void ToolItem::setValue(const QVariant&) { throw std::logic_error(""); }

void ToolContainer::add_item(QWidget*) { throw std::logic_error(""); }

QBoxLayout* ToolContainer::get_layout() { throw std::logic_error(""); }

QBoxLayout* create_layout(QWidget* parent, bool horizontal, const QList<QWidget*>& widgets,
                          const QList<int>& stretchs, const QMargins& content_margins, int spacing) {
  QBoxLayout* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(parent))
                                  : static_cast<QBoxLayout*>(new QVBoxLayout(parent));
  layout->setContentsMargins(content_margins);
  layout->setSpacing(spacing);
  for (qsizetype i = 0; i < widgets.size(); ++i) {
    if (widgets[i] == nullptr) {
      throw std::invalid_argument("create_layout: widgets[" + std::to_string(i) + "] is not a widget");
    }
    if (i < stretchs.size()) {
      layout->addWidget(widgets[i], stretchs[i]);
    } else {
      layout->addWidget(widgets[i]);
    }
  }
  return layout;
}

namespace detail {

std::pair<QFrame*, QBoxLayout*> makeInputsFrame(QWidget* item, bool horizontal) {
  // The item owns the frame and the frame owns the layout, so callers delete neither.
  auto* frame = new QFrame(item);
  QBoxLayout* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(frame))
                                  : static_cast<QBoxLayout*>(new QVBoxLayout(frame));
  layout->setContentsMargins(0, 0, 0, 0);
  return {frame, layout};
}

QBoxLayout* arrayRow(QWidget* item, QFrame* frame, const QString& label, bool show_label) {
  // The factors share the row's width 5 to 2 between the inputs and the label.
  if (show_label) return create_layout(item, true, {frame, new QLabel(label, item)}, {5, 2}, QMargins(0, 0, 0, 0), 10);
  return create_layout(item, true, {frame}, {5}, QMargins(0, 0, 0, 0), 10);
}

}  // namespace detail

void setupPanelModule() {
  static std::once_flag once;
  // call_once also makes threads that arrive together wait until the style is set.
  std::call_once(once, [] { QApplication::setStyle(QStringLiteral("Fusion")); });
}

void runGuarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      // Called inside the handler, while the exception is still the current one.
      printExc("Exception in a panel callback");
    } catch (...) {
      // Reporting failed too (out of memory): dropping the report is all
      // that is left, unwinding into Qt is not an option.
    }
  }
}

namespace {

[[noreturn]] void wrongKind(const char* what, const char* kind, const QVariant& v) {
  throw std::invalid_argument(std::string(what) + " must be " + kind + ", not " +
                              detail::variantTypeName(v));
}

}  // namespace

bool boolFromVariant(const QVariant& v, const char* what) {
  // The exact type is required, since toBool would also accept the number 1 or the text "true".
  if (v.metaType().id() != QMetaType::Bool) wrongKind(what, "bool", v);
  return v.toBool();
}

QString stringFromVariant(const QVariant& v, const char* what) {
  // toString would turn the number 5 into "5"; here it is refused.
  if (v.metaType().id() != QMetaType::QString) wrongKind(what, "a text", v);
  return v.toString();
}

}  // namespace tavixsdk::vistane::utils::toolbox
