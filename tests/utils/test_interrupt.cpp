#include "tavixsdk/utils/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "tavixsdk/utils/event.h"
#include "tests/support/support.h"

namespace tavixsdk::utils {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Long enough that a wait which ignored the signal would fail the test by
// its deadline; the waits below end at the signal.
constexpr Seconds kLong(60.0);
constexpr Seconds kGenerous(30.0);

static_assert(!std::is_base_of_v<std::exception, Interrupted>,
              "code catching ordinary errors must let an interrupt pass");

TEST(Interrupt, WithoutHandlerNothingThrows) {
  EXPECT_FALSE(isInterruptibleThread());
  EXPECT_NO_THROW(checkInterrupt());
  EXPECT_NO_THROW(sleepInterruptibly(Seconds(0.001)));
  Event event;
  event.set();
  EXPECT_TRUE(waitInterruptibly(event, Seconds(1)));
}

TEST(Interrupt, PendingSignalEndsTheNextWaitOnce) {
  InterruptHandler handler;
  ASSERT_TRUE(isInterruptibleThread());
  ASSERT_EQ(::raise(SIGINT), 0);
  const auto begin = Clock::now();
  EXPECT_THROW(sleepInterruptibly(kLong), Interrupted);
  EXPECT_LT(Seconds(Clock::now() - begin), kGenerous);
  // Consumed: the next waits run their course.
  EXPECT_NO_THROW(sleepInterruptibly(Seconds(0.001)));
  EXPECT_NO_THROW(checkInterrupt());
}

TEST(Interrupt, SignalDuringSleepWakesIt) {
  InterruptHandler handler;
  const pid_t self = ::getpid();
  std::thread sender([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(self, SIGINT);
  });
  const auto begin = Clock::now();
  EXPECT_THROW(sleepInterruptibly(kLong), Interrupted);
  EXPECT_LT(Seconds(Clock::now() - begin), kGenerous);
  sender.join();
}

TEST(Interrupt, EventWaitsAndSliceWaits) {
  InterruptHandler handler;
  Event event;
  std::thread setter([&event] { event.set(); });
  EXPECT_TRUE(waitInterruptibly(event, kLong));
  setter.join();
  Event never;
  EXPECT_FALSE(waitInterruptibly(never, Seconds(0.05)));

  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(waitInterruptibly(never, std::nullopt), Interrupted);

  // A slice wait sees slices of at most 100 ms.
  int slices = 0;
  Seconds longest(0);
  EXPECT_TRUE(waitInterruptibly(
      [&](Seconds slice) {
        longest = std::max(longest, slice);
        return ++slices == 3;
      },
      kLong));
  EXPECT_EQ(slices, 3);
  EXPECT_LE(longest.count(), 0.1);
}

TEST(Interrupt, OtherThreadsIgnoreIt) {
  InterruptHandler handler;
  bool thrown = false;
  std::thread worker([&] {
    EXPECT_FALSE(isInterruptibleThread());
    ::raise(SIGINT);  // raise() sends to the calling thread
    try {
      sleepInterruptibly(Seconds(0.05));
      checkInterrupt();
    } catch (const Interrupted&) {
      thrown = true;
    }
  });
  worker.join();
  EXPECT_FALSE(thrown);
  // Still pending for the interruptible thread.
  EXPECT_THROW(checkInterrupt(), Interrupted);
}

extern "C" void previousHandler(int) {}

TEST(Interrupt, HandlerIsRestoredWhenTheLastOneEnds) {
  struct sigaction mine {};
  mine.sa_handler = previousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &saved), 0);
  {
    InterruptHandler outer;
    {
      InterruptHandler inner;
    }
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, previousHandler);
  }
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, previousHandler);
  EXPECT_FALSE(isInterruptibleThread());
  ::sigaction(SIGINT, &saved, nullptr);
}

// A program that must not leave unfinished files after a `kill` takes
// SIGTERM as it takes Ctrl+C; the interrupt says which signal came, and the
// handlers that were there before come back.
TEST(Interrupt, SigtermIsTakenWhenAskedFor) {
  struct sigaction mine {};
  mine.sa_handler = previousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved_int {}, saved_term {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);
  {
    InterruptHandler handler{SIGINT, SIGTERM};
    for (const int signum : {SIGTERM, SIGINT}) {
      ASSERT_EQ(::raise(signum), 0);
      try {
        sleepInterruptibly(kLong);
        ADD_FAILURE() << "no interrupt for signal " << signum;
      } catch (const Interrupted& e) {
        EXPECT_EQ(e.signal(), signum);
      }
    }
    {
      // A nested handler of SIGINT alone keeps SIGTERM taken.
      InterruptHandler inner;
    }
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, previousHandler);
  }
  for (const int signum : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ::sigaction(signum, nullptr, &now);
    EXPECT_EQ(now.sa_handler, previousHandler) << signum;
  }
  {
    // By default only SIGINT.
    InterruptHandler handler;
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, previousHandler);
  }
  EXPECT_THROW(InterruptHandler({SIGINT, SIGHUP}), std::invalid_argument);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, previousHandler) << "a refused handler installs nothing";
  EXPECT_FALSE(isInterruptibleThread());
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace tavixsdk::utils
