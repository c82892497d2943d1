#pragma once

// On/off and choice widgets: the value check box and push button (this
// unit's own classes; ::QCheckBox and ::QPushButton are Qt's), the status
// lamp, the check list and the bar of menu buttons.

#include <vector>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/value.h"

namespace tavixsdk::vistane::qttools {

/// Qt's check box with the key as its text; its value is the checked state.
/// It has no signal of its own: Qt's clicked reports user clicks only.
class TAVIX_EXPORT QCheckBox : public ::QCheckBox {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "val must be bool, not <type>" for a
  /// value that is neither a bool nor an int.
  QCheckBox(QWidget* parent, const QString& key, const tavixsdk::utils::Value& val);

  bool checked() const { return isChecked(); }
  tavixsdk::utils::Value value() const;
  /// setChecked; emits toggled when the state changes, never clicked.
  /// \throws std::invalid_argument as the constructor.
  void setValue(const tavixsdk::utils::Value& val);
};

/// Qt's push button with the key as its caption, at most 450 pixels wide;
/// checkable on request (a plain button ignores val and reads false).
class TAVIX_EXPORT QPushButton : public ::QPushButton {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "val must be bool, not <type>" for a
  /// value that is neither a bool nor an int.
  QPushButton(QWidget* parent, const QString& key,
              const tavixsdk::utils::Value& val = tavixsdk::utils::Value(false),
              bool checkable = false);

  bool checked() const { return isChecked(); }
  tavixsdk::utils::Value value() const;
  /// \throws std::invalid_argument as the constructor.
  void setValue(const tavixsdk::utils::Value& val);
};

/// A display-only lamp after the painted key: green (0, 200, 0) while its
/// value is true, red (200, 0, 0) otherwise. Fixed at the key's width + 55
/// by 25 pixels.
class TAVIX_EXPORT QStatusViewer : public QWidget {
  Q_OBJECT

 public:
  QStatusViewer(QWidget* parent, const QString& key, const tavixsdk::utils::Value& val);

  /// The value as last written, or as given.
  const tavixsdk::utils::Value& value() const { return val_; }
  /// A value equal to the present one changes nothing; another one is kept,
  /// recolours the lamp and schedules one repaint.
  void setValue(const tavixsdk::utils::Value& val);
  /// The lamp's fill.
  QColor color() const { return color_; }

  const QString key;
  /// The key's width in the widget's font, measured once.
  const int text_width;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  tavixsdk::utils::Value val_;
  QColor color_;
};

/// A row ("h") or column ("v") of Qt check boxes, one per item, with ids
/// 0, 1, 2 …; exclusive (one checked, value() its index) or not (value() the
/// ascending list of checked indices).
class TAVIX_EXPORT QCheckList : public QWidget {
  Q_OBJECT

 public:
  /// Items that are not text show their Python text form.
  /// \throws std::invalid_argument "id must be int, not <type>" (bools
  /// included); "type must be 'h' or 'v', got '<type>'"; std::out_of_range
  /// "no item with index <id>" when `id` names no box.
  QCheckList(QWidget* parent, const tavixsdk::utils::Value& item_list,
             const tavixsdk::utils::Value& id = tavixsdk::utils::Value(0), const QString& type = "h",
             bool exclusive = true);

  /// An int in exclusive mode (-1 when none is checked), else a list of ints.
  tavixsdk::utils::Value value() const;
  /// The indices of the checked boxes, ascending.
  std::vector<int> checkedIndices() const;
  /// Checks box `id`; in exclusive mode the group unchecks the previous
  /// one; nothing is ever unchecked otherwise. Never signals.
  /// \throws std::invalid_argument "val must be int, not <type>" (a bool or
  /// a list included); std::out_of_range "no item with index <id>".
  void setValue(const tavixsdk::utils::Value& val);
  void setIndex(int id);
  /// The checked box's text.
  /// \throws std::logic_error "no item is checked".
  QString checked_name() const;

  const bool exclusive;
  QBoxLayout* box = nullptr;
  QButtonGroup* box_group = nullptr;

 signals:
  /// A user click on any box, after its state changed.
  void sigValueChanged();
};

/// A row ("h") or column ("v", the default) of exclusive checkable buttons;
/// every click reports the clicked entry's text. Not Qt's menu.
class TAVIX_EXPORT QMenu : public QWidget {
  Q_OBJECT

 public:
  /// \throws std::invalid_argument "menu_list must be list, not <type>";
  /// "type must be 'h' or 'v', got '<type>'".
  QMenu(QWidget* parent, const tavixsdk::utils::Value& menu_list, const QString& type = "v");

  /// Clicks the button at `index` (negative counts from the end), as a user
  /// click would: it becomes the checked one and sigMenuChanged is emitted,
  /// also when it already was.
  /// \throws std::out_of_range "list index out of range".
  void setCurrentIndex(int index);
  /// Emits sigMenuChanged with the button's text; a listener's exception
  /// is reported (printExc) and goes no further, since this runs inside
  /// Qt's delivery of the click.
  void on_menu_changed(QAbstractButton* button);

  const tavixsdk::utils::Value menu_list;
  QBoxLayout* box = nullptr;
  QButtonGroup* button_group = nullptr;
  std::vector<::QPushButton*> _buttons;

 signals:
  void sigMenuChanged(const QString& text);
};

}  // namespace tavixsdk::vistane::qttools
