// The value check box and push button, the status lamp (its pixels), the
// check list and the menu buttons.

#include <QFontMetrics>
#include <QImage>

#include "tavixsdk/vistane/utils/qttools/buttons.h"
#include "tests/vistane/utils/qttools/qttools_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using fixture::list;
using fixture::QtToolsTest;
using fixture::Value;

// A user's click by keyboard: Space on the button (no geometry needed).
void userClick(QAbstractButton* button) { QTest::keyClick(button, Qt::Key_Space); }

// Grabbing renders the widget into an image, so the lamp's colours can be read without showing it.
QColor pixel(QWidget* w, int x, int y) {
  return w->grab().toImage().convertToFormat(QImage::Format_ARGB32).pixelColor(x, y);
}

TEST_F(QtToolsTest, StatusLampGeometryAndColours) {
  struct Case {
    const char* key;
    Value val;
    QColor lamp;
  };
  // The lamp follows the truth of the value, not its type: true and 1 are green, false and 0 are
  // red.
  const Case cases[] = {
      {"", Value(true), QColor(0, 200, 0)},
      {"Status1", Value(0), QColor(200, 0, 0)},
      {"Bool1", Value(1), QColor(0, 200, 0)},
      {"状态 ok", Value(false), QColor(200, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    QStatusViewer lamp(nullptr, c.key, c.val);
    const int tw = QFontMetrics(lamp.font()).horizontalAdvance(c.key);
    EXPECT_EQ(lamp.text_width, tw);
    // The label's width comes first and a fixed 55 pixels follow it, so a label 40 pixels wide
    // gives a widget 95 wide and 25 high.
    EXPECT_EQ(lamp.size(), QSize(tw + 55, 25));
    EXPECT_EQ(lamp.minimumSize(), lamp.maximumSize());
    // The value keeps its type: an int 0 is handed back as 0, not as false.
    EXPECT_TRUE(identical(lamp.value(), c.val));
    // This sample lies inside the lamp. The two below sit 10 pixels above it and 11 to its right,
    // which bounds the circle's size as well as its place.
    EXPECT_EQ(pixel(&lamp, tw + 20, 12), c.lamp);
    // Outside the circle: no lamp colour.
    EXPECT_NE(pixel(&lamp, tw + 20, 2), c.lamp);
    EXPECT_NE(pixel(&lamp, tw + 31, 12), c.lamp);
  }
}

TEST_F(QtToolsTest, StatusLampRecoloursOnlyOnAChange) {
  QStatusViewer lamp(nullptr, "k", Value(true));
  const int tw = lamp.text_width;
  lamp.setValue(Value(false));
  EXPECT_EQ(lamp.color(), QColor(200, 0, 0));
  EXPECT_EQ(pixel(&lamp, tw + 20, 12), QColor(200, 0, 0));
  lamp.setValue(Value(0));  // equal to False: kept as it was
  EXPECT_TRUE(identical(lamp.value(), Value(false)));
  // A non-empty string counts as true, so the lamp turns green while the value stays the string.
  lamp.setValue(Value("on"));
  EXPECT_TRUE(identical(lamp.value(), Value("on")));
  EXPECT_EQ(pixel(&lamp, tw + 20, 12), QColor(0, 200, 0));
}

TEST_F(QtToolsTest, CheckBoxAndPushButtonReportClicksOnly) {
  QCheckBox box(nullptr, "Bool", Value(0));
  EXPECT_FALSE(box.checked());
  EXPECT_EQ(box.text(), "Bool");
  QSignalSpy toggled(&box, &::QCheckBox::toggled);
  QSignalSpy clicked(&box, &::QCheckBox::clicked);
  // Setting the value from code toggles the box once, as the second call changes nothing, and
  // never counts as a click.
  box.setValue(Value(true));
  box.setValue(Value(true));
  EXPECT_EQ(toggled.count(), 1);
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_TRUE(identical(box.value(), Value(true)));

  // A button that is not checkable has no state to hold: both the initial true and the later
  // setValue leave its value false.
  QPushButton plain(nullptr, "Click", Value(true));
  EXPECT_FALSE(plain.isCheckable());
  EXPECT_TRUE(identical(plain.value(), Value(false)));
  plain.setValue(Value(true));
  EXPECT_TRUE(identical(plain.value(), Value(false)));

  QPushButton toggle(nullptr, "Check", Value(1), true);
  EXPECT_TRUE(toggle.checked());
  std::vector<bool> seen;
  // The handler records the signal's argument and the button's own state, to show that the state
  // has already changed when the click is reported.
  QObject::connect(&toggle, &::QPushButton::clicked, [&](bool checked) {
    seen.push_back(checked);
    seen.push_back(toggle.checked());
  });
  // The button starts checked, so one click unchecks it and both recorded entries are false.
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));

  // Three hundred wide letters would need far more than 450 pixels; the button's width is capped
  // there.
  QPushButton wide(nullptr, QString(300, 'W'));
  wide.show();
  QApplication::processEvents();
  EXPECT_LE(wide.width(), 450);
  EXPECT_THROW_MSG(QCheckBox(nullptr, "k", Value("yes")), std::invalid_argument, "val must be bool, not str");
}

TEST_F(QtToolsTest, CheckListExclusiveAndNot) {
  QCheckList exclusive(nullptr, list({"r", "g", "b"}));
  EXPECT_TRUE(qobject_cast<QHBoxLayout*>(exclusive.box));
  EXPECT_EQ(exclusive.box->contentsMargins(), QMargins(10, 10, 0, 0));
  EXPECT_TRUE(identical(exclusive.value(), Value(0)));
  EXPECT_EQ(exclusive.checked_name(), "r");
  QSignalSpy spy(&exclusive, &QCheckList::sigValueChanged);
  // Setting the value from code moves the check but sends no signal; only the user's clicks do.
  exclusive.setValue(Value(2));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(exclusive.checked_name(), "b");
  // In an exclusive list this click cannot uncheck the button, yet it is still reported, so a
  // listener may receive the same value twice.
  userClick(exclusive.box_group->button(2));  // already checked
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(identical(exclusive.value(), Value(2)));
  userClick(exclusive.box_group->button(1));
  EXPECT_TRUE(identical(exclusive.value(), Value(1)));

  // With exclusive off, value() is a list of the checked indices instead of a single int. Items
  // need not be strings; numbers are shown as their text.
  QCheckList many(nullptr, list({"a", 7, 2.5}), Value(2), "v", false);
  EXPECT_TRUE(qobject_cast<QVBoxLayout*>(many.box));
  EXPECT_EQ(many.box_group->button(1)->text(), "7");
  EXPECT_EQ(many.box_group->button(2)->text(), "2.5");
  EXPECT_TRUE(identical(many.value(), list({2})));
  userClick(many.box_group->button(1));
  userClick(many.box_group->button(0));
  // Button 1 was clicked before button 0, but the indices come back in button order.
  EXPECT_TRUE(identical(many.value(), list({0, 1, 2})));
  many.setValue(Value(1));  // never unchecks
  EXPECT_TRUE(identical(many.value(), list({0, 1, 2})));
  // All three are checked at this point, so one click on each unchecks the lot. An empty selection
  // has a value, the empty list, but no checked name.
  for (int i = 0; i < 3; ++i) userClick(many.box_group->button(i));
  EXPECT_TRUE(identical(many.value(), list({})));
  EXPECT_THROW_MSG(many.checked_name(), std::logic_error, "no item is checked");
}

TEST_F(QtToolsTest, CheckListRefusals) {
  struct Case {
    const char* name;
    Value items, id;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"bool id", list({"a"}), Value(true), "h", "id must be int, not bool"},
      {"none id", list({"a"}), Value(), "h", "id must be int, not NoneType"},
      {"float id", list({"a"}), Value(0.0), "h", "id must be int, not float"},
      {"no box", list({"a"}), Value(1), "h", "no item with index 1"},
      {"negative", list({"a"}), Value(-1), "h", "no item with index -1"},
      {"empty", list({}), Value(0), "h", "no item with index 0"},
      {"type", list({"a"}), Value(0), "x", "type must be 'h' or 'v', got 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusals are not all of one exception type, so the message is compared instead.
    try {
      QCheckList l(nullptr, c.items, c.id, c.type);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  QCheckList l(nullptr, list({"a", "b"}), Value(0), "h", false);
  EXPECT_THROW_MSG(l.setValue(list({0, 1})), std::invalid_argument, "val must be int, not list");
  EXPECT_THROW_MSG(l.setValue(Value(5)), std::out_of_range, "no item with index 5");
  // Both refused calls leave the selection as it was. The value is a list when read but an int
  // when set, so value() cannot be passed back to setValue().
  EXPECT_TRUE(identical(l.value(), list({0})));
}

TEST_F(QtToolsTest, MenuButtonsReportEveryClick) {
  QMenu menu(nullptr, list({"File", "Édition", "View"}));
  EXPECT_TRUE(qobject_cast<QVBoxLayout*>(menu.box));
  EXPECT_EQ(menu.box->count(), 4);  // three buttons and the spacer
  EXPECT_NE(menu.box->itemAt(3)->spacerItem(), nullptr);
  EXPECT_EQ(menu.box->spacing(), 0);
  for (auto* b : menu._buttons) EXPECT_FALSE(b->isChecked());
  QSignalSpy spy(&menu, &QMenu::sigMenuChanged);
  // Choosing the index that is already current is reported again, hence two signals.
  menu.setCurrentIndex(1);
  menu.setCurrentIndex(1);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "Édition");
  EXPECT_EQ(spy.at(1).at(0).toString(), "Édition");
  EXPECT_TRUE(menu._buttons[1]->isChecked());
  // Negative indices count from the end: with three entries, -1 is entry 2, "View". The valid
  // range is -3 to 2, so 3 and -4 are refused below.
  menu.setCurrentIndex(-1);
  EXPECT_EQ(spy.at(2).at(0).toString(), "View");
  EXPECT_FALSE(menu._buttons[1]->isChecked());
  QTest::mouseClick(menu._buttons[0], Qt::LeftButton);
  EXPECT_EQ(spy.at(3).at(0).toString(), "File");
  EXPECT_THROW_MSG(menu.setCurrentIndex(3), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(menu.setCurrentIndex(-4), std::out_of_range, "list index out of range");

  QObject::connect(&menu, &QMenu::sigMenuChanged, [](const QString&) { throw std::runtime_error("listener failed"); });
  {
    fixture::GuardReports reports;
    menu.setCurrentIndex(0);  // the failure stops in the menu, reported
    ASSERT_EQ(reports.texts.size(), 1u);
    EXPECT_NE(reports.texts[0].find("listener failed"), std::string::npos);
  }
  // Two signals for index 1, then one each for -1, the mouse click and index 0, make five; the two
  // refused indices sent none.
  EXPECT_EQ(spy.count(), 5);

  // A menu without entries can be built and holds just the spacer, but it has no index to select.
  QMenu empty(nullptr, list({}), "h");
  EXPECT_TRUE(qobject_cast<QHBoxLayout*>(empty.box));
  EXPECT_EQ(empty.box->count(), 1);
  EXPECT_THROW(empty.setCurrentIndex(0), std::out_of_range);
  EXPECT_THROW_MSG(QMenu(nullptr, Value::tuple({"a"})), std::invalid_argument,
                   "menu_list must be list, not tuple");
  EXPECT_THROW_MSG(QMenu(nullptr, list({"a"}), "row"), std::invalid_argument,
                   "type must be 'h' or 'v', got 'row'");
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
