#pragma once

// The drag-to-change number editor, the percentage bar, and the panel items
// built on them: a labelled drag editor, a progress bar and a row of drag
// editors for a short vector.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPoint>
#include <QStringList>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"

class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

namespace tavixsdk::vistane::utils::toolbox {

/// A one-line number editor. Pressing any mouse button and moving sideways
/// changes the value by one `step` per pixel (per 50 pixels with Shift
/// alone), counted from the value and point of the press; a double click
/// edits the number as text until Return, Escape or loss of focus applies
/// it. A translucent bar shows where the value lies between the bounds.
/// sigValueChanged carries every change of the (clamped) value.
class TAVIX_EXPORT DragValue : public QLineEdit {
  Q_OBJECT

 public:
  /// `format` replaces the display pattern "%.<decimals>f".
  /// \throws std::invalid_argument naming a pattern that is not a number
  /// pattern; a pattern's conversion errors for the initial value.
  DragValue(Number value, Number min_val, Number max_val, Number step, int decimals = 2,
            const std::optional<QString>& format = std::nullopt, QWidget* parent = nullptr);
  template <NotAnInteger D>
  DragValue(Number value, Number min_val, Number max_val, Number step, D decimals,
            const std::optional<QString>& format = std::nullopt, QWidget* parent = nullptr) = delete;

  Number value() const { return *_value; }
  /// Clamps `val` into [min_val, max_val]; stores it and emits when it
  /// differs by value from the held number; rewrites the text in every case.
  void setValue(const Number& val);
  /// Clamps, stores and rewrites the text; emits nothing.
  void set_value_no_signal(const Number& val);

  /// The plain pattern used while editing, and the display pattern.
  const NumberFormat decimal_format;
  NumberFormat format;
  /// Where the press that armed the current drag was.
  QPoint drag_position;
  bool pressed = false;
  /// Read again at every assignment and every repaint.
  Number min_val;
  Number max_val;
  Number step;
  /// The value when the current drag was armed; every move counts from it.
  Number _on_press_value;

 signals:
  void sigValueChanged(const QVariant& value);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* a0) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<Number> _value;
};

/// A one-line display of a number as a bar over its range and its text
/// followed by "%". It never takes the focus; only code changes it.
class TAVIX_EXPORT ProcessBar : public QLineEdit {
  Q_OBJECT

 public:
  /// \throws as DragValue.
  ProcessBar(Number value, Number min_val, Number max_val, Number step, int decimals = 2,
             const std::optional<QString>& format = std::nullopt, QWidget* parent = nullptr);
  template <NotAnInteger D>
  ProcessBar(Number value, Number min_val, Number max_val, Number step, D decimals,
             const std::optional<QString>& format = std::nullopt, QWidget* parent = nullptr) = delete;

  Number value() const { return *_value; }
  /// As DragValue's; the text is the pattern's followed by "%".
  void setValue(const Number& val);
  /// Clamps, stores and shows the pattern's text without "%"; emits nothing.
  void set_value_no_signal(const Number& val);

  const NumberFormat decimal_format;
  NumberFormat format;
  Number min_val;
  Number max_val;
  /// Kept as given; the bar does not use it.
  Number step;

 signals:
  void sigValueChanged(const QVariant& value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<Number> _value;
};

/// A DragValue with the label to its right. sigChanged passes on each change
/// of the editor.
class TAVIX_EXPORT DragValueItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// \throws as DragValue.
  DragValueItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
                int decimals = 0, const std::optional<QString>& format = std::nullopt,
                ValueCallback callback = {});
  template <NotAnInteger D>
  DragValueItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
                D decimals, const std::optional<QString>& format = std::nullopt,
                ValueCallback callback = {}) = delete;

  Number get() const { return value_drager->value(); }
  /// Through the editor: clamped, and sent on when it changes.
  void set(const Number& val) { value_drager->setValue(val); }

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a number.
  void setValue(const QVariant& val) override;

  QLabel* name_label = nullptr;
  DragValue* value_drager = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& value);

 private:
  void _on_changed(const QVariant& val);
};

/// A ProcessBar alone; the label only names the item.
class TAVIX_EXPORT ProcessBarItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// \throws as DragValue.
  ProcessBarItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
                 int decimals = 0, const std::optional<QString>& format = std::nullopt,
                 ValueCallback callback = {});
  template <NotAnInteger D>
  ProcessBarItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
                 D decimals, const std::optional<QString>& format = std::nullopt,
                 ValueCallback callback = {}) = delete;

  Number get() const { return value_drager->value(); }
  void set(const Number& val) { value_drager->setValue(val); }

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a number.
  void setValue(const QVariant& val) override;

  ProcessBar* value_drager = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& value);

 private:
  void _on_changed(const QVariant& val);
};

/// One argument of a DragArrayItem: a single value shared by every element,
/// or one value per element.
template <class T>
class PerElement {
 public:
  /// One shared value. An integer argument takes integers only, and a
  /// pattern argument shares only "none" (a lone pattern text is refused).
  template <class U>
    requires(std::is_integral_v<T> ? (std::is_integral_v<std::remove_cvref_t<U>> && !NotAnInteger<U>)
             : std::is_same_v<T, std::optional<QString>> ? std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>
                                                          : std::constructible_from<T, U &&>)
  PerElement(U&& shared)  // NOLINT: implicit by design
      : shared_(T(std::forward<U>(shared))) {}
  PerElement(std::vector<T> each) : each_(std::move(each)) {}  // NOLINT
  PerElement(std::initializer_list<T> each) : each_(each) {}   // NOLINT
  PerElement(const QStringList& each)                          // NOLINT
    requires std::is_same_v<T, std::optional<QString>>
      : each_(each.begin(), each.end()) {}

  /// One value per element.
  /// \throws std::invalid_argument "arg length must be equal to value length".
  std::vector<T> expand(std::size_t length) const {
    if (shared_) return std::vector<T>(length, *shared_);
    if (each_.size() != length) throw std::invalid_argument("arg length must be equal to value length");
    return each_;
  }

 private:
  std::optional<T> shared_;
  std::vector<T> each_;
};

/// One DragValue per element, in a row or a column, with the label to the
/// right. Its value is its own list of numbers (not clamped: the editors
/// clamp their copies). sigChanged carries [index, number] for each element
/// that changes.
class TAVIX_EXPORT DragArrayItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "arg length must be equal to value
  /// length" for a per-element argument of another length; as DragValue.
  DragArrayItem(const QString& label, const NumberTuple& value, const PerElement<Number>& min_val,
                const PerElement<Number>& max_val, const PerElement<Number>& step,
                const PerElement<int>& decimals,
                const PerElement<std::optional<QString>>& format = std::nullopt,
                ValueCallback callback = {}, bool horizontal = true, bool show_label = true);

  const NumberTuple& get() const { return _value; }
  /// Element i through editor i, in order; each element that changes emits
  /// its own pair. Elements beyond `length` are ignored.
  /// \throws std::out_of_range, with nothing changed, when `val` is shorter
  /// than `length`.
  void set(const NumberTuple& val);
  /// Sets the first val.size() editors without signals; the item keeps the
  /// numbers as given (unclamped).
  /// \throws std::out_of_range, with nothing changed, when `val` is longer
  /// than `length`.
  void set_value_no_signal(const NumberTuple& val);

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a list of numbers;
  /// std::out_of_range as set().
  void setValue(const QVariant& val) override;

  const int length;
  QFrame* inputs_frame = nullptr;
  QBoxLayout* inputs_layout = nullptr;
  QList<DragValue*> inputs;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& change);

 private:
  void _on_changed(int index, const QVariant& val);

  NumberTuple _value;
};

}  // namespace tavixsdk::vistane::utils::toolbox
