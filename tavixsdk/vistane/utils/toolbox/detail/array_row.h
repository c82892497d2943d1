#pragma once

// The row both array items build: a frame of editors in a row or a column,
// then, when shown, the item's label.

#include <utility>

#include <QBoxLayout>
#include <QFrame>
#include <QString>
#include <QWidget>

namespace tavixsdk::vistane::utils::toolbox::detail {

/// A frame child of `item` and its layout: a QHBoxLayout (`horizontal`) or
/// QVBoxLayout without margins.
std::pair<QFrame*, QBoxLayout*> makeInputsFrame(QWidget* item, bool horizontal);

/// The item's own horizontal layout: `frame` at stretch 5 and, when
/// `show_label`, a new label showing `label` at stretch 2; spacing 10.
QBoxLayout* arrayRow(QWidget* item, QFrame* frame, const QString& label, bool show_label);

}  // namespace tavixsdk::vistane::utils::toolbox::detail
