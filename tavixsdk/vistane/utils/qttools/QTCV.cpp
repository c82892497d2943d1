#include "tavixsdk/vistane/utils/qttools/QTCV.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/detail/nested_loop.h"
#include "tavixsdk/vistane/utils/qttools/module.h"

namespace tavixsdk::vistane::qttools {
namespace {

// Every QTCV that holds Qt objects, so they can go while the application
// object still exists (deleting a widget after it crashes).
struct Instances {
  std::mutex mutex;
  std::set<QTCV*> live;
  QCoreApplication* cleanupFor = nullptr;
};

Instances& instances() {
  static Instances* all = new Instances;  // outlives every QTCV
  return *all;
}

// Takes the windows' keys and closes in place of their own handlers.
class WindowFilter : public QObject {
 public:
  explicit WindowFilter(QTCV& owner) : owner_(owner) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      owner_.keyPressEvent(static_cast<QKeyEvent*>(event));
      return true;
    }
    if (event->type() == QEvent::Close) owner_.closeEvent(static_cast<QCloseEvent*>(event));
    return QObject::eventFilter(watched, event);
  }

 private:
  QTCV& owner_;
};

}  // namespace

QTCV::QTCV() = default;

QTCV::~QTCV() {
  Instances& all = instances();
  {
    std::lock_guard lock(all.mutex);
    all.live.erase(this);
  }
  dropAllNow();
}

void QTCV::dropAllInstances() {
  Instances& all = instances();
  std::set<QTCV*> live;
  {
    std::lock_guard lock(all.mutex);
    live.swap(all.live);
    all.cleanupFor = nullptr;
  }
  for (QTCV* display : live) display->dropAllNow();
}

void QTCV::dropAllNow() {
  for (auto& window : retiring_) delete window.data();
  retiring_.clear();
  win_list.clear();
  timer.reset();
  loop.reset();
  filter_.reset();
  app = nullptr;
  app_is_init = false;
}

void QTCV::init() {
  loadQtTools();
  app = &sharedQApplication("QTCV");
  {
    Instances& all = instances();
    std::lock_guard lock(all.mutex);
    all.live.insert(this);
    if (all.cleanupFor != app) {
      qAddPostRoutine(&QTCV::dropAllInstances);
      all.cleanupFor = app;
    }
  }
  if (!filter_) filter_ = std::make_unique<WindowFilter>(*this);
  loop = std::make_unique<QEventLoop>();
  destroyAllWindows();
  timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] { on_timeout(); });
  key.reset();
  app_is_init = true;
}

QImageViewWidget* QTCV::window(const std::string& name) const {
  const auto it = std::find_if(win_list.begin(), win_list.end(), [&](const auto& e) { return e.first == name; });
  return it == win_list.end() ? nullptr : it->second.get();
}

void QTCV::imshow(const std::string& name, const cv::Mat& img, bool auto_scale) {
  // The window's size comes from the first two dimensions.
  if (img.dims < 2) throw std::invalid_argument("img must have at least two dimensions");
  if (!app_is_init) init();
  QImageViewWidget* win = window(name);
  if (win == nullptr) {
    auto made = std::make_unique<QImageViewWidget>(nullptr, auto_scale);
    win = made.get();
    win_list.emplace_back(name, std::move(made));
    const int n = static_cast<int>(win_list.size());
    win->move(n * 100, n * 100);
    win->resize(img.size[1], img.size[0]);
    win->setWindowTitle(QString::fromStdString(name));
    win->installEventFilter(filter_.get());
  }
  win->setData(img);
  win->show();
}

std::optional<int> QTCV::waitKey(int delay) {
  if (!app_is_init) throw std::logic_error("waitKey before imshow: no window to wait on");
  const bool visible = std::any_of(win_list.begin(), win_list.end(), [](const auto& e) { return e.second->isVisible(); });
  key.reset();
  // Only a key or a close in a window ends an unlimited wait.
  if (delay <= 0 && !visible) return key;
  if (delay > 0) timer->start(delay);
  detail::runNestedLoop(*loop, failure_);
  return key;
}

void QTCV::destroyAllWindows() {
  for (auto& [name, window] : win_list) {
    // Destroyed without a close event: a wait in progress goes on.
    window->removeEventFilter(filter_.get());
    window->hide();
    retiring_.emplace_back(window.get());
    window.release()->deleteLater();
  }
  win_list.clear();
  std::erase_if(retiring_, [](const QPointer<QImageViewWidget>& w) { return w.isNull(); });
}

void QTCV::keyPressEvent(QKeyEvent* event) {
  key = event->key();
  timer->stop();
  loop->quit();
}

void QTCV::closeEvent(QCloseEvent* event) {
  (void)event;  // the close goes ahead: the window hides and stays listed
  key.reset();
  timer->stop();
  loop->quit();
}

void QTCV::on_timeout() {
  key.reset();
  loop->quit();
}

QTCV& qtcv() {
  // Made at first use and never destroyed: its windows go with the
  // application object, not in static destruction.
  static QTCV* instance = new QTCV;
  return *instance;
}

}  // namespace tavixsdk::vistane::qttools
