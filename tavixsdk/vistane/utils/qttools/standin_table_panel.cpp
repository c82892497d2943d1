/*
 * Turns a dict of parameter descriptions into a row or column of editors and keeps a table of
 * their current values. The constructor reads an entry's kind, builds the matching widget, sets
 * its initial value and connects it afterwards, so building the panel signals nothing. Later edits
 * run through store(), which writes the table and then emits sigTableChanged with the key. Widgets
 * are also listed by key in entry order, the order that the box layout's stretch factors follow.
 */
#include "tavixsdk/vistane/utils/qttools/standin_table_panel.h"

#include <cmath>
#include <stdexcept>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include "tavixsdk/utils/number.h"
#include "tavixsdk/utils/pyrepr.h"

namespace tavixsdk::vistane::qttools {
namespace u = tavixsdk::utils;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Checks the list and its minimum length before the caller indexes into it; the constructor calls
// it first with length 1 to read the kind, then with the length that kind needs. Extra items are
// ignored.
const std::vector<u::Value>& entryOf(const std::string& key, const u::Value& entry, const std::string& kind,
                                     std::size_t length) {
  const auto& items = u::itemsOf(entry, u::gotType("entry " + u::strRepr(key) + " must be a list"));
  if (items.size() < length) {
    throw std::invalid_argument("entry " + u::strRepr(key) + " of kind " + u::strRepr(kind) + " needs " +
                                std::to_string(length) + " items");
  }
  return items;
}

}  // namespace

QOptionSelector::QOptionSelector(QWidget* parent, const QString& key, const QStringList& items, int index)
    : QWidget(parent) {
  setMaximumWidth(450);
  hbox = new QHBoxLayout(this);
  hbox->setContentsMargins(0, 0, 0, 0);
  name_label = new QLabel(key, this);
  combo = new QComboBox(this);
  combo->addItems(items);
  combo->setCurrentIndex(index);
  hbox->addWidget(name_label, 1);
  hbox->addWidget(combo, 2);
}

QTablePanel::QTablePanel(QWidget* parent, const u::Value& table, std::optional<std::string> name,
                         std::string_view type)
    : QWidget(parent) {
  if (name) setObjectName(qs(*name));
  box = type == "h" ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : new QVBoxLayout(this);
  for (const auto& [key_value, entry] : table.asDict()) {
    const std::string key = key_value.asStr();
    const std::string kind = entryOf(key, entry, "", 1)[0].asStr();
    QWidget* w = nullptr;
    if (kind == "checklist") {
      const auto& e = entryOf(key, entry, kind, 5);
      w = new QWidget(this);
      QBoxLayout* row = e[3].asStr() == "h" ? static_cast<QBoxLayout*>(new QHBoxLayout(w)) : new QVBoxLayout(w);
      row->setContentsMargins(0, 0, 0, 0);
      auto* group = new QButtonGroup(w);
      group->setExclusive(u::numberOf(e[4], u::gotType("exclusive must be a bool")) != 0);
      const auto& names = u::itemsOf(e[2], u::gotType("items must be a list"));
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto* check = new ::QCheckBox(qs(names[i].asStr()), w);
        check->setChecked(static_cast<std::int64_t>(i) == u::pyIntValue(e[1]));
        group->addButton(check, static_cast<int>(i));
        row->addWidget(check);
      }
      // In an exclusive group a click toggles two boxes, the old one off and the new one on;
      // skipping the off event gives one store per click.
      connect(group, &QButtonGroup::idToggled, this, [this, key](int id, bool on) {
        if (on) store(key, id);
      });
      table_.set(key, e[1]);
    } else if (kind == "option") {
      const auto& e = entryOf(key, entry, kind, 3);
      QStringList names;
      for (const u::Value& n : u::itemsOf(e[2], u::gotType("items must be a list"))) names << qs(n.asStr());
      const int index = static_cast<int>(u::pyIntValue(e[1]));
      auto* selector = new QOptionSelector(this, qs(key), names, index);
      connect(selector->combo, &QComboBox::currentTextChanged, this,
              [this, key](const QString& text) { store(key, text.toStdString()); });
      w = selector;
      // The table holds the text rather than the index; an index outside the list gives empty
      // text.
      table_.set(key, names.value(index).toStdString());
    } else if (kind == "int" || kind == "float") {
      const auto& e = entryOf(key, entry, kind, 5);
      const double value = u::numberOf(e[1], u::gotType("value must be a number"));
      const double start = u::numberOf(e[2], u::gotType("start must be a number"));
      const double stop = u::numberOf(e[3], u::gotType("stop must be a number"));
      const double step = u::numberOf(e[4], u::gotType("step must be a number"));
      // Written as a negation so that NaN is refused as well, before step is used as a divisor.
      if (!(step > 0)) throw std::invalid_argument("entry " + u::strRepr(key) + ": step must be positive");
      w = new QWidget(this);
      auto* row = new QHBoxLayout(w);
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(new QLabel(qs(key), w), 1);
      auto* slider = new QSlider(Qt::Horizontal, w);
      // The slider counts steps from start: -0.5 to 0.5 by 0.01 gives positions 0 to 100, and the
      // value 0.2 sits at 70.
      slider->setRange(0, static_cast<int>(std::round((stop - start) / step)));
      slider->setValue(static_cast<int>(std::round((value - start) / step)));
      auto* spin = new QDoubleSpinBox(w);
      // Enough decimals to show a power-of-ten step: 0.01 gives 2, a step of 1 or more gives 0.
      // Set before the value, because the spin box rounds to its decimals.
      spin->setDecimals(kind == "int" ? 0 : std::max(0, static_cast<int>(std::ceil(-std::log10(step)))));
      spin->setRange(start, stop);
      spin->setSingleStep(step);
      spin->setValue(value);
      row->addWidget(slider, 4);
      row->addWidget(spin, 1);
      connect(slider, &QSlider::valueChanged, spin, [spin, start, step](int pos) { spin->setValue(start + pos * step); });
      connect(spin, &QDoubleSpinBox::valueChanged, this, [this, key, kind, slider, start, step](double v) {
        // Unblocked, the slider would write its grid value back into the spin box: with start 0
        // and step 0.5, a typed 0.3 rounds to position 1 and would turn into 0.5.
        const QSignalBlocker quiet(slider);
        slider->setValue(static_cast<int>(std::round((v - start) / step)));
        store(key, kind == "int" ? u::Value(static_cast<std::int64_t>(std::trunc(v))) : u::Value(v));
      });
      table_.set(key, e[1]);
    } else if (kind == "checkbutton") {
      const auto& e = entryOf(key, entry, kind, 2);
      auto* button = new ::QPushButton(qs(key), this);
      button->setMaximumWidth(450);
      button->setCheckable(true);
      button->setChecked(u::numberOf(e[1], u::gotType("value must be a bool")) != 0);
      connect(button, &::QPushButton::toggled, this, [this, key](bool on) { store(key, on); });
      w = button;
      table_.set(key, e[1]);
    } else {
      throw std::invalid_argument("entry " + u::strRepr(key) + ": unknown kind " + u::strRepr(kind));
    }
    w->setObjectName(qs(key));
    box->addWidget(w);
    widgets_.emplace_back(key, w);
  }
  box->addStretch();
}

QTablePanel::~QTablePanel() = default;

QWidget* QTablePanel::widget(const std::string& key) const {
  for (const auto& [k, w] : widgets_) {
    if (k == key) return w;
  }
  return nullptr;
}

void QTablePanel::setStretchs(const std::vector<int>& stretchs) {
  // Index i counts layout items, and the spacer added last is one of them, so a factor just beyond
  // the entries would reach it.
  for (std::size_t i = 0; i < stretchs.size(); ++i) box->setStretch(static_cast<int>(i), stretchs[i]);
}

// Stores before emitting, so a listener that reads table() in its slot sees the new value.
void QTablePanel::store(const std::string& key, u::Value value) {
  table_.set(key, std::move(value));
  emit sigTableChanged(qs(key));
}

}  // namespace tavixsdk::vistane::qttools
