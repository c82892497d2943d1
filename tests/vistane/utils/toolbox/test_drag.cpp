/*
 * Checks the number editors that are changed by dragging, from the bare DragValue and ProcessBar
 * to the items that wrap them with a label and a callback. Values go in through setters, drags or
 * typed text, are clamped to the bounds, and come out as a stored number, a formatted text and a
 * signal when the number has changed. Pixel tests compare the painted bar with a computed tint.
 * The array item adds a second copy of the numbers next to its editors, and its tests follow where
 * the two differ.
 */
#include "tavixsdk/vistane/utils/toolbox/drag.h"

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;
using fixture::colorNear;
using fixture::grabbed;
using fixture::showActive;

// C++ would turn a double into an int parameter without complaint. These lines pin that a double
// or a bool given as the number of decimals does not compile.
static_assert(!std::is_constructible_v<DragValue, int, int, int, int, double>);
static_assert(!std::is_constructible_v<DragValueItem, QString, int, int, int, int, bool>);
static_assert(!std::is_constructible_v<ProcessBarItem, QString, int, int, int, int, double>);
// A lone pattern text is no per-element argument.
static_assert(!std::is_convertible_v<const char*, PerElement<std::optional<QString>>>);
static_assert(!std::is_convertible_v<QString, PerElement<std::optional<QString>>>);
static_assert(!std::is_convertible_v<double, PerElement<int>>);
// The counterpart to the refusals above: a plain int still works as one argument shared by all
// elements.
static_assert(std::is_convertible_v<int, PerElement<Number>>);

// Takes the first argument of each emission in order, so one comparison checks the values, their
// order and that there were no extra signals.
std::vector<Number> numbers(const QSignalSpy& spy) {
  std::vector<Number> out;
  for (const QList<QVariant>& args : spy) out.push_back(numberFromVariant(args.at(0)));
  return out;
}

void pressAt(QWidget* w, int x, Qt::MouseButton button = Qt::LeftButton) {
  // Half the height keeps the pointer clear of the border; the drags in these tests are
  // horizontal.
  QTest::mousePress(w, button, Qt::NoModifier, QPoint(x, w->height() / 2));
}

void moveTo(QWidget* w, int x, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // Keeps the y of pressAt, so a press followed by moves differs in x alone.
  QTest::mouseEvent(QTest::MouseMove, w, Qt::NoButton, modifiers, QPoint(x, w->height() / 2));
}

// ---------------------------------------------------------------------------
// DragValue: values, texts and signals

TEST(DragValue, ClampsAndShowsThroughItsPattern) {
  struct Case {
    const char* name;
    Number value, min_val, max_val;
    int decimals;
    std::optional<QString> format;
    Number stored;
    QString text;
  };
  // With inverted bounds the upper one wins: 3 is raised to 5, then lowered to 1. The texts follow
  // printf: 2.5 without decimals gives "2" and 3.25 with one gives "3.2", as exact ties go to the
  // even digit, while "%d" cuts 2.7 down to 2.
  const Case cases[] = {
      {"inside", 2.5, 0LL, 10LL, 2, {}, 2.5, "2.50"},
      {"above", 15LL, 0LL, 10LL, 2, {}, 10LL, "10.00"},
      {"below keeps the bound's kind", -1.5, 0LL, 10LL, 2, {}, 0LL, "0.00"},
      {"inverted bounds", 3LL, 5LL, 1LL, 2, {}, 1LL, "1.00"},
      {"equal bounds", 7.5, 4LL, 4LL, 2, {}, 4LL, "4.00"},
      {"no decimals", 2.5, 0LL, 10LL, 0, {}, 2.5, "2"},
      {"a unit", 3.25, 0LL, 10LL, 2, QString("%.1f mm"), 3.25, "3.2 mm"},
      {"an integer pattern", 2.7, 0LL, 10LL, 2, QString("%d"), 2.7, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DragValue editor(c.value, c.min_val, c.max_val, 1LL, c.decimals, c.format);
    EXPECT_EQ(editor.value(), c.stored);
    EXPECT_EQ(editor.text(), c.text);
    EXPECT_EQ(editor._on_press_value, c.stored);
    // The plain pattern follows `decimals` even if a format is given. Text editing depends on it,
    // as it has to show the number without a unit.
    EXPECT_EQ(editor.decimal_format.pattern(), decimalPattern(c.decimals));
    // Without a format of its own the editor displays through the same plain pattern.
    EXPECT_EQ(editor.format.pattern(), c.format.value_or(decimalPattern(c.decimals)));
  }
  DragValue editor(1LL, 0LL, 10LL, 1LL);
  EXPECT_EQ(editor.alignment(), Qt::AlignCenter);
  EXPECT_EQ(editor.minimumWidth(), 20);
  EXPECT_EQ(editor.focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(editor.pressed);
  EXPECT_EQ(editor.drag_position, QPoint(0, 0));
  EXPECT_EQ(qobject_cast<const QDoubleValidator*>(editor.validator())->decimals(), 2);
  EXPECT_EQ(editor.styleSheet(),
            " QLineEdit {background-color: #f7f7f7; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
            "            QLineEdit:hover { background-color: #dfe8ed; }\n"
            "        ");
  // A bad pattern is refused by the constructor, so an editor never exists with a format that
  // fails on its first display.
  EXPECT_THROW_MSG(DragValue(1LL, 0LL, 10LL, 1LL, 2, QString("%s")), std::invalid_argument,
                   "Invalid number format \"%s\": unsupported conversion 's', only d, i, f, F, e, E, g and G are");
  EXPECT_THROW_MSG(DragValue(1LL, 0LL, 10LL, 1LL, 2, QString("%d kg %d")), std::invalid_argument,
                   "Invalid number format \"%d kg %d\": it holds more than one conversion");
}

TEST(DragValue, EmitsOnlyChangesAndAlwaysRewritesTheText) {
  DragValue editor(3LL, 0LL, 10LL, 1LL);
  QSignalSpy spy(&editor, &DragValue::sigValueChanged);
  // Writes to the field behind the editor's back: the text changes, the held value does not.
  editor.setText("scribble");
  editor.setValue(3.0);  // equal: the integer stays, the text comes back
  EXPECT_EQ(editor.value(), Number(3LL));
  EXPECT_EQ(editor.text(), "3.00");
  editor.setValue(12LL);
  editor.setValue(11LL);  // clamps to the held bound
  editor.setValue(-3LL);
  editor.setValue(-7LL);
  // Of the four calls two are silent: 12 becomes 10 and is sent, 11 becomes 10 again, -3 becomes 0
  // and is sent, -7 becomes 0 again.
  EXPECT_EQ(numbers(spy), (std::vector<Number>{10LL, 0LL}));
  // An integer bound reaches the listeners as a 64-bit integer, not as a double.
  EXPECT_EQ(spy.at(0).at(0).metaType().id(), QMetaType::LongLong);

  // Without a signal the value is still clamped and the text rewritten. The value returns to 10
  // from 0, and the count stays at 2.
  editor.set_value_no_signal(20LL);
  EXPECT_EQ(editor.value(), Number(10LL));
  EXPECT_EQ(editor.text(), "10.00");
  EXPECT_EQ(spy.count(), 2);

  // A number the pattern refuses changes nothing.
  DragValue whole(3LL, 0LL, std::numeric_limits<double>::infinity(), 1LL, 2, QString("%d"));
  EXPECT_THROW(whole.setValue(std::numeric_limits<double>::infinity()), std::overflow_error);
  // The text has to be formatted before the value is stored. The other way round, the exception
  // would leave infinity held under the text "3".
  EXPECT_EQ(whole.value(), Number(3LL));
  EXPECT_EQ(whole.text(), "3");
}

// ---------------------------------------------------------------------------
// DragValue: dragging

struct Drag {
  const char* name;
  Qt::MouseButton button;
  std::vector<int> path;  // pixels from the press point, move by move
  Qt::KeyboardModifiers modifiers;
  // Holds after the last move of the path and again after the release.
  Number expected;
};

TEST(DragValue, DragsCountFromThePressAndItsPoint) {
  // Bounds 0 and 10, step 0.5, pressed at the value 2.
  const Drag drags[] = {
      {"7 px right", Qt::LeftButton, {7}, Qt::NoModifier, 5.5},
      {"7 px left clamps", Qt::LeftButton, {-7}, Qt::NoModifier, 0LL},
      {"back at the press point", Qt::LeftButton, {7, 0}, Qt::NoModifier, 2.0},
      {"Shift, 49 px right", Qt::LeftButton, {49}, Qt::ShiftModifier, 2LL},
      {"Shift, 49 px left", Qt::LeftButton, {-49}, Qt::ShiftModifier, 2LL},
      {"Shift, 50 px right", Qt::LeftButton, {50}, Qt::ShiftModifier, 2.5},
      {"Shift, 50 px left", Qt::LeftButton, {-50}, Qt::ShiftModifier, 1.5},
      {"Shift, 149 px right", Qt::LeftButton, {149}, Qt::ShiftModifier, 3.0},
      {"Ctrl+Shift, 1 px", Qt::LeftButton, {1}, Qt::ShiftModifier | Qt::ControlModifier, 2.5},
      {"right button", Qt::RightButton, {3}, Qt::NoModifier, 3.5},
      {"middle button", Qt::MiddleButton, {-2}, Qt::NoModifier, 1.0},
      {"200 px right clamps", Qt::LeftButton, {200}, Qt::NoModifier, 10LL},
  };
  // Without Shift a pixel is a step: 7 px give 2 + 7 * 0.5 = 5.5, and -7 px give -1.5, clamped to
  // 0. With Shift a step takes 50 px, cut toward zero: 49 either way gives none, 149 gives two and
  // so 3.0. Ctrl together with Shift counts by the pixel again.
  for (const Drag& d : drags) {
    SCOPED_TRACE(d.name);
    // A new editor for each row, so that no drag starts from where the last one ended.
    DragValue editor(2LL, 0LL, 10LL, 0.5);
    editor.resize(400, 24);
    pressAt(&editor, 200, d.button);
    EXPECT_TRUE(editor.pressed);
    // 12 is half of the 24 px height, the y that pressAt uses.
    EXPECT_EQ(editor.drag_position, QPoint(200, 12));
    for (int dx : d.path) moveTo(&editor, 200 + dx, d.modifiers);
    EXPECT_EQ(editor.value(), d.expected);
    QTest::mouseRelease(&editor, d.button, Qt::NoModifier, QPoint(200 + d.path.back(), 12));
    EXPECT_FALSE(editor.pressed);
    EXPECT_EQ(editor.value(), d.expected);  // a release applies nothing
  }
}

TEST(DragValue, ADragStreamsItsValuesAndKeepsIntegers) {
  DragValue editor(3LL, 0LL, 100LL, 1LL);
  editor.resize(300, 24);
  QSignalSpy spy(&editor, &DragValue::sigValueChanged);
  pressAt(&editor, 100);
  for (int x : {101, 102, 104, 104, 99}) moveTo(&editor, x);
  // Each value is 3 plus the distance from 100: 4, 5, 7, then 7 again, which is not sent, and 2
  // for the point left of the press.
  EXPECT_EQ(numbers(spy), (std::vector<Number>{4LL, 5LL, 7LL, 2LL}));
  for (const auto& args : spy) EXPECT_EQ(args.at(0).metaType().id(), QMetaType::LongLong);
  QTest::mouseRelease(&editor, Qt::LeftButton, Qt::NoModifier, QPoint(99, 12));
  moveTo(&editor, 150);  // no drag armed
  EXPECT_EQ(editor.value(), Number(2LL));

  // A value written during a drag is replaced by the next move.
  pressAt(&editor, 100);
  editor.setValue(50LL);
  // The move counts from the 2 held at the press, giving 2 + 1 = 3. Counting from the value
  // written in between would give 51.
  moveTo(&editor, 101);
  EXPECT_EQ(editor.value(), Number(3LL));
}

TEST(DragValue, ShiftMidDragRescalesTheWholeDistance) {
  DragValue editor(2LL, 0LL, 100LL, 0.5);
  editor.resize(400, 24);
  pressAt(&editor, 100);
  moveTo(&editor, 160, Qt::ShiftModifier);
  // 60 px with Shift hold one full step of 50, so 2 + 0.5. Without Shift the same 60 px are 60
  // steps, 2 + 30 = 32. The modifier of the current move decides for the whole way from the press,
  // not just for the part since the last move.
  EXPECT_EQ(editor.value(), Number(2.5));
  moveTo(&editor, 160);
  EXPECT_EQ(editor.value(), Number(32.0));
  moveTo(&editor, 160, Qt::ShiftModifier);
  EXPECT_EQ(editor.value(), Number(2.5));
}

TEST(DragValue, IntegerDragsBeyond64BitsClampToTheBound) {
  // Five steps of half the 64-bit range come to about two and a half times the largest integer.
  // The product has to end at the bound; wrapped arithmetic would land on some value in between.
  constexpr long long big = std::numeric_limits<long long>::max() / 2;
  DragValue editor(0LL, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), big);
  editor.resize(300, 24);
  pressAt(&editor, 100);
  moveTo(&editor, 105);
  EXPECT_EQ(editor.value(), Number(std::numeric_limits<long long>::max()));
  moveTo(&editor, 95);
  EXPECT_EQ(editor.value(), Number(std::numeric_limits<long long>::min()));
}

// ---------------------------------------------------------------------------
// DragValue: editing as text

class DragValueEditing : public ::testing::Test {
 protected:
  // Gives the focus to the other field, so that each test starts with the editor not being edited.
  // The spy comes last and so records nothing of the setup.
  void SetUp() override {
    auto* row = new QHBoxLayout(&window_);
    // Picked so that the two texts differ: 3.25 is displayed as "3.2 mm" and edited as "3.25".
    editor_ = new DragValue(3.25, 0LL, 10LL, 0.5, 2, QString("%.1f mm"));
    other_ = new QLineEdit();
    row->addWidget(editor_);
    row->addWidget(other_);
    showActive(&window_);
    other_->setFocus();
    spy_ = std::make_unique<QSignalSpy>(editor_, &DragValue::sigValueChanged);
  }

  void startEditing() {
    // The editor's focus policy is NoFocus, so Qt does not focus it on a click; the double click
    // has to do so explicitly.
    QTest::mouseDClick(editor_, Qt::LeftButton);
    ASSERT_TRUE(editor_->hasFocus());
  }

  void replaceText(const QString& text) {
    // Selects the old text so that typing replaces it. Real key events pass through the validator,
    // which setText would skip.
    QTest::keyClick(editor_, Qt::Key_A, Qt::ControlModifier);
    // keyClicks sends nothing for an empty text and would leave the selected one in place, hence
    // the Delete key.
    if (text.isEmpty()) {
      QTest::keyClick(editor_, Qt::Key_Delete);
    } else {
      QTest::keyClicks(editor_, text);
    }
  }

  QWidget window_;
  DragValue* editor_ = nullptr;
  QLineEdit* other_ = nullptr;
  // Declared after window_ and therefore destroyed before it, while the editor it watches still
  // exists. The window deletes the editor and the other field as its children.
  std::unique_ptr<QSignalSpy> spy_;
};

TEST_F(DragValueEditing, ADoubleClickShowsThePlainNumber) {
  startEditing();
  // The unrounded number without its unit. Editing "3.2 mm" instead would turn 3.25 into 3.2 on a
  // mere Return.
  EXPECT_EQ(editor_->text(), "3.25");
  EXPECT_EQ(editor_->alignment(), Qt::AlignLeft);
  EXPECT_FALSE(editor_->pressed);  // the double click's own press was released
  replaceText("7.5");
  QTest::keyClick(editor_, Qt::Key_Return);
  // Return ends the editing by giving up the focus, after which the alignment and the unit pattern
  // come back.
  EXPECT_FALSE(editor_->hasFocus());
  EXPECT_EQ(editor_->alignment(), Qt::AlignCenter);
  EXPECT_EQ(editor_->value(), Number(7.5));
  EXPECT_EQ(editor_->text(), "7.5 mm");
  EXPECT_EQ(numbers(*spy_), (std::vector<Number>{7.5}));
}

TEST_F(DragValueEditing, EscapeAppliesTheTypedNumberClamped) {
  startEditing();
  replaceText("15");
  // Escape does not cancel: it applies the text as Return does. The typed 15 is clamped, and the
  // signal carries the 10.
  QTest::keyClick(editor_, Qt::Key_Escape);
  EXPECT_FALSE(editor_->hasFocus());
  EXPECT_EQ(editor_->value(), Number(10LL));
  EXPECT_EQ(editor_->text(), "10.0 mm");
  EXPECT_EQ(numbers(*spy_), (std::vector<Number>{10LL}));
}

TEST_F(DragValueEditing, KeypadEnterKeepsEditingAndAClickElsewhereApplies) {
  startEditing();
  replaceText("4");
  // Qt tells the keypad's Key_Enter from the main Key_Return, and only the latter ends the editing
  // here.
  QTest::keyClick(editor_, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_TRUE(editor_->hasFocus());
  EXPECT_EQ(spy_->count(), 0);
  QTest::mouseClick(other_, Qt::LeftButton);
  EXPECT_FALSE(editor_->hasFocus());
  EXPECT_EQ(editor_->value(), Number(4.0));
  // Leaving the field applies the text once. The keypad Enter before it must not have sent the
  // value already.
  EXPECT_EQ(spy_->count(), 1);
}

TEST_F(DragValueEditing, AnEmptyTextKeepsTheValue) {
  startEditing();
  replaceText("");
  QTest::keyClick(editor_, Qt::Key_Return);
  EXPECT_FALSE(editor_->hasFocus());
  EXPECT_EQ(editor_->value(), Number(3.25));
  // An empty text holds no number, so nothing is applied and nothing is reformatted. The field
  // stays empty although the value is still 3.25.
  EXPECT_EQ(editor_->text(), "");
  EXPECT_EQ(editor_->alignment(), Qt::AlignCenter);
  EXPECT_EQ(spy_->count(), 0);
}

TEST_F(DragValueEditing, PressesWhileEditingArmNoDrag) {
  startEditing();
  pressAt(editor_, 10);
  // A press in the text being edited belongs to the cursor and the selection. Were a drag armed,
  // the 50 px move below would take the value to its upper bound.
  EXPECT_FALSE(editor_->pressed);
  moveTo(editor_, 60);
  EXPECT_EQ(editor_->value(), Number(3.25));
  EXPECT_EQ(spy_->count(), 0);
}

TEST_F(DragValueEditing, TypingTheHeldIntegerEmitsNothing) {
  editor_->setValue(3LL);
  // Drops the signal that setValue(3LL) has just caused, so the final count covers the editing
  // alone.
  spy_->clear();
  startEditing();
  EXPECT_EQ(editor_->text(), "3.00");
  QTest::keyClick(editor_, Qt::Key_Return);  // parses 3.0, equal to 3
  EXPECT_EQ(editor_->value(), Number(3LL));
  EXPECT_EQ(spy_->count(), 0);
}

TEST_F(DragValueEditing, TypedNumbersReadTheSameUnderAGermanLocale) {
  const QLocale saved;
  // A validator takes the default locale at the moment it is created, so the editor has to be
  // built after this switch. German numbers have a comma where "3.5" has a point.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  DragValue german(1LL, 0LL, 10LL, 1LL);
  window_.layout()->addWidget(&german);
  german.show();
  QTest::mouseDClick(&german, Qt::LeftButton);
  ASSERT_TRUE(german.hasFocus());
  QTest::keyClick(&german, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(&german, "3.5");
  QTest::keyClick(&german, Qt::Key_Return);
  // The default locale holds for the whole process and is put back before the value is compared.
  QLocale::setDefault(saved);
  EXPECT_EQ(german.value(), Number(3.5));
  // addWidget made window_ the parent, and a parent deletes its children. This one lives on the
  // stack, so it is taken out again.
  german.setParent(nullptr);
}

// ---------------------------------------------------------------------------
// Pixels: the bar over the field

// Where the bar's tint over `background` and the background itself meet.
void expectBarEdge(QWidget* field, int edge, QColor background) {
  const QImage image = grabbed(field);
  ASSERT_EQ(image.width(), field->width());
  const int y = 3;  // inside the border and the corners, clear of the text
  // The tint covers the background with an opacity of 80/255, about 0.31. Over #f7f7f7, which is
  // 247 in each channel, red becomes 41 * 0.31 + 247 * 0.69, about 182, with green near 210 and
  // blue near 228.
  const double a = 80.0 / 255.0;
  const double r = 41 * a + background.red() * (1 - a);
  const double g = 128 * a + background.green() * (1 - a);
  const double b = 185 * a + background.blue() * (1 - a);
  for (int x = 3; x < edge; ++x) EXPECT_TRUE(colorNear(image.pixelColor(x, y), r, g, b)) << "column " << x;
  // `edge` is the first column without tint. For an empty bar it is 0, and the maximum keeps the
  // border columns 0 to 2 out of the comparison.
  for (int x = std::max(edge, 3); x < field->width() - 3; ++x) {
    EXPECT_TRUE(colorNear(image.pixelColor(x, y), background.red(), background.green(), background.blue()))
        << "column " << x;
  }
}

TEST(DragValuePixels, TheBarTruncatesToWholePixels) {
  // 7.5 lies halfway between 5 and 10, and half of 101 px is 50.5. The bar covers columns 0 to 49,
  // and column 50 must show no partial tint.
  DragValue editor(7.5, 5LL, 10LL, 1LL);
  editor.setFixedSize(101, 24);
  expectBarEdge(&editor, 50, QColor("#f7f7f7"));  // 50.5 pixels wide
}

TEST(DragValuePixels, ProcessBarLikewiseOverItsOwnBackground) {
  ProcessBar bar(7.5, 5LL, 10LL, 1LL);
  bar.setFixedSize(101, 24);
  expectBarEdge(&bar, 50, QColor("#dfe8ed"));
  // Clamped to the lower bound 5, which is a share of zero and so no bar.
  bar.setValue(-5LL);
  expectBarEdge(&bar, 0, QColor("#dfe8ed"));
  // Equal bounds leave a range of zero to divide by; the bar is expected to be empty, not full.
  ProcessBar flat(4LL, 4LL, 4LL, 1LL);
  flat.setFixedSize(101, 24);
  expectBarEdge(&flat, 0, QColor("#dfe8ed"));
}

// ---------------------------------------------------------------------------
// ProcessBar

TEST(ProcessBar, TextsAreThePatternFollowedByPercent) {
  struct Case {
    Number value;
    int decimals;
    std::optional<QString> format;
    Number stored;
    QString text;
  };
  // The percent sign comes from the bar and not from the pattern: "%.1f" alone gives "50.0%".
  // Values are clamped before they are formatted, so 150 reads "100.00%".
  const Case cases[] = {
      {50LL, 2, {}, 50LL, "50.00%"},   {150LL, 2, {}, 100LL, "100.00%"}, {-5LL, 2, {}, 0LL, "0.00%"},
      {50LL, 0, {}, 50LL, "50%"},      {50LL, 2, QString("%.1f"), 50LL, "50.0%"},
      {42.5, 2, {}, 42.5, "42.50%"},
  };
  for (const Case& c : cases) {
    ProcessBar bar(c.value, 0LL, 100LL, 1LL, c.decimals, c.format);
    EXPECT_EQ(bar.value(), c.stored);
    EXPECT_EQ(bar.text(), c.text);
  }
  ProcessBar bar(1LL, 0LL, 100LL, 1LL);
  EXPECT_EQ(bar.styleSheet(),
            " QLineEdit {background-color: #dfe8ed; border: 1px solid #aaaaaa; border-radius: 3px; }\n"
            "            QLineEdit:hover { background-color: #dfe8ed; }\n"
            "        ");
  EXPECT_EQ(bar.focusPolicy(), Qt::NoFocus);
  // Inverted bounds end at the upper one, as with DragValue.
  EXPECT_EQ(ProcessBar(3LL, 5LL, 1LL, 1LL).value(), Number(1LL));
}

TEST(ProcessBar, SignalsChangesBeforeTheTextFollows) {
  ProcessBar bar(50LL, 0LL, 100LL, 1LL);
  std::vector<QString> textsSeen;
  QObject::connect(&bar, &ProcessBar::sigValueChanged, [&](const QVariant&) { textsSeen.push_back(bar.text()); });
  QSignalSpy spy(&bar, &ProcessBar::sigValueChanged);
  bar.setValue(30LL);
  // The slot runs inside setValue, after the value is stored and before the text is written, so it
  // still sees the old text. A listener must use the signal's argument and not read the field.
  EXPECT_EQ(textsSeen, (std::vector<QString>{"50.00%"}));
  EXPECT_EQ(bar.text(), "30.00%");
  bar.setValue(30LL);
  bar.setValue(100LL);
  bar.setValue(200LL);
  // The second 30 equals the held value, and 200 is clamped to the 100 already there, so neither
  // is sent.
  EXPECT_EQ(numbers(spy), (std::vector<Number>{30LL, 100LL}));

  bar.set_value_no_signal(30LL);
  // The silent setter writes the bare pattern without the percent sign. The next setValue brings
  // the sign back even though the value is equal, and still sends no signal.
  EXPECT_EQ(bar.text(), "30.00");
  EXPECT_EQ(bar.value(), Number(30LL));
  bar.setValue(30LL);
  EXPECT_EQ(bar.text(), "30.00%");
  EXPECT_EQ(spy.count(), 2);
}

TEST(ProcessBar, NeverTakesTheFocus) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* first = new QLineEdit();
  auto* bar = new ProcessBar(10LL, 0LL, 100LL, 1LL);
  row->addWidget(first);
  row->addWidget(bar);
  row->addWidget(new QLineEdit());
  showActive(&window);
  QTest::mouseClick(bar, Qt::LeftButton);
  EXPECT_FALSE(bar->hasFocus());
  first->setFocus();
  // Three Tabs are enough to go through both line edits and round again, past the place where the
  // bar would have its turn.
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_FALSE(bar->hasFocus());
  }
  EXPECT_EQ(bar->value(), Number(10LL));
}

// ---------------------------------------------------------------------------
// DragValueItem, ProcessBarItem

TEST(DragValueItem, PassesOnTheEditorsChanges) {
  Calls<QVariant> calls;
  // The callback is given at construction but not called for the initial value, as `seen` being
  // empty shows below.
  DragValueItem item("Gain", 5LL, 0LL, 10LL, 1LL, 0, std::nullopt, calls.callback());
  EXPECT_EQ(item.value(), QVariant(qlonglong(5)));
  EXPECT_EQ(item.value_drager->text(), "5");  // the item's own default: no decimals
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(item.box->itemAt(0)->widget(), item.value_drager);
  EXPECT_EQ(item.box->itemAt(1)->widget(), item.name_label);
  EXPECT_EQ(item.name_label->text(), "Gain");
  EXPECT_EQ(item.box->stretch(0), 5);
  EXPECT_EQ(item.box->stretch(1), 2);
  EXPECT_EQ(item.box->spacing(), 10);

  item.set(12LL);
  item.set(10LL);
  item.setValue(-3);
  item.setValue(-7);
  // 12 arrives as the bound 10, and -3 as 0. The second call of each pair meets the value already
  // held and passes nothing on.
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{qlonglong(10), qlonglong(0)}));

  calls.seen.clear();
  // Goes to the editor directly: no signal, hence no callback, yet get() returns the 4 that the
  // editor now holds.
  item.value_drager->set_value_no_signal(4LL);
  EXPECT_EQ(item.get(), Number(4LL));
  EXPECT_TRUE(calls.seen.empty());

  item.set(5LL);
  calls.seen.clear();
  item.value_drager->resize(300, 24);
  pressAt(item.value_drager, 100);
  moveTo(item.value_drager, 101);
  moveTo(item.value_drager, 102);
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{qlonglong(6), qlonglong(7)}));
  // A text is refused even though it spells a number; setValue does not parse.
  EXPECT_THROW(item.setValue(QStringLiteral("7")), std::invalid_argument);
}

TEST(ProcessBarItem, ShowsNoLabelAndPassesOnChanges) {
  Calls<QVariant> calls;
  ProcessBarItem item("Progress", 0LL, 0LL, 100LL, 1LL, 0, std::nullopt, calls.callback());
  EXPECT_EQ(item.value_drager->text(), "0%");
  // The editor is the sole entry in the row. The name is not displayed but can still be asked for
  // through get_label.
  ASSERT_EQ(item.box->count(), 1);
  EXPECT_EQ(item.findChildren<QLabel*>().size(), 0);
  EXPECT_EQ(item.get_label(), "Progress");
  EXPECT_EQ(ProcessBarItem("P", 0LL, 0LL, 100LL, 1LL, 2).value_drager->text(), "0.00%");

  item.set(40LL);
  EXPECT_EQ(calls.seen, (std::vector<QVariant>{qlonglong(40)}));
  item.value_drager->setFixedSize(200, 24);
  expectBarEdge(item.value_drager, 80, QColor("#dfe8ed"));  // two fifths
}

// ---------------------------------------------------------------------------
// DragArrayItem

using Change = std::pair<int, Number>;

// The callback keeps a pointer to this object, so the log has to outlive the item and stay where
// it is. The tests declare it before the item for that reason.
struct ChangeLog {
  std::vector<Change> seen;
  ValueCallback callback() {
    return [this](const QVariant& v) {
      const QVariantList pair = v.toList();
      // Returns from the callback before pair[0] and pair[1] are read, should a report have
      // another shape than index and value.
      ASSERT_EQ(pair.size(), 2);
      seen.emplace_back(pair[0].toInt(), numberFromVariant(pair[1]));
    };
  }
};

TEST(DragArrayItem, SharedAndPerElementArguments) {
  // The lower bound is one number for all three, the other arguments come per element. The third
  // value, 30, lies above its own maximum of 20, which makes the editor's copy and the item's copy
  // differ from the start.
  DragArrayItem item("Pose", {1LL, 2.5, 30LL}, 0LL, NumberTuple{10LL, 5LL, 20LL}, {1LL, 0.5, 2LL},
                     std::vector<int>{0, 1, 2}, {std::nullopt, std::nullopt, QString("%d°")});
  ASSERT_EQ(item.inputs.size(), 3);
  EXPECT_EQ(item.length, 3);
  EXPECT_EQ(item.inputs[0]->text(), "1");
  EXPECT_EQ(item.inputs[1]->text(), "2.5");
  EXPECT_EQ(item.inputs[2]->text(), "20°");  // the editor clamps its copy ...
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 2.5, 30LL}));  // ... the item keeps the number given
  EXPECT_EQ(item.inputs[1]->step, Number(0.5));
  EXPECT_EQ(item.inputs[2]->max_val, Number(20LL));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(item.inputs[i]->objectName(), QString::number(i));
    EXPECT_EQ(item.inputs[i]->min_val, Number(0LL));
    EXPECT_EQ(item.inputs_layout->stretch(i), 1);
  }
  EXPECT_EQ(item.inputs_layout->direction(), QBoxLayout::LeftToRight);
  ASSERT_EQ(item.box->count(), 2);
  EXPECT_EQ(item.box->stretch(0), 5);
  EXPECT_EQ(qobject_cast<QLabel*>(item.box->itemAt(1)->widget())->text(), "Pose");

  // The last two arguments stack the inputs and drop the label. The outer box remains a row and
  // holds one entry.
  DragArrayItem column("Pose", {1LL, 2LL}, 0LL, 10LL, 1LL, 1, QStringList{"%.1f m", "%.0f"}, {}, false, false);
  EXPECT_EQ(column.inputs_layout->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(column.box->direction(), QBoxLayout::LeftToRight);
  ASSERT_EQ(column.box->count(), 1);
  EXPECT_EQ(column.inputs[0]->text(), "1.0 m");
  EXPECT_EQ(column.inputs[1]->text(), "2");

  // A list must match the number of values exactly. Too short, too long and empty are all refused,
  // and a list of one is not taken as shared.
  EXPECT_THROW_MSG(DragArrayItem("Pose", {1LL, 2LL}, NumberTuple{0LL}, 10LL, 1LL, 2), std::invalid_argument,
                   "arg length must be equal to value length");
  EXPECT_THROW_MSG(DragArrayItem("Pose", {1LL, 2LL}, 0LL, 10LL, 1LL, std::vector<int>{1, 2, 3}),
                   std::invalid_argument, "arg length must be equal to value length");
  EXPECT_THROW_MSG(DragArrayItem("Pose", {1LL}, 0LL, 10LL, 1LL, 2, QStringList{}), std::invalid_argument,
                   "arg length must be equal to value length");

  ChangeLog log;
  // No elements is a legal case: there are no editors, the value is an empty list, and setting an
  // empty list reports nothing.
  DragArrayItem empty("None", {}, 0LL, 1LL, 1LL, 2, std::nullopt, log.callback());
  EXPECT_TRUE(empty.inputs.empty());
  EXPECT_EQ(empty.value(), QVariant(QVariantList{}));
  empty.set({});
  EXPECT_TRUE(log.seen.empty());
}

TEST(DragArrayItem, EachChangedElementReportsItsIndex) {
  ChangeLog log;
  DragArrayItem item("Pose", {1LL, 2LL, 3LL}, 0LL, 10LL, 1LL, 0, std::nullopt, log.callback());
  DragValue* third = item.inputs[2];
  third->resize(300, 24);
  pressAt(third, 100);
  // 4 px at a step of 1 take the third element from 3 to 7. The report names index 2 alone.
  moveTo(third, 104);
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 2LL, 7LL}));
  EXPECT_EQ(log.seen, (std::vector<Change>{{2, 7LL}}));

  log.seen.clear();
  item.set({1LL, 2.0, 7LL});  // what the editors hold: nothing
  EXPECT_TRUE(log.seen.empty());
  item.set({1LL, 12LL, 0.5, 99LL});  // beyond a bound: the bound; a surplus element is ignored
  // Element 0 is unchanged and silent, 12 is held at 10, 0.5 fits, and the fourth number has no
  // editor. Unlike after construction, the item's copy then holds the clamped 10.
  EXPECT_EQ(log.seen, (std::vector<Change>{{1, 10LL}, {2, 0.5}}));
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 10LL, 0.5}));
  EXPECT_EQ(item.value(), QVariant(QVariantList{qlonglong(1), qlonglong(10), 0.5}));

  log.seen.clear();
  // The two setters have opposite limits: set needs at least as many numbers as there are
  // elements, the silent one takes at most that many.
  EXPECT_THROW_MSG(item.set({5LL, 5LL}), std::out_of_range, "expected at least 3 values, got 2");
  EXPECT_THROW_MSG(item.set_value_no_signal({5LL, 5LL, 5LL, 5LL}), std::out_of_range,
                   "expected at most 3 values, got 4");
  // The length is checked before anything is written, so a refused list leaves no element half
  // updated.
  EXPECT_EQ(item.get(), (NumberTuple{1LL, 10LL, 0.5}));
  EXPECT_TRUE(log.seen.empty());

  item.set_value_no_signal({-4LL, 3LL});  // a shorter list sets its first elements
  EXPECT_EQ(item.inputs[0]->value(), Number(0LL));
  // The silent setter stores the numbers as given, so the item says -4 while its editor is clamped
  // to 0. The third element was not in the list and keeps 0.5.
  EXPECT_EQ(item.get(), (NumberTuple{-4LL, 3LL, 0.5}));  // unclamped
  EXPECT_TRUE(log.seen.empty());

  item.setValue(QVariantList{2, 3, 4});
  // Changes are measured against the editors: 0 becomes 2, 3 stays and is silent, 0.5 becomes 4.
  EXPECT_EQ(log.seen, (std::vector<Change>{{0, 2LL}, {2, 4LL}}));
  // A single number is not spread over the elements; the variant has to hold a list.
  EXPECT_THROW(item.setValue(QVariant(2)), std::invalid_argument);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
