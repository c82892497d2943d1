#pragma once

// QTCV: shows arrays in named windows and waits for a key, for scripts that
// build no user interface and run no event loop of their own. Each window is
// a QImageViewWidget; each wait runs a nested Qt event loop, so the windows
// are painted and take input only while waitKey waits (or while the
// application's own loop runs). Keys are Qt's codes (Qt::Key), not
// character codes; no key is std::nullopt.
//
// qtcv() is the process-wide instance. Making a QTCV makes no Qt object;
// the first imshow (or init) takes the application object, or makes one
// when there is none. The windows go when that application object is
// destroyed.
//
// Threads: GUI thread only.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <opencv2/core/mat.hpp>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"

class QApplication;
class QCloseEvent;
class QEventLoop;
class QKeyEvent;
class QObject;
class QTimer;

namespace tavixsdk::vistane::qttools {

class TAVIX_EXPORT QTCV {
 public:
  /// The codes waitKey returns are Qt's key codes.
  using Key = Qt::Key;

  QTCV();
  ~QTCV();
  QTCV(const QTCV&) = delete;
  QTCV& operator=(const QTCV&) = delete;

  /// Takes the application object (made when there is none), a new loop, a
  /// new single-shot timer and an empty window list; the windows of an
  /// earlier list are destroyed. The first imshow calls it.
  /// \throws what sharedQApplication throws.
  void init();

  /// Shows `img` in the window `name`, made on first use: a top-level
  /// QImageViewWidget with `auto_scale`, at (n · 100, n · 100) for the n-th
  /// window of the list, sized to the image (columns x rows), titled
  /// `name`, its keys and closes routed to this object. Later images keep
  /// the window's place, size and title. A closed window shows again.
  /// \throws std::invalid_argument "img must have at least two dimensions"
  /// before any window exists; what QImageViewWidget::setData throws.
  void imshow(const std::string& name, const cv::Mat& img, bool auto_scale = true);

  /// Runs the nested loop until a key is pressed in one of the windows (its
  /// code), one of them is closed (none) or, for `delay` > 0, `delay`
  /// milliseconds pass (none). Without a time limit and with no window
  /// shown, returns none at once: nothing could end the wait. An interrupt
  /// ends the wait with utils::Interrupted.
  /// \throws std::logic_error "waitKey before imshow: no window to wait on"
  /// before init.
  std::optional<int> waitKey(int delay);

  /// Empties the list; its windows are hidden at once and deleted later, so
  /// this is safe inside a window's own event. A wait in progress goes on.
  void destroyAllWindows();

  /// The routed handlers: the key is recorded (a close records none), the
  /// time-out stopped and the loop asked to quit.
  void keyPressEvent(QKeyEvent* event);
  void closeEvent(QCloseEvent* event);
  void on_timeout();

  /// The window shown under `name`, or nullptr.
  QImageViewWidget* window(const std::string& name) const;

  bool app_is_init = false;
  QApplication* app = nullptr;
  std::unique_ptr<QEventLoop> loop;
  /// Name -> window, in creation order; the list owns its windows.
  std::vector<std::pair<std::string, std::unique_ptr<QImageViewWidget>>> win_list;
  std::unique_ptr<QTimer> timer;
  std::optional<int> key;

 private:
  // Runs while the application object is being destroyed.
  static void dropAllInstances();
  void dropAllNow();

  std::unique_ptr<QObject> filter_;
  std::vector<QPointer<QImageViewWidget>> retiring_;
  std::exception_ptr failure_;
};

/// The process-wide display pair, made at first use (no Qt object until its
/// first imshow) and kept until the process ends.
TAVIX_EXPORT QTCV& qtcv();

}  // namespace tavixsdk::vistane::qttools
