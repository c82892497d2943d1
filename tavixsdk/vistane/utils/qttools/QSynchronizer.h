#pragma once

// QSynchronizer: GUI-thread code waits until a condition holds or a time
// limit passes while the GUI stays responsive. The wait is a nested Qt
// event loop; a timer polls the condition between events.
//
// Threads: GUI thread only (the thread that made the synchroniser).

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <QEventLoop>
#include <QTimer>

#include "tavixsdk/export.h"

class QApplication;

namespace tavixsdk::vistane::qttools {

class TAVIX_EXPORT QSynchronizer {
 public:
  using Condition = std::function<bool()>;

  /// Takes the process's application object, or makes one when there is
  /// none (sharedQApplication), and the loop its waits run.
  /// \throws what sharedQApplication throws.
  QSynchronizer();
  ~QSynchronizer();
  QSynchronizer(const QSynchronizer&) = delete;
  QSynchronizer& operator=(const QSynchronizer&) = delete;

  /// Polls `condition` every `period` seconds (truncated to whole
  /// milliseconds; a negative or sub-millisecond period polls at every pass
  /// of the loop) from one period after the call, and returns once it holds
  /// or, on a tick where it does not, more than `timeout` seconds have
  /// passed on the steady clock. Called while a wait runs (from an event
  /// the wait dispatches), it hands that wait the new condition, limit and
  /// period and returns at once. A condition that throws ends the wait,
  /// which rethrows it; an interrupt ends it with utils::Interrupted.
  /// \throws std::invalid_argument for a NaN or infinite period, a NaN timeout.
  void wait_until(Condition condition, double period = 0.02, double timeout = 20);

  /// The same with `args` bound to the condition, evaluated afresh on every
  /// tick.
  template <class F, class... Args>
    requires(sizeof...(Args) > 0 && std::is_invocable_v<std::decay_t<F>&, std::decay_t<Args>&...>)
  void wait_until(F&& condition, double period, double timeout, Args&&... args) {
    wait_until(Condition([f = std::forward<F>(condition), ... a = std::forward<Args>(args)]() mutable {
                 return static_cast<bool>(std::invoke(f, a...));
               }),
               period, timeout);
  }

  QApplication* app = nullptr;
  QEventLoop loop;
  Condition condition;
  std::chrono::steady_clock::time_point t_0;
  double timeout = 20;
  double period = 0.02;
  /// The current wait's polling timer (each wait makes a new one).
  QTimer* timer = nullptr;

  void on_timeout();

 private:
  void endWait();

  std::exception_ptr failure_;
  // Owns the polling timers: a replaced one may be the sender whose tick is
  // running, so it goes later, and at the latest with the synchroniser.
  QObject timers_;
};

}  // namespace tavixsdk::vistane::qttools
