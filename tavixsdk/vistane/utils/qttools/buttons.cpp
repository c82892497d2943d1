#include "tavixsdk/vistane/utils/qttools/buttons.h"

#include <stdexcept>
#include <string>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPoint>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/utils/qttools/detail/value_args.h"
#include "tavixsdk/vistane/utils/qttools/module.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::qttools {

using tavixsdk::utils::Value;

namespace {

QColor lampColor(const Value& v) { return tavixsdk::utils::truthy(v) ? QColor(0, 200, 0) : QColor(200, 0, 0); }

QBoxLayout* makeBox(QWidget* self, bool row) {
  if (row) return new QHBoxLayout(self);
  return new QVBoxLayout(self);
}

}  // namespace

// ---- QCheckBox

QCheckBox::QCheckBox(QWidget* parent, const QString& key, const Value& val)
    : ::QCheckBox(key, parent) {
  const bool state = detail::flagArg(val, "val");
  loadQtTools();
  setChecked(state);
}

Value QCheckBox::value() const { return Value(isChecked()); }
void QCheckBox::setValue(const Value& val) { setChecked(detail::flagArg(val, "val")); }

// ---- QPushButton

QPushButton::QPushButton(QWidget* parent, const QString& key, const Value& val, bool checkable)
    : ::QPushButton(key, parent) {
  const bool state = detail::flagArg(val, "val");
  loadQtTools();
  setMaximumWidth(450);
  if (checkable) {
    setCheckable(true);
    setChecked(state);
  }
}

Value QPushButton::value() const { return Value(isChecked()); }
void QPushButton::setValue(const Value& val) { setChecked(detail::flagArg(val, "val")); }

// ---- QStatusViewer

QStatusViewer::QStatusViewer(QWidget* parent, const QString& key, const Value& val)
    : QWidget(parent),
      key(key),
      text_width(QFontMetrics(font()).horizontalAdvance(key)),
      val_(val),
      color_(lampColor(val)) {
  loadQtTools();
  setFixedSize(text_width + 55, 25);
}

void QStatusViewer::setValue(const Value& val) {
  if (val == val_) return;
  val_ = val;
  color_ = lampColor(val_);
  update();
}

void QStatusViewer::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setBrush(color_);
    painter.drawText(0, 19, key);
    painter.drawEllipse(QPoint(text_width + 20, 12), 8, 8);
  }
  QWidget::paintEvent(event);
}

// ---- QCheckList

QCheckList::QCheckList(QWidget* parent, const Value& item_list, const Value& id, const QString& type,
                       bool exclusive)
    : QWidget(parent), exclusive(exclusive) {
  const int first = detail::indexArg(id, "id");
  if (!item_list.isList() && !item_list.isTuple()) detail::wrongType("item_list", "list", item_list);
  const bool row = detail::isRow(type);
  loadQtTools();
  box = makeBox(this, row);
  box->setContentsMargins(10, 10, 0, 0);
  box_group = new QButtonGroup(this);
  int i = 0;
  for (const Value& item : item_list.items()) {
    auto* check = new ::QCheckBox(detail::toQString(tavixsdk::utils::pyStr(item)), this);
    check->setChecked(false);
    box->addWidget(check);
    box_group->addButton(check, i++);
  }
  box_group->setExclusive(exclusive);
  connect(box_group, &QButtonGroup::buttonClicked, this, &QCheckList::sigValueChanged);
  setIndex(first);
}

std::vector<int> QCheckList::checkedIndices() const {
  std::vector<int> out;
  int i = 0;
  for (QAbstractButton* b : box_group->buttons()) {
    if (b->isChecked()) out.push_back(i);
    ++i;
  }
  return out;
}

Value QCheckList::value() const {
  if (exclusive) return Value(box_group->checkedId());
  std::vector<Value> items;
  for (int i : checkedIndices()) items.emplace_back(i);
  return Value::list(std::move(items));
}

void QCheckList::setIndex(int id) {
  QAbstractButton* b = box_group->button(id);
  if (!b) throw std::out_of_range("no item with index " + std::to_string(id));
  b->setChecked(true);
}

void QCheckList::setValue(const Value& val) { setIndex(detail::indexArg(val, "val")); }

QString QCheckList::checked_name() const {
  QAbstractButton* b = box_group->checkedButton();
  if (!b) throw std::logic_error("no item is checked");
  return b->text();
}

// ---- QMenu

QMenu::QMenu(QWidget* parent, const Value& menu_list, const QString& type)
    : QWidget(parent), menu_list(menu_list) {
  if (!menu_list.isList()) detail::wrongType("menu_list", "list", menu_list);
  const QStringList entries = detail::textsArg(menu_list, "menu_list");
  const bool row = detail::isRow(type);
  loadQtTools();
  box = makeBox(this, row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  button_group = new QButtonGroup(this);
  button_group->setExclusive(true);
  for (const QString& entry : entries) {
    auto* button = new ::QPushButton(entry);
    button->setCheckable(true);
    box->addWidget(button);
    button_group->addButton(button);
    _buttons.push_back(button);
  }
  box->addItem(row ? new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum)
                   : new QSpacerItem(0, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
  connect(button_group, &QButtonGroup::buttonClicked, this, &QMenu::on_menu_changed);
}

void QMenu::setCurrentIndex(int index) {
  const int n = static_cast<int>(_buttons.size());
  const int at = index < 0 ? index + n : index;
  if (at < 0 || at >= n) throw std::out_of_range("list index out of range");
  _buttons[static_cast<std::size_t>(at)]->click();
}

void QMenu::on_menu_changed(QAbstractButton* button) {
  // Runs inside Qt's delivery of the click: a listener's failure stops here.
  tavixsdk::vistane::utils::toolbox::runGuarded([&] { emit sigMenuChanged(button->text()); });
}

}  // namespace tavixsdk::vistane::qttools
