#pragma once

// The panel item for a short array of integers or floating values: one
// validated, centred line edit per element.

#include <variant>
#include <vector>

#include <QBoxLayout>
#include <QFrame>
#include <QLineEdit>
#include <QList>
#include <QStringList>
#include <QValidator>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"

namespace tavixsdk::vistane::utils::toolbox {

/// The element type of an array item: what edited texts are read as, and the
/// default display pattern ("%d" or "%.2f").
enum class ElementType { Integer, Floating };

/// No pattern (the element type's default), one pattern for every element,
/// or one per element.
using FormatArg = std::variant<std::monostate, QString, QStringList>;

/// One line edit per element, in a row or a column, with the label to the
/// right. The value is the list of numbers, each kept in the kind it was
/// given; only an edited element is read as the element type. sigChanged
/// carries the whole list (a QVariantList) after an edit that changes an
/// element, and after every write.
class TAVIX_EXPORT ArrayTypeItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "Array length must be greater than 0",
  /// "Format length must be equal to value length", or naming a pattern
  /// that is not a number pattern; the conversion errors of an integer
  /// element type for a non-finite element.
  ArrayTypeItem(const QString& label, const NumberTuple& value, ElementType type, bool editable = true,
                const FormatArg& format = {}, ValueCallback callback = {}, bool horizontal = true,
                bool show_label = true);

  const NumberTuple& get() const { return _value; }
  /// Updates every element that differs (by value) from `val` and its text,
  /// then emits sigChanged once, always. Elements beyond `length` are ignored.
  /// \throws std::out_of_range, with nothing changed, when `val` is shorter
  /// than `length`.
  void set(const NumberTuple& val);

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a list of numbers;
  /// std::out_of_range as set().
  void setValue(const QVariant& val) override;

  const int length;
  const ElementType type;
  /// One pattern per element.
  std::vector<NumberFormat> format;
  QFrame* inputs_frame = nullptr;
  QBoxLayout* inputs_layout = nullptr;
  QList<QLineEdit*> inputs;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& values);

 private:
  void _on_changed(int index);

  NumberTuple _value;
};

}  // namespace tavixsdk::vistane::utils::toolbox
