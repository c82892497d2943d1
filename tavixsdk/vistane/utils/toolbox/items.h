#pragma once

// The panel's plain value items: button, check box, check list, combo box,
// text editor and slider. Each is a Qt widget first and a ToolItem second,
// keeps its child widgets in public members, and connects the caller's
// callback last, inside the callback guard.

#include <variant>
#include <vector>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStringList>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"
#include "tavixsdk/vistane/utils/toolbox/number.h"

namespace tavixsdk::vistane::utils::toolbox {

/// A push button, at most 600 pixels wide; checkable on request. Its value
/// is the checked state; the callback gets Qt's clicked(checked).
class TAVIX_EXPORT ButtonItem : public QPushButton, public ToolItem {
  Q_OBJECT

 public:
  /// `value` is used only when `checkable` is true.
  explicit ButtonItem(const QString& label = QStringLiteral("Button"), bool value = false,
                      bool checkable = false, ClickCallback callback = {});

  bool get() const { return isChecked(); }
  /// Ignored by a button that is not checkable; never calls the callback.
  void set(bool val) { setChecked(val); }

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a bool.
  void setValue(const QVariant& val) override;
};

/// A check box, at most 300 pixels wide. Its value is the checked state; the
/// callback gets Qt's clicked(checked).
class TAVIX_EXPORT CheckBoxItem : public QCheckBox, public ToolItem {
  Q_OBJECT

 public:
  explicit CheckBoxItem(const QString& label, bool value = false, ClickCallback callback = {});

  bool get() const { return isChecked(); }
  void set(bool val) { setChecked(val); }

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a bool.
  void setValue(const QVariant& val) override;
};

/// A framed row or column of radio buttons, one per entry, numbered from 0
/// in a button group: a choice of one (exclusive) or independent flags.
/// sigClicked carries [entry text, checked] for every entry whose state
/// changes, by a click or a write.
class TAVIX_EXPORT CheckListItem : public QFrame, public ToolItem {
  Q_OBJECT

 public:
  /// What a write takes: nothing (no change), one entry id to check, or a
  /// truth value per entry from the first.
  using Selection = std::variant<std::monostate, int, std::vector<bool>>;

  /// The initial `value` is written after the callback is connected, so the
  /// callback sees the initial selection.
  /// \throws std::out_of_range when `value` is an id no entry has.
  CheckListItem(const QString& label, const QStringList& items, const Selection& value = {},
                bool horizontal = true, bool exclusive = true, ValueCallback callback = {});

  /// The entry texts given to the constructor.
  const QStringList& items() const { return _items; }

  /// Exclusive: the checked entry's id, -1 for none.
  int checkedId() const;
  /// Free: the ids of the checked entries, ascending.
  std::vector<int> checkedIds() const;

  /// Nothing: no change.
  void set(std::monostate) {}
  /// Checks entry `id` (in an exclusive group the check moves there).
  /// \throws std::out_of_range, with nothing changed, when no entry has `id`.
  void set(int id);
  /// Entry k takes flag k, for k below both lengths, in order; an exclusive
  /// group never unchecks its checked entry.
  void set(const std::vector<bool>& flags);
  void set(const Selection& val);

  /// Exclusive: an int; free: a QVariantList of ints.
  QVariant value() const override;
  /// Takes an empty QVariant (no change), an integer id, or a list of truth
  /// values.
  /// \throws std::invalid_argument for another kind; std::out_of_range as set(int).
  void setValue(const QVariant& val) override;

  const bool exclusive;
  QBoxLayout* box = nullptr;
  QButtonGroup* box_group = nullptr;

 signals:
  void sigClicked(const QVariant& entry);

 private:
  void _on_toggled(int button_id, bool val);

  const QStringList _items;
};

/// A combo box with the label to its right, at most 600 pixels wide. Its
/// value is the current text; sigChanged carries it after every change.
class TAVIX_EXPORT ComboItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// Selects entry `value` (none when out of range) before connecting anything.
  ComboItem(const QString& label, const QStringList& items, int value = 0, TextCallback callback = {});
  template <NotAnInteger V>
  ComboItem(const QString& label, const QStringList& items, V value, TextCallback callback = {}) = delete;

  /// The current text, empty when nothing is selected.
  QString get() const { return combo->currentText(); }
  /// Selects the first entry with exactly this text; another text changes nothing.
  void set(const QString& val);
  /// Replaces the entries; the first new one ends selected.
  void updateItems(const QStringList& items);

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a text.
  void setValue(const QVariant& val) override;

  QComboBox* combo = nullptr;
  QLabel* name_label = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QString& text);

 private:
  void _on_changed(const QString& val);
};

/// A one-line text field with the label to its right, at most 600 pixels
/// wide. sigChanged carries the text whenever an edit finishes (Return, or
/// focus leaving a changed field); writes emit nothing.
class TAVIX_EXPORT TextEditorItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// `editable` false keeps the keyboard focus out of the field.
  TextEditorItem(const QString& label, const QString& value, bool editable = true,
                 ValueCallback callback = {});

  QString get() const { return text_editor->text(); }
  void set(const QString& val) { text_editor->setText(val); }

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a text.
  void setValue(const QVariant& val) override;

  QLabel* name_label = nullptr;
  QLineEdit* text_editor = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& text);

 private:
  void _on_changed();
};

/// A slider, a spin box and the label in one row, kept in step. The slider
/// moves over a grid of `step`s anchored at the (clamped) initial value; the
/// spin box holds the value. sigChanged carries the value (an integer when
/// `decimals` is 0) once per user action or changing write.
class TAVIX_EXPORT SliderItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  /// \throws std::domain_error "float division by zero" for a zero `step`;
  /// std::overflow_error when the grid has more positions than a slider can
  /// hold.
  SliderItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
             int decimals = 0, ValueCallback callback = {});
  template <NotAnInteger D>
  SliderItem(const QString& label, Number value, Number min_val, Number max_val, Number step,
             D decimals, ValueCallback callback = {}) = delete;

  /// The spin box's number, truncated to an integer when `decimals` is 0.
  Number get() const;
  /// Sets the spin box, which clamps and rounds; emits when its number changes.
  void set(const Number& val);

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a number.
  void setValue(const QVariant& val) override;

  const Number step;
  const int decimals;
  /// The lowest grid value (not the given minimum) and the number of whole
  /// steps of the grid; slider positions run from 0 to steps + 1.
  Number min_val;
  int steps = 0;
  QLabel* name_label = nullptr;
  QSlider* slider = nullptr;
  QDoubleSpinBox* spinbox = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QVariant& value);

 private:
  void _on_changed(bool from_slider);
  int positionOf(double value) const;
};

}  // namespace tavixsdk::vistane::utils::toolbox
