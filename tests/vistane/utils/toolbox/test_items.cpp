/*
 * GoogleTest cases for the toolbox panel widgets: button, check box, check list, combo and text
 * editor. They send Qt mouse and key events to the widgets and also use the typed get and set
 * calls and the QVariant pair value and setValue. Calls or ClickLog records what each callback
 * receives, so the tests pin down which changes are reported, in which order, and which stay
 * silent. Where construction or an earlier step has already reported, the log is cleared before
 * the next step. Recorders are declared before the items that call them and so outlive them.
 */
#include "tavixsdk/vistane/utils/toolbox/items.h"

#include <memory>
#include <stdexcept>
#include <type_traits>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

#include "tavixsdk/vistane/utils/toolbox/selectors.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;
using fixture::showActive;

// Integer parameters refuse what C++ would convert silently.
static_assert(std::is_constructible_v<ComboItem, QString, QStringList, int>);
// bool and double convert implicitly to int, so with a plain int parameter these constructors
// would be usable and the assertions would stop the build.
static_assert(!std::is_constructible_v<ComboItem, QString, QStringList, bool>);
static_assert(!std::is_constructible_v<ComboItem, QString, QStringList, double>);
static_assert(!std::is_constructible_v<SliderItem, QString, int, int, int, int, bool>);
static_assert(!std::is_constructible_v<SliderItem, QString, int, int, int, int, double>);
static_assert(!std::is_constructible_v<CheckListItem, QString, QStringList, double>);

// ---------------------------------------------------------------------------
// Button and check box

TEST(ButtonItem, DefaultsAndPlainButton) {
  ButtonItem plain;
  EXPECT_EQ(plain.text(), "Button");
  EXPECT_EQ(plain.get_label(), "Button");
  EXPECT_FALSE(plain.isCheckable());
  EXPECT_EQ(plain.value(), QVariant(false));

  Calls<bool> calls;
  // The arguments ask for an initial value of true on a button that is not checkable, so the state
  // stays false through the write and both clicks. The clicks are still reported, each with false.
  ButtonItem ignored("Run", true, false, calls.callback());
  EXPECT_FALSE(ignored.get());  // value is used only by a checkable button
  ignored.setValue(true);
  EXPECT_FALSE(ignored.get());
  ignored.show();
  QTest::mouseClick(&ignored, Qt::LeftButton);
  QTest::mouseClick(&ignored, Qt::LeftButton);
  EXPECT_EQ(calls.seen, (std::vector<bool>{false, false}));
  // The type is checked even though a button that is not checkable ignores the value itself.
  EXPECT_THROW_MSG(ignored.setValue(QVariant(1)), std::invalid_argument, "value must be bool, not int");
}

TEST(ButtonItem, CheckableTogglesAndReportsClicksOnly) {
  Calls<bool> calls;
  ButtonItem toggle("Record", true, true, calls.callback());
  EXPECT_TRUE(toggle.get());
  EXPECT_TRUE(calls.seen.empty());
  toggle.show();
  QTest::mouseClick(&toggle, Qt::LeftButton);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  // The button starts checked, so the first click reports false and the second true; the callback
  // gets the state after the click.
  EXPECT_EQ(calls.seen, (std::vector<bool>{false, true}));
  toggle.setValue(false);  // a write is no click
  EXPECT_EQ(toggle.value(), QVariant(false));
  EXPECT_EQ(calls.seen.size(), 2u);
}

TEST(CheckBoxItem, StartsAsGivenAndReportsClicksOnly) {
  Calls<bool> calls;
  CheckBoxItem box("Markers", true, calls.callback());
  EXPECT_TRUE(box.get());
  EXPECT_EQ(box.text(), "Markers");
  box.show();
  // The click lands near the left edge, on the indicator. A check box reacts only over its
  // indicator and text, and the default click position, the centre of the widget, can lie outside
  // both.
  QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, box.height() / 2));
  EXPECT_EQ(calls.seen, (std::vector<bool>{false}));
  // The state really changes here, from false to true, so the unchanged count shows that writes
  // are silent.
  box.setValue(true);
  EXPECT_TRUE(box.get());
  EXPECT_EQ(calls.seen.size(), 1u);
  EXPECT_FALSE(CheckBoxItem("off").get());
}

TEST(PanelItems, NeverWiderThanTheirCapWhateverTheLayoutOffers) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  struct Capped {
    QWidget* item;
    int cap;
  };
  // The items are created without a parent; addWidget hands them to the window, which deletes them
  // when it goes out of scope.
  const std::vector<Capped> items = {
      {new ButtonItem(), 600},
      {new CheckBoxItem("c"), 300},
      {new ComboItem("c", {"a"}), 600},
      {new TextEditorItem("t", ""), 600},
      {new DirectorySelectItem("d", ""), 600},
  };
  for (const Capped& c : items) {
    // An expanding policy makes an item take all the width it may have, so the measured width is
    // its cap and not its size hint.
    c.item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(c.item);
  }
  // 1100 leaves more than the largest cap of 600 even after the layout margins, so the cap is what
  // stops the growth.
  window.resize(1100, 400);
  window.show();
  for (const Capped& c : items) EXPECT_EQ(c.item->width(), c.cap) << c.item->metaObject()->className();
}

// ---------------------------------------------------------------------------
// Check list

using Pair = std::pair<QString, bool>;

// Records the calls of a check list as entry text and new state. The callback captures this, so
// the log must stay alive and in place as long as the list can call it.
struct ClickLog {
  std::vector<Pair> seen;
  ValueCallback callback() {
    return [this](const QVariant& v) {
      const QVariantList pair = v.toList();
      // A failed ASSERT leaves only this lambda: nothing is recorded and the two elements are not
      // read, while the test itself goes on.
      ASSERT_EQ(pair.size(), 2);
      seen.emplace_back(pair[0].toString(), pair[1].toBool());
    };
  }
};

TEST(CheckListItem, ExclusiveChoiceOfOne) {
  ClickLog log;
  CheckListItem list("Mode", {"Depth", "Flow", "Force"}, 2, true, true, log.callback());
  // The initial value is applied after the callback is connected.
  EXPECT_EQ(log.seen, (std::vector<Pair>{{"Force", true}}));
  // An exclusive list gives the id of its checked entry as one integer; a list of free flags gives
  // a list of ids instead.
  EXPECT_EQ(list.value(), QVariant(2));
  EXPECT_EQ(list.items(), (QStringList{"Depth", "Flow", "Force"}));
  EXPECT_EQ(list.styleSheet(),
            "QFrame{border:1px solid #aaaaaa; border-radius: 3px; background-color: #ffffff;}");
  EXPECT_EQ(list.box->contentsMargins(), QMargins(10, 5, 0, 5));

  log.seen.clear();
  list.show();
  // Ids are positions counted from 0, so button 1 is "Flow".
  QAbstractButton* flow = list.box_group->button(1);
  QTest::mouseClick(flow, Qt::LeftButton, {}, QPoint(5, flow->height() / 2));
  // Moving the choice from id 2 to id 1 toggles two entries, and each is reported: the old one
  // going off comes first, then the new one.
  EXPECT_EQ(log.seen, (std::vector<Pair>{{"Force", false}, {"Flow", true}}));
  QTest::mouseClick(flow, Qt::LeftButton, {}, QPoint(5, flow->height() / 2));
  EXPECT_EQ(log.seen.size(), 2u);  // the checked entry stays checked
  EXPECT_EQ(list.checkedId(), 1);

  // Falses never uncheck the checked entry; the last true wins.
  log.seen.clear();
  list.set({false, false});
  EXPECT_EQ(list.checkedId(), 1);
  EXPECT_TRUE(log.seen.empty());
  // Entry 0 is named first, but entry 1 is also true and comes later, so the choice ends on id 1.
  list.set({true, true, false});
  EXPECT_EQ(list.checkedId(), 1);
  // The empty alternative means no change, not "uncheck everything".
  list.set(std::monostate{});
  EXPECT_EQ(list.checkedId(), 1);
}

TEST(CheckListItem, NothingCheckedAndNoCallAtConstruction) {
  ClickLog log;
  CheckListItem list("Mode", {"a", "b", "c"}, {}, false, true, log.callback());
  // -1 stands for no checked entry, the same answer QButtonGroup gives.
  EXPECT_EQ(list.value(), QVariant(-1));
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(list.box->direction(), QBoxLayout::TopToBottom);

  CheckListItem empty("None", {});
  EXPECT_EQ(empty.value(), QVariant(-1));
  // Flags beyond the last entry are ignored, but an id must exist, so the same empty list throws
  // for id 0.
  empty.set({true, true});
  EXPECT_THROW_MSG(empty.set(0), std::out_of_range, "the check list has no entry with id 0");
  CheckListItem emptyFree("None", {}, {}, true, false);
  EXPECT_EQ(emptyFree.value(), QVariant(QVariantList{}));
}

TEST(CheckListItem, FreeFlagsListCheckedPositions) {
  ClickLog log;
  CheckListItem list("Show", {"grid", "axes", "text", "bar"}, {}, true, false, log.callback());
  list.set(std::vector<bool>{true, false, true});
  // Only real changes are reported: entry 1 was already off, so three flags give two calls. Unlike
  // the button and the check box, a check list reports writes too.
  EXPECT_EQ(log.seen, (std::vector<Pair>{{"grid", true}, {"text", true}}));
  EXPECT_EQ(list.value(), QVariant(QVariantList{0, 2}));
  EXPECT_EQ(list.checkedIds(), (std::vector<int>{0, 2}));

  list.set(1);  // the others keep their state
  EXPECT_EQ(list.checkedIds(), (std::vector<int>{0, 1, 2}));
  list.set({false, false});  // only the first two entries change
  EXPECT_EQ(list.checkedIds(), (std::vector<int>{2}));

  log.seen.clear();
  list.show();
  QAbstractButton* text = list.box_group->button(2);
  QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(5, text->height() / 2));
  EXPECT_EQ(log.seen, (std::vector<Pair>{{"text", false}}));
  EXPECT_EQ(list.checkedIds(), std::vector<int>{});
}

TEST(CheckListItem, UnknownIdChangesNothing) {
  ClickLog log;
  CheckListItem list("Mode", {"a", "b"}, 0, true, true, log.callback());
  // Construction with id 0 has already reported "a", so the log is emptied to show that the
  // refused writes add nothing.
  log.seen.clear();
  EXPECT_THROW_MSG(list.set(2), std::out_of_range, "the check list has no entry with id 2");
  // value() gives -1 when nothing is checked, but as a write -1 is an unknown id like any other.
  EXPECT_THROW_MSG(list.setValue(-1), std::out_of_range, "the check list has no entry with id -1");
  EXPECT_EQ(list.checkedId(), 0);
  EXPECT_TRUE(log.seen.empty());
  EXPECT_THROW_MSG(CheckListItem("Mode", {"a"}, 3), std::out_of_range, "the check list has no entry with id 3");
}

TEST(CheckListItem, RegistryFace) {
  CheckListItem list("Show", {"a", "b", "c"}, {}, true, false);
  // Writing takes one flag for each position, reading gives the checked positions: {true, false,
  // true} comes back as {0, 2}.
  list.setValue(QVariantList{true, false, true});
  EXPECT_EQ(list.value(), QVariant(QVariantList{0, 2}));
  list.setValue(1);
  EXPECT_EQ(list.value(), QVariant(QVariantList{0, 1, 2}));
  // An invalid QVariant changes nothing, as the empty alternative does in set.
  list.setValue(QVariant());
  EXPECT_EQ(list.value(), QVariant(QVariantList{0, 1, 2}));
  EXPECT_THROW(list.setValue(QStringLiteral("a")), std::invalid_argument);
  EXPECT_THROW(list.setValue(1.0), std::invalid_argument);
  // QVariant could turn 1.0 and true into an integer, so the check has to look at the stored type,
  // not at whether it converts.
  EXPECT_THROW(list.setValue(true), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Combo

TEST(ComboItem, InitialSelection) {
  struct Case {
    QStringList items;
    int value;
    QString text;
  };
  // An index outside the entries, such as 5 or -1 with three of them, selects nothing and reads as
  // empty text. It does not throw, unlike an unknown id in a check list.
  const Case cases[] = {
      {{"Red", "Grün", "Blau"}, 0, "Red"},
      {{"Red", "Grün", "Blau"}, 2, "Blau"},
      {{"Red", "Grün", "Blau"}, 5, ""},
      {{"Red", "Grün", "Blau"}, -1, ""},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    Calls<QString> calls;
    ComboItem combo("Colour", c.items, c.value, calls.callback());
    EXPECT_EQ(combo.value(), QVariant(c.text)) << c.value;
    // The initial selection is not reported, even for index 2.
    EXPECT_TRUE(calls.seen.empty());
  }
}

TEST(ComboItem, ReportsTextChangesByUserWriteAndRefill) {
  Calls<QString> calls;
  ComboItem combo("Colour", {"Red", "Grün", "Blau", "Grün"}, 0, calls.callback());
  EXPECT_EQ(combo.box->itemAt(0)->widget(), combo.combo);
  EXPECT_EQ(combo.box->stretch(0), 5);
  EXPECT_EQ(combo.box->itemAt(1)->widget(), combo.name_label);
  EXPECT_EQ(combo.box->stretch(1), 2);
  EXPECT_EQ(combo.box->spacing(), 10);

  QTest::keyClick(combo.combo, Qt::Key_Down);  // the user picks the second entry
  EXPECT_EQ(calls.seen, (std::vector<QString>{"Grün"}));
  combo.set("Blau");
  combo.set("Purple");  // no such entry
  combo.set("Blau");    // already selected
  // Of the three writes only the first changes the text. The unknown "Purple" leaves the selection
  // on "Blau", so the second "Blau" is no change either.
  EXPECT_EQ(calls.seen, (std::vector<QString>{"Grün", "Blau"}));
  combo.setValue(QStringLiteral("Grün"));  // the first of two equal texts
  EXPECT_EQ(combo.combo->currentIndex(), 1);

  calls.seen.clear();
  combo.updateItems({"Left", "Right"});
  // A refill empties the box first, which reports "", and then the first new entry becomes
  // current, which reports "Left". Callbacks must therefore cope with an empty text in between.
  EXPECT_EQ(calls.seen, (std::vector<QString>{"", "Left"}));
  EXPECT_EQ(combo.get(), "Left");
  calls.seen.clear();
  combo.updateItems({});
  EXPECT_EQ(calls.seen, (std::vector<QString>{""}));
  EXPECT_EQ(combo.value(), QVariant(QString()));
  EXPECT_THROW(combo.setValue(1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Text editor

TEST(TextEditorItem, ReportsFinishedEditsOnly) {
  Calls<QVariant> calls;
  TextEditorItem editor("Name", "abc", true, calls.callback());
  EXPECT_EQ(editor.value(), QVariant("abc"));
  EXPECT_TRUE(calls.seen.empty());
  editor.setValue(QStringLiteral("Größe"));
  EXPECT_EQ(editor.get(), "Größe");
  EXPECT_TRUE(calls.seen.empty());

  // Both editors share one recorder. The first has reported nothing, so the calls checked below
  // come from this one.
  TextEditorItem empty("Name", "", true, calls.callback());
  EXPECT_EQ(empty.get(), "");
  QTest::keyClicks(empty.text_editor, "xyz");
  QTest::keyClick(empty.text_editor, Qt::Key_Return);
  QTest::keyClick(empty.text_editor, Qt::Key_Return);  // every finish reports, changed or not
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{QVariant("xyz"), QVariant("xyz")}));
  EXPECT_EQ(empty.box->itemAt(0)->widget(), empty.text_editor);
  EXPECT_EQ(empty.box->stretch(0), 5);
  EXPECT_EQ(empty.box->stretch(1), 2);
}

TEST(TextEditorItem, FocusLeavingAChangedFieldFinishesTheEdit) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  Calls<QVariant> calls;
  auto* editor = new TextEditorItem("Name", "ab", true, calls.callback());
  auto* other = new QLineEdit();
  row->addWidget(editor);
  row->addWidget(other);
  // A widget has the keyboard focus only in an active window, so the focus checks below depend on
  // this step.
  showActive(&window);
  QTest::mouseClick(editor->text_editor, Qt::LeftButton);
  ASSERT_TRUE(editor->text_editor->hasFocus());
  // The click may put the cursor anywhere in "ab"; End moves it behind the text so that typing
  // gives "abcd".
  QTest::keyClick(editor->text_editor, Qt::Key_End);
  QTest::keyClicks(editor->text_editor, "cd");
  QTest::mouseClick(other, Qt::LeftButton);
  EXPECT_TRUE(other->hasFocus());
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{QVariant("abcd")}));
}

TEST(TextEditorItem, NotEditableNeverTakesTheFocus) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  Calls<QVariant> calls;
  auto* first = new QLineEdit();
  auto* editor = new TextEditorItem("Name", "fixed", false, calls.callback());
  auto* last = new QLineEdit();
  row->addWidget(first);
  row->addWidget(editor);
  row->addWidget(last);
  showActive(&window);
  QTest::mouseClick(editor->text_editor, Qt::LeftButton);
  EXPECT_FALSE(editor->text_editor->hasFocus());
  first->setFocus();
  // Only the two plain fields can take the focus, so four Tabs go round more than once and pass
  // the editor from both neighbours.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(editor->text_editor->hasFocus());
  }
  // The false given at construction stops the user, not the program: set still replaces the text,
  // silently.
  editor->set("changed by code");
  EXPECT_EQ(editor->get(), "changed by code");
  EXPECT_TRUE(calls.seen.empty());
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
