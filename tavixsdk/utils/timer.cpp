#include "tavixsdk/utils/timer.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tavixsdk/utils/console.h"
#include "tavixsdk/utils/event.h"
#include "tavixsdk/utils/thread.h"

namespace tavixsdk::utils {

struct Timer::State {
  std::atomic<double> interval;   // seconds, read afresh on every pass
  const double _delay_s;          // read once each time a worker begins
  std::mutex callback_mutex;
  std::shared_ptr<const Callback> callback;  // guarded by callback_mutex
  Event _stop_event;
  std::mutex thread_mutex;
  ThreadHandle _thread;           // guarded by thread_mutex; the last one started
  // Whether a worker is still in its loop. The worker clears it under
  // thread_mutex when it decides to end, so a `start` either sees it set and
  // the worker goes on, or sees it clear and starts a new one: never neither.
  bool worker_running = false;    // guarded by thread_mutex

  State(double interval_s, Callback cb, double delay_s)
      : interval(interval_s),
        _delay_s(delay_s),
        callback(std::make_shared<const Callback>(std::move(cb))) {}

  std::shared_ptr<const Callback> currentCallback() {
    std::scoped_lock lock(callback_mutex);
    return callback;
  }
};

Timer::Timer(double interval_ms, Callback callback, bool start, double delay_ms)
    : state_(std::make_shared<State>(interval_ms / 1000.0, std::move(callback), delay_ms / 1000.0)) {
  if (start) this->start();
}

Timer::~Timer() {
  try {
    stop();
  } catch (const std::exception&) {
    // Destroyed from inside its own callback: the flag is set, the loop ends
    // after the call returns.
  }
}

void Timer::start() {
  state_->_stop_event.clear();
  std::scoped_lock lock(state_->thread_mutex);
  if (state_->worker_running) return;
  state_->worker_running = true;
  auto state = state_;
  state_->_thread = ThreadHandle::spawn("Timer", [state] { _run(state); });
}

void Timer::stop() {
  if (!state_->_stop_event.isSet()) state_->_stop_event.set();
  ThreadHandle thread;
  {
    std::scoped_lock lock(state_->thread_mutex);
    thread = state_->_thread;
  }
  if (!thread.alive()) return;
  if (thread.isCurrentThread()) throw std::runtime_error("cannot join current thread");
  thread.joinFor(std::chrono::duration<double>(1.0));
}

bool Timer::alive() const {
  std::scoped_lock lock(state_->thread_mutex);
  return state_->worker_running || state_->_thread.alive();
}

double Timer::interval() const { return state_->interval.load(); }

void Timer::setInterval(double seconds) { state_->interval.store(seconds); }

void Timer::setCallback(Callback callback) {
  auto next = std::make_shared<const Callback>(std::move(callback));
  std::scoped_lock lock(state_->callback_mutex);
  state_->callback = std::move(next);
}

void Timer::_run(const std::shared_ptr<State>& s) {
  using clock = std::chrono::steady_clock;
  s->_stop_event.wait(std::chrono::duration<double>(s->_delay_s));
  for (;;) {
    if (s->_stop_event.isSet()) {
      std::scoped_lock lock(s->thread_mutex);
      // A `start` may have cleared the flag since the test above.
      if (s->_stop_event.isSet()) {
        s->worker_running = false;
        return;
      }
    }
    const auto begin = clock::now();
    try {
      const auto callback = s->currentCallback();
      if (*callback) (*callback)();
    } catch (const std::exception& e) {
      printLine(std::string("Timer callback error: ") + e.what());
    } catch (...) {
      printLine("Timer callback error: unknown error");
    }
    const double elapsed = std::chrono::duration<double>(clock::now() - begin).count();
    const double wait = s->interval.load() - elapsed;
    s->_stop_event.wait(std::chrono::duration<double>(wait > 0 ? wait : 0.0));
  }
}

}  // namespace tavixsdk::utils
