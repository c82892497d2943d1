/*
 * Drives the toolbox's groups, splitters and windows as live Qt widgets: a test builds a
 * container, fills it through add_item, then clicks, resizes or sends mouse events and reads back
 * members, geometry and painted pixels. Positions are read after show(), because the layouts have
 * placed the children by then. Folding a group or unfolding a window leaves part of the resizing
 * to the event loop, so such tests look at the state right after the click and then wait with the
 * QTRY macros. Items are made with new and pass to the container's widget tree, while the
 * containers themselves mostly live on the stack.
 */
#include "tavixsdk/vistane/utils/toolbox/containers.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "tavixsdk/vistane/utils/toolbox/items.h"
#include "tests/vistane/utils/toolbox/toolbox_fixture.h"

namespace tavixsdk::vistane::utils::toolbox {
namespace {

using fixture::colorNear;
using fixture::grabbed;
using fixture::GuardReports;
using fixture::showActive;

// Qt's maximum for a widget that was never given one. A window still at this value has not been
// through the frameless re-fit, which sets 5000.
constexpr int kNoMaximum = QWIDGETSIZE_MAX;

// Gives one factor per layout entry, spacers included, so comparing the whole vector also checks
// how many entries there are.
std::vector<int> stretches(QBoxLayout* layout) {
  std::vector<int> out;
  for (int i = 0; i < layout->count(); ++i) out.push_back(layout->stretch(i));
  return out;
}

// QSplitter has a setter for stretch factors but no getter; it keeps them in the child's size
// policy, which is where they are read. `i` must be below count(), since widget(i) is null beyond
// it.
int splitterStretch(QSplitter* splitter, int i) { return splitter->widget(i)->sizePolicy().horizontalStretch(); }

/// A hand-made mouse event sent to `target` at its local point `local`;
/// Qt passes an ignored press or move on to the parents, as it does for the
/// window system's events.
void sendMouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
  // The global point is worked out from where `target` stands now. During a drag the window moves
  // between events, so the same local point maps to another global one after each step.
  QMouseEvent event(type, QPointF(local), QPointF(target->mapToGlobal(local)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// ---------------------------------------------------------------------------
// CollapseTitleBar

TEST(CollapseTitleBar, RowsWithAndWithoutCloseButton) {
  QWidget parent;
  CollapseTitleBar closeable(&parent);
  // Fatal on purpose, as the lines below dereference the button.
  ASSERT_NE(closeable.close_button, nullptr);
  EXPECT_EQ(closeable.close_button->text(), QString::fromUtf8("\u00D7"));
  EXPECT_EQ(closeable.close_button->size(), QSize(25, 25));
  EXPECT_EQ(stretches(closeable.hbox), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(closeable.hbox->contentsMargins(), QMargins(5, 0, 0, 0));
  EXPECT_EQ(closeable.hbox->spacing(), 5);
  EXPECT_EQ(closeable.collapse_button->size(), QSize(20, 20));
  EXPECT_EQ(closeable.label->minimumSize(), QSize(0, 25));
  EXPECT_EQ(closeable.styleSheet(), "background-color: #0f5687; color: white;");

  CollapseTitleBar plain(&parent, false);
  EXPECT_EQ(plain.close_button, nullptr);
  EXPECT_EQ(plain.hbox->count(), 2);
  // Without the close button the second entry takes factor 2, so the factors still add up to 3 as
  // in the row above.
  EXPECT_EQ(stretches(plain.hbox), (std::vector<int>{1, 2}));

  // The close button acts on the bar's parent. The parent has to be visible first, or the last
  // check would hold without the click doing anything.
  parent.show();
  ASSERT_TRUE(parent.isVisible());
  closeable.close_button->click();
  EXPECT_FALSE(parent.isVisible());
}

TEST(CollapseTitleBar, ArrowFlipsAndAnnouncesTheStateEntered) {
  QWidget parent;
  CollapseTitleBar bar(&parent, false);
  QSignalSpy spy(&bar, &CollapseTitleBar::toggleCollapsed);
  EXPECT_FALSE(bar.is_collapsed);
  EXPECT_EQ(bar.collapse_button->text(), QString::fromUtf8("\u25BE"));
  bar.collapse_button->click();
  EXPECT_TRUE(bar.is_collapsed);
  EXPECT_EQ(bar.collapse_button->text(), QString::fromUtf8("\u25B8"));
  bar.collapse_button->click();
  EXPECT_EQ(bar.collapse_button->text(), QString::fromUtf8("\u25BE"));
  // Checked before indexing: spy[0] and spy[1] exist only if both clicks were announced.
  ASSERT_EQ(spy.count(), 2);
  // The signal carries the state just entered, so the first click, which folds, sends true.
  EXPECT_EQ(spy[0][0].toBool(), true);
  EXPECT_EQ(spy[1][0].toBool(), false);

  // Label and colours change neither state nor arrow; the colours replace the
  // whole sheet.
  bar.setLabel(QString::fromUtf8("Größe"));
  bar.setColor("red", "#00ff00");
  EXPECT_EQ(bar.styleSheet(), "background-color: red; color: #00ff00;");
  EXPECT_EQ(bar.label->text(), QString::fromUtf8("Größe"));
  EXPECT_FALSE(bar.is_collapsed);
}

// ---------------------------------------------------------------------------
// Groups, group boxes, splitters

TEST(ToolGroup, RowOrColumnWithoutMarginsAtLeast200Wide) {
  for (const bool horizontal : {true, false}) {
    SCOPED_TRACE(horizontal ? "row" : "column");
    ToolGroup group(horizontal, 7);
    auto* a = new QLabel("a");
    auto* b = new QLabel("b");
    group.add_item(a);
    group.add_item(b);
    // get_layout hands out the box itself, not a wrapper, so spacers added through it land among
    // the items.
    EXPECT_EQ(group.get_layout(), group.container_box);
    EXPECT_EQ(group.container_box->direction(), horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    EXPECT_EQ(group.container_box->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(group.container_box->spacing(), 7);
    EXPECT_EQ(group.minimumWidth(), 200);
    EXPECT_EQ(group.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    // Showing runs the layout. Until then both labels would sit at the same default position and
    // the comparisons below would fail.
    group.show();
    if (horizontal) {
      EXPECT_GT(b->x(), a->x());
    } else {
      EXPECT_GT(b->y(), a->y());
    }
  }
  // A null item is refused with an exception instead of being skipped, so a caller learns of a
  // failed cast or creation at once.
  ToolGroup group;
  EXPECT_THROW_MSG(group.add_item(nullptr), std::invalid_argument, "add_item: item is not a widget");
}

TEST(ToolGroupBox, BlueBorderOnGreyWithRoomForTheTitle) {
  QWidget window;
  // A style sheet passes down to child widgets. The grey found inside the box further down
  // therefore also shows that the box's own sheet wins over this white.
  window.setStyleSheet("background-color: white;");
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(10, 10, 10, 10);
  auto* box = new ToolGroupBox();  // the default: no title, border and room all the same
  box->add_item(new QWidget());
  // The empty widget draws no text on the scanned column, and the 40 px keep the frame tall enough
  // for a sample six rows below the border's first row.
  box->get_layout()->addSpacing(40);
  column->addWidget(box);
  window.resize(300, 160);
  window.show();
  EXPECT_EQ(box->title(), "");
  EXPECT_EQ(box->container_box->contentsMargins(), QMargins(5, 15, 5, 15));
  EXPECT_EQ(box->container_box->alignment(), Qt::AlignLeft);
  EXPECT_EQ(box->minimumWidth(), 200);

  const QImage image = grabbed(box);
  const int mid = box->width() / 2;
  // Down the middle column: the room above the frame, then the border, then
  // the grey background.
  int border = -1;
  // Stops at the first row in the border colour; if there is none, `border` stays -1.
  for (int y = 0; y < image.height() && border < 0; ++y) {
    if (colorNear(image.pixelColor(mid, y), 0x0f, 0x56, 0x87, 2)) border = y;
  }
  // Catches two failures: no border at all (-1), and a border that starts within rows 0 to 3,
  // which would leave no room for the title.
  ASSERT_GT(border, 3) << "no border below the title room";
  // A second row in the same colour means the frame is at least two pixels thick.
  EXPECT_TRUE(colorNear(image.pixelColor(mid, border + 1), 0x0f, 0x56, 0x87, 2));
  EXPECT_TRUE(colorNear(image.pixelColor(mid, border + 6), 0xf2, 0xf2, 0xf2, 1));
  // The left edge at mid-height is the border too.
  EXPECT_TRUE(colorNear(image.pixelColor(0, (border + image.height()) / 2), 0x0f, 0x56, 0x87, 2));

  ToolGroupBox titled(QString::fromUtf8("Kräfte"), false, QMargins(1, 2, 3, 4), 9);
  EXPECT_EQ(titled.title(), QString::fromUtf8("Kräfte"));
  EXPECT_EQ(titled.container_box->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(titled.container_box->contentsMargins(), QMargins(1, 2, 3, 4));
  EXPECT_EQ(titled.container_box->spacing(), 9);
}

TEST(ToolSplitter, PartsSideBySideWhateverTheOuterDirection) {
  // The flag turns the outer container_box only. The inner splitter stays horizontal, so false
  // still puts the parts next to each other.
  ToolSplitter splitter(false);
  auto* a = new QLabel("a");
  auto* b = new QLabel("b");
  splitter.add_item(a);
  splitter.add_item(b);
  EXPECT_EQ(splitter.splitter->orientation(), Qt::Horizontal);
  EXPECT_EQ(splitter.splitter->count(), 2);
  EXPECT_EQ(splitter.get_layout(), splitter.container_box);
  EXPECT_EQ(splitter.container_box->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(splitter.splitter->handleWidth(), 5);
  EXPECT_EQ(splitter.container_box->spacing(), 5);
  EXPECT_FALSE(splitter.splitter->childrenCollapsible());
  EXPECT_EQ(splitter.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(splitter.minimumWidth(), 200);
  splitter.resize(400, 100);
  splitter.show();
  // The labels are children of the inner splitter, so their own x() and y() count from there.
  // mapTo brings both top left corners into the outer widget's coordinates.
  EXPECT_GT(b->mapTo(&splitter, QPoint()).x(), a->mapTo(&splitter, QPoint()).x());
  EXPECT_EQ(b->mapTo(&splitter, QPoint()).y(), a->mapTo(&splitter, QPoint()).y());
}

TEST(ToolSplitter, StretchFactorsFromTheFront) {
  struct Case {
    const char* name;
    int parts;
    std::vector<int> stretchs;
    std::vector<int> expected;
  };
  // Factors pair with parts by position. With {1, 2} on three parts the third keeps 0; with {1, 2,
  // 3, 4} on two parts the 3 and 4 are dropped without an error.
  const Case cases[] = {
      {"fewer factors than parts", 3, {1, 2}, {1, 2, 0}},
      {"more factors than parts", 2, {1, 2, 3, 4}, {1, 2}},
      {"none", 2, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolSplitter splitter;
    for (int i = 0; i < c.parts; ++i) splitter.add_item(new QLabel(QString::number(i)));
    splitter.set_stretchs(c.stretchs);
    // The loop runs over the parts, so `expected` needs one entry per part, not one per factor.
    for (int i = 0; i < c.parts; ++i) EXPECT_EQ(splitterStretch(splitter.splitter, i), c.expected[i]);
  }
  // A later call touches only the positions it is given.
  ToolSplitter splitter;
  splitter.add_item(new QLabel("a"));
  splitter.add_item(new QLabel("b"));
  splitter.set_stretchs({4, 5});
  splitter.set_stretchs({7});
  EXPECT_EQ(splitterStretch(splitter.splitter, 0), 7);
  EXPECT_EQ(splitterStretch(splitter.splitter, 1), 5);
}

// ---------------------------------------------------------------------------
// ToolCollapsibeGroup

TEST(ToolCollapsibeGroup, GreyBarOverInsetContent) {
  ToolCollapsibeGroup group(QString::fromUtf8("Détails"), false);
  // The text goes to the title bar's label. The group box's own title stays empty, or Qt would
  // draw it a second time.
  EXPECT_EQ(group.title(), "");
  EXPECT_EQ(group.title_bar->close_button, nullptr);
  EXPECT_EQ(group.title_bar->label->text(), QString::fromUtf8("Détails"));
  EXPECT_EQ(group.title_bar->styleSheet(), "background-color: #c0c0c0; color: #0f5687;");
  EXPECT_EQ(group.container_box->contentsMargins(), QMargins(5, 15, 5, 15));
  EXPECT_EQ(group.container_box->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(group.main_layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(group.main_layout->spacing(), 0);
  EXPECT_EQ(group.get_layout(), group.container_box);
  EXPECT_EQ(group.minimumWidth(), 200);
  auto* a = new QLabel("a");
  auto* b = new QLabel("b");
  group.add_item(a);
  group.add_item(b);
  group.resize(300, 200);
  group.show();
  EXPECT_GT(b->y(), a->y());
  // x() counts from the widget that holds the label, so the 5 is simply the left margin of
  // container_box.
  EXPECT_EQ(a->x(), 5);
  // Title bar and content touch the group's inner edges.
  EXPECT_EQ(group.title_bar->geometry().topLeft(), group.contentsRect().topLeft());
  EXPECT_EQ(group.title_bar->width(), group.contentsRect().width());
  // QRect::bottom() is top + height - 1, the last row still inside the bar. The content must start
  // one row below it, with neither gap nor overlap.
  EXPECT_EQ(group.container->geometry().top(), group.title_bar->geometry().bottom() + 1);
  EXPECT_TRUE(colorNear(grabbed(group.title_bar).pixelColor(group.title_bar->width() - 3, 3), 0xc0, 0xc0, 0xc0));
}

TEST(ToolCollapsibeGroup, FoldedAtConstructionAndItsWindowRefittedLater) {
  ToolWindowFrameless window;
  // The fifth argument folds the group at once, and the last one names the window to re-fit
  // whenever the group folds or unfolds.
  auto* group = new ToolCollapsibeGroup("g", true, QMargins(5, 15, 5, 15), 5, true, &window);
  window.add_item(group);
  // Folded before the constructor returned; the re-fit waits for the loop.
  EXPECT_TRUE(group->title_bar->is_collapsed);
  EXPECT_EQ(group->title_bar->collapse_button->text(), QString::fromUtf8("\u25B8"));
  EXPECT_TRUE(group->container->isHidden());
  EXPECT_EQ(window.maximumWidth(), kNoMaximum);
  // The macro runs the event loop while it polls, for up to 10 seconds, and that is what lets the
  // waiting re-fit happen. 5000 is the maximum width that the frameless re-fit sets.
  QTRY_COMPARE_WITH_TIMEOUT(window.maximumWidth(), 5000, 10000);

  // Unfolding shows the content; items added while folded show with it.
  auto* late = new QLabel("late");
  group->add_item(late);
  window.show();
  // isVisible() needs the ancestors shown as well. The window is, but the folded container is not,
  // so the label counts as invisible without having been hidden itself.
  EXPECT_FALSE(late->isVisible());
  group->title_bar->collapse_button->click();
  EXPECT_TRUE(late->isVisible());
}

TEST(ToolCollapsibeGroup, FramedWindowRefitToItsSizeHint) {
  ToolWindow window;
  auto* group = new ToolCollapsibeGroup("g", true, QMargins(5, 15, 5, 15), 5, false, &window);
  group->add_item(new QLabel("content"));
  window.add_item(group);
  // Larger than the content asks for, so that a re-fit to the size hint is a visible change.
  window.resize(800, 600);
  window.show();
  // If the platform did not grant the requested size, the two comparisons after the click would
  // say nothing, so the test ends here.
  ASSERT_EQ(window.size(), QSize(800, 600));
  group->title_bar->collapse_button->click();
  EXPECT_EQ(window.size(), QSize(800, 600));  // not yet
  // Both sides are evaluated again on each try. The window is thus compared with its hint as it is
  // after folding, not as it was before.
  QTRY_COMPARE_WITH_TIMEOUT(window.size(), window.sizeHint(), 10000);
}

TEST(ToolCollapsibeGroup, WithoutAWindowFoldsAndRefitsNothing) {
  QWidget holder;
  auto* column = new QVBoxLayout(&holder);
  // No window is given, so folding just hides and shows the container, and the holder keeps its
  // 300 by 300.
  auto* group = new ToolCollapsibeGroup("alone");
  group->add_item(new QLabel("x"));
  column->addWidget(group);
  holder.resize(300, 300);
  holder.show();
  group->title_bar->collapse_button->click();
  EXPECT_TRUE(group->container->isHidden());
  group->title_bar->collapse_button->click();
  EXPECT_FALSE(group->container->isHidden());
  EXPECT_EQ(holder.size(), QSize(300, 300));

  // A window destroyed before the re-fit is due takes the re-fit with it.
  auto* window = new ToolWindowFrameless();
  // The window is passed for the re-fit and does not own the group, which lives on the stack and
  // is used after the delete. Being folded from the start, the group already has a re-fit waiting
  // when the window goes.
  ToolCollapsibeGroup orphan("o", true, QMargins(5, 15, 5, 15), 5, true, window);
  delete window;
  // The group's pointer has to clear itself when the window is destroyed. A raw pointer would
  // dangle here, and the click below would go through it.
  EXPECT_EQ(orphan._win, nullptr);
  orphan.title_bar->collapse_button->click();  // nothing is scheduled for a gone window
}

// ---------------------------------------------------------------------------
// ToolWindowFrameless

TEST(ToolWindowFrameless, FlagsLabelAndLayout) {
  ToolWindowFrameless plain(nullptr, QString::fromUtf8("Pánel"), 8);
  EXPECT_TRUE(plain.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_NE(plain.windowType(), Qt::Tool);
  // There is no native title bar to show a window title, so the text is found in the bar's label
  // only.
  EXPECT_EQ(plain.windowTitle(), "");
  EXPECT_EQ(plain.title_bar->label->text(), QString::fromUtf8("Pánel"));
  EXPECT_NE(plain.title_bar->close_button, nullptr);
  EXPECT_EQ(plain.container_box->spacing(), 8);
  EXPECT_EQ(plain.main_layout->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(plain.get_layout(), plain.container_box);
  EXPECT_EQ(plain.minimumWidth(), 220);
  EXPECT_EQ(plain.movable, false);
  EXPECT_EQ(plain.drag_position, QPoint(0, 0));

  QWidget parent;
  auto* child = new ToolWindowFrameless(&parent);
  // A parent turns the window into a tool window that stays a separate top-level one. windowType()
  // leaves out the hints, so the frameless flag is tested on its own.
  EXPECT_EQ(child->windowType(), Qt::Tool);
  EXPECT_TRUE(child->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(child->title_bar->label->text(), "ToolWindowFrameless");
}

TEST(ToolWindowFrameless, HeightIsAlwaysTheContentsMinimum) {
  ToolWindowFrameless window;
  for (int i = 0; i < 3; ++i) window.add_item(new QLabel(QString("row %1").arg(i)));
  window.show();
  window.resize(1100, 600);
  const int minimum = window.layout()->totalMinimumSize().height();
  EXPECT_EQ(window.width(), 1100);
  EXPECT_EQ(window.height(), minimum);
  // Guards the height check above: if the content needed 600 px or more, the requested and the
  // minimum height could not be told apart.
  EXPECT_LT(minimum, 600);
  // Before the first re-fit only the minimum width bounds the width.
  EXPECT_EQ(window.maximumWidth(), kNoMaximum);
  window.adjustSize();
  EXPECT_EQ(window.width(), 1100);
  EXPECT_EQ(window.minimumWidth(), 220);
  EXPECT_EQ(window.maximumWidth(), 5000);
  // The width is cut from 9000 to the 5000 set by adjustSize just before. Without that re-fit
  // there would be no such limit.
  window.resize(9000, 50);
  EXPECT_EQ(window.width(), 5000);

  // Spacers and stretches go into the content area, after the items.
  window.get_layout()->addStretch(2);
  // Three labels and the stretch make four entries, which puts the stretch at index 3.
  EXPECT_EQ(window.container_box->count(), 4);
  EXPECT_EQ(window.container_box->stretch(3), 2);
}

TEST(ToolWindowFrameless, FoldsToItsTitleBarAndGrowsBackByItself) {
  ToolWindowFrameless window;
  for (int i = 0; i < 4; ++i) window.add_item(new QLabel(QString("row %1").arg(i)));
  // The height of 10 is less than the content needs, so the window takes its minimum instead. That
  // natural height is what `unfolded` stores once the window is shown.
  window.resize(400, 10);
  window.show();
  const int unfolded = window.height();
  // Makes sure there is clearly more than a title bar to lose, as the fold would otherwise hardly
  // change the height.
  ASSERT_GT(unfolded, 60);

  window.title_bar->collapse_button->click();
  EXPECT_TRUE(window.container->isHidden());
  EXPECT_TRUE(window.size_grip->isHidden());
  EXPECT_EQ(window.width(), 400);
  // Folding shrinks the window within the click itself, so a plain comparison will do. Growing
  // back needs the event loop and is polled for further down.
  EXPECT_EQ(window.height(), window.title_bar->height());

  window.title_bar->collapse_button->click();
  EXPECT_FALSE(window.container->isHidden());
  EXPECT_FALSE(window.size_grip->isHidden());
  QTRY_COMPARE_WITH_TIMEOUT(window.height(), unfolded, 10000);
  EXPECT_EQ(window.width(), 400);
}

TEST(ToolWindowFrameless, DraggedByItsTitleBarWithTheLeftButtonAlone) {
  ToolWindowFrameless window;
  window.add_item(new QLabel("content"));
  // The positions expected below are absolute, so the window starts from a known place.
  window.move(100, 100);
  window.resize(300, 10);
  showActive(&window);
  QLabel* title = window.title_bar->label;
  const QPoint grab(10, 5);

  // Left press on the title label, moves with the left button held: the
  // grabbed point stays under the pointer.
  sendMouse(title, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(window.movable);
  // A move names no button of its own; the held ones travel in the last argument. The pointer is
  // now 30 px right and 20 px down of the grabbed point, so the window goes from (100, 100) to
  // (130, 120).
  sendMouse(title, QEvent::MouseMove, grab + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(window.pos(), QPoint(130, 120));
  // Left and right held together leave it in place.
  sendMouse(title, QEvent::MouseMove, grab + QPoint(50, 50), Qt::NoButton, Qt::LeftButton | Qt::RightButton);
  EXPECT_EQ(window.pos(), QPoint(130, 120));
  sendMouse(title, QEvent::MouseButtonRelease, grab, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(window.movable);
  // The event still claims a held left button, but the release has cleared `movable`, and without
  // it a move does nothing.
  sendMouse(title, QEvent::MouseMove, grab + QPoint(5, 5), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(window.pos(), QPoint(130, 120));

  // A right press arms a drag, right-button moves do nothing, the release
  // disarms it.
  sendMouse(title, QEvent::MouseButtonPress, grab, Qt::RightButton, Qt::RightButton);
  EXPECT_TRUE(window.movable);
  sendMouse(title, QEvent::MouseMove, grab + QPoint(40, 0), Qt::NoButton, Qt::RightButton);
  EXPECT_EQ(window.pos(), QPoint(130, 120));
  sendMouse(title, QEvent::MouseButtonRelease, grab, Qt::RightButton, Qt::NoButton);
  EXPECT_FALSE(window.movable);

  // A press below the title bar disarms and starts nothing; a press on a
  // title-bar button is the button's.
  sendMouse(title, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  // The line before has armed a drag, so this shows the press on the content clearing the flag,
  // not just leaving it false.
  sendMouse(window.container, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
  EXPECT_FALSE(window.movable);
  sendMouse(window.title_bar->collapse_button, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton,
            Qt::LeftButton);
  EXPECT_FALSE(window.movable);
}

TEST(PanelWindows, PressOnTheBackgroundTakesTheFocusFromAnEditor) {
  ToolWindowFrameless frameless;
  ToolWindow framed;
  for (QWidget* window : {static_cast<QWidget*>(&frameless), static_cast<QWidget*>(&framed)}) {
    SCOPED_TRACE(window->metaObject()->className());
    auto* editor = new QLineEdit("text");
    // A cross-cast: both window classes are a QWidget and a ToolContainer, two bases not related
    // to each other, so static_cast could not get from one to the other.
    dynamic_cast<ToolContainer*>(window)->add_item(editor);
    window->resize(300, 200);
    showActive(window);
    editor->setFocus();
    // The focus arrives when the window system has made the window active, which may take a few
    // turns of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(editor->hasFocus(), 10000);
    QWidget* background = window == &frameless ? static_cast<QWidget*>(frameless.container) : framed.container;
    // The press is sent to the container, not to the window, yet it is the window that must end up
    // with the focus.
    sendMouse(background, QEvent::MouseButtonPress, QPoint(2, background->height() - 3), Qt::LeftButton,
              Qt::LeftButton);
    EXPECT_TRUE(window->hasFocus());
    EXPECT_FALSE(editor->hasFocus());
    window->hide();
  }
}

TEST(PanelWindows, KeyPressesGoToTheHookOnceOneIsSet) {
  ToolWindowFrameless frameless;
  ToolWindow framed;
  // QTest needs a QWidget, while setKeyHook belongs to the concrete classes, so the same window is
  // passed twice under two types.
  const auto check = [](QWidget* window, auto* typed) {
    SCOPED_TRACE(window->metaObject()->className());
    std::vector<int> keys;
    QTest::keyClick(window, Qt::Key_A);  // Qt's handling: nothing to see, nothing breaks
    // The hook writes to the local `keys` by reference, so the window must get no more key presses
    // once `check` has returned.
    typed->setKeyHook([&](QKeyEvent* e) { keys.push_back(e->key()); });
    QTest::keyClick(window, Qt::Key_B);
    QTest::keyClick(window, Qt::Key_Space, Qt::ShiftModifier);
    // The Shift key's own press arrives first.
    EXPECT_EQ(keys, (std::vector<int>{Qt::Key_B, Qt::Key_Shift, Qt::Key_Space}));
  };
  check(&frameless, &frameless);
  check(&framed, &framed);
}

// ---------------------------------------------------------------------------
// ToolWindow

TEST(ToolWindow, FramedWindowWithTitleAndContent) {
  ToolWindow plain(nullptr, QString::fromUtf8("Fenêtre"), 6);
  EXPECT_EQ(plain.windowTitle(), QString::fromUtf8("Fenêtre"));
  EXPECT_EQ(plain.windowType(), Qt::Window);
  EXPECT_FALSE(plain.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(plain.centralWidget(), plain.container);
  EXPECT_EQ(plain.container_box->spacing(), 6);
  EXPECT_EQ(plain.get_layout(), plain.container_box);
  EXPECT_EQ(plain.minimumWidth(), 220);
  // Looks for a child instead of calling menuBar(), because QMainWindow::menuBar() creates an
  // empty bar when there is none.
  EXPECT_EQ(plain.findChild<QMenuBar*>(), nullptr);  // no menu, no menu bar

  QWidget parent;
  auto* child = new ToolWindow(&parent);
  EXPECT_EQ(child->windowType(), Qt::Tool);
  EXPECT_EQ(child->windowTitle(), "ToolWindow");
}

TEST(ToolWindow, MenusFilledByExactTitle) {
  ToolWindow window;
  std::vector<std::string> calls;
  window.add_menu("File", "Open", [&] { calls.push_back("open"); });
  window.add_menu("File", "Open");  // a second entry, doing nothing
  window.add_menu("file", "Quit", [&] { calls.push_back("quit"); });
  window.add_menu("File", "Open", [&] { calls.push_back("open again"); });
  window.add_menu("Help", "Fail", [] { throw std::runtime_error("menu failed"); });

  const QList<QMenu*> menus = window.menuBar()->findChildren<QMenu*>();
  // Five add_menu calls make three menus: an existing title is reused, and "File" and "file"
  // differ because the case counts.
  ASSERT_EQ(menus.size(), 3);
  EXPECT_EQ(menus[0]->title(), "File");
  EXPECT_EQ(menus[1]->title(), "file");
  EXPECT_EQ(menus[2]->title(), "Help");
  const QList<QAction*> file = menus[0]->actions();
  ASSERT_EQ(file.size(), 3);
  for (QAction* action : file) {
    EXPECT_EQ(action->text(), "Open");
    EXPECT_FALSE(action->isCheckable());
    // The actions belong to the window, not to the menu that lists them.
    EXPECT_EQ(action->parent(), &window);
  }
  file[0]->trigger();
  file[1]->trigger();
  file[2]->trigger();
  menus[1]->actions()[0]->trigger();
  // file[1] was added without a callback and leaves no trace. The others appear in the order they
  // were triggered, not in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "open again", "quit"}));

  // Has to exist before the trigger to collect the report. The exception must not leave trigger(),
  // since Qt does not support throwing through its signal dispatch; it turns up as one report text
  // instead.
  GuardReports reports;
  test::StdoutCapture out;
  menus[2]->actions()[0]->trigger();
  out.text();
  ASSERT_EQ(reports.texts.size(), 1u);
  EXPECT_NE(reports.texts[0].find("menu failed"), std::string::npos);
}

TEST(RefitWindow, ReachesTheFramelessWindowsOwnRefit) {
  ToolWindowFrameless frameless;
  // QWidget::adjustSize is not virtual, so a call through this pointer would run Qt's version and
  // leave the maximum width alone. refitWindow has to find out the real class for itself.
  QWidget* as_widget = &frameless;
  refitWindow(as_widget);
  EXPECT_EQ(frameless.maximumWidth(), 5000);  // only the frameless re-fit bounds the width
  QWidget plain;
  plain.resize(500, 500);
  refitWindow(&plain);
  EXPECT_EQ(plain.maximumWidth(), kNoMaximum);
  // A null window is accepted and ignored; getting past this line is the check.
  refitWindow(nullptr);
}

}  // namespace
}  // namespace tavixsdk::vistane::utils::toolbox
