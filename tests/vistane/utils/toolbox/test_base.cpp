/*
 * Tests the building blocks under the toolbox: layouts made by create_layout, the bare ToolItem
 * and ToolContainer, the application style set by panel widgets, the guard around item callbacks
 * and the QVariant conversions. The tests build small widget trees and read the result back
 * through Qt's own accessors. The application style and the warning handler are shared by the
 * whole process, so the tests that change them set them again before they end.
 */
#include "tavixsdk/vistane/utils/toolbox/base.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

// Asks whether a call compiles without making it. The text case matters because a pointer converts
// to bool implicitly: with a plain bool parameter, a string in second place would be taken as
// true.
template <class... A>
concept LayoutCall = requires(A... a) { create_layout(a...); };
// A text where the orientation belongs does not compile.
static_assert(!LayoutCall<QWidget*, const char*>);
static_assert(LayoutCall<QWidget*, bool>);

struct Placed {
  QWidget* widget;
  int stretch;
};

// An ASSERT here leaves this helper but not the test that called it. The count is compared first
// because the loop indexes placed by layout position and would run past its end if the layout held
// more entries.
void expectLayout(QBoxLayout* layout, QBoxLayout::Direction direction, const std::vector<Placed>& placed) {
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->direction(), direction);
  ASSERT_EQ(layout->count(), static_cast<int>(placed.size()));
  for (int i = 0; i < layout->count(); ++i) {
    EXPECT_EQ(layout->itemAt(i)->widget(), placed[static_cast<std::size_t>(i)].widget) << i;
    EXPECT_EQ(layout->stretch(i), placed[static_cast<std::size_t>(i)].stretch) << i;
  }
}

TEST(CreateLayout, PairsStretchFactorsFromTheFront) {
  {
    QWidget parent;
    QBoxLayout* layout = create_layout(&parent);
    expectLayout(layout, QBoxLayout::LeftToRight, {});
    EXPECT_EQ(parent.layout(), layout);
    EXPECT_EQ(layout->parent(), &parent);
    EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(layout->spacing(), 0);
  }
  {
    QWidget parent;
    // The labels start without a parent. Putting them in the layout of parent hands them to it, so
    // they are destroyed when the block ends.
    auto *a = new QLabel("a"), *b = new QLabel("b"), *c = new QLabel("c");
    // One factor for three widgets: a takes 2, while b and c fall back to 0.
    QBoxLayout* layout = create_layout(&parent, false, {a, b, c}, {2}, QMargins(1, 2, 3, 4), 7);
    expectLayout(layout, QBoxLayout::TopToBottom, {{a, 2}, {b, 0}, {c, 0}});
    EXPECT_EQ(layout->contentsMargins(), QMargins(1, 2, 3, 4));
    EXPECT_EQ(layout->spacing(), 7);
    EXPECT_EQ(a->parentWidget(), &parent);
  }
  {
    QWidget parent;
    auto* a = new QLabel("a");
    // The reverse case: with one widget and three factors, a takes 1, and 5 and 9 go unused.
    expectLayout(create_layout(&parent, true, {a}, {1, 5, 9}), QBoxLayout::LeftToRight, {{a, 1}});
  }
  {
    QWidget parent;
    auto *a = new QLabel("a"), *b = new QLabel("b");
    expectLayout(create_layout(&parent, true, {a, b}), QBoxLayout::LeftToRight, {{a, 0}, {b, 0}});
  }
}

TEST(CreateLayout, NullWidgetRefusedAfterTheOnesBeforeIt) {
  QWidget parent;
  // Both labels get their parent up front. The call throws at index 1, so "c" is never placed and
  // would otherwise have no owner.
  auto* a = new QLabel("a", &parent);
  EXPECT_THROW_MSG(create_layout(&parent, true, {a, nullptr, new QLabel("c", &parent)}), std::invalid_argument,
                   "create_layout: widgets[1] is not a widget");
  // The refusal does not roll back: the layout is already installed on the parent and still holds
  // a, which came before the null entry.
  ASSERT_NE(parent.layout(), nullptr);
  EXPECT_EQ(parent.layout()->count(), 1);
}

TEST(ToolBases, AbstractOperationsAndLabel) {
  // A plain ToolItem has no value of its own, so reading and writing both throw. Its label is
  // separate: reading it throws until one is set, and a later set_label replaces the earlier one.
  ToolItem item;
  EXPECT_THROW_MSG(item.value(), std::logic_error, "");
  EXPECT_THROW_MSG(item.setValue(QVariant(1)), std::logic_error, "");
  EXPECT_THROW_MSG(item.get_label(), std::logic_error, "the item has no label");
  item.set_label("a");
  item.set_label("b");
  EXPECT_EQ(item.get_label(), "b");

  ToolContainer container;
  QLabel widget("w");
  EXPECT_THROW_MSG(container.add_item(&widget), std::logic_error, "");
  EXPECT_THROW_MSG(container.get_layout(), std::logic_error, "");

  // A label kept by the item is its own copy; the shown text stays.
  CheckBoxItem box("shown");
  box.set_label("renamed");
  EXPECT_EQ(box.get_label(), "renamed");
  EXPECT_EQ(box.text(), "shown");
}

TEST(PanelModule, SetsFusionOnceAtTheFirstPanelWidget) {
  ButtonItem first;
  EXPECT_EQ(QApplication::style()->name(), "fusion");
  // A style the tool sets afterwards stays, whatever panels come next.
  QApplication::setStyle(QStringLiteral("Windows"));
  ButtonItem second;
  CheckBoxItem third("c");
  EXPECT_EQ(QApplication::style()->name(), "windows");
  // The style belongs to the process and later panel widgets leave it alone, so without this line
  // the tests that follow would run under the Windows style.
  QApplication::setStyle(QStringLiteral("Fusion"));
}

TEST(CallbackGuard, ReportsAnExceptionAndKeepsTheItemWorking) {
  std::vector<std::string> warnings;
  // The handler writes into the local vector by reference, so the previous one has to be back in
  // place before this test returns.
  auto previous = tavixsdk::utils::setWarningHandler(
      [&](tavixsdk::utils::WarningCategory, const std::string& text, const std::source_location&) {
        warnings.push_back(text);
      });
  int calls = 0;
  ButtonItem button("B", false, true, [&](bool checked) {
    // Counted before the throw, so the failing click is included in the two expected calls.
    ++calls;
    if (checked) throw std::runtime_error("callback failed");
  });
  test::StdoutCapture out;
  button.click();  // checked: the callback throws inside Qt's signal delivery
  button.click();  // unchecked: the item still works
  const std::string printed = out.text();
  tavixsdk::utils::setWarningHandler(previous);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(button.isChecked());
  // Two clicks but one warning: just the call that threw is reported.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Exception in a panel callback"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("callback failed"), std::string::npos) << warnings[0];
  EXPECT_NE(printed.find("==============================>>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("==============================<<"), std::string::npos) << printed;
}

TEST(VariantKinds, RefusedWithTheKindAndTheHeldType) {
  EXPECT_TRUE(boolFromVariant(QVariant(true)));
  // The kind must match exactly. QVariant's own toBool would turn the 1 into true, whereas this
  // conversion refuses it.
  EXPECT_THROW_MSG(boolFromVariant(QVariant(1)), std::invalid_argument, "value must be bool, not int");
  EXPECT_EQ(stringFromVariant(QVariant(QStringLiteral("é"))), "é");
  // The optional second argument names the value in the message; without it the text says "value".
  // An empty QVariant is reported as NoneType.
  EXPECT_THROW_MSG(stringFromVariant(QVariant(), "path"), std::invalid_argument,
                   "path must be a text, not NoneType");
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
