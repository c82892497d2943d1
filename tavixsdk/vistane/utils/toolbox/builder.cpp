/*
 * Builds Qt panels from nested scoped blocks and keeps the process-wide registry behind them.
 * Opening a window, group or splitter pushes its container onto a stack; an item factory builds
 * its widget, places it in the container on top and records it under its label, and a block's
 * destructor takes its own stack entry off again. The first block must be a window, because
 * groups, splitters and items need a container that is already open, and because opening a window
 * obtains the application object. Values are later read and written by label through the ToolItem
 * side of the recorded object. Key presses from the windows go to one shared list of bindings.
 */
#include "tavixsdk/vistane/utils/toolbox/builder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QFrame>
#include <QHash>
#include <QKeyEvent>
#include <QMetaEnum>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QThread>
#include <QTimer>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/qapplication.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

// One open block. The id names the entry whatever its position, so a block can find its own entry
// even when it is not on top. The widget may become null while the entry stays, until the block
// ends.
struct StackEntry {
  unsigned long long id;
  QPointer<QWidget> widget;
};

// The registry. Entries are QPointers: a window destroyed with its parent,
// or an item with its window, reads as null and is never dereferenced.
struct State {
  // Holds one entry per label: reopening a window, or rebuilding a destroyed one, reuses its
  // entry.
  std::vector<std::pair<QString, QPointer<QWidget>>> windows;  // registration order
  // The values are QObjects rather than QWidgets because timers are entered here beside the
  // widgets.
  QHash<QString, QPointer<QObject>> items;
  std::vector<StackEntry> stack;  // outermost first
  QPointer<QApplication> app;
  std::vector<KeyBinding> bindings;  // binding order
  // How often _add_item has taken each label. Counts never go down, so a key suffix is not handed
  // out again after its item is destroyed. Timers are not counted.
  QHash<QString, long long> labelCount;
  // Only ever increases, so a block that ends late cannot match the entry of a newer block.
  unsigned long long nextEntry = 0;
  // The application whose end deletes the windows without a parent.
  const QCoreApplication* cleanupFor = nullptr;
};

// Made on first use and never destroyed: static destruction runs after the
// application may be gone, and nothing here may touch Qt then.
State& state() {
  static State* const s = new State();
  return *s;
}

std::string repr(const QString& label) { return tavixsdk::utils::strRepr(label.toStdString()); }

// Compares the calling thread with the one the application object lives in. With no application
// object there is nothing to compare, and the check passes.
void requireGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app != nullptr && QThread::currentThread() != app->thread()) {
    throw std::logic_error("ToolBox is used on the GUI thread only");
  }
}

// Qt aborts the process when a widget is made without the application
// object; a factory fails cleanly instead.
void requireApplication() {
  // The cast also turns away an application object that is not a QApplication, since widgets need
  // that class and not just a QCoreApplication.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    throw std::logic_error("a panel widget needs the QApplication: enter a ToolBox::window block first");
  }
}

// Deleting a widget after its application is gone crashes; the windows the
// registry owns go while the application still exists.
void deleteOwnedWindows() {
  State& s = state();
  for (auto& [label, window] : s.windows) {
    // A window with a parent is left for that parent to delete. Deleting a window turns its
    // QPointer null, so the entry stays in the list but is skipped or rebuilt by later calls.
    if (window && window->parentWidget() == nullptr) delete window.data();
  }
  // Lets takeApplication register the routine again for a later application object, even one made
  // at the same address.
  s.cleanupFor = nullptr;
}

// Registers the clean-up once per application object: opening ten windows under one application
// adds a single post routine.
QApplication* takeApplication(State& s) {
  QApplication* app = &sharedQApplication("ToolBox");
  if (s.cleanupFor != app) {
    qAddPostRoutine(&deleteOwnedWindows);
    s.cleanupFor = app;
  }
  return app;
}

// The container on top of the stack, seen through its ToolContainer base. An empty stack and a
// destroyed container give different exceptions, and callers rely on both being thrown before they
// build or count anything.
ToolContainer* currentContainer(State& s) {
  if (s.stack.empty()) throw std::out_of_range("list index out of range");
  QWidget* widget = s.stack.back().widget;
  if (widget == nullptr) throw std::logic_error("the current container was destroyed");
  return dynamic_cast<ToolContainer*>(widget);
}

// The window a collapsible group or an image view is handed: the nearest
// open ToolWindow, else the outermost open container.
QWidget* enclosingWindow(State& s) {
  if (s.stack.empty()) throw std::out_of_range("list index out of range");
  // Walks from the innermost block outwards. An entry whose widget was destroyed casts to null and
  // is passed over.
  for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) {
    if (qobject_cast<ToolWindow*>(it->widget.data()) != nullptr) return it->widget;
  }
  return s.stack.front().widget;
}

// Adds a container built for a block to the current one, which owns it then.
template <class T>
QWidget* placeIn(ToolContainer* parent, std::unique_ptr<T> built) {
  // The container is released only after add_item returns; if that throws, the unique_ptr still
  // deletes it and no block is opened.
  parent->add_item(built.get());
  return built.release();
}

// The shared path of the item factories: check the thread and application, construct, register,
// then give up ownership. If the constructor or _add_item throws, nothing leaks, because the
// unique_ptr holds the item until the last line.
template <class T, class... Args>
T* buildItem(const QString& label, Args&&... args) {
  requireGuiThread();
  requireApplication();
  auto item = std::make_unique<T>(std::forward<Args>(args)...);
  ToolBox::_add_item(label, item.get());
  return item.release();  // its container owns it now
}

// valueToKey returns null for a code that is not a Qt::Key enumerator, and the number is printed
// instead.
std::string keyName(int key) {
  const char* name = QMetaEnum::fromType<Qt::Key>().valueToKey(key);
  return name != nullptr ? std::string(name) : std::to_string(key);
}

// Tells an unknown label (out_of_range) from one whose object has since been destroyed
// (runtime_error). constFind keeps a failed lookup from adding an entry.
QObject* lookupItem(const QString& label) {
  State& s = state();
  const auto it = s.items.constFind(label);
  if (it == s.items.cend()) throw std::out_of_range(repr(label));
  if (it->isNull()) throw std::runtime_error("the widget registered as " + repr(label) + " was destroyed");
  return it->data();
}

ToolItem* lookupValueItem(const QString& label) {
  QObject* entry = lookupItem(label);
  // A cross-cast from QObject to the separate ToolItem base. It yields null for entries such as
  // the QLabel of add_text or a timer, and the message then names the Qt class, as in 'QLabel'
  // object has no attribute 'value'.
  auto* item = dynamic_cast<ToolItem*>(entry);
  if (item == nullptr) {
    throw std::logic_error(std::string("'") + entry->metaObject()->className() +
                           "' object has no attribute 'value'");
  }
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocks

ContainerBlock::ContainerBlock(QWidget* widget, unsigned long long entry, std::optional<std::vector<int>> stretchs)
    : widget_(widget), entry_(entry), stretchs_(std::move(stretchs)) {}

// The stretch factors wait until here because the splitter's children are added while the block is
// open. A splitter destroyed in the meantime reads as null and is skipped, but its stack entry is
// still removed.
ContainerBlock::~ContainerBlock() {
  if (stretchs_) {
    if (auto* splitter = qobject_cast<ToolSplitter*>(widget_.data())) splitter->set_stretchs(*stretchs_);
  }
  auto& stack = state().stack;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->id == entry_) {
      // A reverse iterator's base lies one past the element it names, hence the step. With three
      // entries and a match on the last, it.base() is the end and std::next(it).base() is index 2,
      // the entry to erase.
      stack.erase(std::next(it).base());
      break;
    }
  }
}

// The block and its stack entry share the id, which is how the destructor finds the entry. The
// block is returned without a copy or move, so the destructor runs once per entry.
ContainerBlock ToolBox::openBlock(QWidget* container, std::optional<std::vector<int>> stretchs) {
  State& s = state();
  const unsigned long long id = s.nextEntry++;
  s.stack.push_back({id, container});
  return ContainerBlock(container, id, std::move(stretchs));
}

namespace {

// A new window without a parent is placed and shown at once; one with a
// parent shows the parent now and is placed relative to it 100 ms later,
// from the event loop, reading the parent's position then.
void placeWindow(QWidget* window, QWidget* parent, QPoint pos, bool hide) {
  if (parent == nullptr) {
    window->move(pos);
    window->setVisible(!hide);
    return;
  }
  parent->show();
  const QPointer<QWidget> guarded_parent(parent);
  // The window is the timer's context object, so the call is dropped if the window is destroyed
  // within the 100 ms. With the parent at (200, 100) by then and pos (20, 30), the window moves to
  // (220, 130).
  QTimer::singleShot(100, window, [window, guarded_parent, pos, hide] {
    if (guarded_parent) window->move(guarded_parent->pos() + pos);
    window->setVisible(!hide);
  });
}

}  // namespace

// Reuses the window registered under the label, or builds it, and then pushes it as the current
// container. The application is obtained first because constructing a widget without one aborts
// the process.
ContainerBlock ToolBox::window(const WindowOptions& options) {
  requireGuiThread();
  State& s = state();
  s.app = takeApplication(s);

  auto registered = std::find_if(s.windows.begin(), s.windows.end(),
                                 [&](const auto& entry) { return entry.first == options.label; });
  QWidget* window = registered != s.windows.end() ? registered->second.data() : nullptr;
  if (window == nullptr) {
    // New, or the registered one was destroyed with its parent.
    if (options.frameless) {
      window = new ToolWindowFrameless(options.parent, options.label, options.spacing);
    } else {
      window = new ToolWindow(options.parent, options.label, options.spacing);
    }
    placeWindow(window, options.parent, options.pos, options.hide);
    if (registered != s.windows.end()) {
      // Refilling the old entry keeps its place in the registration order and leaves a single
      // entry for the label.
      registered->second = window;
    } else {
      s.windows.emplace_back(options.label, window);
    }
  }

  // Neither step can fail, so doing them before the push leaves nothing to
  // undo.
  if (options.size) window->resize(*options.size);
  // The hook is set on each entry, for new and reused windows alike. Both window classes are tried
  // because each has its own setKeyHook call here.
  if (auto* frameless = qobject_cast<ToolWindowFrameless*>(window)) {
    frameless->setKeyHook(&ToolBox::keyPressEvent);
  } else if (auto* framed = qobject_cast<ToolWindow*>(window)) {
    framed->setKeyHook(&ToolBox::keyPressEvent);
  }
  return openBlock(window);
}

// Opens a group in the current container. The label goes only to the collapsible and titled forms,
// and no form is entered in the item registry, so get_widget does not find a group by its label.
ContainerBlock ToolBox::group(const GroupOptions& options) {
  requireGuiThread();
  State& s = state();
  if (options.collapsible) {
    // Both lookups come before the group is constructed, so an empty stack throws with nothing
    // built.
    QWidget* window = enclosingWindow(s);
    ToolContainer* parent = currentContainer(s);
    return openBlock(placeIn(parent, std::make_unique<ToolCollapsibeGroup>(*options.label, options.horizontal,
                                                                           QMargins(5, 15, 5, 15),
                                                                           options.spacing, options.collapsed,
                                                                           window)));
  }
  ToolContainer* parent = currentContainer(s);
  if (options.show) {
    return openBlock(placeIn(parent, std::make_unique<ToolGroupBox>(*options.label, options.horizontal,
                                                                    QMargins(5, 15, 5, 15), options.spacing)));
  }
  return openBlock(placeIn(parent, std::make_unique<ToolGroup>(options.horizontal, options.spacing)));
}

ContainerBlock ToolBox::splitter(const SplitterOptions& options) {
  requireGuiThread();
  State& s = state();
  ToolContainer* parent = currentContainer(s);
  return openBlock(placeIn(parent, std::make_unique<ToolSplitter>(options.horizontal, options.spacing)),
                   options.stretchs);
}

// ---------------------------------------------------------------------------
// Registry

void ToolBox::_add_item(const QString& label, QWidget* item) {
  requireGuiThread();
  if (item == nullptr) throw std::invalid_argument("_add_item: item is not a widget");
  State& s = state();
  // The container is taken before the label is counted, so a failed call
  // does not shift the keys of later items.
  ToolContainer* container = currentContainer(s);
  const long long n = s.labelCount.value(label, 0);
  // The first use of a label keeps it unchanged and repeats get a suffix: adding "Gain" three
  // times gives the keys "Gain", "Gain_1" and "Gain_2".
  const QString key = n > 0 ? label + QLatin1Char('_') + QString::number(n) : label;
  s.labelCount[label] = n + 1;
  container->add_item(item);
  // Entered only once the container has accepted the item. If add_item throws, buildItem deletes
  // the item and no key refers to it.
  s.items.insert(key, item);
}

QVariant ToolBox::get_value(const QString& label) {
  requireGuiThread();
  return lookupValueItem(label)->value();
}

void ToolBox::set_value(const QString& label, const QVariant& value) {
  requireGuiThread();
  lookupValueItem(label)->setValue(value);
}

QObject* ToolBox::get_widget(const QString& label) {
  requireGuiThread();
  return lookupItem(label);
}

// Labels are unique in the list, so the first match decides: either the window or the error for a
// destroyed one.
QWidget* ToolBox::get_window(const QString& label) {
  requireGuiThread();
  for (const auto& [name, window] : state().windows) {
    if (name != label) continue;
    if (window.isNull()) throw std::runtime_error("the window registered as " + repr(label) + " was destroyed");
    return window;
  }
  throw std::out_of_range(repr(label));
}

// ---------------------------------------------------------------------------
// Loop

void ToolBox::exec() {
  // The application pointer is set by window() and turns null when the application is destroyed.
  // In both null cases this returns without starting a loop.
  requireGuiThread();
  if (state().app.isNull()) return;
  QApplication::exec();
}

// True also when no window was ever registered. A hidden window counts as closed, and so does a
// window with a parent until its delayed placement shows it.
bool ToolBox::windowAllClosed() {
  requireGuiThread();
  for (const auto& [label, window] : state().windows) {
    if (window && window->isVisible()) return false;
  }
  return true;
}

void ToolBox::clean() {
  requireGuiThread();
  // A copy: closing runs event handlers that may open more windows.
  const auto windows = state().windows;
  for (const auto& [label, window] : windows) {
    // The copied QPointers still follow their windows, so one destroyed by an earlier close in
    // this loop is skipped.
    if (window) window->close();
  }
}

// ---------------------------------------------------------------------------
// Value-item factories

ButtonItem* ToolBox::add_button(const ButtonOptions& o) {
  // The label is passed twice, here and in the similar factories: first as the registry key, then
  // to the item's constructor. For a repeated label only the key gets the suffix.
  return buildItem<ButtonItem>(*o.label, *o.label, o.value, o.checkable, o.callback);
}

CheckBoxItem* ToolBox::add_checkbox(const CheckBoxOptions& o) {
  return buildItem<CheckBoxItem>(*o.label, *o.label, o.value, o.callback);
}

CheckListItem* ToolBox::add_checklist(const CheckListOptions& o) {
  return buildItem<CheckListItem>(*o.label, *o.label, *o.items, o.value, o.horizontal, o.exclusive, o.callback);
}

ComboItem* ToolBox::add_combo(const ComboOptions& o) {
  return buildItem<ComboItem>(*o.label, *o.label, *o.items, o.value, o.callback);
}

TextEditorItem* ToolBox::add_text_editor(const TextEditorOptions& o) {
  return buildItem<TextEditorItem>(*o.label, *o.label, o.value, o.editable, o.callback);
}

SliderItem* ToolBox::add_slider(const SliderOptions& o) {
  return buildItem<SliderItem>(*o.label, *o.label, *o.value, *o.min_val, *o.max_val, *o.step, o.decimals,
                               o.callback);
}

ArrayTypeItem* ToolBox::add_array_int(const ArrayOptions& o) {
  // The integer and floating factories differ only in the element type they pass.
  return buildItem<ArrayTypeItem>(*o.label, *o.label, *o.value, ElementType::Integer, o.editable, o.format,
                                  o.callback, o.horizontal, o.show_label);
}

ArrayTypeItem* ToolBox::add_array_float(const ArrayOptions& o) {
  return buildItem<ArrayTypeItem>(*o.label, *o.label, *o.value, ElementType::Floating, o.editable, o.format,
                                  o.callback, o.horizontal, o.show_label);
}

DragValueItem* ToolBox::add_drag_value(const DragValueOptions& o) {
  return buildItem<DragValueItem>(*o.label, *o.label, *o.value, *o.min_val, *o.max_val, *o.step, o.decimals,
                                  o.format, o.callback);
}

ProcessBarItem* ToolBox::add_process_bar(const DragValueOptions& o) {
  return buildItem<ProcessBarItem>(*o.label, *o.label, *o.value, *o.min_val, *o.max_val, *o.step, o.decimals,
                                   o.format, o.callback);
}

DragArrayItem* ToolBox::add_drag_array(const DragArrayOptions& o) {
  return buildItem<DragArrayItem>(*o.label, *o.label, *o.value, *o.min_val, *o.max_val, *o.step, o.decimals,
                                  o.format, o.callback, o.horizontal, o.show_label);
}

DirectorySelectItem* ToolBox::add_directory(const PathOptions& o) {
  return buildItem<DirectorySelectItem>(*o.label, *o.label, o.value, o.callback);
}

PathSelectItem* ToolBox::add_filepath(const PathOptions& o) {
  return buildItem<PathSelectItem>(*o.label, *o.label, o.value, o.callback);
}

// ---------------------------------------------------------------------------
// Layout, display and timer factories

void ToolBox::add_separator(bool horizontal) {
  requireGuiThread();
  requireApplication();
  ToolContainer* container = currentContainer(state());
  // The line is not registered, so it has no label and cannot be looked up later. Until the
  // container has accepted it, the unique_ptr deletes it on an exception.
  auto line = std::make_unique<QFrame>();
  line->setFrameShape(horizontal ? QFrame::HLine : QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  container->add_item(line.get());
  line.release();
}

// The size runs along the chosen direction: a size of 20 with the default direction gives an item
// 1 wide and 20 high. The Minimum policy makes that a lower bound, so the layout may stretch it. A
// spacer is no widget, so the application check is not needed.
void ToolBox::add_spacer(int size, bool horizontal) {
  requireGuiThread();
  ToolContainer* container = currentContainer(state());
  const int width = horizontal ? size : 1;
  const int height = horizontal ? 1 : size;
  // get_layout runs before the spacer is allocated, so nothing leaks if it throws. The layout then
  // owns the spacer.
  container->get_layout()->addItem(new QSpacerItem(width, height, QSizePolicy::Minimum, QSizePolicy::Minimum));
}

void ToolBox::add_stretch(int size) {
  requireGuiThread();
  currentContainer(state())->get_layout()->addStretch(size);
}

// Only an absent text falls back to the label; an empty string shows an empty QLabel. The result
// is no ToolItem, so get_value and set_value throw for it.
QLabel* ToolBox::add_text(const QString& label, const std::optional<QString>& text) {
  return buildItem<QLabel>(label, text.value_or(label));
}

// Skips buildItem because the widget already exists. When no block is open the call throws and the
// widget stays with the caller.
void ToolBox::add_widget(const QString& label, QWidget* widget) { _add_item(label, widget); }

void ToolBox::add_timer(const QString& label, int interval_ms, std::function<void()> callback, QObject* parent) {
  requireGuiThread();
  if (!callback) throw std::invalid_argument("add_timer: callback is empty");
  State& s = state();
  if (parent == nullptr) {
    // Called for its exceptions alone: it rejects an empty stack and a destroyed container, so the
    // parent taken next is a live widget.
    currentContainer(s);  // fails when no block is open
    parent = s.stack.back().widget;
  }
  auto* timer = new QTimer(parent);
  s.items.insert(label, timer);
  // The timer is also the connection's context, so the callback is disconnected and freed when the
  // timer is destroyed with its parent.
  QObject::connect(timer, &QTimer::timeout, timer,
                   [callback = std::move(callback)] { runGuarded([&] { callback(); }); });
  // An interval of 0 fires on each pass of the event loop.
  timer->start(interval_ms);
}

ImageViewItem* ToolBox::add_image_view(const ImageViewOptions& o) {
  requireGuiThread();
  // The comparison is case-sensitive: "RGB" is rejected.
  if (o.img_format != QLatin1String("rgb") && o.img_format != QLatin1String("bgr")) {
    throw std::invalid_argument("img_format must be 'rgb' or 'bgr'");
  }
  QWidget* window = enclosingWindow(state());
  return buildItem<ImageViewItem>(*o.label, nullptr, o.img, o.img_size, true, window, o.img_format);
}

// The title serves as the label, so two plots left at the default title are entered as "Line Plot"
// and "Line Plot_1".
LinePlotItem* ToolBox::add_line_plot(const LinePlotOptions& o) {
  return buildItem<LinePlotItem>(o.title, o.title, plotSamples(o.x_data), plotSamples(o.y_data), o.x_label, o.y_label,
                                 o.x_range, o.y_range, o.series_label, o.color);
}

// ---------------------------------------------------------------------------
// Key bindings

void ToolBox::add_key_binding(int key, std::function<void()> callback, const QString& name) {
  requireGuiThread();
  auto& bindings = state().bindings;
  for (KeyBinding& binding : bindings) {
    if (binding.key == key) {
      binding.callback = std::move(callback);
      binding.name = name;
      return;
    }
  }
  bindings.push_back({key, std::move(callback), name});
}

void ToolBox::keyPressEvent(QKeyEvent* event) {
  for (const KeyBinding& binding : state().bindings) {
    if (binding.key != event->key()) continue;
    // A copy: the callback may rebind its own key.
    const std::function<void()> callback = binding.callback;
    // An empty callback makes std::function throw here, and the guard reports it.
    runGuarded([&] { callback(); });
    // Leaving the loop now is required: the callback may have added a binding, and the vector's
    // growth would invalidate the loop's iterators. A key without a binding falls through with the
    // event untouched.
    return;
  }
}

// A binding of Qt::Key_Space named "pause" prints as "    - Key_Space: pause".
void ToolBox::print_help() {
  requireGuiThread();
  tavixsdk::utils::printLine("ToolBox Key Bindings:");
  for (const KeyBinding& binding : state().bindings) {
    tavixsdk::utils::printLine("    - " + keyName(binding.key) + ": " + binding.name.toStdString());
  }
}

// ---------------------------------------------------------------------------
// Views of the registry

QApplication* ToolBox::app() { return state().app.data(); }

// Includes the labels of destroyed windows, for which get_window throws.
QStringList ToolBox::windowLabels() {
  QStringList labels;
  for (const auto& [label, window] : state().windows) labels.append(label);
  return labels;
}

// Returns the live list, not a copy. Adding a key may move its elements, so references and
// iterators into it must not be kept across add_key_binding.
const std::vector<KeyBinding>& ToolBox::KeyBindings() { return state().bindings; }

// Counts stack entries, so a block whose container was destroyed is included until the block ends.
int ToolBox::openBlocks() { return static_cast<int>(state().stack.size()); }

}  // namespace tavixsdk::vistane::utils::toolbox
