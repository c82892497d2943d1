#include "tavixsdk/vistane/utils/toolbox/items.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/utils/toolbox/detail/variant_name.h"

namespace tavixsdk::vistane::utils::toolbox {

// ---------------------------------------------------------------------------
// ButtonItem, CheckBoxItem

ButtonItem::ButtonItem(const QString& label, bool value, bool checkable, ClickCallback callback)
    : QPushButton(label) {
  setupPanelModule();
  set_label(label);
  setMaximumWidth(600);
  if (checkable) {
    setCheckable(true);
    setChecked(value);
  }
  connectCallback(this, &QPushButton::clicked, std::move(callback));
}

QVariant ButtonItem::value() const { return get(); }

void ButtonItem::setValue(const QVariant& val) { set(boolFromVariant(val)); }

CheckBoxItem::CheckBoxItem(const QString& label, bool value, ClickCallback callback) : QCheckBox(label) {
  setupPanelModule();
  set_label(label);
  setMaximumWidth(300);
  setChecked(value);
  connectCallback(this, &QCheckBox::clicked, std::move(callback));
}

QVariant CheckBoxItem::value() const { return get(); }

void CheckBoxItem::setValue(const QVariant& val) { set(boolFromVariant(val)); }

// ---------------------------------------------------------------------------
// CheckListItem

CheckListItem::CheckListItem(const QString& label, const QStringList& items, const Selection& value,
                             bool horizontal, bool exclusive, ValueCallback callback)
    : QFrame(), exclusive(exclusive), _items(items) {
  setupPanelModule();
  set_label(label);
  setStyleSheet(
      QStringLiteral("QFrame{border:1px solid #aaaaaa; border-radius: 3px; background-color: #ffffff;}"));
  box = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(this))
                   : static_cast<QBoxLayout*>(new QVBoxLayout(this));
  box->setContentsMargins(10, 5, 0, 5);
  box_group = new QButtonGroup(this);
  for (qsizetype i = 0; i < _items.size(); ++i) {
    auto* button = new QRadioButton(_items[i], this);
    button->setChecked(false);
    box->addWidget(button);
    box_group->addButton(button, static_cast<int>(i));
  }
  box_group->setExclusive(exclusive);
  connect(box_group, &QButtonGroup::idToggled, this,
          [this](int id, bool checked) { runGuarded([&] { _on_toggled(id, checked); }); });
  connectCallback(this, &CheckListItem::sigClicked, std::move(callback));
  set(value);
}

int CheckListItem::checkedId() const { return box_group->checkedId(); }

std::vector<int> CheckListItem::checkedIds() const {
  std::vector<int> ids;
  for (qsizetype i = 0; i < _items.size(); ++i) {
    if (box_group->button(static_cast<int>(i))->isChecked()) ids.push_back(static_cast<int>(i));
  }
  return ids;
}

void CheckListItem::set(int id) {
  QAbstractButton* button = box_group->button(id);
  if (button == nullptr) {
    throw std::out_of_range("the check list has no entry with id " + std::to_string(id));
  }
  button->setChecked(true);
}

void CheckListItem::set(const std::vector<bool>& flags) {
  const std::size_t n = std::min(flags.size(), static_cast<std::size_t>(_items.size()));
  for (std::size_t k = 0; k < n; ++k) box_group->button(static_cast<int>(k))->setChecked(flags[k]);
}

void CheckListItem::set(const Selection& val) {
  std::visit([this](const auto& v) { set(v); }, val);
}

QVariant CheckListItem::value() const {
  if (exclusive) return checkedId();
  QVariantList ids;
  for (int id : checkedIds()) ids.append(id);
  return ids;
}

void CheckListItem::setValue(const QVariant& val) {
  if (!val.isValid()) return;
  const int type = val.metaType().id();
  if (type == QMetaType::QVariantList) {
    std::vector<bool> flags;
    for (const QVariant& flag : val.toList()) {
      if (flag.metaType().id() == QMetaType::Bool) {
        flags.push_back(flag.toBool());
      } else {
        flags.push_back(numberEquals(numberFromVariant(flag, "flag"), 0LL) == false);
      }
    }
    set(flags);
    return;
  }
  if (type == QMetaType::Bool) {
    throw std::invalid_argument("value must be an entry id or a list of flags, not bool");
  }
  const Number id = numberFromVariant(val, "value");
  if (!isInteger(id)) {
    throw std::invalid_argument("value must be an entry id or a list of flags, not double");
  }
  const long long n = std::get<long long>(id);
  if (n < INT_MIN || n > INT_MAX) {
    throw std::out_of_range("the check list has no entry with id " + std::to_string(n));
  }
  set(static_cast<int>(n));
}

void CheckListItem::_on_toggled(int button_id, bool) {
  QAbstractButton* button = box_group->button(button_id);
  emit sigClicked(QVariantList{button->text(), button->isChecked()});
}

// ---------------------------------------------------------------------------
// ComboItem

ComboItem::ComboItem(const QString& label, const QStringList& items, int value, TextCallback callback) {
  setupPanelModule();
  set_label(label);
  setMaximumWidth(600);
  combo = new QComboBox(this);
  name_label = new QLabel(label, this);
  combo->addItems(items);
  combo->setCurrentIndex(value);
  box = create_layout(this, true, {combo, name_label}, {5, 2}, QMargins(0, 0, 0, 0), 10);
  connect(combo, &QComboBox::currentTextChanged, this,
          [this](const QString& text) { runGuarded([&] { _on_changed(text); }); });
  connectCallback(this, &ComboItem::sigChanged, std::move(callback));
}

void ComboItem::set(const QString& val) { combo->setCurrentText(val); }

void ComboItem::updateItems(const QStringList& items) {
  combo->clear();
  combo->addItems(items);
}

QVariant ComboItem::value() const { return get(); }

void ComboItem::setValue(const QVariant& val) { set(stringFromVariant(val)); }

void ComboItem::_on_changed(const QString&) { emit sigChanged(get()); }

// ---------------------------------------------------------------------------
// TextEditorItem

TextEditorItem::TextEditorItem(const QString& label, const QString& value, bool editable,
                               ValueCallback callback) {
  setupPanelModule();
  set_label(label);
  setMaximumWidth(600);
  name_label = new QLabel(label, this);
  text_editor = new QLineEdit(value, this);
  if (!editable) text_editor->setFocusPolicy(Qt::NoFocus);
  box = create_layout(this, true, {text_editor, name_label}, {5, 2}, QMargins(0, 0, 0, 0), 10);
  connect(text_editor, &QLineEdit::editingFinished, this, [this] { runGuarded([&] { _on_changed(); }); });
  connectCallback(this, &TextEditorItem::sigChanged, std::move(callback));
}

QVariant TextEditorItem::value() const { return get(); }

void TextEditorItem::setValue(const QVariant& val) { set(stringFromVariant(val)); }

void TextEditorItem::_on_changed() { emit sigChanged(get()); }

// ---------------------------------------------------------------------------
// SliderItem

namespace {

// Python's int(a / b) for the grid: true division, truncated toward zero.
long long stepsBetween(const Number& from, const Number& to, const Number& step) {
  const Number span = subtract(to, from);
  if (toDouble(step) == 0.0) throw std::domain_error("float division by zero");
  return experimental::truncChecked<long long>(toDouble(span) / toDouble(step));
}

Number clampInto(const Number& value, const Number& lo, const Number& hi) {
  // min(value, hi), then max(that, lo): with lo above hi this yields lo.
  const Number upper = compareNumbers(hi, value) < 0 ? hi : value;
  return compareNumbers(lo, upper) > 0 ? lo : upper;
}

}  // namespace

SliderItem::SliderItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
                       int decimals, ValueCallback callback)
    : step(step), decimals(decimals), min_val(min_val) {
  setupPanelModule();
  set_label(label);
  const Number v = clampInto(value, min_val, max_val);
  const long long l_steps = stepsBetween(min_val, v, step);
  const long long r_steps = stepsBetween(v, max_val, step);
  this->min_val = subtract(v, multiply(l_steps, step));
  long long total = 0;
  if (__builtin_add_overflow(l_steps, r_steps, &total) || total >= INT_MAX || total < INT_MIN) {
    throw std::overflow_error("a slider grid of " + std::to_string(l_steps) + " + " +
                              std::to_string(r_steps) + " steps does not fit a slider");
  }
  steps = static_cast<int>(total);

  name_label = new QLabel(label, this);
  slider = new QSlider(Qt::Horizontal, this);
  slider->setRange(0, steps + 1);
  spinbox = new QDoubleSpinBox(this);
  spinbox->setRange(toDouble(this->min_val), toDouble(max_val));
  spinbox->setSingleStep(toDouble(step));
  spinbox->setDecimals(decimals);
  box = create_layout(this, true, {slider, spinbox, name_label}, {9, 1, 4}, QMargins(0, 0, 0, 0), 10);
  spinbox->setValue(toDouble(v));
  slider->setValue(positionOf(spinbox->value()));
  connect(slider, &QSlider::valueChanged, this, [this](int) { runGuarded([&] { _on_changed(true); }); });
  connect(spinbox, &QDoubleSpinBox::valueChanged, this,
          [this](double) { runGuarded([&] { _on_changed(false); }); });
  connectCallback(this, &SliderItem::sigChanged, std::move(callback));
}

int SliderItem::positionOf(double value) const {
  return experimental::truncChecked<int>((value - toDouble(min_val)) / toDouble(step));
}

Number SliderItem::get() const {
  if (decimals == 0) return truncateToInteger(spinbox->value());
  return spinbox->value();
}

void SliderItem::set(const Number& val) { spinbox->setValue(toDouble(val)); }

QVariant SliderItem::value() const { return toVariant(get()); }

void SliderItem::setValue(const QVariant& val) { set(numberFromVariant(val)); }

void SliderItem::_on_changed(bool from_slider) {
  if (from_slider) {
    const Number target = add(min_val, multiply(static_cast<long long>(slider->value()), step));
    const QSignalBlocker blocker(spinbox);
    spinbox->setValue(toDouble(target));
  } else {
    const QSignalBlocker blocker(slider);
    slider->setValue(positionOf(spinbox->value()));
  }
  emit sigChanged(value());
}

}  // namespace tavixsdk::vistane::utils::toolbox
