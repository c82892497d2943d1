#pragma once

// Panel items that let the user pick a directory or a file in Qt's own (not
// the platform's) file dialog.

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::utils::toolbox {

/// A path field that never takes the keyboard focus, a 30-pixel button with
/// the open-folder icon and the label, at most 600 pixels wide. The button
/// opens the directory dialog "Select Directory"; a new choice is shown and
/// sent with sigChanged. Every write sends its text too.
class TAVIX_EXPORT DirectorySelectItem : public QWidget, public ToolItem {
  Q_OBJECT

 public:
  DirectorySelectItem(const QString& label, const QString& value, TextCallback callback = {});

  /// Opens the dialog (modal) and applies a choice that is not empty and
  /// differs from the shown path; a cancel changes nothing.
  virtual void select_path();

  QString get() const { return text_editor->text(); }
  /// Shows `val` and emits sigChanged with it, also when it is the shown path.
  void set(const QString& val);

  QVariant value() const override;
  /// \throws std::invalid_argument unless `val` holds a text.
  void setValue(const QVariant& val) override;

  QLabel* name_label = nullptr;
  QLineEdit* text_editor = nullptr;
  QPushButton* path_button = nullptr;
  QBoxLayout* box1 = nullptr;
  QBoxLayout* box = nullptr;

 signals:
  void sigChanged(const QString& path);

 protected:
  /// Shows and announces `chosen` when it is a new, non-empty choice.
  void applyChoice(const QString& chosen);
};

/// The same row with the file icon; the button opens the open-file dialog
/// "Select Path".
class TAVIX_EXPORT PathSelectItem : public DirectorySelectItem {
  Q_OBJECT

 public:
  PathSelectItem(const QString& label, const QString& value, TextCallback callback = {});

  void select_path() override;
};

}  // namespace tavixsdk::vistane::utils::toolbox
