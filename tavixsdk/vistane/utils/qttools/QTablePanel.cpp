/*
 * Builds Qt editors from a parameter table and keeps a map of current values in step with them.
 * For each entry the panel checks the elements, makes and connects an editor, and stores a
 * starting value. An editor's change signal reaches onTableChanged, which finds the key through
 * the sender, stores the editor's value and then emits. Writes from code go the other way: set
 * puts the value into the editor and stores what it reads back. In QTablePanel the editor's object
 * name is the link to its key, so renaming an editor breaks the link.
 */
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"

#include <stdexcept>
#include <string>

#include <QHBoxLayout>
#include <QLabel>
#include <QSizePolicy>
#include <QSpacerItem>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/utils/yamlDocument.h"
#include "tavixsdk/vistane/utils/qttools/buttons.h"
#include "tavixsdk/vistane/utils/qttools/detail/value_args.h"
#include "tavixsdk/vistane/utils/qttools/editors.h"
#include "tavixsdk/vistane/utils/qttools/layout.h"
#include "tavixsdk/vistane/utils/qttools/module.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::qttools {

using tavixsdk::utils::Value;
using tavixsdk::utils::strRepr;

namespace {

// Calls `f` with the editor `w` is, as its own class; false when it is
// none of the unit's editors.
template <class... Editors, class F>
bool visitAs(QObject* w, F&& f) {
  // The fold over || stops at the first class that matches, so `f` runs at most once. For a
  // QPathSelector the QParamSlider cast gives null, the next cast succeeds and the rest are not
  // tried.
  return ([&] {
    if (auto* e = qobject_cast<Editors*>(w)) {
      f(*e);
      return true;
    }
    return false;
  }() || ...);
}

template <class F>
bool visitEditor(QObject* w, F&& f) {
  // An editor kind that stores a value must be listed here, or reading and writing it ends in
  // notAnEditor. The visitors are compiled for each listed class, so each needs both value() and
  // setValue().
  return visitAs<QParamSlider, QPathSelector, QDirectorySelector, QTextEditor, QOptionSelector,
                 QCheckList, QCheckBox, QPushButton, QStatusViewer>(w, std::forward<F>(f));
}

[[noreturn]] void notAnEditor(QObject* w) {
  throw std::logic_error("the object " + strRepr(w->objectName().toStdString()) +
                         " is not a parameter editor");
}

Value editorValue(QObject* w) {
  Value out;
  if (!visitEditor(w, [&](auto& e) { out = e.value(); })) notAnEditor(w);
  return out;
}

void setEditorValue(QObject* w, const Value& val) {
  if (!visitEditor(w, [&](auto& e) { e.setValue(val); })) notAnEditor(w);
}

// An entry's elements, refused with the entry's key and kind when one its
// kind reads is missing.
class Entry {
 public:
  // Keeps a reference to the key and a pointer into the entry's elements, not copies, so an Entry
  // must not outlive the table it was made from.
  Entry(const Value& key, const Value& entry) : key_(key) {
    if (!entry.isList() && !entry.isTuple()) {
      throw std::invalid_argument("entry " + tavixsdk::utils::pyRepr(key) + " must be a list, not " +
                                  entry.typeName());
    }
    items_ = &entry.items();
    if (items_->empty() || !items_->front().isStr()) {
      throw std::invalid_argument("entry " + tavixsdk::utils::pyRepr(key) +
                                  " must start with its kind as text");
    }
    kind_ = items_->front().asStr();
  }

  const std::string& kind() const { return kind_; }

  const Value& at(std::size_t i) const {
    // Element 0 is the kind, so arguments start at 1. An "int" entry with only value and start has
    // size 3, and asking for its stop, element 3, is refused here.
    if (i >= items_->size()) {
      throw std::invalid_argument("entry " + tavixsdk::utils::pyRepr(key_) + " of kind " +
                                  strRepr(kind_) + " lacks its element " + std::to_string(i));
    }
    return (*items_)[i];
  }

  /// The visibility flag at `pos`, true when the entry is not that long.
  bool visible(std::size_t pos) const {
    return items_->size() > pos ? detail::flagArg((*items_)[pos], "visible") : true;
  }

  /// The key as an object name.
  QString name() const { return detail::textArg(key_, "key"); }

 private:
  const Value& key_;
  const std::vector<Value>* items_ = nullptr;
  std::string kind_;
};

}  // namespace

QTablePanel::QTablePanel(QWidget* parent, const Value& table, const std::optional<QString>& name,
                         const QString& type)
    : QWidget(parent), table_(Value::dict()) {
  // The table and the orientation are checked before the layout or any editor is made.
  if (!table.isDict()) detail::wrongType("table", "dict", table);
  const bool row = detail::isRow(type);
  loadQtTools();
  if (name) setObjectName(*name);
  box = row ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
  for (const auto& [key, entry] : table.asDict()) buildEntry(key, entry, row);
  box->setSpacing(10);
  // The spacer expands along the panel's direction, so it takes up spare room and the entries stay
  // together at the start.
  box->addItem(row ? new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum)
                   : new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// Lines and spacers return before the key is read as text, so their keys may be of another type
// and they leave no value or widget behind. The other kinds are made with the panel as parent, so
// when a later step throws during construction, Qt deletes them with the QWidget base.
void QTablePanel::buildEntry(const Value& key, const Value& entry_value, bool row) {
  const Entry entry(key, entry_value);
  const std::string& kind = entry.kind();
  if (kind == "line") {
    add_line(box, row ? "v" : "h");
    return;
  }
  if (kind == "spacer") {
    // The size runs along the panel: 12 gives a 1 x 12 item in a column and a 12 x 1 item in a
    // row.
    const int size = detail::indexArg(entry.at(1), "size");
    box->addItem(row ? new QSpacerItem(size, 1, QSizePolicy::Minimum, QSizePolicy::Minimum)
                     : new QSpacerItem(1, size, QSizePolicy::Minimum, QSizePolicy::Minimum));
    return;
  }
  const QString qkey = entry.name();
  QWidget* w = nullptr;
  std::optional<Value> stored;
  // Position of the optional visibility flag, just after the kind's arguments: one argument puts
  // it at 2, the four of a slider at 5, none at 1.
  std::size_t flag_at = 2;
  if (kind == "int" || kind == "float") {
    // One by one: the first missing or wrong element is the one reported.
    const double value = detail::numberArg(entry.at(1), "value");
    const double start = detail::numberArg(entry.at(2), "start");
    const double stop = detail::numberArg(entry.at(3), "stop");
    const double step = detail::numberArg(entry.at(4), "step");
    auto* s = new QParamSlider(this, qkey, value, start, stop, step, detail::toQString(kind));
    connect(s, &QParamSlider::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    // The element itself is stored, not the double handed to the slider, so a whole number keeps
    // its type until the first change.
    stored = entry.at(1);
    flag_at = 5;
  } else if (kind == "path") {
    auto* s = new QPathSelector(this, qkey, detail::textArg(entry.at(1), "default_path"));
    connect(s, &QPathSelector::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
  } else if (kind == "directory") {
    auto* s = new QDirectorySelector(this, qkey, detail::textArg(entry.at(1), "default_path"));
    connect(s, &QDirectorySelector::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
  } else if (kind == "str") {
    auto* s = new QTextEditor(this, qkey, detail::textArg(entry.at(1), "default"));
    connect(s, &QTextEditor::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
  } else if (kind == "bool") {
    auto* s = new QCheckBox(this, qkey, entry.at(1));
    connect(s, &QCheckBox::clicked, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
  } else if (kind == "option") {
    const QStringList items = detail::textsArg(entry.at(2), "items");
    const int index = detail::indexArg(entry.at(1), "index");
    // Python's items[index]: a negative index counts from the end.
    const int at = index < 0 ? index + static_cast<int>(items.size()) : index;
    // With three items, index -1 becomes 2 and is accepted, while -4 becomes -1 and is refused.
    if (at < 0 || at >= items.size()) throw std::out_of_range("list index out of range");
    auto* s = new QOptionSelector(this, qkey, items);
    // Set before the signal is connected, so the starting choice does not run onTableChanged.
    s->options->setCurrentIndex(at);
    connect(s, &QOptionSelector::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    // The table holds the chosen item's text, not its index.
    stored = detail::toValue(items[at]);
    flag_at = 3;
  } else if (kind == "checkbutton") {
    auto* s = new QPushButton(this, qkey, entry.at(1), true);
    connect(s, &QPushButton::clicked, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
  } else if (kind == "button") {
    auto* s = new QPushButton(this, qkey);
    connect(s, &QPushButton::clicked, this, &QTablePanel::onTableChanged);
    w = s;
    stored = Value(false);
    flag_at = 1;
  } else if (kind == "status") {
    // No signal is connected for this kind, so its stored value changes through set or table(),
    // not through onTableChanged.
    w = new QStatusViewer(this, qkey, entry.at(1));
    stored = entry.at(1);
  } else if (kind == "label") {
    // The key is the label's text. Nothing is stored for it, so keys() leaves it out and set()
    // ignores it.
    w = new QLabel(qkey, this);
    flag_at = 1;
  } else if (kind == "checklist") {
    const Value& index = entry.at(1);
    const Value& items = entry.at(2);
    const QString orientation = detail::textArg(entry.at(3), "type");
    const bool exclusive = detail::flagArg(entry.at(4), "exclusive");
    // The table gives the index before the items, the constructor takes them the other way round.
    // No name is passed here; the shared code below sets it.
    auto* s = new QCheckList(this, items, index, orientation, exclusive);
    connect(s, &QCheckList::sigValueChanged, this, &QTablePanel::onTableChanged);
    w = s;
    stored = entry.at(1);
    flag_at = 5;
  } else {
    throw std::invalid_argument("entry " + tavixsdk::utils::pyRepr(key) + " has an unknown kind " +
                                strRepr(kind));
  }
  if (stored) table().set(key, *stored);
  w->setVisible(entry.visible(flag_at));
  // onTableChanged reads this name back as the table key, so it must equal the key's text.
  w->setObjectName(qkey);
  box->addWidget(w);
  // Plain pointers for lookup by key; the editors belong to the panel as Qt children.
  widgets_.emplace_back(qkey, w);
}

const Value& QTablePanel::operator[](const QString& key) const { return table().at(detail::toValue(key)); }

void QTablePanel::set(const QString& key, const Value& val) {
  const Value k = detail::toValue(key);
  const Value* stored = table().find(k);
  // The equality test also ends feedback loops: a listener that writes the same value back stops
  // here.
  if (!stored || *stored == val) return;
  QWidget* w = widget(key);
  if (!w) return;
  setEditorValue(w, val);
  // Read back because the editor decides what it took, and because some editors send the panel no
  // signal. If the write above throws, this line is not reached and the old value stays.
  table().set(k, editorValue(w));
}

void QTablePanel::update(const Value& new_table) {
  if (!new_table.isDict()) detail::wrongType("new_table", "dict", new_table);
  // A copy: a listener of sigTableChanged may hold the caller's map.
  const Value pairs = new_table;
  for (const auto& [key, val] : pairs.asDict()) {
    // Only text keys can name an entry; others are keys the panel lacks.
    if (key.isStr()) set(detail::toQString(key.asStr()), val);
  }
}

Value QTablePanel::get(const QString& key, const Value& default_value) const {
  const Value* v = table().find(detail::toValue(key));
  return v ? *v : default_value;
}

QStringList QTablePanel::keys() const {
  QStringList out;
  // asStr needs text keys. Construction sees to that, and code that writes through table() must
  // keep to it.
  for (const auto& [key, value] : table()) out << detail::toQString(key.asStr());
  return out;
}

std::string QTablePanel::repr() const { return "QTablePanel(" + tavixsdk::utils::pyRepr(table_) + ")"; }

QWidget* QTablePanel::widget(const QString& key) const {
  for (const auto& [k, w] : widgets_) {
    if (k == key) return w;
  }
  return nullptr;
}

void QTablePanel::setStretch(int index, int stretch) { box->setStretch(index, stretch); }

void QTablePanel::setStretchs(const std::vector<int>& stretchs) {
  // Counts layout items from 0; items beyond the end of the list keep their stretch.
  for (std::size_t i = 0; i < stretchs.size(); ++i) box->setStretch(static_cast<int>(i), stretchs[i]);
}

void QTablePanel::onTableChanged() {
  // Qt knows the sender only while a slot runs for a signal. The check stands outside the guard so
  // that a direct caller gets the exception.
  QObject* editor = sender();
  if (!editor) throw std::logic_error("onTableChanged has no sender");
  tavixsdk::vistane::utils::toolbox::runGuarded([&] {
    const QString key = editor->objectName();
    // Stored before the signal goes out, so listeners already find the new value in the table.
    table().set(detail::toValue(key), editorValue(editor));
    emit sigTableChanged(key);
  });
}

std::ostream& operator<<(std::ostream& os, const QTablePanel& panel) { return os << panel.repr(); }

std::string dumpYaml(const QTablePanel& panel) {
  Value mapping = Value::dict();
  for (const QString& key : panel.keys()) mapping.asDict().set(detail::toValue(key), panel[key]);
  return tavixsdk::utils::dumpYaml(mapping);
}

// ---- QTableSlider

QTableSlider::QTableSlider(QWidget* parent, const Value& table) : QWidget(parent), table_(Value::dict()) {
  if (!table.isDict()) detail::wrongType("table", "dict", table);
  loadQtTools();
  vbox = new QVBoxLayout(this);
  for (const auto& [key, entry] : table.asDict()) {
    const QString qkey = detail::textArg(key, "key");
    if (!entry.isList() && !entry.isTuple()) detail::wrongType("entry", "list", entry);
    const auto& e = entry.items();
    if (e.size() < 4 || e.size() > 5) {
      throw std::invalid_argument("entry " + tavixsdk::utils::pyRepr(key) +
                                  " must hold 4 or 5 elements, got " + std::to_string(e.size()));
    }
    // Entries here have no kind in front: [5, 0, 10, 1] is an "int" slider at 5 from 0 to 10 in
    // steps of 1, and a fifth element replaces the type.
    const QString type = e.size() == 5 ? detail::textArg(e[4], "type") : QStringLiteral("int");
    const double value = detail::numberArg(e[0], "value");
    const double start = detail::numberArg(e[1], "start");
    const double stop = detail::numberArg(e[2], "stop");
    const double step = detail::numberArg(e[3], "step");
    auto* s = new QParamSlider(this, qkey, value, start, stop, step, type);
    s->setObjectName(qkey);
    connect(s, &QParamSlider::sigValueChanged, this, &QTableSlider::onTableChanged);
    vbox->addWidget(s);
    // `this->` is needed because the constructor's parameter `table` hides the method of that
    // name.
    this->table().set(key, e[0]);
  }
}

void QTableSlider::onTableChanged() {
  QObject* sent = sender();
  if (!sent) throw std::logic_error("onTableChanged has no sender");
  tavixsdk::vistane::utils::toolbox::runGuarded([&] {
    auto* slider = qobject_cast<QParamSlider*>(sent);
    if (!slider) notAnEditor(sent);
    // The key comes from the slider's own field, not its object name. The signal carries no key,
    // so a listener has to read the table.
    table().set(detail::toValue(slider->key), slider->value());
    emit sigTableChanged();
  });
}

}  // namespace tavixsdk::vistane::qttools
