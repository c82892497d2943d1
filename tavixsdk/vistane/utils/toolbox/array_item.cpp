/*
 * Shows a number array as a row or column of line edits and keeps the numbers themselves in
 * _value. User edits arrive through editingFinished in _on_changed, which parses one field and
 * emits sigChanged if the number differs; program writes go through set(), which updates the
 * differing fields and then emits. Both the constructor and set() format their texts before
 * touching widgets or values, so a refused number leaves the state as it was.
 */
#include "tavixsdk/vistane/utils/toolbox/array_item.h"

#include <stdexcept>
#include <string>
#include <tuple>

#include "tavixsdk/vistane/utils/toolbox/detail/array_row.h"

namespace tavixsdk::vistane::utils::toolbox {

namespace {

// A pattern list must match the array's length; a single pattern or the type's default is
// repeated, so format[i] exists for each element. A bad pattern throws while its NumberFormat is
// made.
std::vector<NumberFormat> resolvePatterns(const FormatArg& format, ElementType type, int length) {
  QStringList patterns;
  if (const auto* list = std::get_if<QStringList>(&format)) {
    if (list->size() != length) throw std::invalid_argument("Format length must be equal to value length");
    patterns = *list;
  } else {
    const auto* one = std::get_if<QString>(&format);
    const QString pattern = one ? *one : (type == ElementType::Integer ? QStringLiteral("%d") : QStringLiteral("%.2f"));
    for (int i = 0; i < length; ++i) patterns.append(pattern);
  }
  std::vector<NumberFormat> out;
  for (const QString& p : patterns) out.emplace_back(p);
  return out;
}

// Affects the first display: an integer item given 2.7 shows 2, while _value keeps 2.7.
Number asElement(const Number& n, ElementType type) {
  return type == ElementType::Integer ? truncateToInteger(n) : Number(toDouble(n));
}

}  // namespace

ArrayTypeItem::ArrayTypeItem(const QString& label, const NumberTuple& value, ElementType type,
                             bool editable, const FormatArg& format, ValueCallback callback,
                             bool horizontal, bool show_label)
    : length(static_cast<int>(value.size())), type(type), _value(value) {
  setupPanelModule();
  set_label(label);
  if (length <= 0) throw std::invalid_argument("Array length must be greater than 0");
  this->format = resolvePatterns(format, type, length);
  // Every text is made before any widget, so a value the patterns refuse
  // leaves nothing half built.
  QStringList texts;
  for (int i = 0; i < length; ++i) texts.append(this->format[i](asElement(value[i], type)));

  std::tie(inputs_frame, inputs_layout) = detail::makeInputsFrame(this, horizontal);
  // One validator, owned by the item, serves all the fields.
  QValidator* validator = type == ElementType::Integer ? static_cast<QValidator*>(newIntValidator(this))
                                                       : static_cast<QValidator*>(newDoubleValidator(this));
  for (int i = 0; i < length; ++i) {
    auto* input = new QLineEdit(texts[i], inputs_frame);
    input->setMinimumWidth(10);
    input->setValidator(validator);
    input->setReadOnly(!editable);
    // runGuarded keeps an exception from a sigChanged listener out of Qt's event dispatch.
    connect(input, &QLineEdit::editingFinished, this, [this, i] { runGuarded([&] { _on_changed(i); }); });
    input->setObjectName(QString::number(i));
    input->setAlignment(Qt::AlignCenter);
    inputs.append(input);
    inputs_layout->addWidget(input, 1);
  }
  box = detail::arrayRow(this, inputs_frame, label, show_label);
  connectCallback(this, &ArrayTypeItem::sigChanged, std::move(callback));
  setStyleSheet(QStringLiteral(
      " QLineEdit {background-color: #f7f7f7; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
      "QLineEdit:hover { background-color: #dfe8ed; }"));
}

void ArrayTypeItem::set(const NumberTuple& val) {
  if (val.size() < static_cast<std::size_t>(length)) {
    throw std::out_of_range("expected at least " + std::to_string(length) + " values, got " +
                            std::to_string(val.size()));
  }
  // Texts first: a number a pattern refuses changes nothing.
  std::vector<std::pair<int, QString>> changes;
  for (int i = 0; i < length; ++i) {
    if (!numberEquals(_value[i], val[i])) changes.emplace_back(i, format[i](val[i]));
  }
  for (const auto& [i, text] : changes) {
    _value[i] = val[i];
    // setText does not trigger editingFinished, so this does not run _on_changed; one signal
    // follows for the whole write.
    inputs[i]->setText(text);
  }
  emit sigChanged(value());
}

QVariant ArrayTypeItem::value() const { return toVariantList(_value); }

void ArrayTypeItem::setValue(const QVariant& val) { set(numbersFromVariant(val)); }

void ArrayTypeItem::_on_changed(int index) {
  const QString text = inputs[index]->text();
  Number parsed;
  if (type == ElementType::Integer) {
    const auto n = parseIntegerText(text);
    // Text that does not parse leaves _value and the field alone and emits nothing.
    if (!n) return;
    parsed = *n;
  } else {
    const auto d = parseFloatText(text);
    if (!d) return;
    parsed = *d;
  }
  // editingFinished also fires on leaving a field, so an integer 5 left as it was ends here
  // without a signal.
  if (numberEquals(parsed, _value[index])) return;
  _value[index] = parsed;
  emit sigChanged(value());
}

}  // namespace tavixsdk::vistane::utils::toolbox
