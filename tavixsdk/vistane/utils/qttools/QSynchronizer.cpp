/*
 * Blocks the caller in a nested event loop while a repeating timer tests a condition. wait_until
 * stores the condition and limits, starts the timer and runs the loop; on_timeout ends the wait on
 * success, failure or expiry. Success and expiry both return normally, so the caller must test the
 * condition itself to tell them apart.
 */
#include "tavixsdk/vistane/utils/qttools/QSynchronizer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <QApplication>

#include "tavixsdk/vistane/qapplication.h"
#include "tavixsdk/vistane/utils/qttools/detail/nested_loop.h"
#include "tavixsdk/vistane/utils/qttools/module.h"

namespace tavixsdk::vistane::qttools {
namespace {

// int(period * 1000): truncated toward zero; below zero polls at every pass,
// beyond int's range the longest interval a QTimer takes.
int intervalMs(double period) {
  // 0.02 s gives 20 ms; 0.0005 s truncates to 0.
  const double ms = std::trunc(period * 1000);
  if (!(ms > 0)) return 0;
  return ms >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

}  // namespace

QSynchronizer::QSynchronizer() {
  loadQtTools();
  app = &sharedQApplication("QSynchronizer");
}

QSynchronizer::~QSynchronizer() = default;

void QSynchronizer::wait_until(Condition cond, double period_s, double timeout_s) {
  if (!std::isfinite(period_s)) throw std::invalid_argument("period must be a finite number of seconds");
  if (std::isnan(timeout_s)) throw std::invalid_argument("timeout must be a number of seconds, not NaN");
  condition = std::move(cond);
  t_0 = std::chrono::steady_clock::now();
  timeout = timeout_s;
  period = period_s;
  if (timer != nullptr) {
    timer->stop();
    timer->deleteLater();
  }
  timer = new QTimer(&timers_);
  QObject::connect(timer, &QTimer::timeout, &loop, [this] { on_timeout(); });
  timer->start(intervalMs(period));
  // A wait in progress follows the new condition; this call returns at once.
  if (loop.isRunning()) return;
  detail::runNestedLoop(loop, failure_);
}

void QSynchronizer::on_timeout() {
  try {
    if (condition()) return endWait();
  } catch (...) {
    // Kept for runNestedLoop, as an exception must not unwind through Qt's event dispatch.
    failure_ = std::current_exception();
    return endWait();
  }
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - t_0;
  // Checked after the condition, so one that holds on a late tick still counts.
  if (waited.count() > timeout) endWait();
}

void QSynchronizer::endWait() {
  // The timer repeats, so it would keep polling after the loop has quit.
  timer->stop();
  loop.quit();
}

}  // namespace tavixsdk::vistane::qttools
