/*
 * Builds ArrayTypeItem widgets and compares three views of them: the text in the line edits, the
 * stored tuple from get(), and the QVariant lists that reach the callback. The views can differ on
 * purpose, because the text is formatted while the tuple keeps each element's integer or floating
 * kind. Changes come in either as key presses through typeInto or as writes through set and
 * setValue, and the two follow different reporting rules. The widgets are never shown, but they
 * still need the QApplication that main makes before the tests run.
 */
#include "tavixsdk/vistane/utils/toolbox/array_item.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <QLabel>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;

// Reads the display, not the stored tuple, so a test can see them apart: a stored 2.7 may show as
// "2".
QStringList texts(const ArrayTypeItem& item) {
  QStringList out;
  for (const QLineEdit* input : item.inputs) out.append(input->text());
  return out;
}

// Replaces the text of element `i` the way a user does, then presses Return.
void typeInto(QLineEdit* input, const QString& text) {
  // Selecting everything makes the first typed character replace the old text; otherwise "7" would
  // be inserted beside the existing "2".
  QTest::keyClick(input, Qt::Key_A, Qt::ControlModifier);
  // Key clicks pass through the line edit's input checks, which setText would bypass.
  QTest::keyClicks(input, text);
  QTest::keyClick(input, Qt::Key_Return);
}

TEST(ArrayTypeItem, ShowsEachElementThroughItsPatternAndKeepsItsKind) {
  struct Case {
    const char* name;
    NumberTuple value;
    ElementType type;
    FormatArg format;
    QStringList shown;
  };
  // An Integer item truncates before it formats, so 2.7 gives "2", and "2.00" under "%.2f". Exact
  // ties round to the even digit: 1.25 shows as "1.2" and 1.5 under "%.0f" as "2".
  const Case cases[] = {
      {"integers", {1LL, 2LL, 3LL}, ElementType::Integer, {}, {"1", "2", "3"}},
      {"floats and an integer", {0.5, 1LL}, ElementType::Floating, {}, {"0.50", "1.00"}},
      {"2.7 as an integer", {2.7}, ElementType::Integer, {}, {"2"}},
      {"2.7 as an integer in a float pattern", {2.7}, ElementType::Integer, QString("%.2f"), {"2.00"}},
      {"one pattern for all", {1.25, -3LL}, ElementType::Floating, QString("%.1f mm"), {"1.2 mm", "-3.0 mm"}},
      {"a pattern each", {1.5, 2.5}, ElementType::Floating, QStringList{"%.0f", "x=%+.1e"}, {"2", "x=+2.5e+00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls<QVariant> calls;
    ArrayTypeItem item("Offset", c.value, c.type, true, c.format, calls.callback());
    EXPECT_EQ(texts(item), c.shown);
    EXPECT_EQ(item.get(), c.value);  // kinds kept, nothing converted
    EXPECT_EQ(item.length, static_cast<int>(c.value.size()));
    for (int i = 0; i < item.length; ++i) {
      EXPECT_EQ(item.inputs[i]->objectName(), QString::number(i));
      EXPECT_EQ(item.inputs[i]->alignment(), Qt::AlignCenter);
      EXPECT_FALSE(item.inputs[i]->isReadOnly());
    }
    // Filling the inputs during construction must not count as a change.
    EXPECT_TRUE(calls.seen.empty());
  }
}

TEST(ArrayTypeItem, Refusals) {
  EXPECT_THROW_MSG(ArrayTypeItem("A", {}, ElementType::Integer), std::invalid_argument,
                   "Array length must be greater than 0");
  EXPECT_THROW_MSG(ArrayTypeItem("A", {1LL, 2LL, 3LL}, ElementType::Integer, true, QStringList{"%d", "%d"}),
                   std::invalid_argument, "Format length must be equal to value length");
  EXPECT_THROW_MSG(ArrayTypeItem("A", {1LL}, ElementType::Integer, true, QString("%s")), std::invalid_argument,
                   "Invalid number format \"%s\": unsupported conversion 's', only d, i, f, F, e, E, g and G are");
  // No pattern is given here: the refusal comes from turning the value into an integer for
  // display.
  EXPECT_THROW_MSG(ArrayTypeItem("A", {std::numeric_limits<double>::quiet_NaN()}, ElementType::Integer),
                   std::invalid_argument, "cannot convert float NaN to integer");
}

TEST(ArrayTypeItem, Layouts) {
  ArrayTypeItem row("Offset", {1LL, 2LL}, ElementType::Integer);
  EXPECT_EQ(row.inputs_layout->direction(), QBoxLayout::LeftToRight);
  EXPECT_EQ(row.inputs_layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(row.inputs_layout->stretch(0), 1);
  // The inputs come before the label, and stretch factors 5 and 2 share the width between them.
  ASSERT_EQ(row.box->count(), 2);
  EXPECT_EQ(row.box->itemAt(0)->widget(), row.inputs_frame);
  EXPECT_EQ(row.box->stretch(0), 5);
  auto* label = qobject_cast<QLabel*>(row.box->itemAt(1)->widget());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Offset");
  EXPECT_EQ(row.box->stretch(1), 2);
  EXPECT_EQ(row.box->spacing(), 10);
  EXPECT_EQ(row.styleSheet(),
            " QLineEdit {background-color: #f7f7f7; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
            "QLineEdit:hover { background-color: #dfe8ed; }");

  // The false after the element type makes the inputs read-only; the last two stack them
  // vertically and leave out the label.
  ArrayTypeItem column("Offset", {1LL, 2LL}, ElementType::Integer, false, {}, {}, false, false);
  EXPECT_EQ(column.inputs_layout->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(column.box->direction(), QBoxLayout::LeftToRight);
  ASSERT_EQ(column.box->count(), 1);
  EXPECT_EQ(column.box->stretch(0), 5);
  EXPECT_TRUE(column.inputs[0]->isReadOnly());
  // The callback is empty here, so this write also shows that reporting copes without one.
  column.set({4LL, 5LL});  // read-only for the user, not for code
  EXPECT_EQ(texts(column), (QStringList{"4", "5"}));
}

TEST(ArrayTypeItem, EditsReportTheWholeListWhenAnElementChanges) {
  Calls<QVariant> calls;
  ArrayTypeItem item("Grid", {1LL, 2LL, 3LL}, ElementType::Integer, true, {}, calls.callback());
  typeInto(item.inputs[1], "7");
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 7LL, 3LL}));
  QTest::keyClick(item.inputs[1], Qt::Key_Return);  // no change: nothing
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], QVariant(QVariantList{qlonglong(1), qlonglong(7), qlonglong(3)}));
  typeInto(item.inputs[2], "3");  // equal to the stored value
  EXPECT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(item.inputs[2]->text(), "3");

  // The shown text is what is read back, so a rounded display is a change.
  Calls<QVariant> fine;
  ArrayTypeItem precise("Scale", {0.123}, ElementType::Floating, true, {}, fine.callback());
  EXPECT_EQ(precise.inputs[0]->text(), "0.12");
  // Nothing was typed, yet "0.12" is parsed and differs from 0.123, so the third decimal is lost
  // and one report follows.
  QTest::keyClick(precise.inputs[0], Qt::Key_Return);
  EXPECT_EQ(precise.get(), (NumberTuple{0.12}));
  ASSERT_EQ(fine.seen.size(), 1u);
}

TEST(ArrayTypeItem, TypedNumbersReadTheSameUnderAGermanLocale) {
  const QLocale saved;
  // The default locale is process-wide, so it is set before the item is built and put back before
  // the checks.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  Calls<QVariant> calls;
  ArrayTypeItem item("Scale", {1.0, 2LL}, ElementType::Floating, true, {}, calls.callback());
  typeInto(item.inputs[0], "3.5");
  typeInto(item.inputs[1], "4,5");  // the comma is refused as it is typed
  QLocale::setDefault(saved);
  // Element 1 began as the integer 2 but comes back as floating 45.0: typed text takes the item's
  // element type.
  EXPECT_EQ(item.get(), (NumberTuple{3.5, 45.0}));
  EXPECT_EQ(item.inputs[1]->text(), "45");
  EXPECT_EQ(calls.seen.size(), 2u);
}

// A write compares element by element and touches only those whose numeric value differs, but
// reports once per call even if none does.
TEST(ArrayTypeItem, WritesUpdateWhatDiffersAndAlwaysReportOnce) {
  Calls<QVariant> calls;
  ArrayTypeItem item("Grid", {1LL, 2.0, 3LL}, ElementType::Integer, true, QString("%.1f"), calls.callback());
  // Acts as a marker: if set rewrote an unchanged element, this text would turn into "1.0".
  item.inputs[0]->setText("typed");  // left alone by a write that keeps element 0
  item.set({1.0, 2LL, 3LL});
  EXPECT_EQ(texts(item), (QStringList{"typed", "2.0", "3.0"}));
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 2.0, 3LL}));  // equal values keep their kind
  EXPECT_EQ(calls.seen.size(), 1u);

  // Unlike construction, a write formats the value as given: 2.75 shows as "2.8" in this Integer
  // item, not as "2.0".
  item.set({1LL, 2.75, 4LL, 99LL});  // a surplus element is ignored
  EXPECT_EQ(texts(item), (QStringList{"typed", "2.8", "4.0"}));
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 2.75, 4LL}));
  ASSERT_EQ(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[1], QVariant(QVariantList{qlonglong(1), 2.75, qlonglong(4)}));

  // Both values differ from the stored ones, so the unchanged tuple shows that the length is
  // checked before anything is stored.
  EXPECT_THROW_MSG(item.set({5LL, 6LL}), std::out_of_range, "expected at least 3 values, got 2");
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 2.75, 4LL}));
  EXPECT_EQ(calls.seen.size(), 2u);

  ArrayTypeItem ints("Grid", {1LL, 2LL}, ElementType::Integer, true, {}, calls.callback());
  // The bad element comes first and a good one follows; neither the 5 nor any text may be applied
  // once the conversion throws.
  EXPECT_THROW(ints.set({std::numeric_limits<double>::infinity(), 5LL}), std::overflow_error);
  EXPECT_EQ(ints.get(), (NumberTuple{1LL, 2LL}));
  EXPECT_EQ(texts(ints), (QStringList{"1", "2"}));

  // Plain ints come back as qlonglong, and 8.5 stays floating although the item is Integer.
  ints.setValue(QVariantList{7, 8.5});
  EXPECT_EQ(ints.value(), QVariant(QVariantList{qlonglong(7), 8.5}));
  // A string is refused even when it spells a number; only typed text is parsed.
  EXPECT_THROW(ints.setValue(QStringLiteral("7")), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
