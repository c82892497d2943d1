#pragma once

// What every panel item and container carries beside its Qt widget class,
// the row layout function the items share, the panel module's one-time
// set-up, and the guard every user callback runs in.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <QBoxLayout>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWidget>

// <concepts> stays out of these headers: moc cannot parse it.

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::utils::toolbox {

/// What makes a widget a panel item: a label, and the value accessor through
/// which a registry reads and writes any item as a QVariant. Every item
/// class derives from its Qt widget class first and from ToolItem second.
class TAVIX_EXPORT ToolItem {
 public:
  virtual ~ToolItem() = default;

  /// Stores `label` as the item's label (no widget shows the change).
  virtual void set_label(const QString& label);
  /// The label last stored.
  /// \throws std::logic_error when no label was ever stored.
  virtual QString get_label() const;

  /// The item's value in its QVariant form.
  /// \throws std::logic_error (empty message) unless a class provides it.
  virtual QVariant value() const;
  /// Replaces the item's value from its QVariant form.
  /// \throws std::logic_error (empty message) unless a class provides it.
  virtual void setValue(const QVariant& val);

 private:
  std::optional<QString> label_;
};

/// What makes a widget a panel container.
class TAVIX_EXPORT ToolContainer {
 public:
  virtual ~ToolContainer() = default;
  /// Adds `item` at the end of the container's content.
  /// \throws std::logic_error (empty message) unless a class provides it.
  virtual void add_item(QWidget* item);
  /// The container's box layout.
  /// \throws std::logic_error (empty message) unless a class provides it.
  virtual QBoxLayout* get_layout();
};

/// A QHBoxLayout (`horizontal`) or QVBoxLayout installed on `parent`, with
/// the given margins and spacing, holding `widgets` in order; widget i gets
/// stretch factor i of `stretchs` while there is one, else none. The parent
/// owns the layout.
/// \throws std::invalid_argument for a null entry of `widgets`; the widgets
/// before it are in the layout by then.
TAVIX_EXPORT QBoxLayout* create_layout(QWidget* parent, bool horizontal = true,
                                       const QList<QWidget*>& widgets = {},
                                       const QList<int>& stretchs = {},
                                       const QMargins& content_margins = QMargins(0, 0, 0, 0),
                                       int spacing = 0);
// A text where the orientation belongs would silently read as true.
template <class... Rest>
QBoxLayout* create_layout(QWidget* parent, const char* horizontal, Rest&&... rest) = delete;

/// The panel module's one-time set-up: the application style "Fusion", set
/// once per process when the first panel widget is made (also before any
/// application object exists). A style set later by the tool stays.
TAVIX_EXPORT void setupPanelModule();

/// Types C++ would silently turn into an integer where an integer parameter
/// refuses them.
template <class T>
concept NotAnInteger =
    std::is_same_v<std::remove_cvref_t<T>, bool> || std::is_floating_point_v<std::remove_cvref_t<T>>;

/// Runs `body`; an exception it throws is reported with printExc and goes no
/// further, so nothing unwinds into Qt's event loop. Every user callback and
/// every event handler that can fail runs inside it.
TAVIX_EXPORT void runGuarded(const std::function<void()>& body) noexcept;

/// Connects `callback` (when it is set) to `signal` of `sender`, called inside
/// runGuarded with the signal's arguments.
template <class Sender, class Signal, class... Args>
void connectCallback(Sender* sender, Signal signal, std::function<void(Args...)> callback) {
  if (!callback) return;
  QObject::connect(sender, signal, sender, [callback = std::move(callback)](Args... args) {
    runGuarded([&] { callback(args...); });
  });
}

/// Callbacks of the items: a click's checked state, a text, any value.
using ClickCallback = std::function<void(bool)>;
using TextCallback = std::function<void(const QString&)>;
using ValueCallback = std::function<void(const QVariant&)>;

/// The kinds a registry may hand an item's setValue, checked the same way
/// everywhere.
/// \throws std::invalid_argument "<what> must be <kind>, not <type name>".
TAVIX_EXPORT bool boolFromVariant(const QVariant& v, const char* what = "value");
TAVIX_EXPORT QString stringFromVariant(const QVariant& v, const char* what = "value");

}  // namespace tavixsdk::vistane::utils::toolbox
