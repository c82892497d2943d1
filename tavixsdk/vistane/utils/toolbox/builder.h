#pragma once

// ToolBox, the declarative panel builder: a tool opens nested scoped blocks
// (a window; groups and splitters inside it), fills them with labelled
// items, reads and sets their values by label, binds keys and runs the
// loop. Every operation is static and works on one registry per process,
// made on first use and used on the GUI thread only.
//
//   {
//     auto w = ToolBox::window({.label = "Gel", .pos = {20, 30}});
//     {
//       auto g = ToolBox::group({.label = "Image", .horizontal = false});
//       ToolBox::add_image_view({.label = "frame", .img_format = "bgr"});
//       ToolBox::add_process_bar({.label = "index", .value = 0LL, .min_val = 0LL,
//                                 .max_val = 119LL, .step = 1LL});
//     }
//   }
//   ToolBox::add_key_binding(Qt::Key_Space, pause, "pause");
//   ToolBox::exec();

#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <opencv2/core.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/array_item.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/containers.h"
#include "tavixsdk/vistane/utils/toolbox/drag.h"
#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"
#include "tavixsdk/vistane/utils/toolbox/selectors.h"
#include "tavixsdk/vistane/utils/toolbox/views.h"

class QApplication;
class QKeyEvent;

namespace tavixsdk::vistane::utils::toolbox {

namespace detail {
struct NotAList {};
/// The element type of the list forms a required field takes as a braced
/// list ({1LL, 2.5}, {"a", "b"}).
template <class T>
struct ListElement {
  using type = NotAList;
};
template <class E>
struct ListElement<std::vector<E>> {
  using type = E;
};
template <class E>
struct ListElement<PerElement<E>> {
  using type = E;
};
template <>
struct ListElement<QStringList> {
  using type = QString;
};
}  // namespace detail

/// A required field of an options struct: it has no default, so a
/// designated initialiser that leaves it out does not compile.
template <class T>
class Required {
 public:
  template <class U>
    requires std::is_constructible_v<T, U&&>
  Required(U&& value)  // NOLINT: implicit by design
      : value_(std::forward<U>(value)) {}
  Required(std::initializer_list<typename detail::ListElement<T>::type> list)  // NOLINT
      : value_(list) {}
  // Declared so that a field left out (initialised from {}) picks it and
  // fails, instead of the list form taking an empty list.
  Required() = delete;

  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  operator const T&() const { return value_; }  // NOLINT

 private:
  T value_;
};

/// `ToolBox::window`: the window under `label` (also its title), built on
/// first use; the other fields apply only then, except `size`.
struct WindowOptions {
  QString label = QStringLiteral("Toolbox");
  /// With a parent the window is a tool window of it, shown and placed at
  /// the parent's position + `pos` 100 ms after the block is entered.
  QWidget* parent = nullptr;
  int spacing = 5;
  QPoint pos{0, 0};
  std::optional<QSize> size;
  bool frameless = true;
  bool hide = false;
};

/// `ToolBox::group`: a collapsible group, a titled group box (`show`) or a
/// plain group, in that order of precedence.
struct GroupOptions {
  Required<QString> label;
  bool horizontal = true;
  int spacing = 5;
  bool show = true;
  bool collapsible = false;
  bool collapsed = false;
};

/// `ToolBox::splitter`: `stretchs` are applied when the block ends.
struct SplitterOptions {
  bool horizontal = true;
  int spacing = 5;
  std::optional<std::vector<int>> stretchs;
};

struct ButtonOptions {
  Required<QString> label;
  bool value = false;
  bool checkable = false;
  ClickCallback callback;
};

struct CheckBoxOptions {
  Required<QString> label;
  bool value = false;
  ClickCallback callback;
};

struct CheckListOptions {
  Required<QString> label;
  Required<QStringList> items;
  CheckListItem::Selection value;
  bool horizontal = true;
  bool exclusive = true;
  ValueCallback callback;
};

struct ComboOptions {
  Required<QString> label;
  Required<QStringList> items;
  int value = 0;
  TextCallback callback;
};

struct TextEditorOptions {
  Required<QString> label;
  QString value;
  bool editable = true;
  ValueCallback callback;
};

struct SliderOptions {
  Required<QString> label;
  Required<Number> value;
  Required<Number> min_val;
  Required<Number> max_val;
  Required<Number> step;
  int decimals = 0;
  ValueCallback callback;
};

/// `add_array_int` and `add_array_float`.
struct ArrayOptions {
  Required<QString> label;
  Required<NumberTuple> value;
  bool editable = true;
  FormatArg format;
  ValueCallback callback;
  bool horizontal = true;
  bool show_label = true;
};

/// `add_drag_value` and `add_process_bar`.
struct DragValueOptions {
  Required<QString> label;
  Required<Number> value;
  Required<Number> min_val;
  Required<Number> max_val;
  Required<Number> step;
  int decimals = 2;
  std::optional<QString> format;
  ValueCallback callback;
};

struct DragArrayOptions {
  Required<QString> label;
  Required<NumberTuple> value;
  Required<PerElement<Number>> min_val;
  Required<PerElement<Number>> max_val;
  Required<PerElement<Number>> step;
  PerElement<int> decimals = 0;
  PerElement<std::optional<QString>> format = std::nullopt;
  ValueCallback callback;
  bool horizontal = true;
  bool show_label = true;
};

/// `add_directory` and `add_filepath`.
struct PathOptions {
  Required<QString> label;
  QString value;
  TextCallback callback;
};

struct ImageViewOptions {
  Required<QString> label;
  std::optional<cv::Mat> img;
  QSize img_size{400, 300};
  /// "rgb" or "bgr" (the item's own default is "bgr").
  QString img_format = QStringLiteral("rgb");
};

struct LinePlotOptions {
  QString title = QStringLiteral("Line Plot");
  std::optional<std::vector<double>> x_data;
  std::optional<std::vector<double>> y_data;
  QString x_label = QStringLiteral("X");
  QString y_label = QStringLiteral("Y");
  std::optional<std::pair<double, double>> x_range;
  std::optional<std::pair<double, double>> y_range;
  QString series_label = QStringLiteral("Series 1");
  std::optional<PlotColor> color = PlotColor{41, 128, 185};
};

/// An open scoped block: while it lives its container is where items and
/// nested blocks go. Its end (also while an exception unwinds) closes the
/// block; a splitter's first applies its stretch factors.
// (Exported member by member: a class-wide export attribute cannot stand
// beside [[nodiscard]].)
class [[nodiscard]] ContainerBlock {
 public:
  ContainerBlock(const ContainerBlock&) = delete;
  ContainerBlock& operator=(const ContainerBlock&) = delete;
  TAVIX_EXPORT ~ContainerBlock();

  /// The block's container widget (null once destroyed).
  QWidget* widget() const { return widget_; }
  /// The container as `T` (a ToolWindowFrameless, ToolGroupBox ...); null
  /// when it is another kind.
  template <class T>
  T* as() const {
    return qobject_cast<T*>(widget_.data());
  }

 private:
  friend class ToolBox;
  ContainerBlock(QWidget* widget, unsigned long long entry, std::optional<std::vector<int>> stretchs = {});

  QPointer<QWidget> widget_;
  unsigned long long entry_;
  std::optional<std::vector<int>> stretchs_;
};

/// A key binding: the callback and the name print_help shows for it.
struct KeyBinding {
  int key;
  std::function<void()> callback;
  QString name;
};

/// The panel builder. Never instantiated; one registry per process. Every
/// operation runs on the GUI thread.
/// \throws std::logic_error from every operation called off the GUI thread.
class TAVIX_EXPORT ToolBox {
 public:
  ToolBox() = delete;

  /// Qt's key names, for add_key_binding: ToolBox::Key::Key_Space.
  using Key = Qt::Key;

  // -- Scoped blocks --------------------------------------------------------

  /// Opens a window block. Takes the running QApplication, or makes one (kept
  /// until the process ends) when there is none. A new window is shown at
  /// once (without a parent, at `pos`) unless `hide`; a reused one keeps its
  /// place and visibility. Its key presses go to the key bindings.
  /// \throws std::logic_error when the process runs a non-widget application.
  static ContainerBlock window(const WindowOptions& options = {});
  /// Opens a group block inside the current container.
  /// \throws std::out_of_range "list index out of range" when no block is
  /// open; nothing is built.
  static ContainerBlock group(const GroupOptions& options);
  /// Opens a splitter block inside the current container.
  /// \throws as group.
  static ContainerBlock splitter(const SplitterOptions& options = {});

  // -- Registry ---------------------------------------------------------------

  /// Adds `item` to the current container and registers it under `label`,
  /// or `label` + "_<n>" for the n-th repeat of a label.
  /// \throws std::out_of_range "list index out of range" when no block is
  /// open (the label's count stays); std::invalid_argument for a null item.
  static void _add_item(const QString& label, QWidget* item);
  /// The `value` of the item registered under `label`.
  /// \throws std::out_of_range with the label's repr for an unknown one;
  /// std::runtime_error when it was destroyed; std::logic_error when the
  /// entry is no panel item; the item's own errors.
  static QVariant get_value(const QString& label);
  /// Writes the `value` of the item registered under `label`.
  /// \throws as get_value.
  static void set_value(const QString& label, const QVariant& value);
  /// The entry under `label`: an item, a plain widget or a timer.
  /// \throws std::out_of_range, std::runtime_error as get_value.
  static QObject* get_widget(const QString& label);
  /// The window registered under `label`.
  /// \throws std::out_of_range, std::runtime_error as get_value.
  static QWidget* get_window(const QString& label);

  // -- Application loop -------------------------------------------------------

  /// Runs the application's event loop until it ends; returns at once when
  /// no window block has run.
  static void exec();
  /// Whether no registered window is visible (destroyed ones are skipped).
  static bool windowAllClosed();
  /// Closes every registered window; nothing is unregistered.
  static void clean();

  // -- Value-item factories (each returns the item it placed) ---------------
  //
  // A factory needs the application object.
  // \throws std::logic_error before anything is built when none exists;
  // the item's own errors; _add_item's, after which the item is discarded.

  static ButtonItem* add_button(const ButtonOptions& options);
  static CheckBoxItem* add_checkbox(const CheckBoxOptions& options);
  static CheckListItem* add_checklist(const CheckListOptions& options);
  static ComboItem* add_combo(const ComboOptions& options);
  static TextEditorItem* add_text_editor(const TextEditorOptions& options);
  static SliderItem* add_slider(const SliderOptions& options);
  static ArrayTypeItem* add_array_int(const ArrayOptions& options);
  static ArrayTypeItem* add_array_float(const ArrayOptions& options);
  static DragValueItem* add_drag_value(const DragValueOptions& options);
  static ProcessBarItem* add_process_bar(const DragValueOptions& options);
  static DragArrayItem* add_drag_array(const DragArrayOptions& options);
  static DirectorySelectItem* add_directory(const PathOptions& options);
  static PathSelectItem* add_filepath(const PathOptions& options);

  // -- Layout, display and timer factories ------------------------------------

  /// A sunken line: horizontal (for columns) or vertical (for rows).
  /// \throws std::out_of_range "list index out of range" when no block is open.
  static void add_separator(bool horizontal = true);
  /// A spacer `size` pixels long (1 across) in the current container's layout.
  /// \throws as add_separator.
  static void add_spacer(int size, bool horizontal = false);
  /// A stretch of factor `size` in the current container's layout.
  /// \throws as add_separator.
  static void add_stretch(int size = 1);
  /// A label showing `text` (none: `label`), registered under `label`.
  static QLabel* add_text(const QString& label, const std::optional<QString>& text = std::nullopt);
  /// Places the caller's `widget` (the container takes it over) under `label`.
  static void add_widget(const QString& label, QWidget* widget);
  /// A repeating timer owned by `parent` (none: the current container),
  /// entered under `label` itself (replacing an entry, whose timer keeps
  /// running); `callback` runs inside the callback guard.
  /// \throws std::out_of_range "list index out of range" without a parent
  /// and an open block; nothing is made.
  static void add_timer(const QString& label, int interval_ms, std::function<void()> callback,
                        QObject* parent = nullptr);
  template <NotAnInteger I>
  static void add_timer(const QString& label, I interval_ms, std::function<void()> callback,
                        QObject* parent = nullptr) = delete;
  /// An image view (auto-scaling) handed the nearest open ToolWindow, else
  /// the outermost open container.
  /// \throws std::invalid_argument "img_format must be 'rgb' or 'bgr'"
  /// first; then std::out_of_range "list index out of range" when no block
  /// is open, before the view is built.
  static ImageViewItem* add_image_view(const ImageViewOptions& options);
  /// A line plot registered under its title.
  static LinePlotItem* add_line_plot(const LinePlotOptions& options = {});

  // -- Key bindings -------------------------------------------------------------

  /// Binds `key` (a Qt::Key code; modifiers are not part of it) to
  /// `callback`, shown as `name` by print_help. Binding a key again replaces
  /// its callback and name and keeps its place.
  static void add_key_binding(int key, std::function<void()> callback, const QString& name);
  /// The dispatcher every panel window hands its key presses to: runs the
  /// bound callback (inside the callback guard), if any.
  static void keyPressEvent(QKeyEvent* event);
  /// Prints "ToolBox Key Bindings:" and one line per binding, in binding
  /// order: "    - <Qt's key name, or the code>: <name>".
  static void print_help();

  // -- Read-only views of the registry ----------------------------------------

  /// The application object in use (null before the first window block).
  static QApplication* app();
  /// The labels of the registered windows, in registration order.
  static QStringList windowLabels();
  /// The bindings, in binding order.
  static const std::vector<KeyBinding>& KeyBindings();
  /// The number of open blocks.
  static int openBlocks();

 private:
  /// Pushes `container` as the current container and hands out its block.
  static ContainerBlock openBlock(QWidget* container, std::optional<std::vector<int>> stretchs = {});
};

}  // namespace tavixsdk::vistane::utils::toolbox
