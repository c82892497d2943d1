// The table panel: structure per kind, values as written, writes by key and
// their emissions, text form and YAML (against Python), the slider table,
// the unit's load and the demonstration program.

#include <chrono>
#include <filesystem>

#include <QFrame>
#include <QLabel>
#include <QSpacerItem>
#include <QStyle>

#include "qttools_demo/params.h"
#include "tavixsdk/utils/pyjson.h"
#include "tavixsdk/utils/pyrepr.h"
#include "tavixsdk/vistane/utils/qttools/qttools.h"
#include "tests/support/kit_program.h"
#include "tests/vistane/utils/qttools/qttools_fixture.h"
#include "tavix_paths.h"

namespace tavixsdk::vistane::qttools {
namespace {

using fixture::GuardReports;
using fixture::list;
using fixture::QtToolsTest;
using fixture::Value;

// Records each emission with the value the panel holds for its key then.
struct Emissions {
  // The lambda holds the addresses of this object and of the panel, and the connection has no
  // context object to end it early. So an Emissions must not be copied or moved, and has to live
  // as long as the panel can emit. Reading the panel inside the slot shows that the value is
  // stored before the signal goes out.
  explicit Emissions(QTablePanel& panel) {
    QObject::connect(&panel, &QTablePanel::sigTableChanged, [this, &panel](const QString& key) {
      keys.push_back(key);
      values.push_back(panel[key]);
    });
  }
  std::vector<QString> keys;
  std::vector<Value> values;
};

// The order of the pairs matters: it becomes the order of the items in the panel's box.
Value table(std::initializer_list<std::pair<Value, Value>> items) { return Value::dict(items); }

TEST_F(QtToolsTest, PanelColumnAndRowStructure) {
  // An entry is a list that begins with its kind; what follows depends on the kind, such as value,
  // start, stop and step for "int".
  const Value t = table({{"a", list({"int", 5, 0, 10, 1})},
                         {"b", list({"str", "x"})},
                         {"sep", list({"line"})},
                         {"c", list({"bool", true})},
                         {"gap", list({"spacer", 30})},
                         {"Title", list({"label"})}});
  QTablePanel column(nullptr, t);
  ASSERT_TRUE(qobject_cast<QVBoxLayout*>(column.box));
  EXPECT_EQ(column.box->spacing(), 10);
  // Six entries and the spacer that the panel appends itself.
  ASSERT_EQ(column.box->count(), 7);
  EXPECT_EQ(column.box->itemAt(0)->widget(), column.widget("a"));
  EXPECT_EQ(column.box->itemAt(1)->widget(), column.widget("b"));
  EXPECT_EQ(qobject_cast<QFrame*>(column.box->itemAt(2)->widget())->frameShape(), QFrame::HLine);
  EXPECT_EQ(column.box->itemAt(3)->widget(), column.widget("c"));
  QSpacerItem* gap = column.box->itemAt(4)->spacerItem();
  ASSERT_NE(gap, nullptr);
  // The entry's 30 is the height in a column; in the row below it is the width.
  EXPECT_EQ(gap->sizeHint(), QSize(1, 30));
  auto* title = qobject_cast<QLabel*>(column.widget("Title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Title");
  QSpacerItem* trailing = column.box->itemAt(6)->spacerItem();
  ASSERT_NE(trailing, nullptr);
  EXPECT_EQ(trailing->sizeHint(), QSize(0, 20));
  // The trailing spacer takes up spare height, which keeps the editors together at the top.
  EXPECT_EQ(trailing->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  // A line and a spacer take a place in the box but are no editors, so their keys give null just
  // as an unknown key does.
  EXPECT_EQ(column.widget("sep"), nullptr);
  EXPECT_EQ(column.widget("gap"), nullptr);
  EXPECT_EQ(column.widget("missing"), nullptr);
  // The label has a widget but no value, so "Title" is not among the keys.
  EXPECT_EQ(column.keys(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(column.widget("a")->objectName(), "a");
  EXPECT_TRUE(column.objectName().isEmpty());

  QTablePanel row(nullptr, t, QStringLiteral("row"), "h");
  ASSERT_TRUE(qobject_cast<QHBoxLayout*>(row.box));
  EXPECT_EQ(row.objectName(), "row");
  EXPECT_EQ(qobject_cast<QFrame*>(row.box->itemAt(2)->widget())->frameShape(), QFrame::VLine);
  EXPECT_EQ(row.box->itemAt(4)->spacerItem()->sizeHint(), QSize(30, 1));
  EXPECT_EQ(row.box->itemAt(6)->spacerItem()->sizeHint(), QSize(20, 0));
  row.resize(1200, 80);
  row.show();
  // The layout places the editors once the panel is shown and its events are handled; before that
  // their x positions mean nothing.
  QApplication::processEvents();
  EXPECT_LT(row.widget("a")->x(), row.widget("b")->x());
  EXPECT_LT(row.widget("b")->x(), row.widget("c")->x());
  row.setStretchs({2, 3, 6, 6, 1, 1, 1, 9, 9});  // beyond the last item: ignored
  EXPECT_EQ(row.box->stretch(0), 2);
  EXPECT_EQ(row.box->stretch(3), 6);
  row.setStretch(1, 4);
  EXPECT_EQ(row.box->stretch(1), 4);

  QTablePanel empty(nullptr, Value::dict());
  // The trailing spacer is there even without entries.
  EXPECT_EQ(empty.box->count(), 1);
  EXPECT_TRUE(empty.table().empty());
  EXPECT_TRUE(empty.keys().isEmpty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(dumpYaml(empty), "{}\n");
  EXPECT_EQ(empty.repr(), "QTablePanel({})");
}

TEST_F(QtToolsTest, PanelStoresValuesAsWritten) {
  QTablePanel p(nullptr, table({{"b", list({"bool", 0})},
                                {"f", list({"float", 0.33, 0, 1, 0.5})},
                                {"i", list({"int", 2.6, 0, 10, 1})},
                                {"o", list({"option", 1, list({"a", "b", "c"})})},
                                {"last", list({"option", -1, list({"a", "b", "c"})})},
                                {"btn", list({"button"})},
                                {"chk", list({"checkbutton", true})},
                                {"s", list({"status", 1})},
                                {"cl", list({"checklist", 1, list({"r", "g"}), "v", false})},
                                {"hidden", list({"str", "h", false})}}));
  // The value is kept as given, so the 0 of a bool entry must not turn into False.
  EXPECT_TRUE(identical(p["b"], Value(0)));
  EXPECT_TRUE(identical(p["f"], Value(0.33)));
  // The map keeps 2.6 although an "int" slider rounds its spin box to 3; map and editor can differ
  // until the first change.
  EXPECT_TRUE(identical(p["i"], Value(2.6)));
  // An option is given by index but stored as its text: 1 gives "b", and -1 counts from the end as
  // in Python and gives "c".
  EXPECT_TRUE(identical(p["o"], Value("b")));
  EXPECT_EQ(qobject_cast<QOptionSelector*>(p.widget("o"))->currentIndex(), 1);
  EXPECT_TRUE(identical(p["last"], Value("c")));
  EXPECT_TRUE(identical(p["btn"], Value(false)));
  EXPECT_TRUE(identical(p["chk"], Value(true)));
  EXPECT_TRUE(identical(p["s"], Value(1)));
  EXPECT_TRUE(identical(p["cl"], Value(1)));
  // The panel itself is not shown, so isVisible would be false for both editors. isVisibleTo asks
  // whether an editor would appear together with the panel.
  EXPECT_FALSE(p.widget("hidden")->isVisibleTo(&p));
  EXPECT_TRUE(p.widget("b")->isVisibleTo(&p));
  p.set("hidden", Value("still written"));
  EXPECT_TRUE(identical(p["hidden"], Value("still written")));
  // A hidden editor still takes its place in the box, here the tenth.
  EXPECT_EQ(p.box->itemAt(9)->widget(), p.widget("hidden"));
  // get falls back to the given value, or to None, for an unknown key, while operator[] throws.
  EXPECT_TRUE(identical(p.get("nope", Value(3)), Value(3)));
  EXPECT_TRUE(p.get("nope").isNone());
  EXPECT_THROW_MSG(p["nope"], std::out_of_range, "'nope'");
}

TEST_F(QtToolsTest, PanelWritesByKeyEmitOnceBeforeReturningOrNotAtAll) {
  struct Write {
    const char* name;
    Value entry;
    Value written;
    Value stored;
    bool emitted;
  };
  // The stored value is what the editor made of the written one: 20 is clamped to 10, 0.8 / 0.5 =
  // 1.6 rounds to position 2 and gives 1.0, and the unknown option "z" leaves "a". Whether a write
  // is signalled depends on the kind: sliders signal a new position, path and option a new value,
  // while the other kinds here store in silence.
  const Write writes[] = {
      {"int clamps", list({"int", 5, 0, 10, 1}), Value(20), Value(10), true},
      {"int same position", list({"int", 5, 0, 10, 1}), Value(5.2), Value(5), false},
      {"float", list({"float", 0.0, 0, 1, 0.5}), Value(0.8), Value(1.0), true},
      {"float off grid", list({"float", 0.0, 0, 1, 0.5}), Value(0.2), Value(0.2), false},
      {"path", list({"path", "a"}), Value("b"), Value("b"), true},
      {"directory", list({"directory", "a"}), Value("b"), Value("b"), false},
      {"str", list({"str", "a"}), Value("b"), Value("b"), false},
      {"option", list({"option", 0, list({"a", "b", "c"})}), Value("b"), Value("b"), true},
      {"option unknown", list({"option", 0, list({"a", "b", "c"})}), Value("z"), Value("a"), false},
      {"bool", list({"bool", 0}), Value(true), Value(true), false},
      {"checkbutton", list({"checkbutton", 1}), Value(false), Value(false), false},
      {"button", list({"button"}), Value(true), Value(false), false},
      {"status", list({"status", true}), Value(false), Value(false), false},
      {"checklist", list({"checklist", 0, list({"r", "g"}), "h", true}), Value(1), Value(1), false},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    // A panel for each row, so that no write starts from the result of another.
    QTablePanel p(nullptr, table({{"k", w.entry}}));
    // Connected after construction, so the count covers the write alone.
    Emissions seen(p);
    p.set("k", w.written);
    EXPECT_TRUE(identical(p["k"], w.stored)) << p["k"];
    // Checked straight after set, with no event handling between, so the emission has to be
    // synchronous. The assertion stops the test before keys[0] is read from an empty vector.
    ASSERT_EQ(seen.keys.size(), w.emitted ? 1u : 0u);
    if (w.emitted) {
      EXPECT_EQ(seen.keys[0], "k");
      EXPECT_TRUE(identical(seen.values[0], w.stored));
    }
  }
}

TEST_F(QtToolsTest, PanelWriteOfTheHeldValueTouchesNoEditor) {
  QTablePanel p(nullptr, table({{"o", list({"option", 0, list({"a", "b"})})},
                                {"s", list({"status", true})},
                                {"Title", list({"label"})}}));
  Emissions seen(p);
  // The caller changed the live map: the editor still shows "a".
  p.table().set(Value("o"), Value("b"));
  // The write is compared with the map and not with the editor, so a caller who changes the map
  // directly turns a later write of the same value into nothing.
  p.set("o", Value("b"));
  EXPECT_EQ(qobject_cast<QOptionSelector*>(p.widget("o"))->text(), "a");
  EXPECT_TRUE(seen.keys.empty());
  p.set("s", Value(1));  // equals True
  // 1 counts as the held value, so the map keeps True and does not take over the number.
  EXPECT_TRUE(identical(p["s"], Value(true)));
  auto* lamp = qobject_cast<QStatusViewer*>(p.widget("s"));
  p.set("s", Value(false));
  // The red lamp proves that a differing value does reach the editor, even though no signal
  // reports it.
  EXPECT_EQ(lamp->color(), QColor(200, 0, 0));
  EXPECT_TRUE(seen.keys.empty());
  p.set("Title", Value("x"));  // a label has no value: ignored
  // Writing to an unknown key is ignored without an error, unlike reading it with operator[].
  p.set("nope", Value(1));
  EXPECT_EQ(p.keys(), (QStringList{"o", "s"}));
  // The map says "b", the editor shows "a": writing "a" moves nothing but
  // brings the map back to what the editor took.
  p.update(table({{"o", "a"}}));
  EXPECT_TRUE(seen.keys.empty());
  EXPECT_TRUE(identical(p["o"], Value("a")));
  // Keys the panel does not have are passed over, the 7 included, although it is not even text.
  // The one emission comes from "o" going from "a" to "b".
  p.update(table({{"o", "b"}, {"missing", 1}, {7, 7}}));
  ASSERT_EQ(seen.keys.size(), 1u);
  EXPECT_TRUE(identical(p["o"], Value("b")));
  EXPECT_THROW_MSG(p.update(list({})), std::invalid_argument, "new_table must be dict, not list");
}

TEST_F(QtToolsTest, PanelUserEditsStoreAndReport) {
  QTablePanel p(nullptr, table({{"btn", list({"button"})},
                                {"chk", list({"checkbutton", true})},
                                {"b", list({"bool", 0})},
                                {"cl", list({"checklist", 2, list({"r", "g", "b"}), "h", false})},
                                {"s", list({"str", "fixed"})}}));
  Emissions seen(p);
  auto* btn = qobject_cast<QPushButton*>(p.widget("btn"));
  // A plain button reports each click but holds no state, so two clicks give two emissions and the
  // value stays False.
  QTest::mouseClick(btn, Qt::LeftButton);
  QTest::mouseClick(btn, Qt::LeftButton);
  EXPECT_TRUE(identical(p["btn"], Value(false)));
  QTest::mouseClick(qobject_cast<QPushButton*>(p.widget("chk")), Qt::LeftButton);
  EXPECT_TRUE(identical(p["chk"], Value(false)));
  // The space key toggles the box wherever its indicator is drawn; a click in the middle of the
  // widget could miss it.
  QTest::keyClick(qobject_cast<QCheckBox*>(p.widget("b")), Qt::Key_Space);
  // A user's edit replaces the 0 as written with a real bool.
  EXPECT_TRUE(identical(p["b"], Value(true)));
  auto* cl = qobject_cast<QCheckList*>(p.widget("cl"));
  // Index 2 was checked from the start, so checking index 0 as well turns the value from a single
  // index into a list in index order.
  QTest::keyClick(cl->box_group->button(0), Qt::Key_Space);
  EXPECT_TRUE(identical(p["cl"], list({0, 2})));
  // The exact sequence also shows that no edit was reported twice.
  EXPECT_EQ(seen.keys, (std::vector<QString>{"btn", "btn", "chk", "b", "cl"}));
  ASSERT_EQ(seen.values.size(), 5u);
  EXPECT_TRUE(identical(seen.values[4], list({0, 2})));
  // A check list's list cannot be written back: its value takes one index.
  EXPECT_THROW_MSG(p.set("cl", list({0, 1})), std::invalid_argument, "val must be int, not list");
  // The refused write left the map as it was.
  EXPECT_TRUE(identical(p["cl"], list({0, 2})));
  // The text field takes no focus: typing at it changes nothing.
  auto* s = qobject_cast<QTextEditor*>(p.widget("s"));
  EXPECT_EQ(s->text_editor->focusPolicy(), Qt::NoFocus);
}

TEST_F(QtToolsTest, PanelMapAccessTextFormAndYamlAgreeWithPython) {
  // Entries whose Python text is easy to get wrong: a non-ASCII letter, the words yes and no,
  // which YAML 1.1 reads as booleans unless quoted, a number in exponent form, an empty text and a
  // key that is itself a type name.
  QTablePanel p(nullptr, table({{"path", list({"path", "a b/ç"})},
                                {"yes", list({"str", "no"})},
                                {"small", list({"float", 1e-05, 0, 1, 0.01})},
                                {"int", list({"int", -20, -30, 100, 1})},
                                {"float", list({"float", 0.89, -1, 1, 0.01})},
                                {"Empty", list({"option", 0, list({""})})},
                                {"cl", list({"checklist", 0, list({"r"}), "h", false})}}),
                std::nullopt);
  std::vector<std::pair<Value, Value>> pairs(p.begin(), p.end());
  ASSERT_EQ(pairs.size(), 7u);
  EXPECT_TRUE(identical(pairs[0].first, Value("path")));
  // A copy made from the pairs does not follow the panel.
  Value copy = Value::dict();
  for (const auto& [k, v] : p) copy.asDict().set(k, v);
  copy.asDict().set(Value("int"), Value(0));
  EXPECT_TRUE(identical(p["int"], Value(-20)));
  // The live map does.
  tavixsdk::utils::ValueDict& live = p.table();
  p.set("int", Value(3));
  EXPECT_TRUE(identical(live.at(Value("int")), Value(3)));

  // The script rebuilds the dict from the repr passed as its argument and prints both of Python's
  // text forms as one JSON list, which carries the line breaks of the YAML text through standard
  // output unharmed.
  const std::string script =
      "import json, sys, yaml\n"
      "t = eval(sys.argv[1])\n"
      "print(json.dumps(['QTablePanel(' + repr(t) + ')', yaml.dump(t)]))\n";
  Value expected;
  try {
    // The map is sent as it stands after the write above, so "int" is 3 on both sides.
    expected = tavixsdk::utils::pyjson::loads(test::runPython(script, {tavixsdk::utils::pyRepr(Value::dict(live))}));
  } catch (const std::exception& e) {
    // GTEST_SKIP returns from the test, so the comparisons below do not run on an empty
    // expectation.
    GTEST_SKIP() << "Debian's python3 with python3-yaml is not available: " << e.what();
  }
  EXPECT_EQ(p.repr(), expected.items()[0].asStr());
  EXPECT_EQ(dumpYaml(p), expected.items()[1].asStr());
  std::ostringstream printed;
  printed << p;
  EXPECT_EQ(printed.str(), p.repr());
}

TEST_F(QtToolsTest, PanelRefusesBadTables) {
  struct Case {
    const char* name;
    Value table;
    const char* type;
    const char* message;
  };
  // Texts are compared whole, so rewording an exception means changing this table. A bool is
  // refused as an option index even though True equals 1 in Python, and an index past the end
  // fails with Python's own wording.
  const Case cases[] = {
      {"not a dict", list({}), "v", "table must be dict, not list"},
      {"type", Value::dict(), "x", "type must be 'h' or 'v', got 'x'"},
      {"short slider", table({{"k", list({"int", 1, 0})}}), "v",
       "entry 'k' of kind 'int' lacks its element 3"},
      {"unknown kind", table({{"k", list({"Int", 1, 0, 5, 1})}}), "v", "entry 'k' has an unknown kind 'Int'"},
      {"entry not a list", table({{"k", "int"}}), "v", "entry 'k' must be a list, not str"},
      {"no kind", table({{"k", list({})}}), "v", "entry 'k' must start with its kind as text"},
      {"key not text", table({{3, list({"bool", true})}}), "v", "key must be str, not int"},
      {"option index", table({{"k", list({"option", 3, list({"a"})})}}), "v", "list index out of range"},
      {"option index bool", table({{"k", list({"option", true, list({"a"})})}}), "v",
       "index must be int, not bool"},
      {"path not text", table({{"k", list({"path", 1})}}), "v", "default_path must be str, not int"},
      {"slider step", table({{"k", list({"float", 0, 0, 1, 0})}}), "v", "float division by zero"},
      {"checklist id", table({{"k", list({"checklist", 5, list({"a"}), "h", true})}}), "v",
       "no item with index 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      QTablePanel p(nullptr, c.table, std::nullopt, c.type);
      // Reached when the constructor did not throw. It records the failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // "line" and "spacer" entries read no key.
  QTablePanel p(nullptr, table({{1, list({"line"})}, {2, list({"spacer", 4})}}));
  // The line, the spacer and the panel's own trailing spacer.
  EXPECT_EQ(p.box->count(), 3);
}

TEST_F(QtToolsTest, PanelSlotOutsideASignalAndThrowingListeners) {
  QTablePanel p(nullptr, table({{"o", list({"option", 0, list({"a", "b"})})}}));
  // The slot has to know which editor called it, and Qt names a sender only while a signal is
  // being delivered, so a direct call is refused.
  EXPECT_THROW_MSG(p.onTableChanged(), std::logic_error, "onTableChanged has no sender");
  EXPECT_TRUE(identical(p["o"], Value("a")));
  // Qt does not support exceptions that pass through its signal delivery, so the panel has to stop
  // this one before it leaves set.
  QObject::connect(&p, &QTablePanel::sigTableChanged, [](const QString&) { throw std::runtime_error("boom"); });
  // Set up before the write, so that it is in place when the failure is reported.
  GuardReports reports;
  p.set("o", Value("b"));  // the listener's failure stops in the panel
  // The value was stored before the listener ran, and the failure does not undo it.
  EXPECT_TRUE(identical(p["o"], Value("b")));
  ASSERT_EQ(reports.texts.size(), 1u);
  EXPECT_NE(reports.texts[0].find("boom"), std::string::npos) << reports.texts[0];
}

TEST_F(QtToolsTest, SliderTable) {
  // Entries here carry no kind in front. They hold value, start, stop and step, then optionally
  // the type, which is "int" when left out.
  QTableSlider t(nullptr, table({{"a", list({1, 0, 10, 1})}, {"b", list({1, 0, 1, 0.25, "float"})}}));
  // One item for each entry: no trailing spacer is added, unlike in QTablePanel.
  ASSERT_EQ(t.vbox->count(), 2);
  // Each slider carries its key as object name, which is how it is found.
  auto* a = t.findChild<QParamSlider*>("a");
  auto* b = t.findChild<QParamSlider*>("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t.vbox->itemAt(0)->widget(), a);
  EXPECT_EQ(a->type, "int");
  EXPECT_TRUE(identical(t.table().at(Value("b")), Value(1)));  // as written
  std::vector<Value> seen;
  QObject::connect(&t, &QTableSlider::sigTableChanged, [&] { seen.push_back(t.table().at(Value("b"))); });
  // The slider moves from position 4 to 0.5 / 0.25 = 2, so it signals and the map is updated.
  b->setValue(0.5);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(identical(seen[0], Value(0.5)));
  // 0.55 / 0.25 = 2.2 still rounds to position 2. Without the slider's signal the table hears
  // nothing, so the map keeps 0.5 while the spin box shows 0.55.
  b->spinbox->setValue(0.55);  // same position: not stored
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(identical(t.table().at(Value("b")), Value(0.5)));
  t.table().set(Value("a"), Value(99));  // moves nothing
  // Writing to the map does not reach the slider, and the slider's next change overwrites the 99.
  EXPECT_EQ(a->index(), 1);
  a->setValue(4);
  EXPECT_TRUE(identical(t.table().at(Value("a")), Value(4)));
  EXPECT_THROW_MSG(t.onTableChanged(), std::logic_error, "onTableChanged has no sender");

  QTableSlider empty(nullptr, Value::dict());
  EXPECT_TRUE(empty.table().empty());
  EXPECT_THROW_MSG(QTableSlider(nullptr, list({})), std::invalid_argument, "table must be dict, not list");
  EXPECT_THROW_MSG(QTableSlider(nullptr, table({{"a", list({1, 0, 10})}})), std::invalid_argument,
                   "entry 'a' must hold 4 or 5 elements, got 3");
  EXPECT_THROW_MSG(QTableSlider(nullptr, table({{"a", list({1, 0, 10, 1, 2})}})), std::invalid_argument,
                   "type must be str, not int");
  EXPECT_THROW_MSG(QTableSlider(nullptr, table({{1, list({1, 0, 10, 1})}})), std::invalid_argument,
                   "key must be str, not int");
}

TEST_F(QtToolsTest, LoadingTheUnitSetsFusion) {
  // Another style chosen first; the unit's first widget replaces it. In a
  // process where the unit already loaded, the choice would stay.
  if (fixture::testsRun() > 1) GTEST_SKIP() << "the unit may have loaded earlier in this process";
  QApplication::setStyle("Windows");
  QTextEditor first(nullptr, "k", "v");
  EXPECT_EQ(QApplication::style()->name(), "fusion");
  // The style belongs to the application, so a widget from outside the unit gets it too.
  QWidget plain;
  EXPECT_EQ(plain.style()->name(), "fusion");
}

TEST_F(QtToolsTest, DemonstrationTable) {
  QTablePanel panel(nullptr, qttools_demo::params(), QStringLiteral("v"));
  EXPECT_EQ(panel.objectName(), "v");
  ASSERT_TRUE(qobject_cast<QVBoxLayout*>(panel.box));
  const QStringList keys{"path", "str", "int", "float", "Option", "Option1", "Bool", "Click", "Check",
                         "Bool1", "Status1", "CheckList"};
  EXPECT_EQ(panel.keys(), keys);
  // Twelve editors, one line and the trailing spacer.
  ASSERT_EQ(panel.box->count(), 14);
  for (int i = 0; i < keys.size(); ++i) EXPECT_EQ(panel.box->itemAt(i)->widget(), panel.widget(keys[i])) << i;
  EXPECT_EQ(qobject_cast<QFrame*>(panel.box->itemAt(12)->widget())->frameShape(), QFrame::HLine);
  EXPECT_TRUE(qobject_cast<QPathSelector*>(panel.widget("path")));
  EXPECT_EQ(qobject_cast<QParamSlider*>(panel.widget("int"))->index(), 10);
  EXPECT_EQ(qobject_cast<QParamSlider*>(panel.widget("float"))->index(), 189);
  EXPECT_TRUE(identical(panel["float"], Value(0.89)));
  EXPECT_TRUE(identical(panel["Option1"], Value("")));
  EXPECT_TRUE(identical(panel["Bool"], Value(0)));
  // "Click" has no state to hold, whereas "Check" is a push button that stays down.
  EXPECT_FALSE(qobject_cast<QPushButton*>(panel.widget("Click"))->isCheckable());
  EXPECT_TRUE(qobject_cast<QPushButton*>(panel.widget("Check"))->isChecked());
  EXPECT_EQ(qobject_cast<QStatusViewer*>(panel.widget("Bool1"))->color(), QColor(0, 200, 0));
  EXPECT_EQ(qobject_cast<QStatusViewer*>(panel.widget("Status1"))->color(), QColor(200, 0, 0));
  EXPECT_TRUE(identical(qobject_cast<QCheckList*>(panel.widget("CheckList"))->value(), Value(0)));
  panel.show();
  // Positions are compared next, and they are settled once the show events are handled.
  QApplication::processEvents();
  for (int i = 1; i < keys.size(); ++i) {
    // If each editor lies below the one before it, the whole column is in order.
    EXPECT_LT(panel.widget(keys[i - 1])->y(), panel.widget(keys[i])->y()) << keys[i].toStdString();
  }
}

TEST(QtToolsDemo, ScreenshotShowsTheLamps) {
  const std::filesystem::path out = TAVIX_QTTOOLS_DEMO_OUT;
  const std::filesystem::path png = out / "qttools_panel.png";
  // A picture left by an earlier run would let the test pass even if the program wrote none.
  std::filesystem::remove(png);
  // Leak-checked as the test programs are: its GL driver stays loaded.
  test::Subprocess demo(TAVIX_QTTOOLS_DEMO, {"--screenshot", out.string()}, test::kitProgramEnvironment());
  // It also replays the kit's press for the frame's pictures.
  const auto exit = demo.wait(std::chrono::seconds(500));
  // wait gives no value when the time runs out, so this is checked before the exit code is read.
  ASSERT_TRUE(exit.has_value()) << "the demonstration did not end";
  ASSERT_EQ(exit->code, 0) << demo.out() << demo.err();
  QImage image(QString::fromStdString(png.string()));
  ASSERT_FALSE(image.isNull());
  // With 8 bits for each channel the exact colour comparisons below do not depend on the pixel
  // format of the file.
  image = image.convertToFormat(QImage::Format_ARGB32);
  // Lamp centres: pure green once (Bool1), pure red once (Status1), in
  // that order from the top.
  std::vector<std::pair<int, QColor>> lamps;
  // Each row is read from the left up to its first lamp-coloured pixel. This finds lamps that
  // stand one above the other; of two side by side it would see the left one.
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == QColor(0, 200, 0) || c == QColor(200, 0, 0)) {
        // A hit opens a new lamp when the colour changes or when it lies more than 20 rows below
        // the first row of the last lamp. A lamp that starts at row 300 therefore absorbs hits of
        // its colour down to row 320, and one at row 321 would count as another lamp.
        if (lamps.empty() || lamps.back().second != c || y - lamps.back().first > 20) lamps.emplace_back(y, c);
        break;
      }
    }
  }
  // Exactly two, so a lamp drawn twice or a patch of the same colour elsewhere would fail here,
  // provided it is the first hit in its row.
  ASSERT_EQ(lamps.size(), 2u);
  EXPECT_EQ(lamps[0].second, QColor(0, 200, 0));
  EXPECT_EQ(lamps[1].second, QColor(200, 0, 0));
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
