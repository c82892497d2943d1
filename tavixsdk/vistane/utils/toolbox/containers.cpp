/*
 * Builds the Qt containers that panels are assembled from and wires up folding, dragging, menus
 * and key handling. Items enter through add_item, which puts them in a container's box layout or,
 * for a splitter, in the splitter inside it. A click on a fold arrow runs from the title bar's
 * on_collapse through toggleCollapsed to the owner, which hides its content and has the window's
 * height fitted again. Constructors build their child widgets first, because the labels, spacing
 * and connections that follow use those pointers.
 */
#include "tavixsdk/vistane/utils/toolbox/containers.h"

#include <stdexcept>

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSizePolicy>
#include <QTimer>
#include <QVBoxLayout>

namespace tavixsdk::vistane::utils::toolbox {
namespace {

QBoxLayout* boxLayout(QWidget* parent, bool horizontal) {
  // The casts give both branches one type, as the two layout pointers have no common type of their
  // own. Passing `parent` installs the layout on that widget.
  return horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(parent))
                    : static_cast<QBoxLayout*>(new QVBoxLayout(parent));
}

void requireWidget(QWidget* item) {
  if (item == nullptr) throw std::invalid_argument("add_item: item is not a widget");
}

}  // namespace

// ---------------------------------------------------------------------------
// CollapseTitleBar

CollapseTitleBar::CollapseTitleBar(QWidget* parent, bool closeable) : QFrame(parent) {
  setupPanelModule();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setStyleSheet(QStringLiteral("background-color: #0f5687; color: white;"));

  collapse_button = new QPushButton(QStringLiteral("\u25BE"), this);
  collapse_button->setFixedSize(20, 20);
  collapse_button->setStyleSheet(QStringLiteral(
      "QPushButton { border-radius: 10px; }QPushButton:hover { background-color: #288ad4; }"));

  label = new QLabel(this);
  label->setMinimumSize(0, 25);

  if (closeable) {
    close_button = new QPushButton(QStringLiteral("\u00D7"), this);
    close_button->setFixedSize(25, 25);
    close_button->setStyleSheet(
        QStringLiteral("QPushButton { border: 0px; }QPushButton:hover { background-color: #288ad4; }"));
    // Without a parent there is nothing to close, so the button stays unconnected. QWidget::close
    // hides the parent and deletes it only if Qt::WA_DeleteOnClose is set on it.
    if (parent != nullptr) connect(close_button, &QPushButton::clicked, parent, &QWidget::close);
    // `hbox` has to be set in both branches: ToolWindowFrameless::mousePressEvent reads its
    // geometry to tell whether a press hit the bar.
    hbox = create_layout(this, true, {collapse_button, label, close_button}, {1, 1, 1}, QMargins(5, 0, 0, 0), 5);
  } else {
    hbox = create_layout(this, true, {collapse_button, label}, {1, 2}, QMargins(5, 0, 0, 0), 5);
  }
  connect(collapse_button, &QPushButton::clicked, this, &CollapseTitleBar::on_collapse);
}

void CollapseTitleBar::setColor(const QString& bk_color, const QString& text_color) {
  // The sheet has no selector, so it reaches the label and buttons too; their own sheets, with the
  // hover colour, stay in place. "#c0c0c0" and "#0f5687" give "background-color: #c0c0c0; color:
  // #0f5687;".
  setStyleSheet(QStringLiteral("background-color: ") + bk_color + QStringLiteral("; color: ") + text_color +
                QStringLiteral(";"));
}

void CollapseTitleBar::setLabel(const QString& text) { label->setText(text); }

void CollapseTitleBar::on_collapse(bool /*value*/) {
  // The button is not checkable, so the clicked argument carries no fold state and the member
  // holds it instead. It is flipped before the signal goes out, so slots reading `is_collapsed`
  // see the same value they receive.
  is_collapsed = !is_collapsed;
  collapse_button->setText(is_collapsed ? QStringLiteral("\u25B8") : QStringLiteral("\u25BE"));
  emit toggleCollapsed(is_collapsed);
}

// ---------------------------------------------------------------------------
// BoxContainer, ToolGroup, ToolGroupBox, ToolSplitter

void BoxContainer::add_item(QWidget* item) {
  requireWidget(item);
  // The layout reparents the item to the widget it is installed on, which from then on deletes it.
  container_box->addWidget(item);
}

ToolGroup::ToolGroup(bool horizontal, int spacing) : QWidget() {
  setupPanelModule();
  container_box = boxLayout(this, horizontal);
  container_box->setContentsMargins(0, 0, 0, 0);
  container_box->setSpacing(spacing);
  setMinimumWidth(200);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
}

ToolGroupBox::ToolGroupBox(const QString& label, bool horizontal, const QMargins& margins, int spacing)
    : QGroupBox() {
  setupPanelModule();
  setTitle(label);
  setStyleSheet(QStringLiteral(
      "QGroupBox {border: 2px solid #0f5687; border-radius: 5px; background-color: #f2f2f2; "
      "margin-top: 3ex;}"
      "QGroupBox:title {subcontrol-origin: margin; subcontrol-position: top left; padding: 0 0px; "
      "color:  #0f5687;}"));
  container_box = boxLayout(this, horizontal);
  container_box->setAlignment(Qt::AlignLeft);
  container_box->setContentsMargins(margins);
  container_box->setSpacing(spacing);
  setMinimumWidth(200);
  setSizePolicy(QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
}

ToolSplitter::ToolSplitter(bool horizontal, int spacing) : QWidget() {
  setupPanelModule();
  container_box = boxLayout(this, horizontal);
  container_box->setContentsMargins(0, 0, 0, 0);
  container_box->setSpacing(spacing);
  // The orientation stays Qt's default, horizontal, whatever `horizontal`
  // says: the parts always lie side by side.
  splitter = new QSplitter(this);
  splitter->setStyleSheet(QStringLiteral(
      "QSplitter::handle {background-color: #e0e0e0; border: 1px solid #c0c0c0; width: 3px;}"
      "QSplitter::handle:horizontal {margin-left: 12px; margin-right: 12px; margin-top: 12px; "
      "margin-bottom: 12px;}"));
  // `spacing` serves twice: as the gap in the outer layout and as the width of the handles between
  // the parts.
  splitter->setHandleWidth(spacing);
  // Keeps a part from being dragged down to zero size and vanishing from view.
  splitter->setChildrenCollapsible(false);
  container_box->addWidget(splitter);
  setMinimumWidth(200);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void ToolSplitter::add_item(QWidget* item) {
  requireWidget(item);
  // Goes to the splitter rather than container_box, where the item would sit beside the splitter
  // without a handle. The splitter takes ownership.
  splitter->addWidget(item);
}

void ToolSplitter::set_stretchs(const std::vector<int>& stretchs) {
  const auto parts = static_cast<std::size_t>(splitter->count());
  // Only parts already added can get a factor, so call this after add_item. With two parts, {1, 3,
  // 2} sets 1 and 3; the 2 is dropped and not kept for a part added later.
  for (std::size_t i = 0; i < stretchs.size() && i < parts; ++i) {
    splitter->setStretchFactor(static_cast<int>(i), stretchs[i]);
  }
}

// ---------------------------------------------------------------------------
// ToolCollapsibeGroup

ToolCollapsibeGroup::ToolCollapsibeGroup(const QString& label, bool horizontal, const QMargins& margins,
                                         int spacing, bool collapsed, QWidget* window)
    : QGroupBox() {
  setupPanelModule();
  setupUi(label, horizontal, margins, spacing);
  connect(title_bar, &CollapseTitleBar::toggleCollapsed, this, &ToolCollapsibeGroup::on_collapse);
  _win = window;
  // The click runs the slots synchronously, so the connection and `_win` must both be in place by
  // now; otherwise the content would stay visible or no re-fit would be scheduled.
  if (collapsed) title_bar->collapse_button->click();
}

void ToolCollapsibeGroup::setupUi(const QString& label, bool horizontal, const QMargins& margins,
                                  int spacing) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  setMinimumWidth(200);

  title_bar = new CollapseTitleBar(this, false);
  title_bar->setLabel(label);
  title_bar->setColor(QStringLiteral("#c0c0c0"), QStringLiteral("#0f5687"));

  container = new QWidget();
  container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // The items' layout belongs to `container`, not to the group, so hiding that one widget folds
  // all items away while the title bar stays visible.
  container_box = boxLayout(container, horizontal);
  container_box->setAlignment(Qt::AlignTop);
  container_box->setContentsMargins(margins);
  container_box->setSpacing(spacing);

  main_layout = new QVBoxLayout(this);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  main_layout->setAlignment(Qt::AlignTop);
  main_layout->addWidget(title_bar);
  // `container` was created without a parent; adding it here makes it a child of the group.
  main_layout->addWidget(container);
}

void ToolCollapsibeGroup::on_collapse(bool is_collapsed) {
  container->setVisible(!is_collapsed);
  // Every fold schedules its own re-fit of the window held now; a window
  // destroyed meanwhile takes its pending re-fit with it.
  const QPointer<QWidget> win = _win;
  // setVisible leads to layout updates that Qt delivers as events, so the delay lets them run
  // before the window is measured. Passing `win` as context is what cancels the call if the window
  // is destroyed.
  if (win) QTimer::singleShot(50, win, [win] { refitWindow(win); });
}

// ---------------------------------------------------------------------------
// ToolWindowFrameless

ToolWindowFrameless::ToolWindowFrameless(QWidget* parent, const QString& label, int spacing)
    : QWidget(parent) {
  setupPanelModule();
  setupUi();
  // setWindowFlags replaces all flags. With a parent, Qt::Tool is what keeps this a floating
  // window; a plain QWidget would be embedded in its parent.
  setWindowFlags(parent != nullptr ? (Qt::Tool | Qt::FramelessWindowHint) : Qt::FramelessWindowHint);
  title_bar->setLabel(label);
  container_box->setSpacing(spacing);
  drag_position = QPoint();
  movable = false;
  connect(title_bar, &CollapseTitleBar::toggleCollapsed, this, &ToolWindowFrameless::on_toggleCollapsed);
}

void ToolWindowFrameless::setupUi() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  setMinimumWidth(220);
  title_bar = new CollapseTitleBar(this);

  container = new QFrame();
  container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  container_box = new QVBoxLayout(container);
  container_box->setAlignment(Qt::AlignTop);

  main_layout = new QVBoxLayout(this);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(0);
  main_layout->setAlignment(Qt::AlignTop);
  main_layout->addWidget(title_bar);
  main_layout->addWidget(container);

  size_grip = new QSizeGrip(this);
  main_layout->addWidget(size_grip, 0, Qt::AlignBottom | Qt::AlignRight);
  // Qt lets the layout's minimum height prevail over this smaller maximum,
  // so every resize ends at exactly the content's minimum height.
  setMaximumHeight(25);
}

void ToolWindowFrameless::adjustSize() {
  // Pins minimum and maximum width to the current value so that Qt's adjustSize can change only
  // the height. At a width of 400 both limits are 400 during the call, then the range opens again
  // to 220 to 5000.
  setFixedWidth(width());
  QWidget::adjustSize();
  setMinimumWidth(220);
  setMaximumWidth(5000);
  size_grip->update();
}

void ToolWindowFrameless::on_toggleCollapsed(bool is_collapsed) {
  if (is_collapsed) {
    // Both must be hidden before adjustSize, since hidden widgets no longer count towards the
    // layout's size.
    container->hide();
    size_grip->hide();
    adjustSize();
  } else {
    // No re-fit: the window grows by itself as its minimum height rises.
    container->show();
    size_grip->show();
  }
}

void ToolWindowFrameless::mousePressEvent(QMouseEvent* event) {
  // Taking the focus lets later key presses reach this window, and makes a DragValue being edited
  // lose it, which applies its typed text.
  setFocus();
  // Cleared first, so a press outside the title bar cannot continue an earlier drag.
  movable = false;
  // The title bar sits in the window's top-left corner without margin, so
  // its layout's rectangle in bar coordinates is its area in the window's.
  if (title_bar->hbox->geometry().contains(event->position().toPoint())) {
    movable = true;
    // Stores the pointer's offset from the window's corner. A press at (510, 305) on a window at
    // (500, 300) gives (10, 5); moving the pointer to (610, 355) then places the window at (600,
    // 350).
    drag_position = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
  }
}

void ToolWindowFrameless::mouseMoveEvent(QMouseEvent* event) {
  // The comparison is exact: while a second button is held as well, the window does not move.
  if (event->buttons() == Qt::LeftButton && movable) {
    move(event->globalPosition().toPoint() - drag_position);
    event->accept();
  }
}

void ToolWindowFrameless::mouseReleaseEvent(QMouseEvent* a0) {
  movable = false;
  QWidget::mouseReleaseEvent(a0);
}

void ToolWindowFrameless::keyPressEvent(QKeyEvent* event) {
  // A hook replaces the default handling altogether; the base class does not see the key.
  if (key_hook_) {
    key_hook_(event);
  } else {
    QWidget::keyPressEvent(event);
  }
}

// ---------------------------------------------------------------------------
// ToolWindow

ToolWindow::ToolWindow(QWidget* parent, const QString& label, int spacing) : QMainWindow(parent) {
  setupPanelModule();
  setupUi();
  if (parent != nullptr) setWindowFlags(Qt::Tool);
  setWindowTitle(label);
  container_box->setSpacing(spacing);
}

void ToolWindow::setupUi() {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumWidth(220);
  container = new QFrame();
  container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  container_box = new QVBoxLayout(container);
  container_box->setAlignment(Qt::AlignTop);
  // The main window takes ownership of `container`, which was created without a parent.
  setCentralWidget(container);
}

QMenu* ToolWindow::getMenuByTitle(const QString& title) {
  // menuBar() creates the bar if there is none yet. The search is recursive, so a submenu below
  // the bar with the same title matches too, and the first match wins.
  for (QMenu* menu : menuBar()->findChildren<QMenu*>()) {
    if (menu->title() == title) return menu;
  }
  return nullptr;
}

void ToolWindow::add_menu(const QString& label, const QString& action_label, std::function<void()> callback) {
  QMenu* menu = getMenuByTitle(label);
  // The new menu becomes a child of the menu bar, which is how the next call with this title finds
  // it.
  if (menu == nullptr) menu = menuBar()->addMenu(label);
  // The action belongs to the window; the menu only displays it.
  auto* action = new QAction(action_label, this);
  menu->addAction(action);
  // Calling an empty std::function throws, so without a callback the action is left unconnected.
  if (callback) {
    connect(action, &QAction::triggered, this,
            [callback = std::move(callback)] { runGuarded([&] { callback(); }); });
  }
}

void ToolWindow::mousePressEvent(QMouseEvent* event) {
  setFocus();
  QMainWindow::mousePressEvent(event);
}

void ToolWindow::keyPressEvent(QKeyEvent* event) {
  if (key_hook_) {
    key_hook_(event);
  } else {
    QMainWindow::keyPressEvent(event);
  }
}

// ---------------------------------------------------------------------------

void refitWindow(QWidget* window) {
  if (window == nullptr) return;
  // The cast is needed because adjustSize is not virtual: through a QWidget pointer Qt's version
  // would run and could change the width as well.
  if (auto* frameless = qobject_cast<ToolWindowFrameless*>(window)) {
    frameless->adjustSize();
  } else {
    window->adjustSize();
  }
}

}  // namespace tavixsdk::vistane::utils::toolbox
