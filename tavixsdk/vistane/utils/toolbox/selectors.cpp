/*
 * Builds a row that shows a path and opens a Qt file dialog from its button. A click runs the
 * virtual select_path, which hands the dialog's result to applyChoice; that drops a cancel or an
 * unchanged path, then updates the field and emits sigChanged. set and setValue bypass this
 * filter.
 */
#include "tavixsdk/vistane/utils/toolbox/selectors.h"

#include <QFileDialog>
#include <QStyle>

namespace tavixsdk::vistane::utils::toolbox {

DirectorySelectItem::DirectorySelectItem(const QString& label, const QString& value, TextCallback callback) {
  setupPanelModule();
  set_label(label);
  setMaximumWidth(600);
  name_label = new QLabel(label, this);
  text_editor = new QLineEdit(value, this);
  text_editor->setFocusPolicy(Qt::NoFocus);
  path_button = new QPushButton(this);
  path_button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  path_button->setFixedWidth(30);
  // The inner row gets its parent from the layout below that takes it.
  auto* row = new QWidget();
  box1 = create_layout(row, true, {text_editor, path_button}, {4, 1}, QMargins(0, 0, 0, 0), 5);
  box = create_layout(this, true, {row, name_label}, {5, 2}, QMargins(0, 0, 0, 0), 10);
  // The first text went in through the QLineEdit constructor, so the callback does not hear of it.
  connectCallback(this, &DirectorySelectItem::sigChanged, std::move(callback));
  // select_path is virtual: a PathSelectItem's button opens the file dialog.
  connect(path_button, &QPushButton::clicked, this, [this] { runGuarded([this] { select_path(); }); });
}

void DirectorySelectItem::select_path() {
  applyChoice(QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"), QString(),
                                                QFileDialog::DontUseNativeDialog));
}

void DirectorySelectItem::applyChoice(const QString& chosen) {
  // Qt's dialogs return an empty string on cancel.
  if (chosen.isEmpty() || chosen == get()) return;
  text_editor->setText(chosen);
  emit sigChanged(chosen);
}

void DirectorySelectItem::set(const QString& val) {
  text_editor->setText(val);
  emit sigChanged(val);
}

QVariant DirectorySelectItem::value() const { return get(); }

// The conversion runs before set, so if it throws, the shown path stays.
void DirectorySelectItem::setValue(const QVariant& val) { set(stringFromVariant(val)); }

PathSelectItem::PathSelectItem(const QString& label, const QString& value, TextCallback callback)
    : DirectorySelectItem(label, value, std::move(callback)) {
  // Replaces the folder icon set by the base constructor, whose button connection stays in use.
  path_button->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
}

void PathSelectItem::select_path() {
  applyChoice(QFileDialog::getOpenFileName(this, QStringLiteral("Select Path"), QString(), QString(),
                                           nullptr, QFileDialog::DontUseNativeDialog));
}

}  // namespace tavixsdk::vistane::utils::toolbox
