// The script display's windows, keys, closes and time-outs; the worker
// thread's result on the GUI thread; the condition wait's ticks, limits,
// take-over and failures; interrupts ending both nested waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <opencv2/core.hpp>

#include "tavixsdk/utils/interrupt.h"
#include "tavixsdk/utils/warnings.h"
#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/QSynchronizer.h"
#include "tavixsdk/vistane/utils/qttools/QTCV.h"
#include "tavixsdk/vistane/utils/qttools/QtThread.h"
#include "tests/support/support.h"
#include "tests/vistane/utils/qttools/qt_events.h"
#include "tests/vistane/views/view_fixture.h"

namespace tavixsdk::vistane::qttools {
namespace {

using tavixsdk::utils::Value;

class Waits : public ::testing::Test {
 protected:
  void SetUp() override { test::viewApp(); }
};

cv::Mat image(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(10, 120, 240)); }

/// Runs `action` once the wait that follows has started (from its loop).
void soon(std::function<void()> action, int ms = 0) { QTimer::singleShot(ms, qApp, std::move(action)); }

/// Ends an unlimited wait that should have ended by itself, so a fault
/// shows as a wrong result instead of a hung test.
void backstop(QTCV& display, const std::string& name) {
  soon([&display, name] {
        if (QImageViewWidget* w = display.window(name)) test::sendKey(w, Qt::Key_F35);
      },
      20000);
}

// ---------------------------------------------------------------------------
// QTCV

TEST_F(Waits, WindowsArePlacedSizedAndTitledOnceEach) {
  QTCV display;
  EXPECT_FALSE(display.app_is_init);
  display.destroyAllWindows();  // before any imshow: no harm
  display.imshow("first", image(211, 333));
  EXPECT_TRUE(display.app_is_init);
  display.imshow("zweite Ansicht ü", image(50, 70), false);
  display.imshow("third", image(10, 10));
  ASSERT_EQ(display.win_list.size(), 3u);
  const QPoint places[] = {{100, 100}, {200, 200}, {300, 300}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(display.win_list[i].second->pos(), places[i]) << i;
    EXPECT_TRUE(display.win_list[i].second->isVisible());
    EXPECT_TRUE(display.win_list[i].second->isWindow());
  }
  QImageViewWidget* first = display.window("first");
  EXPECT_EQ(first->size(), QSize(333, 211));
  EXPECT_EQ(first->windowTitle(), "first");
  EXPECT_EQ(display.window("zweite Ansicht ü")->windowTitle(), QString::fromUtf8("zweite Ansicht ü"));
  EXPECT_TRUE(first->auto_scale);
  EXPECT_FALSE(display.window("zweite Ansicht ü")->auto_scale);

  // Another size later keeps place, size and title; the picture follows.
  display.imshow("first", image(500, 90), false);
  EXPECT_EQ(first->size(), QSize(333, 211));
  EXPECT_EQ(first->pos(), QPoint(100, 100));
  EXPECT_TRUE(first->auto_scale);
  EXPECT_EQ(first->img_size(), QSize(90, 500));

  display.destroyAllWindows();
  EXPECT_TRUE(display.win_list.empty());
  display.imshow("again", image(20, 30));
  EXPECT_EQ(display.window("again")->pos(), QPoint(100, 100));
}

TEST_F(Waits, ImshowRefusesArraysOfFewerThanTwoDimensionsBeforeAnyWindow) {
  QTCV display;
  EXPECT_THROW_MSG(display.imshow("x", cv::Mat()), std::invalid_argument, "img must have at least two dimensions");
  EXPECT_FALSE(display.app_is_init);
  EXPECT_TRUE(display.win_list.empty());
  EXPECT_THROW_MSG((void)display.waitKey(10), std::logic_error, "waitKey before imshow: no window to wait on");
}

TEST_F(Waits, KeysEndTheWaitWithQtsCodes) {
  QTCV display;
  display.imshow("a", image(40, 60));
  display.imshow("b", image(40, 60));
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    int delay;
  };
  for (const Case c : {Case{Qt::Key_Q, Qt::NoModifier, 0}, Case{Qt::Key_Q, Qt::ShiftModifier, -5},
                       Case{Qt::Key_Escape, Qt::NoModifier, 1000}}) {
    soon([&] { test::sendKey(display.window("b"), c.key, c.modifiers); });
    backstop(display, "a");
    EXPECT_EQ(display.waitKey(c.delay), std::optional<int>(c.key));
    EXPECT_FALSE(display.timer->isActive());
  }
  EXPECT_EQ(Qt::Key_Q, 0x51);
  // The window's own key signal never fires: the display takes its keys.
  QSignalSpy own(display.window("a"), &QImageViewWidget::sigKeyPressed);
  soon([&] { test::sendKey(display.window("a"), Qt::Key_A); });
  EXPECT_EQ(display.waitKey(0), std::optional<int>(Qt::Key_A));
  EXPECT_EQ(own.count(), 0);
}

TEST_F(Waits, ACancelledTimeOutDoesNotEndALaterWait) {
  QTCV display;
  display.imshow("a", image(40, 60));
  soon([&] { test::sendKey(display.window("a"), Qt::Key_1); });
  EXPECT_EQ(display.waitKey(1000), std::optional<int>(Qt::Key_1));
  // The key after the first wait's 1000 ms would have passed.
  soon([&] { test::sendKey(display.window("a"), Qt::Key_2); }, 1500);
  EXPECT_EQ(display.waitKey(0), std::optional<int>(Qt::Key_2));
}

TEST_F(Waits, ATimeOutEndsTheWaitWithNoKey) {
  QTCV display;
  display.imshow("a", image(40, 60));
  EXPECT_EQ(display.waitKey(30), std::nullopt);
  // A key while no wait runs is recorded; the next wait waits for its own
  // event.
  test::sendKey(display.window("a"), Qt::Key_Z);
  EXPECT_EQ(display.key, std::optional<int>(Qt::Key_Z));
  EXPECT_EQ(display.waitKey(30), std::nullopt);
}

TEST_F(Waits, ClosingAWindowEndsTheWaitAndKeepsItListed) {
  QTCV display;
  display.imshow("a", image(40, 60));
  display.imshow("b", image(40, 60));
  soon([&] { display.window("b")->close(); });
  backstop(display, "a");
  EXPECT_EQ(display.waitKey(0), std::nullopt);
  ASSERT_NE(display.window("b"), nullptr);
  EXPECT_FALSE(display.window("b")->isVisible());
  display.imshow("b", image(10, 10));
  EXPECT_TRUE(display.window("b")->isVisible());
  EXPECT_EQ(display.window("b")->pos(), QPoint(200, 200));
}

TEST_F(Waits, AnUnlimitedWaitWithNoWindowShownReturnsAtOnce) {
  QTCV display;
  display.imshow("a", image(40, 60));
  display.window("a")->close();
  backstop(display, "a");
  EXPECT_EQ(display.waitKey(0), std::nullopt);
  EXPECT_EQ(display.waitKey(-1), std::nullopt);
}

TEST_F(Waits, DestroyingTheWindowsDuringAWaitLetsItGoOn) {
  QTCV display;
  display.imshow("a", image(40, 60));
  QPointer<QImageViewWidget> window = display.window("a");
  // From the window's own key event: deleting it there would crash.
  QObject::connect(window, &QObject::destroyed, [] {});
  soon([&] { display.destroyAllWindows(); });
  EXPECT_EQ(display.waitKey(200), std::nullopt);
  EXPECT_TRUE(display.win_list.empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
}

TEST_F(Waits, AnInterruptEndsTheKeyWait) {
  QTCV display;
  display.imshow("a", image(40, 60));
  tavixsdk::utils::InterruptHandler handler;
  soon([] { std::raise(SIGINT); });
  backstop(display, "a");
  EXPECT_THROW((void)display.waitKey(0), tavixsdk::utils::Interrupted);
}

TEST_F(Waits, TheProcessWideDisplayMakesNothingBeforeItsFirstWindow) {
  QTCV& display = qtcv();
  EXPECT_EQ(&display, &qtcv());
  EXPECT_FALSE(display.app_is_init);
  EXPECT_EQ(display.loop, nullptr);
  EXPECT_EQ(display.timer, nullptr);
}

// ---------------------------------------------------------------------------
// QtThread

/// A worker thread's signal, received on the test's thread through a queued
/// connection (a QSignalSpy records on the emitting thread, under the test's
/// reads). Qt orders the queued call after the emission by its own means,
/// which ThreadSanitizer does not see (Qt is not built with it): a direct
/// connection made after the queued one counts each emission on the
/// emitting thread, once Qt has copied the arguments into the queued call,
/// and the queued slot waits for that count before anything reads them.
/// What the worker did before emitting is then ordered before the test's
/// reading, and the last emission of a finished thread before its end.
template <typename... Args>
class Received : public QObject {
 public:
  using Handler = std::function<void(const Args&...)>;

  template <typename Sender, typename Signal>
  Received(const Sender* sender, Signal signal, Handler handler = {}) : handler_(std::move(handler)) {
    QObject::connect(
        sender, signal, this, [this](const Args&... args) { deliver(args...); }, Qt::QueuedConnection);
    QObject::connect(
        sender, signal, this,
        [this] {
          // Notified under the lock: the emitting thread is done with this
          // object once it lets the lock go.
          std::scoped_lock lock(mutex_);
          ++emitted_;
          emitted_cv_.notify_all();
        },
        Qt::DirectConnection);
  }

  /// Emissions delivered on this thread.
  int count() const { return delivered_; }
  /// Emissions made, as counted on the emitting thread.
  int emitted() const {
    std::scoped_lock lock(mutex_);
    return emitted_;
  }
  /// Runs this thread's events until `n` emissions were delivered.
  bool wait(int n) {
    return QTest::qWaitFor([&] { return delivered_ >= n; }, 20000);
  }

 private:
  void deliver(const Args&... args) {
    {
      std::unique_lock lock(mutex_);
      // The emitting thread counts right after queuing this call.
      const bool counted =
          emitted_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return emitted_ > delivered_; });
      EXPECT_TRUE(counted) << "a queued emission that was never counted";
    }
    ++delivered_;
    if (handler_) handler_(args...);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable emitted_cv_;
  int emitted_ = 0;    // guarded by mutex_
  int delivered_ = 0;  // this object's thread only
};

TEST_F(Waits, TheThreadsResultReachesTheGuiThread) {
  QtThread thread([](int a, const std::string& b) { return a + static_cast<int>(b.size()); }, 40, std::string("ab"));
  std::vector<Value> results;
  QThread* delivered_on = nullptr;
  QThread* ran_on = nullptr;
  Received<Value> result(&thread, &QtThread::sigFinished, [&](const Value& value) {
    results.push_back(value);
    delivered_on = QThread::currentThread();
  });
  thread.func = [inner = thread.func, &ran_on] {
    ran_on = QThread::currentThread();
    return inner();
  };
  Received<> finished(&thread, &QThread::finished);
  thread.start();
  ASSERT_TRUE(finished.wait(1));
  // The result reaches a wait on the GUI thread, whose loop delivers it.
  QSynchronizer sync;
  sync.wait_until([&] { return !results.empty(); }, 0.001, 20);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], Value(42));
  EXPECT_EQ(delivered_on, QThread::currentThread());
  EXPECT_NE(ran_on, nullptr);
  EXPECT_NE(ran_on, QThread::currentThread());

  // Started again, it runs again with the same arguments.
  thread.start();
  ASSERT_TRUE(finished.wait(2));
  sync.wait_until([&] { return results.size() == 2; }, 0.001, 20);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at(1), Value(42));
  EXPECT_EQ(result.emitted(), 2);
}

TEST_F(Waits, AThrowingFunctionIsReportedAndSignalsNothing) {
  std::vector<std::string> reports;
  const auto previous = tavixsdk::utils::setWarningHandler(
      [&](tavixsdk::utils::WarningCategory, const std::string& text, const std::source_location&) {
        reports.push_back(text);
      });
  {
    QtThread thread([]() -> int { throw std::runtime_error("worker failed"); });
    Received<Value> results(&thread, &QtThread::sigFinished);
    Received<> finished(&thread, &QThread::finished);
    thread.start();
    ASSERT_TRUE(finished.wait(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(results.emitted(), 0);
    EXPECT_EQ(results.count(), 0);
  }
  tavixsdk::utils::setWarningHandler(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Exception in QtThread"), std::string::npos);
  EXPECT_NE(reports[0].find("worker failed"), std::string::npos);
}

TEST_F(Waits, DestroyingARunningThreadWaitsForIt) {
  std::promise<void> go;
  bool done = false;
  {
    QtThread thread([&, gate = go.get_future().share()] {
      gate.wait();
      done = true;
    });
    Received<> started(&thread, &QThread::started);
    thread.start();
    ASSERT_TRUE(started.wait(1));
    go.set_value();
  }
  // Nothing else orders the worker's write before this read.
  EXPECT_TRUE(done);
}

// ---------------------------------------------------------------------------
// QSynchronizer

TEST_F(Waits, TheConditionIsFirstAskedOnePeriodLater) {
  QSynchronizer sync;
  EXPECT_EQ(sync.app, qApp);
  int asked = 0;
  sync.wait_until([&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sync.timer->interval(), 20);
  EXPECT_FALSE(sync.timer->isActive());
  // Not asked again once the wait has ended.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(asked, 1);
}

TEST_F(Waits, PeriodsTruncateToWholeMilliseconds) {
  QSynchronizer sync;
  struct Case {
    double period;
    int ms;
  };
  for (const Case c : {Case{0.02, 20}, Case{0.0155, 15}, Case{0.0009, 0}, Case{-3, 0}}) {
    sync.wait_until([] { return true; }, c.period, 20);
    EXPECT_EQ(sync.timer->interval(), c.ms) << c.period;
  }
  EXPECT_THROW(sync.wait_until([] { return true; }, std::nan(""), 1), std::invalid_argument);
  EXPECT_THROW(sync.wait_until([] { return true; }, 0.01, std::nan("")), std::invalid_argument);
}

TEST_F(Waits, LimitsEndTheWaitOnTheFirstTickPastThem) {
  QSynchronizer sync;
  for (const double limit : {-1.0, 0.0}) {
    int asked = 0;
    sync.wait_until([&] { return ++asked < 0; }, 0.001, limit);
    EXPECT_EQ(asked, 1) << limit;
  }
  // Arguments bound after the limits, evaluated afresh on every tick.
  int count = 0;
  sync.wait_until([](int& n, int until) { return ++n >= until; }, 0.001, 20, std::ref(count), 3);
  EXPECT_EQ(count, 3);
}

TEST_F(Waits, AWaitFromInsideAWaitTakesItOver) {
  QSynchronizer sync;
  int outer_asked_after = 0;
  bool taken_over = false;
  bool inner_returned = false;
  bool go = false;
  soon([&] {
    sync.wait_until([&] { return go; }, 0.001, 20);
    inner_returned = true;
    taken_over = true;
    soon([&] { go = true; }, 5);
  });
  sync.wait_until(
      [&] {
        if (taken_over) ++outer_asked_after;
        return false;
      },
      0.001, 20);
  EXPECT_TRUE(inner_returned);
  EXPECT_TRUE(go);
  EXPECT_EQ(outer_asked_after, 0);
}

TEST_F(Waits, AFailingConditionEndsTheWaitAndIsRethrown) {
  QSynchronizer sync;
  EXPECT_THROW_MSG(sync.wait_until([]() -> bool { throw std::runtime_error("condition broke"); }, 0.001, 20),
                   std::runtime_error, "condition broke");
  EXPECT_FALSE(sync.timer->isActive());
  // The synchroniser waits again afterwards.
  int asked = 0;
  sync.wait_until([&] { return ++asked == 2; }, 0.001, 20);
  EXPECT_EQ(asked, 2);
}

TEST_F(Waits, AnInterruptEndsTheConditionWait) {
  QSynchronizer sync;
  tavixsdk::utils::InterruptHandler handler;
  soon([] { std::raise(SIGINT); });
  EXPECT_THROW(sync.wait_until([] { return false; }, 0.02, 20), tavixsdk::utils::Interrupted);
}

// ---------------------------------------------------------------------------
// The application object

TEST(SharedApplication, ATestProcessWithoutOneGetsOneAndTheDisplaysWindowsGoWithIt) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "needs a process without an application: run it alone";
  std::unique_ptr<QApplication> app = getQApplication();
  EXPECT_EQ(&sharedQApplication("test"), app.get());
  QTCV display;
  display.imshow("a", image(4, 4));
  EXPECT_EQ(display.app, app.get());
  QPointer<QImageViewWidget> window = display.window("a");
  app.reset();
  EXPECT_TRUE(window.isNull());
  EXPECT_FALSE(display.app_is_init);
}

TEST(SharedApplication, AProcessRunningAnotherKindOfApplicationIsRefused) {
  if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "needs a process without an application: run it alone";
  int argc = 1;
  char name[] = "core";
  char* argv[] = {name, nullptr};
  QCoreApplication core(argc, argv);
  EXPECT_THROW_MSG(sharedQApplication("QTCV"), std::logic_error,
                   "QTCV needs a QApplication, the process runs a QCoreApplication");
}

}  // namespace
}  // namespace tavixsdk::vistane::qttools
