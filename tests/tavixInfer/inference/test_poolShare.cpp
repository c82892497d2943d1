// The turns of the inference pool: how many runs are under way at once, who
// runs alone, in what order the waiting runs get their turns, and that a
// wait always ends. On the share alone, with callers the test holds at will
// (no network runs here).

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tavixsdk/tavixInfer/inference/detail/poolShare.h"
#include "tests/support/support.h"

namespace tavixsdk::tavixInfer::detail {
namespace {

using namespace std::chrono_literals;
using Width = PoolShare::Width;

// No wait in these cases is meant to run out: the holders let go as soon as
// the waiters are seen waiting.
constexpr auto kNever = std::chrono::hours(1);

// Waits (bounded) until `done()` holds; the callers check what they waited
// for themselves.
template <typename Done>
void until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
}

TEST(PoolShare, RunsAloneOnlyWhenNothingElseIsUnderWayOrWaiting) {
  struct Case {
    const char* name;
    int turns;
    int held;         // turns held before the run asks
    Width want;
  };
  const Case cases[] = {
      {"alone among four turns", 4, 0, Width::Whole},
      {"alone with one turn", 1, 0, Width::Whole},
      {"beside one other", 4, 1, Width::Single},
      {"beside three others, the last turn", 4, 3, Width::Single},
      {"no turns count as one", 0, 0, Width::Whole},
      {"a negative count counts as one", -3, 0, Width::Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolShare share(c.turns, kNever);
    EXPECT_GE(share.turns(), 1);
    std::vector<std::unique_ptr<PoolShare::Turn>> held;
    for (int i = 0; i < c.held; ++i) held.push_back(std::make_unique<PoolShare::Turn>(share));
    {
      const PoolShare::Turn turn(share);
      EXPECT_EQ(turn.width(), c.want);
      EXPECT_EQ(share.running(), c.held + 1);
      EXPECT_EQ(share.waiting(), 0);
    }
    held.clear();
    EXPECT_EQ(share.running(), 0);
    // Once everything has ended, the next run has the pool again.
    const PoolShare::Turn after(share);
    EXPECT_EQ(after.width(), Width::Whole);
  }
}

// Every turn held: the runs that come wait, and get their turns in the order
// they asked, one per turn given back; none runs beside the others.
TEST(PoolShare, WaitingRunsAreServedInTheOrderTheyCame) {
  for (const int turns : {1, 2, 3}) {
    SCOPED_TRACE(turns);
    PoolShare share(turns, kNever);
    std::vector<std::optional<PoolShare::Turn>> held(turns);
    for (auto& h : held) h.emplace(share);
    constexpr int kWaiters = 7;
    std::mutex order_mutex;
    std::vector<int> order;  // under order_mutex
    const auto served = [&] {
      std::scoped_lock lock(order_mutex);
      return order;
    };
    std::vector<Width> widths(kWaiters);
    // Each waiter, once served, holds its turn until it is let go.
    std::vector<std::unique_ptr<std::latch>> leave;
    std::vector<bool> left(kWaiters, false);
    for (int i = 0; i < kWaiters; ++i) leave.push_back(std::make_unique<std::latch>(1));
    const auto letGo = [&](int i) {
      if (!left[static_cast<std::size_t>(i)]) leave[static_cast<std::size_t>(i)]->count_down();
      left[static_cast<std::size_t>(i)] = true;
    };
    std::vector<std::jthread> waiters;
    // Whatever fails below, the holders and the served let go before the
    // waiters are joined.
    const std::unique_ptr<void, std::function<void(void*)>> let_go_all(&leave, [&](void*) {
      for (auto& h : held) h.reset();
      for (int i = 0; i < kWaiters; ++i) letGo(i);
      waiters.clear();
    });
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        const PoolShare::Turn turn(share);
        widths[static_cast<std::size_t>(i)] = turn.width();
        {
          std::scoped_lock lock(order_mutex);
          order.push_back(i);
        }
        leave[static_cast<std::size_t>(i)]->wait();
      });
      // Each comes only once the one before is waiting: the order they came
      // is their index.
      until([&] { return share.waiting() == i + 1; });
    }
    EXPECT_EQ(share.running(), turns);
    // One turn given back at a time, first by the holders, then by the
    // waiters served: the longest waiter, and only it, runs next.
    for (int i = 0; i < kWaiters; ++i) {
      if (i < turns) {
        held[static_cast<std::size_t>(i)].reset();
      } else {
        letGo(i - turns);
      }
      until([&] { return served().size() == static_cast<std::size_t>(i) + 1; });
      EXPECT_EQ(share.waiting(), kWaiters - i - 1);
      EXPECT_EQ(share.running(), turns);
    }
    for (int i = 0; i < kWaiters; ++i) letGo(i);
    waiters.clear();
    EXPECT_EQ(share.running(), 0);
    EXPECT_EQ(share.waiting(), 0);
    const std::vector<int> all = served();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWaiters));
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
    for (const Width w : widths) EXPECT_EQ(w, Width::Single);
  }
}

// Many callers at once, each taking turns in a loop: never more runs under
// way than there are turns, every caller's runs all done, and the share
// empty at the end.
TEST(PoolShare, ManyCallersNeverExceedTheTurns) {
  struct Case {
    int turns;
    int callers;
  };
  for (const Case c : {Case{1, 4}, Case{2, 8}, Case{4, 8}, Case{4, 3}, Case{3, 16}}) {
    SCOPED_TRACE(std::to_string(c.turns) + " turns, " + std::to_string(c.callers) + " callers");
    PoolShare share(c.turns, kNever);
    constexpr int kRuns = 300;
    std::atomic<int> inside{0}, most{0};
    std::vector<int> done(static_cast<std::size_t>(c.callers));
    std::latch start(c.callers);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < c.callers; ++i) {
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          for (int r = 0; r < kRuns; ++r) {
            const PoolShare::Turn turn(share);
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            if (r % 7 == 0) std::this_thread::yield();
            --inside;
            ++done[static_cast<std::size_t>(i)];
          }
        });
      }
    }
    EXPECT_LE(most.load(), c.turns);
    for (const int d : done) EXPECT_EQ(d, kRuns);
    EXPECT_EQ(share.running(), 0);
    EXPECT_EQ(share.waiting(), 0);
  }
}

// A turn held longer than a wait may last: the waiter runs beside it once
// its wait has run out, counted among the runs, and the share comes back to
// its limit as they end; the runs waiting behind it keep their order.
TEST(PoolShare, AWaitRunsOutAndTheRunGoesBeside) {
  PoolShare share(1, 30ms);
  std::optional<PoolShare::Turn> stuck(share);
  std::optional<Width> late;
  std::thread waiter([&] {
    const PoolShare::Turn turn(share);
    late = turn.width();
    EXPECT_EQ(share.running(), 2);
  });
  waiter.join();
  EXPECT_EQ(late, Width::Single);
  EXPECT_EQ(share.waiting(), 0);
  EXPECT_EQ(share.running(), 1);
  stuck.reset();
  EXPECT_EQ(share.running(), 0);
  const PoolShare::Turn fresh(share);
  EXPECT_EQ(fresh.width(), Width::Whole);
}

}  // namespace
}  // namespace tavixsdk::tavixInfer::detail
