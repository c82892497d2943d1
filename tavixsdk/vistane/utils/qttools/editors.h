#pragma once

// The labelled parameter editors: a slider with a spin box, path and
// directory selectors, a one-line text field and an option selector. Each
// is a row at most 450 pixels wide: its label, then its editor. Values are
// utils::Value, as the table panel stores and prints them; each editor also
// has a typed accessor. sigValueChanged carries nothing: listeners read
// value().

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::qttools {

/// A whole ("int") or real (any other type) parameter on an even grid: the
/// slider holds a grid position, the spin box the value. sigValueChanged is
/// emitted exactly when the slider's position changes after construction,
/// once per change, after the spin box shows the new value; a spin-box
/// change that keeps the position changes value() silently.
class TAVIX_EXPORT QParamSlider : public QWidget {
  Q_OBJECT

 public:
  /// Position i stands for start + step × i, 0 ≤ i ≤ N with N the truncated
  /// (stop − start) / step; the spin box ranges over start..stop. The
  /// initial value is put in place before anything is connected, so
  /// construction notifies nobody.
  /// \throws std::domain_error "float division by zero" for a zero step;
  /// std::invalid_argument for a start, stop or step that is not finite, or
  /// a position count beyond int.
  QParamSlider(QWidget* parent, const QString& key, double value, double start, double stop,
               double step, const QString& type = QStringLiteral("int"));

  /// start + step × idx, unclamped.
  double idx2val(int idx) const;
  /// (val − start) / step rounded half to even; the slider clamps it. A
  /// result beyond int is given as int's nearest end (NaN as 0).
  int val2idx(double val) const;
  /// The slider's position.
  int index() const;

  /// The spin box's value: an int (truncated) for type "int", else a float.
  tavixsdk::utils::Value value() const;
  /// The spin box's value as a number.
  double number() const;
  /// Puts `val` into the spin box (which rounds to its decimals and clamps);
  /// the coupling decides whether the slider moves and signals.
  void setValue(double val);
  /// \throws std::invalid_argument "val must be a number, not <type>".
  void setValue(const tavixsdk::utils::Value& val);

  const QString key;
  const QString type;
  const double start;
  const double stop;
  /// The absolute value of the step given.
  const double step;
  QLabel* label = nullptr;
  QSlider* slider = nullptr;
  QDoubleSpinBox* spinbox = nullptr;

 signals:
  void sigValueChanged();

 private:
  void initUI(int positions);
};

/// A labelled path to one existing file: a line editor holding the path as
/// typed (never checked or normalised) and a "..." button that opens Qt's
/// own file dialog ("Select Path").
class TAVIX_EXPORT QPathSelector : public QWidget {
  Q_OBJECT

 public:
  QPathSelector(QWidget* parent, const QString& name, const QString& default_path);

  /// The line editor's text.
  QString text() const;
  tavixsdk::utils::Value value() const;
  /// Replaces the text and emits sigValueChanged once, only when it differs.
  void setText(const QString& val);
  /// \throws std::invalid_argument "val must be str, not <type>".
  void setValue(const tavixsdk::utils::Value& val);
  /// Opens the modal dialog; a chosen file other than the current text
  /// replaces it and emits sigValueChanged once. Cancelling changes nothing.
  void select_path();
  /// Fixes the label at the width of its text.
  void setTight();

  QLabel* name_label = nullptr;
  QLineEdit* path_editor = nullptr;
  QPushButton* path_button = nullptr;

 signals:
  /// Return or Enter in the editor, the editor losing focus, a new path
  /// from the dialog, or a write that changes the text.
  void sigValueChanged();
};

/// The same row for a directory ("Select Directory"), whose writes never
/// signal.
class TAVIX_EXPORT QDirectorySelector : public QWidget {
  Q_OBJECT

 public:
  QDirectorySelector(QWidget* parent, const QString& name, const QString& default_path);

  QString text() const;
  tavixsdk::utils::Value value() const;
  /// Replaces the text; never signals.
  void setText(const QString& val);
  /// \throws std::invalid_argument "val must be str, not <type>".
  void setValue(const tavixsdk::utils::Value& val);
  /// Opens the modal dialog; a chosen directory other than the current text
  /// replaces it and emits sigValueChanged once.
  void select_path();
  void setTight();

  QLabel* name_label = nullptr;
  QLineEdit* dir_editor = nullptr;
  QPushButton* path_button = nullptr;

 signals:
  /// Return or Enter in the editor, the editor losing focus, or a new
  /// directory from the dialog.
  void sigValueChanged();
};

/// A labelled one-line text field. Unless `editable`, the field takes no
/// keyboard focus, so the user cannot type into it.
class TAVIX_EXPORT QTextEditor : public QWidget {
  Q_OBJECT

 public:
  QTextEditor(QWidget* parent, const QString& name, const QString& default_text,
              bool editable = false);

  /// The field's text, typing not yet confirmed included.
  QString text() const;
  tavixsdk::utils::Value value() const;
  /// Replaces the text; never signals.
  void setText(const QString& val);
  /// \throws std::invalid_argument "val must be str, not <type>".
  void setValue(const tavixsdk::utils::Value& val);
  void setTight();

  QLabel* name_label = nullptr;
  QLineEdit* text_editor = nullptr;

 signals:
  /// Return or Enter in the field, also with the text unchanged.
  void sigValueChanged();
};

/// A labelled choice among fixed texts; value() is the current entry's text.
class TAVIX_EXPORT QOptionSelector : public QWidget {
  Q_OBJECT

 public:
  /// The first item becomes current; construction emits nothing.
  QOptionSelector(QWidget* parent, const QString& name, const QStringList& items);

  /// The current entry's text, or empty text when there is none.
  QString text() const;
  tavixsdk::utils::Value value() const;
  /// Makes current the first entry whose text equals `val` exactly; a text
  /// that matches none changes nothing.
  void setText(const QString& val);
  /// \throws std::invalid_argument "val must be str, not <type>".
  void setValue(const tavixsdk::utils::Value& val);
  /// The current entry's position, or -1.
  int currentIndex() const;
  /// Replaces the entries; the first new one becomes current.
  void updateItems(const QStringList& items);
  void setTight();

  QLabel* name_label = nullptr;
  QComboBox* options = nullptr;
  QHBoxLayout* hbox = nullptr;

 signals:
  /// Every change of the current entry, whatever its cause.
  void sigValueChanged();
};

}  // namespace tavixsdk::vistane::qttools
