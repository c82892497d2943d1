#include "tavixsdk/utils/timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavixsdk/utils/event.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using test::Counter;

// Generous: the machine may be loaded; only lower bounds are the Part's promise.
constexpr auto kWait = std::chrono::seconds(20);

// Records the start time and thread of each call.
struct CallLog {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::vector<std::thread::id> threads;
  Counter count;

  void record() {
    {
      std::scoped_lock lock(mutex);
      starts.push_back(Clock::now());
      threads.push_back(std::this_thread::get_id());
    }
    count.increment();
  }
  double gap(std::size_t i) {
    std::scoped_lock lock(mutex);
    return Seconds(starts.at(i + 1) - starts.at(i)).count();
  }
  std::thread::id thread(std::size_t i) {
    std::scoped_lock lock(mutex);
    return threads.at(i);
  }
};

bool waitUntilEnded(const Timer& timer) {
  const auto deadline = Clock::now() + kWait;
  while (timer.alive()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Timer, FirstCallFollowsStartWithoutDelay) {
  CallLog log;
  Timer timer(10000, [&] { log.record(); });
  EXPECT_TRUE(timer.alive());
  EXPECT_TRUE(log.count.waitFor(1, kWait));
  timer.stop();
}

TEST(Timer, StopDuringDelayNeverCalls) {
  CallLog log;
  Timer timer(10, [&] { log.record(); }, true, 60000);
  timer.stop();
  EXPECT_TRUE(waitUntilEnded(timer));
  EXPECT_EQ(log.count.value(), 0);
}

TEST(Timer, PeriodIsMeasuredFromStartToStart) {
  CallLog log;
  Timer timer(100, [&] {
    log.record();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  ASSERT_TRUE(log.count.waitFor(4, kWait));
  timer.stop();
  // The callback's own 30 ms is inside the period, not added to it: never
  // faster than one call a period. The stamps are taken inside the callback,
  // after the timer's own clock reading, so a preempted stamp shortens the
  // gap after it; the sum over three periods with 20 ms to spare is immune
  // to that and still fails a timer that waits less than the period.
  EXPECT_GE(log.gap(0) + log.gap(1) + log.gap(2), 0.28);
}

// The lower bounds above also hold for a timer that waits a whole period
// after each call ends. Only start-to-start spacing keeps a 400 ms call in a
// 500 ms period under 0.85 s between starts (end-to-start gives 0.9 s); the
// smallest of three gaps is taken, so a loaded machine cannot fail it.
TEST(Timer, LongCallsDoNotStretchThePeriod) {
  CallLog log;
  Timer timer(500, [&] {
    log.record();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  ASSERT_TRUE(log.count.waitFor(4, kWait));
  timer.stop();
  EXPECT_LT(std::min({log.gap(0), log.gap(1), log.gap(2)}), 0.85);
}

TEST(Timer, OverrunShiftsTheSchedule) {
  CallLog log;
  std::atomic<int> calls{0};
  Timer timer(100, [&] {
    log.record();
    if (++calls == 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  });
  ASSERT_TRUE(log.count.waitFor(4, kWait));
  timer.stop();
  EXPECT_GE(log.gap(1), 0.25);   // the long call is not cut short
  // Later calls are spaced from the late start (a catching-up schedule
  // would call at once); 20 ms for a preempted stamp, as above.
  EXPECT_GE(log.gap(2), 0.08);
}

TEST(Timer, CallbackErrorsAreReportedAndTheTimerGoesOn) {
  test::StdoutCapture capture;
  CallLog log;
  Timer timer(1, [&] {
    log.record();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(log.count.waitFor(3, kWait));
  timer.stop();
  ASSERT_TRUE(waitUntilEnded(timer));
  const std::string out = capture.text();
  EXPECT_THAT(out, testing::StartsWith("Timer callback error: boom\nTimer callback error: boom\n"));
}

TEST(Timer, StartTwiceKeepsOneThread) {
  CallLog log;
  Timer timer(1, [&] { log.record(); });
  timer.start();
  ASSERT_TRUE(log.count.waitFor(5, kWait));
  timer.stop();
  EXPECT_FALSE(timer.alive());
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(log.thread(i), log.thread(0));
}

TEST(Timer, RestartAfterStopUsesANewThread) {
  CallLog log;
  Timer timer(1, [&] { log.record(); });
  ASSERT_TRUE(log.count.waitFor(1, kWait));
  timer.stop();
  ASSERT_TRUE(waitUntilEnded(timer));
  const int before = log.count.value();
  timer.start();
  EXPECT_TRUE(timer.alive());
  ASSERT_TRUE(log.count.waitFor(before + 1, kWait));
  timer.stop();
}

TEST(Timer, RestartWaitsTheDelayAgain) {
  CallLog log;
  Timer timer(10, [&] { log.record(); }, false, 60000);
  EXPECT_FALSE(timer.alive());
  timer.start();
  timer.stop();
  ASSERT_TRUE(waitUntilEnded(timer));
  timer.start();
  EXPECT_TRUE(timer.alive());
  timer.stop();
  EXPECT_EQ(log.count.value(), 0);
}

TEST(Timer, NeverStartedTimer) {
  CallLog log;
  Timer timer(1, [&] { log.record(); }, false);
  EXPECT_FALSE(timer.alive());
  timer.stop();  // only sets the flag
  timer.stop();
  EXPECT_FALSE(timer.alive());
  timer.start();  // clears it and runs normally
  EXPECT_TRUE(log.count.waitFor(2, kWait));
  timer.stop();
}

// A callback that blocks until released, for the stop-during-a-long-call cases.
struct BlockingCall {
  Event entered;
  Event release;
  CallLog log;
  void operator()() {
    log.record();
    entered.set();
    release.wait();
  }
};

TEST(Timer, StopGivesUpAfterOneSecondDuringALongCall) {
  auto call = std::make_shared<BlockingCall>();
  Timer timer(1, [call] { (*call)(); });
  ASSERT_TRUE(call->entered.wait(kWait));
  const auto begin = Clock::now();
  timer.stop();
  EXPECT_GE(Seconds(Clock::now() - begin).count(), 0.95);
  EXPECT_TRUE(timer.alive());
  call->release.set();
  ASSERT_TRUE(waitUntilEnded(timer));
  EXPECT_EQ(call->log.count.value(), 1);  // no call after the stop
}

TEST(Timer, StartDuringStoppingCancelsTheStop) {
  auto call = std::make_shared<BlockingCall>();
  Timer timer(1, [call] {
    (*call)();
    call->entered.clear();
  });
  ASSERT_TRUE(call->entered.wait(kWait));
  timer.stop();  // gives up after 1 s: the call is still running
  ASSERT_TRUE(timer.alive());
  timer.start();
  call->release.set();
  ASSERT_TRUE(call->log.count.waitFor(3, kWait));
  timer.stop();
  // The same thread went on calling: no second thread was started.
  EXPECT_EQ(call->log.thread(1), call->log.thread(0));
  EXPECT_EQ(call->log.thread(2), call->log.thread(0));
}

TEST(Timer, StopFromInsideTheCallbackIsRefusedAndEndsTheLoop) {
  Counter calls;
  std::string error;
  std::unique_ptr<Timer> timer;
  Event created;
  timer = std::make_unique<Timer>(1, [&] {
    created.wait();
    try {
      timer->stop();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    calls.increment();
  }, false);
  timer->start();
  created.set();
  ASSERT_TRUE(calls.waitFor(1, kWait));
  ASSERT_TRUE(waitUntilEnded(*timer));
  EXPECT_EQ(error, "cannot join current thread");
  EXPECT_EQ(calls.value(), 1);
}

TEST(Timer, IntervalAndCallbackChangesTakeEffect) {
  Counter first;
  Counter second;
  Timer timer(1, [&] { first.increment(); });
  ASSERT_TRUE(first.waitFor(1, kWait));
  timer.setInterval(0.0);
  timer.setCallback([&] { second.increment(); });
  EXPECT_TRUE(second.waitFor(3, kWait));
  EXPECT_DOUBLE_EQ(timer.interval(), 0.0);
  timer.stop();
}

TEST(Timer, DestructionStopsTheTimer) {
  auto calls = std::make_shared<Counter>();
  {
    Timer timer(1, [calls] { calls->increment(); });
    ASSERT_TRUE(calls->waitFor(1, kWait));
  }
  // The worker released the callback (and what it captured) before it ended,
  // and destruction waited for that end.
  EXPECT_EQ(calls.use_count(), 1);
}

}  // namespace
}  // namespace tavixsdk::utils
