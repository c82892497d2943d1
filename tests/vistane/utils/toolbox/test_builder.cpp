/*
 * Exercises the static ToolBox interface from block to key press. Opening a window, group or
 * splitter returns a block object; while it is alive, add functions place their items in the
 * innermost open block and register them under a label, and its destructor closes the block again.
 * Values, widgets and timers are then reached by label. The registry, the windows and the key
 * bindings belong to the process and outlive the block that made them, so tests use labels of
 * their own and stop timers that would call into a finished test.
 */
#include "tavixsdk/vistane/utils/toolbox/builder.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTest>
#include <QTimer>

#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

// The registry only grows in a process; ctest runs every test in its own.
// Labels are unique per test so most tests also pass when run together;
// those that need an untouched registry skip otherwise.

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::Calls;
using fixture::GuardReports;
using fixture::showActive;

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and let the test run on. The do-while wrapper makes it behave
// as a single statement.
#define REQUIRE_FRESH_REGISTRY()                                                        \
  do {                                                                                  \
    if (!ToolBox::windowLabels().isEmpty() || !ToolBox::KeyBindings().empty()) {        \
      GTEST_SKIP() << "needs a registry of its own: run it alone (ctest does)";         \
    }                                                                                   \
  } while (false)

// An interval that is no integer does not compile.
template <class I>
concept TimerInterval = requires(I i) { ToolBox::add_timer("t", i, [] {}); };
static_assert(TimerInterval<int>);
// Both double and bool would convert to an int parameter silently, so their refusal shows that the
// interval type is constrained and not just converted.
static_assert(!TimerInterval<double>);
static_assert(!TimerInterval<bool>);

// Required fields have no default: leaving one out does not compile.
template <class O>
concept LabelOnly = requires { O{.label = "x"}; };
static_assert(LabelOnly<ButtonOptions>);
static_assert(!LabelOnly<SliderOptions>);
static_assert(!LabelOnly<ComboOptions>);
// A window can be opened with no options at all, as ToolBox::window() does further down, while a
// group has to be given something.
static_assert(std::is_default_constructible_v<WindowOptions>);
static_assert(!std::is_default_constructible_v<GroupOptions>);
// With neither move nor copy, a block's end stays tied to one scope. Returning one by value still
// works, because the result is built directly in the caller's variable.
static_assert(!std::is_move_constructible_v<ContainerBlock>);
static_assert(!std::is_copy_constructible_v<ContainerBlock>);

// Gives the widget that children really land in, for comparing with parentWidget(). Windows,
// collapsible groups and splitters hold an inner widget for this; other containers, such as the
// plain and boxed groups, are the parent themselves and come back unchanged.
QWidget* contentOf(QWidget* container) {
  if (auto* frameless = qobject_cast<ToolWindowFrameless*>(container)) return frameless->container;
  if (auto* framed = qobject_cast<ToolWindow*>(container)) return framed->container;
  if (auto* collapsible = qobject_cast<ToolCollapsibeGroup*>(container)) return collapsible->container;
  if (auto* splitter = qobject_cast<ToolSplitter*>(container)) return splitter->splitter;
  return container;
}

// ---------------------------------------------------------------------------
// Registry keys and look-ups

TEST(ToolBoxRegistry, RepeatedLabelsGetNumberedKeys) {
  // The block needs a name: an unnamed temporary would close at the end of this statement and the
  // checkboxes would have nowhere to go.
  auto w = ToolBox::window({.label = "keys"});
  CheckBoxItem* first = ToolBox::add_checkbox({.label = "L", .value = true});
  // The first use of a label keeps it as the key, and later ones append how often it was used
  // before: L, then L_1, then L_2.
  CheckBoxItem* second = ToolBox::add_checkbox({.label = "L"});
  CheckBoxItem* third = ToolBox::add_checkbox({.label = "L", .value = true});
  EXPECT_EQ(ToolBox::get_widget("L"), first);
  EXPECT_EQ(ToolBox::get_widget("L_1"), second);
  EXPECT_EQ(ToolBox::get_widget("L_2"), third);
  EXPECT_EQ(ToolBox::get_value("L_1"), QVariant(false));
  EXPECT_EQ(second->get_label(), "L");  // the item keeps its own label

  // A caller's "L_1" replaces the second L entry; that item stays placed.
  CheckBoxItem* named = ToolBox::add_checkbox({.label = "L_1", .value = true});
  EXPECT_EQ(ToolBox::get_widget("L_1"), named);
  EXPECT_EQ(second->parentWidget(), w.as<ToolWindowFrameless>()->container);
  // The count belongs to the label the caller passed.
  CheckBoxItem* fourth = ToolBox::add_checkbox({.label = "L"});
  EXPECT_EQ(ToolBox::get_widget("L_3"), fourth);
  EXPECT_EQ(ToolBox::get_widget("L_1"), named);

  ToolBox::set_value("L_2", false);
  EXPECT_FALSE(third->get());
}

// Separates two failures: an unknown label throws out_of_range, while a label that is found but
// belongs to something without a value, such as a QLabel or a QTimer, throws logic_error naming
// the Qt class.
TEST(ToolBoxRegistry, LookupsReportWhatTheyCannotFind) {
  auto w = ToolBox::window({.label = "lookups"});
  ToolBox::add_text("plain label");
  ToolBox::add_timer("ticker", 1000, [] {});
  EXPECT_THROW_MSG(ToolBox::get_value("nope"), std::out_of_range, "'nope'");
  EXPECT_THROW_MSG(ToolBox::set_value(QString::fromUtf8("Größe"), 1), std::out_of_range, "'Größe'");
  // The label is quoted in the message. One that contains an apostrophe is put in double quotes
  // instead of single ones.
  EXPECT_THROW_MSG(ToolBox::get_widget("it's"), std::out_of_range, "\"it's\"");
  EXPECT_THROW_MSG(ToolBox::get_window("never opened"), std::out_of_range, "'never opened'");
  EXPECT_THROW_MSG(ToolBox::get_value("plain label"), std::logic_error, "'QLabel' object has no attribute 'value'");
  EXPECT_THROW_MSG(ToolBox::set_value("ticker", 3), std::logic_error, "'QTimer' object has no attribute 'value'");
  EXPECT_NE(qobject_cast<QTimer*>(ToolBox::get_widget("ticker")), nullptr);
  EXPECT_EQ(ToolBox::get_window("lookups"), w.widget());
}

TEST(ToolBoxRegistry, NoOpenBlockFailsAndCountsNothing) {
  // The checks below depend on there being no container to fall back on; a block left open
  // elsewhere would make the calls succeed.
  ASSERT_EQ(ToolBox::openBlocks(), 0);
  QLabel loose("loose");
  EXPECT_THROW_MSG(ToolBox::_add_item("orphan", &loose), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_button({.label = "orphan"}), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_text("orphan"), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_separator(), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_spacer(10), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_stretch(), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG(ToolBox::add_timer("orphan timer", 10, [] {}), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG((void)ToolBox::group({.label = "g"}), std::out_of_range, "list index out of range");
  EXPECT_THROW_MSG((void)ToolBox::group({.label = "g", .collapsible = true}), std::out_of_range,
                   "list index out of range");
  EXPECT_THROW_MSG((void)ToolBox::splitter(), std::out_of_range, "list index out of range");
  EXPECT_EQ(ToolBox::openBlocks(), 0);
  EXPECT_THROW(ToolBox::get_widget("orphan"), std::out_of_range);
  EXPECT_THROW(ToolBox::get_widget("orphan timer"), std::out_of_range);
  // The refused call must not have adopted the label: it lives on the stack, and a parent would
  // try to delete it.
  EXPECT_EQ(loose.parent(), nullptr);

  // The failed calls raised no count: the first placed "orphan" is "orphan".
  auto w = ToolBox::window({.label = "orphans"});
  QLabel* placed = ToolBox::add_text("orphan");
  EXPECT_EQ(ToolBox::get_widget("orphan"), placed);
  EXPECT_THROW(ToolBox::get_widget("orphan_1"), std::out_of_range);

  // A timer given its parent needs no block.
  QObject owner;
  ToolBox::add_timer("owned timer", 1000, [] {}, &owner);
  EXPECT_EQ(ToolBox::get_widget("owned timer")->parent(), &owner);
  // An empty callback is refused when the timer is added, not when it first fires.
  EXPECT_THROW_MSG(ToolBox::add_timer("empty", 10, {}), std::invalid_argument, "add_timer: callback is empty");
}

TEST(ToolBoxRegistry, OffTheGuiThreadEveryOperationFails) {
  auto w = ToolBox::window({.label = "threads"});
  ToolBox::add_checkbox({.label = "threaded"});
  std::vector<std::string> errors;
  // The main thread does nothing but wait in join() while the worker runs, so errors needs no
  // lock.
  std::thread worker([&] {
    const auto attempt = [&](auto op) {
      try {
        op();
      } catch (const std::logic_error& e) {
        errors.push_back(e.what());
      }
    };
    attempt([] { ToolBox::get_value("threaded"); });
    attempt([] { ToolBox::set_value("threaded", true); });
    attempt([] { (void)ToolBox::window({.label = "threads"}); });
    attempt([] { ToolBox::add_key_binding(Qt::Key_F1, [] {}, "f1"); });
    attempt([] { ToolBox::windowAllClosed(); });
  });
  worker.join();
  EXPECT_EQ(errors, std::vector<std::string>(5, "ToolBox is used on the GUI thread only"));
  // The window call on the worker opened no second block; the one counted here is w.
  EXPECT_EQ(ToolBox::openBlocks(), 1);
}

// ---------------------------------------------------------------------------
// Blocks

TEST(ToolBoxBlocks, NestAndCloseAlsoWhileUnwinding) {
  // These pointers are read after the blocks have closed. Closing a block ends placement into the
  // container but does not destroy it or its items.
  QWidget* outer = nullptr;
  QLabel* after = nullptr;
  {
    auto w = ToolBox::window({.label = "nesting"});
    outer = w.widget();
    {
      auto g = ToolBox::group({.label = "inner", .horizontal = false});
      EXPECT_EQ(ToolBox::openBlocks(), 2);
      QLabel* inside = ToolBox::add_text("inside");
      EXPECT_EQ(inside->parentWidget(), g.widget());
      EXPECT_EQ(g.widget()->parentWidget(), contentOf(outer));
    }
    // With the group closed, the window is the innermost block again, so this label lands beside
    // the group and not in it.
    after = ToolBox::add_text("after");
  }
  EXPECT_EQ(after->parentWidget(), contentOf(outer));
  EXPECT_EQ(ToolBox::openBlocks(), 0);

  try {
    // The same label brings back the window from above, which is why the splitter can be found
    // through outer afterwards. The throw destroys g, s and w in that order, innermost first, so
    // the blocks close in the reverse of their opening.
    auto w = ToolBox::window({.label = "nesting"});
    auto s = ToolBox::splitter({.stretchs = std::vector<int>{2}});
    ToolBox::add_text("pane");
    auto g = ToolBox::group({.label = "failing"});
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ToolBox::openBlocks(), 0);
  auto* splitter = outer->findChild<ToolSplitter*>();
  ASSERT_NE(splitter, nullptr);
  // The splitter's factors were applied on the way out.
  EXPECT_EQ(splitter->splitter->widget(0)->sizePolicy().horizontalStretch(), 2);
}

TEST(ToolBoxBlocks, DefaultWindowIsAVisibleFramelessToolboxAtTheOrigin) {
  auto w = ToolBox::window();
  auto* window = w.as<ToolWindowFrameless>();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title_bar->label->text(), "Toolbox");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->pos(), QPoint(0, 0));
  EXPECT_EQ(window->container_box->spacing(), 5);
  // The default title "Toolbox" is also the label under which the window is registered.
  EXPECT_EQ(ToolBox::get_window("Toolbox"), window);
  EXPECT_NE(ToolBox::app(), nullptr);
  // The application object already running in the test process is used; no second one is created.
  EXPECT_EQ(ToolBox::app(), qApp);
}

// Opens one label twice with conflicting options. From the second call just the size is applied:
// the window stays framed, at (40, 60), with spacing 9, and remains hidden.
TEST(ToolBoxBlocks, ReusedWindowKeepsKindPlaceAndVisibilityAndTakesOnlyASize) {
  QLabel* first = nullptr;
  QWidget* window = nullptr;
  {
    auto w = ToolBox::window({.label = "reuse", .spacing = 9, .pos = {40, 60}, .frameless = false});
    window = w.widget();
    first = ToolBox::add_text("reuse first");
  }
  ASSERT_NE(qobject_cast<ToolWindow*>(window), nullptr);
  EXPECT_EQ(window->pos(), QPoint(40, 60));
  window->hide();
  QLabel* second = nullptr;
  {
    auto w = ToolBox::window({.label = "reuse", .pos = {1, 1}, .size = QSize(500, 333), .frameless = true});
    EXPECT_EQ(w.widget(), window);
    second = ToolBox::add_text("reuse second");
  }
  EXPECT_EQ(window->pos(), QPoint(40, 60));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(500, 333));
  auto* framed = qobject_cast<ToolWindow*>(window);
  EXPECT_EQ(framed->container_box->spacing(), 9);
  // The content of the second block is appended: indexOf returns -1 for a widget that is not in
  // the layout, so 0 and 1 prove both presence and order.
  EXPECT_EQ(framed->container_box->indexOf(first), 0);
  EXPECT_EQ(framed->container_box->indexOf(second), 1);
  EXPECT_EQ(ToolBox::windowLabels().count("reuse"), 1);
}

TEST(ToolBoxBlocks, WindowWithAParentIsPlacedRelativeToItLater) {
  // Both windows are children of this stack widget and are destroyed with it at the end, although
  // their labels stay in the registry.
  QWidget parent;
  parent.move(100, 50);
  QWidget* shown = nullptr;
  QWidget* hidden = nullptr;
  {
    auto w = ToolBox::window({.label = "placed", .parent = &parent, .pos = {20, 30}});
    shown = w.widget();
  }
  {
    auto w = ToolBox::window({.label = "placed hidden", .parent = &parent, .pos = {5, 5}, .hide = true});
    hidden = w.widget();
  }
  EXPECT_TRUE(parent.isVisible());  // shown at once
  EXPECT_EQ(shown->windowType(), Qt::Tool);
  EXPECT_FALSE(shown->isVisible());  // not before the delayed placement
  QTRY_VERIFY_WITH_TIMEOUT(shown->isVisible(), 10000);
  // The requested position is an offset from the parent: (100, 50) plus (20, 30) gives (120, 80).
  // For the hidden window, (100, 50) plus (5, 5) gives (105, 55).
  EXPECT_EQ(shown->pos(), QPoint(120, 80));
  // Placement happens later, from the event loop, so the position is polled. The hidden window is
  // moved as well but must not be shown by that.
  QTRY_COMPARE_WITH_TIMEOUT(hidden->pos(), QPoint(105, 55), 10000);
  EXPECT_FALSE(hidden->isVisible());
}

// Which class a group gets depends on two options. By default it is a titled, bordered
// ToolGroupBox; show = false gives a plain ToolGroup without a style sheet; collapsible gives a
// ToolCollapsibeGroup even when show is false.
TEST(ToolBoxBlocks, GroupKinds) {
  auto w = ToolBox::window({.label = "group kinds"});
  {
    auto g = ToolBox::group({.label = "boxed", .horizontal = false, .spacing = 7});
    auto* box = g.as<ToolGroupBox>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "boxed");
    EXPECT_EQ(box->container_box->direction(), QBoxLayout::TopToBottom);
    EXPECT_EQ(box->container_box->spacing(), 7);
    EXPECT_EQ(box->container_box->contentsMargins(), QMargins(5, 15, 5, 15));
    EXPECT_NE(box->styleSheet().indexOf("border: 2px solid #0f5687"), -1);
  }
  {
    auto g = ToolBox::group({.label = "plain", .show = false});
    auto* plain = g.as<ToolGroup>();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->styleSheet(), "");
  }
  {
    auto g = ToolBox::group({.label = "folding", .show = false, .collapsible = true});
    auto* folding = g.as<ToolCollapsibeGroup>();
    ASSERT_NE(folding, nullptr);
    EXPECT_FALSE(folding->title_bar->is_collapsed);
    EXPECT_EQ(folding->title_bar->label->text(), "folding");
  }
}

TEST(ToolBoxBlocks, CollapsibleGroupIsHandedTheNearestFramedWindowElseTheOutermost) {
  auto outer = ToolBox::window({.label = "outer frameless"});
  {
    auto g = ToolBox::group({.label = "plain", .show = false});
    auto c = ToolBox::group({.label = "in frameless", .collapsible = true, .collapsed = true});
    // The group in between is passed over and no framed window is open, so the outermost block,
    // the frameless window, is handed over.
    EXPECT_EQ(c.as<ToolCollapsibeGroup>()->_win, outer.widget());
  }
  {
    auto framed = ToolBox::window({.label = "inner framed", .frameless = false});
    auto g = ToolBox::group({.label = "box"});
    auto c = ToolBox::group({.label = "in framed", .collapsible = true});
    // Here the framed window is found before the outermost one, past the boxed group. Image views
    // are given their window by the same rule.
    EXPECT_EQ(c.as<ToolCollapsibeGroup>()->_win, framed.widget());
    ImageViewItem* view = ToolBox::add_image_view({.label = "view in framed"});
    EXPECT_EQ(view->panelWindow(), framed.widget());
  }
  // The inner window block has closed, so the framed window no longer counts and the choice falls
  // back to the outermost.
  auto g = ToolBox::group({.label = "box"});
  ImageViewItem* view = ToolBox::add_image_view({.label = "view in frameless"});
  EXPECT_EQ(view->panelWindow(), outer.widget());
  // The folded group's window is re-fitted once the loop runs.
  QTRY_COMPARE_WITH_TIMEOUT(outer.as<ToolWindowFrameless>()->maximumWidth(), 5000, 10000);
}

TEST(ToolBoxBlocks, SplitterStretchesAtTheEndAndLayoutContentAfterIt) {
  auto w = ToolBox::window({.label = "splitters"});
  ToolSplitter* splitter = nullptr;
  {
    // Two factors for three parts: they are paired from the front, giving 1 to the text, 3 to the
    // separator and 0 to the group. A separator counts as a part and uses up a factor.
    auto s = ToolBox::splitter({.horizontal = false, .stretchs = std::vector<int>{1, 3}});
    splitter = s.as<ToolSplitter>();
    ToolBox::add_text("left");
    ToolBox::add_separator(false);
    {
      auto g = ToolBox::group({.label = "right"});
      ToolBox::add_text("right text");
    }
    ToolBox::add_stretch(4);
    ToolBox::add_spacer(20);
    // The factors wait for the block to close, since the parts they belong to are still being
    // added.
    EXPECT_EQ(splitter->splitter->widget(0)->sizePolicy().horizontalStretch(), 0);  // not yet
  }
  // Text, separator and group are the parts; stretch and spacer come after
  // the splitter in its outer layout.
  ASSERT_EQ(splitter->splitter->count(), 3);
  EXPECT_NE(qobject_cast<QFrame*>(splitter->splitter->widget(1)), nullptr);
  EXPECT_NE(qobject_cast<ToolGroupBox*>(splitter->splitter->widget(2)), nullptr);
  // Reading the horizontal stretch is right even for this vertical splitter:
  // QSplitter::setStretchFactor writes the factor to both directions of the size policy.
  EXPECT_EQ(splitter->splitter->widget(0)->sizePolicy().horizontalStretch(), 1);
  EXPECT_EQ(splitter->splitter->widget(1)->sizePolicy().horizontalStretch(), 3);
  EXPECT_EQ(splitter->splitter->widget(2)->sizePolicy().horizontalStretch(), 0);
  // The outer layout holds the splitter at 0, the stretch of 4 at 1 and the spacer at 2. A
  // QSplitter takes widgets but no layout items, so the last two cannot be parts of it.
  ASSERT_EQ(splitter->container_box->count(), 3);
  EXPECT_EQ(splitter->container_box->itemAt(0)->widget(), splitter->splitter);
  EXPECT_EQ(splitter->container_box->stretch(1), 4);
  EXPECT_EQ(splitter->container_box->itemAt(2)->spacerItem()->sizeHint(), QSize(1, 20));

  // Without stretchs nothing is set.
  auto s = ToolBox::splitter();
  ToolBox::add_text("alone");
  EXPECT_EQ(s.as<ToolSplitter>()->splitter->handleWidth(), 5);
}

// ---------------------------------------------------------------------------
// Factories

TEST(ToolBoxFactories, EveryValueItemPlacedAndRegistered) {
  auto w = ToolBox::window({.label = "factories"});
  auto g = ToolBox::group({.label = "all", .horizontal = false});
  QWidget* container = g.widget();
  Calls<QVariant> checklist_calls;

  // A braced list is evaluated from left to right, so the items are created in this order. The
  // checks below pick them by position, for example made[6] for the slider and made[11] for the
  // drag array; a new entry in the middle shifts those indexes.
  std::vector<std::pair<QString, QWidget*>> made = {
      {"button", ToolBox::add_button({.label = "button", .value = true})},
      {"toggle", ToolBox::add_button({.label = "toggle", .value = true, .checkable = true})},
      {"check", ToolBox::add_checkbox({.label = "check", .value = true})},
      {"list", ToolBox::add_checklist({.label = "list",
                                       .items = {"a", "b", QString::fromUtf8("ü")},
                                       .value = 2,
                                       .callback = checklist_calls.callback()})},
      {"combo", ToolBox::add_combo({.label = "combo", .items = {"x", "y"}, .value = 1})},
      {"text", ToolBox::add_text_editor({.label = "text"})},
      {"slider", ToolBox::add_slider({.label = "slider", .value = 3LL, .min_val = 0LL, .max_val = 10LL,
                                      .step = 1LL})},
      {"ints", ToolBox::add_array_int({.label = "ints", .value = {1LL, 2LL, 3LL}})},
      {"floats", ToolBox::add_array_float({.label = "floats", .value = {1LL, 2LL, 3LL}})},
      {"drag", ToolBox::add_drag_value({.label = "drag", .value = 1LL, .min_val = 0LL, .max_val = 5LL,
                                        .step = 1LL})},
      {"bar", ToolBox::add_process_bar({.label = "bar", .value = 1LL, .min_val = 0LL, .max_val = 5LL,
                                        .step = 1LL})},
      {"drags", ToolBox::add_drag_array({.label = "drags", .value = {1LL, 2.5}, .min_val = 0LL,
                                         .max_val = {5LL, 9LL}, .step = 1LL})},
      {"dir", ToolBox::add_directory({.label = "dir", .value = "/tmp"})},
      {"file", ToolBox::add_filepath({.label = "file"})},
  };
  for (const auto& [label, item] : made) {
    SCOPED_TRACE(label.toStdString());
    EXPECT_EQ(ToolBox::get_widget(label), item);
    EXPECT_EQ(item->parentWidget(), container);
  }
  // The check list told its callback about the initial choice before the
  // factory returned.
  ASSERT_EQ(checklist_calls.seen.size(), 1u);
  // Index 2 selects the third entry, so the report holds that entry's text and true for being
  // checked.
  EXPECT_EQ(checklist_calls.seen[0], QVariant(QVariantList{QString::fromUtf8("ü"), true}));

  // Without checkable the button has no state to keep, so the starting value true is dropped and
  // it reads as false; the checkable toggle keeps its true.
  EXPECT_FALSE(static_cast<ButtonItem*>(made[0].second)->isCheckable());
  EXPECT_FALSE(ToolBox::get_value("button").toBool());
  EXPECT_TRUE(ToolBox::get_value("toggle").toBool());
  EXPECT_EQ(ToolBox::get_value("combo"), QVariant("y"));
  EXPECT_EQ(ToolBox::get_value("text"), QVariant(""));
  EXPECT_EQ(ToolBox::get_value("file"), QVariant(""));
  // The file item also passes as a DirectorySelectItem, while the directory item does not pass as
  // a PathSelectItem. A cast to DirectorySelectItem therefore cannot tell the two apart.
  EXPECT_NE(qobject_cast<DirectorySelectItem*>(ToolBox::get_widget("file")), nullptr);
  EXPECT_EQ(qobject_cast<PathSelectItem*>(ToolBox::get_widget("dir")), nullptr);
  auto* ints = static_cast<ArrayTypeItem*>(made[7].second);
  auto* floats = static_cast<ArrayTypeItem*>(made[8].second);
  // The same integers 1, 2, 3 went into both arrays; the factory decides the display, plain for
  // ints and two decimals for floats.
  EXPECT_EQ(ints->inputs[2]->text(), "3");
  EXPECT_EQ(floats->inputs[2]->text(), "3.00");
  // Drag value and bar show two decimals unless told; the drag array none.
  EXPECT_EQ(static_cast<DragValueItem*>(made[9].second)->value_drager->text(), "1.00");
  EXPECT_EQ(static_cast<ProcessBarItem*>(made[10].second)->value_drager->text(), "1.00%");
  // The second value is 2.5, which reads as 2 when shown without decimals.
  EXPECT_EQ(static_cast<DragArrayItem*>(made[11].second)->inputs[1]->text(), "2");

  // Reads and writes by label go through the items.
  QSignalSpy spy(static_cast<SliderItem*>(made[6].second), &SliderItem::sigChanged);
  ToolBox::set_value("slider", 7LL);
  EXPECT_EQ(ToolBox::get_value("slider"), QVariant(7LL));
  // One write by label from 3 to 7 gives one change signal.
  EXPECT_EQ(spy.count(), 1);
  // The drag array has a shared minimum of 0 but a maximum for each element, 5 and 9, so 4 and 8
  // are both within range and come back unchanged.
  ToolBox::set_value("drags", QVariantList{4LL, 8LL});
  EXPECT_EQ(ToolBox::get_value("drags"), QVariant(QVariantList{4LL, 8LL}));
  // The item's own refusals pass through, nothing registered.
  EXPECT_THROW_MSG(ToolBox::add_array_int({.label = "empty", .value = NumberTuple{}}), std::invalid_argument,
                   "Array length must be greater than 0");
  EXPECT_THROW(ToolBox::get_widget("empty"), std::out_of_range);
}

TEST(ToolBoxFactories, SeparatorsSpacersStretchesTextsAndWidgets) {
  auto w = ToolBox::window({.label = "layout factories"});
  auto g = ToolBox::group({.label = "column", .horizontal = false});
  QBoxLayout* box = g.as<ToolGroupBox>()->container_box;
  ToolBox::add_separator();
  ToolBox::add_separator(false);
  ToolBox::add_spacer(20);
  ToolBox::add_spacer(20, true);
  ToolBox::add_stretch();
  ToolBox::add_stretch(3);
  // Separators, spacers and stretches each take one layout slot, in call order. The index-based
  // checks below rely on that.
  ASSERT_EQ(box->count(), 6);
  auto* h = qobject_cast<QFrame*>(box->itemAt(0)->widget());
  auto* v = qobject_cast<QFrame*>(box->itemAt(1)->widget());
  ASSERT_TRUE(h && v);
  EXPECT_EQ(h->frameShape(), QFrame::HLine);
  EXPECT_EQ(v->frameShape(), QFrame::VLine);
  EXPECT_EQ(h->frameShadow(), QFrame::Sunken);
  QSpacerItem* tall = box->itemAt(2)->spacerItem();
  QSpacerItem* wide = box->itemAt(3)->spacerItem();
  // A spacer is vertical by default, 1 wide and 20 high; passing true turns it into 20 wide and 1
  // high. The Minimum policy makes that size a lower bound that the layout may exceed.
  EXPECT_EQ(tall->sizeHint(), QSize(1, 20));
  EXPECT_EQ(wide->sizeHint(), QSize(20, 1));
  EXPECT_EQ(tall->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
  EXPECT_EQ(tall->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
  // A stretch without an argument has factor 1.
  EXPECT_EQ(box->stretch(4), 1);
  EXPECT_EQ(box->stretch(5), 3);

  QLabel* first = ToolBox::add_text(QString::fromUtf8("Tiefe"));
  QLabel* second = ToolBox::add_text(QString::fromUtf8("Tiefe"), QString::fromUtf8("1.5 mm — peak"));
  // Passing a null QString is not the same as leaving the text out: the label shows nothing,
  // whereas an omitted text falls back to the label name as in first.
  QLabel* empty = ToolBox::add_text("blank", QString());
  EXPECT_EQ(first->text(), QString::fromUtf8("Tiefe"));
  EXPECT_EQ(second->text(), QString::fromUtf8("1.5 mm — peak"));
  EXPECT_EQ(ToolBox::get_widget(QString::fromUtf8("Tiefe_1")), second);
  EXPECT_EQ(empty->text(), "");

  // Created without a parent; placing it moves it under the group, which then owns it.
  auto* foreign = new QLineEdit("foreign");
  ToolBox::add_widget("foreign", foreign);
  EXPECT_EQ(foreign->parentWidget(), g.widget());
  EXPECT_EQ(ToolBox::get_widget("foreign"), foreign);
  EXPECT_THROW_MSG(ToolBox::add_widget("none", nullptr), std::invalid_argument, "_add_item: item is not a widget");
}

TEST(ToolBoxFactories, ImageViewsAndLinePlots) {
  // The format is checked first, before the container search.
  EXPECT_THROW_MSG(ToolBox::add_image_view({.label = "v", .img_format = "RGB"}), std::invalid_argument,
                   "img_format must be 'rgb' or 'bgr'");
  EXPECT_THROW_MSG(ToolBox::add_image_view({.label = "v"}), std::out_of_range, "list index out of range");

  auto w = ToolBox::window({.label = "displays"});
  ImageViewItem* view = ToolBox::add_image_view({.label = "view", .img_size = QSize(60, 40)});
  EXPECT_EQ(view->format3Channel(), QImage::Format_RGB888);  // the factory's default
  EXPECT_EQ(view->imageSize(), QSize(60, 40));
  EXPECT_TRUE(view->autoScale());
  EXPECT_EQ(view->parent(), w.as<ToolWindowFrameless>()->container);
  // Before an image is set the value is an invalid QVariant, which callers have to expect when
  // they read a view early.
  EXPECT_FALSE(ToolBox::get_value("view").isValid());
  // cv::Mat takes rows before columns: 30 high and 41 wide, hence the 41 read back from cols.
  cv::Mat frame(30, 41, CV_8UC3, cv::Scalar(10, 20, 30));
  ToolBox::set_value("view", QVariant::fromValue(frame));
  EXPECT_EQ(ToolBox::get_value("view").value<cv::Mat>().cols, 41);

  LinePlotItem* plot = ToolBox::add_line_plot();
  // Both plots use the default label, so the second is registered as "Line Plot_1". Its range from
  // 0 to 10 gives a window width of 10.
  LinePlotItem* again = ToolBox::add_line_plot({.x_range = std::pair(0.0, 10.0), .color = PlotColor{1, 2, 3}});
  EXPECT_EQ(ToolBox::get_widget("Line Plot"), plot);
  EXPECT_EQ(ToolBox::get_widget("Line Plot_1"), again);
  EXPECT_EQ(plot->chart()->title(), "Line Plot");
  EXPECT_EQ(plot->series_dict().size(), 1u);
  EXPECT_EQ(again->windowWidth(), 10.0);
  EXPECT_EQ(again->series_dict()[0].second->pen().color(), QColor(1, 2, 3));
}

// ---------------------------------------------------------------------------
// Timers

TEST(ToolBoxTimers, RepeatAndBothTimersUnderOneLabelFire) {
  auto w = ToolBox::window({.label = "timers"});
  int f = 0;
  int g = 0;
  ToolBox::add_timer("tick", 10, [&] { ++f; });
  auto* first = qobject_cast<QTimer*>(ToolBox::get_widget("tick"));
  ASSERT_NE(first, nullptr);
  // The timer hangs on the window itself and not on its inner container, which lets the clean-up
  // below find it among the window's direct children.
  EXPECT_EQ(first->parent(), w.as<ToolWindowFrameless>());
  EXPECT_FALSE(first->isSingleShot());
  EXPECT_EQ(first->interval(), 10);
  ToolBox::add_timer("tick", 20, [&] { ++g; });
  // Unlike widgets, a second timer under the same label takes over the key. The first one loses
  // its entry but keeps running, so from here on it cannot be reached by label.
  EXPECT_NE(ToolBox::get_widget("tick"), first);  // replaced, not suffixed
  // The wait runs the event loop, without which no timer would fire. Both counters have to move,
  // which shows that the replaced timer is still active.
  QTRY_VERIFY_WITH_TIMEOUT(f >= 3 && g >= 3, 20000);

  // A failing callback is reported and the timer goes on.
  GuardReports reports;
  test::StdoutCapture out;
  int failing = 0;
  ToolBox::add_timer("failing", 10, [&] {
    ++failing;
    throw std::runtime_error("tick failed");
  });
  QTRY_VERIFY_WITH_TIMEOUT(failing >= 2, 20000);
  // The window outlives the test: its timers must not call into this frame.
  for (QTimer* timer : w.widget()->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->stop();
  out.text();
  // A lower bound, because the timer may have fired more often by the time the wait ended.
  ASSERT_GE(reports.texts.size(), 2u);
  EXPECT_NE(reports.texts[0].find("tick failed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Loop and closing

TEST(ToolBoxLoop, ExecBeforeAnyWindowReturnsAtOnce) {
  // The application pointer stays null until a window block has run, so this case can be tested in
  // a fresh process and is skipped otherwise.
  if (ToolBox::app() != nullptr) GTEST_SKIP() << "a window block already ran in this process";
  ToolBox::exec();  // would block for ever if it ran the loop
  SUCCEED();
}

TEST(ToolBoxLoop, ExecRunsTheLoopUntilItEnds) {
  { auto w = ToolBox::window({.label = "looping"}); }
  int ticks = 0;
  // No block is open, so the timer needs a parent of its own. As owner is declared after ticks it
  // is destroyed first, and the timer is gone before the counter it refers to.
  QObject owner;
  ToolBox::add_timer("quit soon", 5, [&] {
    if (++ticks == 3) QApplication::quit();
  }, &owner);
  ToolBox::exec();
  // Exactly 3: quitting from within the third tick ends the loop before another one is delivered.
  EXPECT_EQ(ticks, 3);
}

TEST(ToolBoxLoop, CleanClosesEveryWindowAndForgetsNothing) {
  QWidget *hidden = nullptr, *visible = nullptr;
  {
    auto w = ToolBox::window({.label = "hidden one", .hide = true});
    hidden = w.widget();
  }
  {
    auto w = ToolBox::window({.label = "visible one"});
    visible = w.widget();
    ToolBox::add_checkbox({.label = "survivor", .value = true});
  }
  EXPECT_FALSE(hidden->isVisible());
  EXPECT_TRUE(visible->isVisible());
  // One visible window is enough for a false here; the hidden one does not count as open.
  EXPECT_FALSE(ToolBox::windowAllClosed());
  ToolBox::clean();
  EXPECT_TRUE(ToolBox::windowAllClosed());
  EXPECT_FALSE(visible->isVisible());
  // clean() closes windows without destroying them, so an item inside a closed window can still be
  // read by label.
  EXPECT_EQ(ToolBox::get_value("survivor"), QVariant(true));
  auto again = ToolBox::window({.label = "visible one"});
  EXPECT_EQ(again.widget(), visible);
  // Opening a block on a closed window reuses it but does not show it again.
  EXPECT_FALSE(visible->isVisible());
}

TEST(ToolBoxLoop, WindowsDestroyedWithTheirParentAreSkippedAndReported) {
  // On the heap so that it can be deleted in the middle of the test, taking the window with it.
  auto* parent = new QWidget();
  QWidget* child = nullptr;
  {
    auto w = ToolBox::window({.label = "doomed", .parent = parent});
    child = w.widget();
    ToolBox::add_checkbox({.label = "doomed item"});
  }
  // Lets the delayed placement of the window happen first, so that the deletion below hits a
  // window that is already on screen.
  QTRY_VERIFY_WITH_TIMEOUT(child->isVisible(), 10000);
  delete parent;  // takes the window and its items with it
  // A destroyed window counts as closed, and clean() passes over its entry.
  EXPECT_TRUE(ToolBox::windowAllClosed());
  ToolBox::clean();
  // A destroyed entry throws runtime_error, whereas a label that was never registered throws
  // out_of_range, so callers can tell the two cases apart.
  EXPECT_THROW_MSG(ToolBox::get_window("doomed"), std::runtime_error,
                   "the window registered as 'doomed' was destroyed");
  EXPECT_THROW_MSG(ToolBox::get_value("doomed item"), std::runtime_error,
                   "the widget registered as 'doomed item' was destroyed");
  // A window block under that label builds a new window in the old place.
  auto w = ToolBox::window({.label = "doomed"});
  EXPECT_NE(w.widget(), nullptr);
  EXPECT_EQ(ToolBox::get_window("doomed"), w.widget());
}

// ---------------------------------------------------------------------------
// Key bindings

TEST(ToolBoxKeys, BoundKeysFireInEveryPanelWindowWhateverTheModifiers) {
  QWidget* window = nullptr;
  QWidget* framed = nullptr;
  QLabel* child = nullptr;
  QLineEdit* editor = nullptr;
  {
    auto w = ToolBox::window({.label = "keyed"});
    window = w.widget();
    child = ToolBox::add_text("key child");
    // Reaches into the item for its inner line edit, since that is the widget that receives focus
    // and keys further down.
    editor = static_cast<TextEditorItem*>(ToolBox::add_text_editor({.label = "key editor"}))->text_editor;
  }
  {
    auto w = ToolBox::window({.label = "keyed framed", .frameless = false});
    framed = w.widget();
  }
  int f = 0, g = 0;
  // Bindings are not tied to a window. Both windows existed before this call and still react to
  // the key.
  ToolBox::add_key_binding(ToolBox::Key::Key_Space, [&] { ++f; }, "f");
  ToolBox::add_key_binding(Qt::Key_Escape, [&] { ++g; }, "g");

  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(f, 1);
  // Just the key code is looked up, so Shift and Control together with Space run the same callback
  // as Space alone.
  QTest::keyClick(window, Qt::Key_Space, Qt::ShiftModifier);
  EXPECT_EQ(f, 2);
  QTest::keyClick(framed, Qt::Key_Space, Qt::ControlModifier);
  EXPECT_EQ(f, 3);
  // Auto-repeated presses fire too.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
  QApplication::sendEvent(window, &repeat);
  EXPECT_EQ(f, 4);
  // A child that leaves the key unhandled passes it up; an editor takes it.
  QTest::keyClick(child, Qt::Key_Space);
  EXPECT_EQ(f, 5);
  // The editor can gain the focus only in an active window, so the window is brought up first and
  // the focus is awaited before typing.
  showActive(window);
  editor->setFocus();
  QTRY_VERIFY_WITH_TIMEOUT(editor->hasFocus(), 10000);
  QTest::keyClick(editor, Qt::Key_Space);
  // Still 5: the editor accepted the space as text, so the press never reached the window.
  EXPECT_EQ(f, 5);
  EXPECT_EQ(editor->text(), " ");
  // Unbound keys do nothing.
  QTest::keyClick(window, Qt::Key_Q);
  // The sum covers both counters: f is at 5 and g at 0, because Escape has not been pressed so
  // far.
  EXPECT_EQ(f + g, 5);

  // Rebinding replaces the callback; a failing one is reported.
  ToolBox::add_key_binding(Qt::Key_Escape, [] { throw std::runtime_error("key failed"); }, "h");
  GuardReports reports;
  test::StdoutCapture out;
  QTest::keyClick(window, Qt::Key_Escape);
  out.text();
  // Escape was pressed once, after the rebinding. The old callback did not run, and the exception
  // of the new one went to the report instead of out of the event delivery.
  EXPECT_EQ(g, 0);
  ASSERT_EQ(reports.texts.size(), 1u);
  EXPECT_NE(reports.texts[0].find("key failed"), std::string::npos);
}

TEST(ToolBoxKeys, HelpListsBindingsInTheirFirstOrder) {
  // The full help text is compared, so a binding left by another test would add lines to it.
  REQUIRE_FRESH_REGISTRY();
  {
    test::StdoutCapture out;
    ToolBox::print_help();
    EXPECT_EQ(out.text(), "ToolBox Key Bindings:\n");
  }
  const auto toggle = [] {};
  ToolBox::add_key_binding(ToolBox::Key::Key_Space, toggle, "toggle");
  ToolBox::add_key_binding(Qt::Key_Escape, [] {}, "first_escape");
  // A code without a key name is listed as a decimal number: 0x0ABCDEF is 11259375.
  ToolBox::add_key_binding(0x0ABCDEF, [] {}, QString::fromUtf8("zählen"));
  ToolBox::add_key_binding(Qt::Key_Escape, [] {}, "quit_all");  // keeps its place
  test::StdoutCapture out;
  ToolBox::print_help();
  // Escape stays in second place with its newer name: rebinding changes the entry without moving
  // it. The escapes spell the UTF-8 bytes of the umlaut, so the expected text does not depend on
  // the encoding of the source.
  EXPECT_EQ(out.text(),
            "ToolBox Key Bindings:\n"
            "    - Key_Space: toggle\n"
            "    - Key_Escape: quit_all\n"
            "    - 11259375: z\xC3\xA4hlen\n");
  // Four calls but three entries, as the second Escape replaced the first.
  ASSERT_EQ(ToolBox::KeyBindings().size(), 3u);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
