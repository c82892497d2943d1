#pragma once

// The panel containers: the collapsible title bar, plain groups, titled
// group boxes, collapsible groups, splitters, and the two panel windows
// (frameless with its own title bar, and a framed main window with menus).
// Every container is a Qt widget first and a ToolContainer second; items go
// into its `container_box` (the splitter's into its QSplitter).

#include <functional>
#include <vector>

#include <QBoxLayout>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QSizeGrip>
#include <QSplitter>
#include <QString>
#include <QWidget>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/toolbox/base.h"

class QKeyEvent;
class QMenu;
class QMouseEvent;

namespace tavixsdk::vistane::utils::toolbox {

/// What a panel window calls for every key press that reaches it; the
/// panel builder installs its key dispatcher here.
using KeyHook = std::function<void(QKeyEvent*)>;

/// A slim bar with a fold arrow, a caption and (closeable) a close button.
/// A click on the arrow flips `is_collapsed` and emits toggleCollapsed with
/// the new state; the bar itself hides nothing.
class TAVIX_EXPORT CollapseTitleBar : public QFrame {
  Q_OBJECT

 public:
  /// `parent` is the bar's Qt parent and the widget the close button closes.
  explicit CollapseTitleBar(QWidget* parent, bool closeable = true);

  /// Replaces the whole style sheet with the two colours (style-sheet texts,
  /// not checked).
  void setColor(const QString& bk_color, const QString& text_color);
  void setLabel(const QString& label);

  bool is_collapsed = false;
  QPushButton* collapse_button = nullptr;
  QLabel* label = nullptr;
  /// Null for a bar built without a close button.
  QPushButton* close_button = nullptr;
  QBoxLayout* hbox = nullptr;

 signals:
  void toggleCollapsed(bool is_collapsed);

 private:
  void on_collapse(bool value);
};

/// A container whose items go at the end of one box layout, `container_box`
/// (the splitter keeps its items elsewhere and only its spacers there).
class TAVIX_EXPORT BoxContainer : public ToolContainer {
 public:
  /// Appends `item` to container_box with no stretch and no alignment.
  /// \throws std::invalid_argument for a null item; nothing changes.
  void add_item(QWidget* item) override;
  QBoxLayout* get_layout() override { return container_box; }

  QBoxLayout* container_box = nullptr;
};

/// A borderless group that lines its items up in a row or a column.
class TAVIX_EXPORT ToolGroup : public QWidget, public BoxContainer {
  Q_OBJECT

 public:
  explicit ToolGroup(bool horizontal = true, int spacing = 5);
};

/// The same inside a titled group box with a 2-pixel #0f5687 border on
/// #f2f2f2.
class TAVIX_EXPORT ToolGroupBox : public QGroupBox, public BoxContainer {
  Q_OBJECT

 public:
  explicit ToolGroupBox(const QString& label = QString(), bool horizontal = true,
                        const QMargins& margins = QMargins(5, 15, 5, 15), int spacing = 5);
};

/// A splitter whose parts always lie side by side; `horizontal` orients only
/// the outer layout that spacers and stretches go into (after the splitter).
class TAVIX_EXPORT ToolSplitter : public QWidget, public BoxContainer {
  Q_OBJECT

 public:
  explicit ToolSplitter(bool horizontal = true, int spacing = 5);

  /// Adds `item` as the splitter's last part; get_layout gives the outer
  /// layout, not the splitter.
  void add_item(QWidget* item) override;
  /// Factor i goes to part i; parts beyond the list keep theirs, factors
  /// beyond the parts are ignored.
  void set_stretchs(const std::vector<int>& stretchs);

  QSplitter* splitter = nullptr;
};

/// A group box headed by a grey CollapseTitleBar (no close button) over its
/// content. Folding hides the content and, 50 ms later, re-fits the window
/// it was given (a ToolWindowFrameless through its own adjustSize).
class TAVIX_EXPORT ToolCollapsibeGroup : public QGroupBox, public BoxContainer {
  Q_OBJECT

 public:
  /// `collapsed` folds the group before the constructor returns, the way a
  /// click on the arrow does. `window` is not owned; a group without one
  /// re-fits nothing.
  explicit ToolCollapsibeGroup(const QString& label = QString(), bool horizontal = true,
                               const QMargins& margins = QMargins(5, 15, 5, 15), int spacing = 5,
                               bool collapsed = false, QWidget* window = nullptr);

  CollapseTitleBar* title_bar = nullptr;
  QWidget* container = nullptr;
  QBoxLayout* main_layout = nullptr;
  QPointer<QWidget> _win;

 private:
  void setupUi(const QString& label, bool horizontal, const QMargins& margins, int spacing);
  void on_collapse(bool is_collapsed);
};

/// The default panel window: frameless, with its own title bar (fold arrow,
/// label, close button) over the content and a size grip. Dragging the
/// title bar with the left button moves it; its height is always its
/// content's minimum.
class TAVIX_EXPORT ToolWindowFrameless : public QWidget, public BoxContainer {
  Q_OBJECT

 public:
  /// With a parent it is a frameless tool window of that parent. The label
  /// shows in the title bar; the window title stays empty.
  explicit ToolWindowFrameless(QWidget* parent = nullptr,
                               const QString& label = QStringLiteral("ToolWindowFrameless"),
                               int spacing = 5);

  /// Re-fits the height to the content at unchanged width (hides QWidget's
  /// non-virtual adjustSize; callers holding a QWidget* use refitWindow).
  void adjustSize();
  /// Every key press that reaches the window goes to `hook` (none: Qt's
  /// default handling).
  void setKeyHook(KeyHook hook) { key_hook_ = std::move(hook); }

  CollapseTitleBar* title_bar = nullptr;
  QFrame* container = nullptr;
  QBoxLayout* main_layout = nullptr;
  QSizeGrip* size_grip = nullptr;
  QPoint drag_position;
  bool movable = false;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* a0) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setupUi();
  void on_toggleCollapsed(bool is_collapsed);

  KeyHook key_hook_;
};

/// The framed panel window: a main window whose central widget holds the
/// content, with menus filled by title.
class TAVIX_EXPORT ToolWindow : public QMainWindow, public BoxContainer {
  Q_OBJECT

 public:
  /// With a parent it is a (framed) tool window of that parent; its title
  /// is `label`.
  explicit ToolWindow(QWidget* parent = nullptr, const QString& label = QStringLiteral("ToolWindow"),
                      int spacing = 5);

  /// Adds an action `action_label` at the end of the menu titled `label`
  /// (exact match; made after the others when there is none). `callback`,
  /// when set, runs inside the callback guard on every trigger.
  void add_menu(const QString& label, const QString& action_label, std::function<void()> callback = {});

  void setKeyHook(KeyHook hook) { key_hook_ = std::move(hook); }

  QFrame* container = nullptr;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setupUi();
  QMenu* getMenuByTitle(const QString& title);

  KeyHook key_hook_;
};

/// Re-fits `window` to its content: a ToolWindowFrameless through its own
/// adjustSize, any other widget through Qt's; null does nothing.
TAVIX_EXPORT void refitWindow(QWidget* window);

}  // namespace tavixsdk::vistane::utils::toolbox
