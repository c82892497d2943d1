#include "tavixsdk/vistane/utils/toolbox/drag.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

#include <QColor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include "tavixsdk/vistane/experimental/np_compat.h"
#include "tavixsdk/vistane/utils/toolbox/detail/array_row.h"

namespace tavixsdk::vistane::utils::toolbox {

namespace {

const QString kDragStyle = QStringLiteral(
    " QLineEdit {background-color: #f7f7f7; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
    "            QLineEdit:hover { background-color: #dfe8ed; }\n"
    "        ");
const QString kBarStyle = QStringLiteral(
    " QLineEdit {background-color: #dfe8ed; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
    "            QLineEdit:hover { background-color: #dfe8ed; }\n"
    "        ");

QString patternOr(const std::optional<QString>& format, int decimals) {
  return format ? *format : decimalPattern(decimals);
}

// Raise to the lower bound, then cut to the upper one: the upper bound has
// the last word, so an inverted range always yields max_val.
Number clampNumber(const Number& val, const Number& min_val, const Number& max_val) {
  const Number raised = compareNumbers(val, min_val) > 0 ? val : min_val;
  return compareNumbers(raised, max_val) < 0 ? raised : max_val;
}

// a - b as a double, exact for integers as far as a double carries them.
double difference(const Number& a, const Number& b) {
  try {
    return toDouble(subtract(a, b));
  } catch (const std::overflow_error&) {
    return toDouble(a) - toDouble(b);
  }
}

// press + n * step; an integer result beyond 64 bits is carried as a float,
// which the clamp then replaces by the bound it passed.
Number dragTarget(const Number& press, long long n, const Number& step) {
  try {
    return add(press, multiply(n, step));
  } catch (const std::overflow_error&) {
    return toDouble(press) + static_cast<double>(n) * toDouble(step);
  }
}

// The translucent bar both editors draw over their field, from the left
// edge, as wide as the value's share of the range (truncated to pixels).
void paintBar(QWidget* widget, const Number& value, const Number& min_val, const Number& max_val) {
  const double span = std::max(difference(max_val, min_val), 0.0001);
  const double width = difference(value, min_val) / span * widget->width();
  if (!(width >= 1.0)) return;  // nothing to draw, NaN included
  const int pixels = experimental::truncSaturate<int>(width);
  QPainter painter(widget);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(41, 128, 185, 80));
  painter.drawRoundedRect(QRectF(0, 0, pixels, widget->height()), 3, 3);
}

// The value setter both editors share: clamp, store and emit a change,
// rewrite the text in every case (the pattern's text, then `suffix`). The
// text is made first, so a number the pattern refuses changes nothing; a
// connected slot still runs before the text changes.
template <class Field>
void assignValue(Field& field, std::optional<Number>& held, const Number& val, const QString& suffix) {
  const Number clamped = clampNumber(val, field.min_val, field.max_val);
  const bool changed = !held || !numberEquals(*held, clamped);
  const QString text = field.format(changed ? clamped : *held) + suffix;
  if (changed) {
    held = clamped;
    emit field.sigValueChanged(toVariant(clamped));
  }
  field.setText(text);
}

// Clamp, store without comparing, show the pattern's text; no signal.
template <class Field>
void assignQuietly(Field& field, std::optional<Number>& held, const Number& val) {
  const Number clamped = clampNumber(val, field.min_val, field.max_val);
  const QString text = field.format(clamped);
  held = clamped;
  field.setText(text);
}

// What both editors set up after their first value.
void setUpField(QLineEdit* field, int decimals, const QString& style) {
  QDoubleValidator* validator = newDoubleValidator(field);
  validator->setDecimals(decimals);
  field->setValidator(validator);
  field->setAlignment(Qt::AlignCenter);
  field->setMinimumWidth(20);
  field->setFocusPolicy(Qt::NoFocus);
  field->setStyleSheet(style);
}

}  // namespace

// ---------------------------------------------------------------------------
// DragValue

DragValue::DragValue(Number value, Number min_val, Number max_val, Number step, int decimals,
                     const std::optional<QString>& format, QWidget* parent)
    : QLineEdit(parent),
      decimal_format(decimalPattern(decimals)),
      format(patternOr(format, decimals)),
      min_val(min_val),
      max_val(max_val),
      step(step),
      _on_press_value(value) {
  setupPanelModule();
  setValue(value);
  _on_press_value = *_value;
  setUpField(this, decimals, kDragStyle);
}

void DragValue::setValue(const Number& val) { assignValue(*this, _value, val, QString()); }

void DragValue::set_value_no_signal(const Number& val) { assignQuietly(*this, _value, val); }

void DragValue::mouseDoubleClickEvent(QMouseEvent* event) {
  setFocus();
  event->accept();
}

void DragValue::mousePressEvent(QMouseEvent* event) {
  if (!hasFocus()) {
    _on_press_value = *_value;
    pressed = true;
    drag_position = event->position().toPoint();
  }
  // Ignored, so the parent is offered the press as well.
  event->ignore();
}

void DragValue::mouseReleaseEvent(QMouseEvent* event) {
  pressed = false;
  event->accept();
}

void DragValue::mouseMoveEvent(QMouseEvent* event) {
  if (pressed && !hasFocus()) {
    // Shift alone, not Shift with anything else, selects the fine scale.
    const double k = event->modifiers() == Qt::ShiftModifier ? 0.02 : 1.0;
    const int dx = event->position().toPoint().x() - drag_position.x();
    const auto n = static_cast<long long>(std::trunc(dx * k));
    runGuarded([&] { setValue(dragTarget(_on_press_value, n, step)); });
  }
  event->accept();
}

void DragValue::keyPressEvent(QKeyEvent* event) {
  // Escape applies the typed text like Return; the keypad's Enter does not
  // end editing.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return) {
    clearFocus();
  } else {
    QLineEdit::keyPressEvent(event);
  }
}

void DragValue::focusInEvent(QFocusEvent* a0) {
  setText(decimal_format(*_value));
  setAlignment(Qt::AlignLeft);
  QLineEdit::focusInEvent(a0);
}

void DragValue::focusOutEvent(QFocusEvent* event) {
  setAlignment(Qt::AlignCenter);
  QLineEdit::focusOutEvent(event);
  // A text that is no number (empty, a lone sign) is not applied.
  if (const auto typed = parseFloatText(text())) {
    runGuarded([&] { setValue(*typed); });
  }
}

void DragValue::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  paintBar(this, *_value, min_val, max_val);
}

// ---------------------------------------------------------------------------
// ProcessBar

ProcessBar::ProcessBar(Number value, Number min_val, Number max_val, Number step, int decimals,
                       const std::optional<QString>& format, QWidget* parent)
    : QLineEdit(parent),
      decimal_format(decimalPattern(decimals)),
      format(patternOr(format, decimals)),
      min_val(min_val),
      max_val(max_val),
      step(step) {
  setupPanelModule();
  setValue(value);
  setUpField(this, decimals, kBarStyle);
}

// The "%" follows the value itself, not its share of the range.
void ProcessBar::setValue(const Number& val) { assignValue(*this, _value, val, QStringLiteral("%")); }

void ProcessBar::set_value_no_signal(const Number& val) { assignQuietly(*this, _value, val); }

void ProcessBar::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  paintBar(this, *_value, min_val, max_val);
}

// ---------------------------------------------------------------------------
// DragValueItem, ProcessBarItem

DragValueItem::DragValueItem(const QString& label, Number value, Number min_val, Number max_val,
                             Number step, int decimals, const std::optional<QString>& format,
                             ValueCallback callback) {
  setupPanelModule();
  set_label(label);
  name_label = new QLabel(label, this);
  value_drager = new DragValue(value, min_val, max_val, step, decimals, format, this);
  box = create_layout(this, true, {value_drager, name_label}, {5, 2}, QMargins(0, 0, 0, 0), 10);
  connect(value_drager, &DragValue::sigValueChanged, this, &DragValueItem::_on_changed);
  connectCallback(this, &DragValueItem::sigChanged, std::move(callback));
}

QVariant DragValueItem::value() const { return toVariant(get()); }

void DragValueItem::setValue(const QVariant& val) { set(numberFromVariant(val)); }

void DragValueItem::_on_changed(const QVariant& val) { emit sigChanged(val); }

ProcessBarItem::ProcessBarItem(const QString& label, Number value, Number min_val, Number max_val,
                               Number step, int decimals, const std::optional<QString>& format,
                               ValueCallback callback) {
  setupPanelModule();
  set_label(label);
  value_drager = new ProcessBar(value, min_val, max_val, step, decimals, format, this);
  box = create_layout(this, true, {value_drager});
  connect(value_drager, &ProcessBar::sigValueChanged, this, &ProcessBarItem::_on_changed);
  connectCallback(this, &ProcessBarItem::sigChanged, std::move(callback));
}

QVariant ProcessBarItem::value() const { return toVariant(get()); }

void ProcessBarItem::setValue(const QVariant& val) { set(numberFromVariant(val)); }

void ProcessBarItem::_on_changed(const QVariant& val) { emit sigChanged(val); }

// ---------------------------------------------------------------------------
// DragArrayItem

DragArrayItem::DragArrayItem(const QString& label, const NumberTuple& value,
                             const PerElement<Number>& min_val, const PerElement<Number>& max_val,
                             const PerElement<Number>& step, const PerElement<int>& decimals,
                             const PerElement<std::optional<QString>>& format, ValueCallback callback,
                             bool horizontal, bool show_label)
    : length(static_cast<int>(value.size())), _value(value) {
  setupPanelModule();
  set_label(label);
  const auto n = value.size();
  const std::vector<Number> mins = min_val.expand(n);
  const std::vector<Number> maxs = max_val.expand(n);
  const std::vector<Number> steps = step.expand(n);
  const std::vector<int> places = decimals.expand(n);
  const std::vector<std::optional<QString>> patterns = format.expand(n);

  std::tie(inputs_frame, inputs_layout) = detail::makeInputsFrame(this, horizontal);
  for (int i = 0; i < length; ++i) {
    auto* input = new DragValue(value[i], mins[i], maxs[i], steps[i], places[i], patterns[i], inputs_frame);
    connect(input, &DragValue::sigValueChanged, this, [this, i](const QVariant& val) { _on_changed(i, val); });
    input->setObjectName(QString::number(i));
    inputs.append(input);
    inputs_layout->addWidget(input, 1);
  }
  box = detail::arrayRow(this, inputs_frame, label, show_label);
  connectCallback(this, &DragArrayItem::sigChanged, std::move(callback));
}

void DragArrayItem::set(const NumberTuple& val) {
  if (val.size() < static_cast<std::size_t>(length)) {
    throw std::out_of_range("expected at least " + std::to_string(length) + " values, got " +
                            std::to_string(val.size()));
  }
  for (int i = 0; i < length; ++i) inputs[i]->setValue(val[i]);
}

void DragArrayItem::set_value_no_signal(const NumberTuple& val) {
  if (val.size() > static_cast<std::size_t>(length)) {
    throw std::out_of_range("expected at most " + std::to_string(length) + " values, got " +
                            std::to_string(val.size()));
  }
  for (std::size_t i = 0; i < val.size(); ++i) {
    inputs[static_cast<int>(i)]->set_value_no_signal(val[i]);
    _value[i] = val[i];
  }
}

QVariant DragArrayItem::value() const { return toVariantList(_value); }

void DragArrayItem::setValue(const QVariant& val) { set(numbersFromVariant(val)); }

void DragArrayItem::_on_changed(int index, const QVariant& val) {
  _value[static_cast<std::size_t>(index)] = numberFromVariant(val);
  emit sigChanged(QVariantList{index, val});
}

}  // namespace tavixsdk::vistane::utils::toolbox
