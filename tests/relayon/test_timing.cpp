/*
 * Checks the pacing, polling and stderr-hiding helpers through what a caller can observe: sleeps,
 * poll counts, printed text and descriptor state. Most timing cases hand a simulated clock to the
 * code under test, so long waits finish at once and sleeps can be compared with exact figures. A
 * scripted callback feeds the polling cases. A few cases run on real time instead, and there
 * SIGINT is raised before the blocking call, so the call ends by throwing rather than by waiting.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tavixsdk/relayon/context.h"
#include "tavixsdk/utils/interrupt.h"
#include "tests/support/support.h"

namespace tavixsdk::relayon {
namespace {

using test::StdoutCapture;
using utils::Value;

static_assert(std::is_same_v<Timer, utils::Timer>, "the runtime's Timer is the kit's one timer");

// A clock that only moves when slept on, plus a microsecond per reading as
// a real clock moves while code runs.
struct FakeClock {
  double t = 1000.0;
  double tick = 0.0;
  int reads = 0;
  std::vector<double> sleeps;

  // Both lambdas hold `this`, so the fake must stay in place and outlive whatever received the
  // clock. The tick is added before the value is returned: with a tick of 1e-6 the first reading
  // is 1000.000001.
  PacingClock clock() {
    return PacingClock{[this] {
                         ++reads;
                         t += tick;
                         return t;
                       },
                       [this](double seconds) {
                         sleeps.push_back(seconds);
                         t += seconds;
                       }};
  }
};

TEST(Rate, PeriodFromFrequency) {
  const struct {
    double frequency;
    double period;
  } cases[] = {{10, 0.1}, {2.5, 0.4}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    FakeClock fake;
    Rate rate(c.frequency, fake.clock());
    EXPECT_DOUBLE_EQ(rate.period(), c.period);
    // The frequency is reported as given, even -5, though its period is 0.
    EXPECT_EQ(rate.frequency(), c.frequency);
    if (c.period == 0) {
      // Counted after construction, so that readings taken by the constructor don't matter.
      const int reads = fake.reads;
      rate.sleep();  // at once, without reading the clock
      EXPECT_EQ(fake.reads, reads);
      EXPECT_TRUE(fake.sleeps.empty());
    }
  }
  const Rate made = create_rate(10);
  EXPECT_EQ(made.frequency(), 10.0);
  EXPECT_DOUBLE_EQ(made.period(), 0.1);
}

TEST(Rate, SleepsWhatIsLeftAndNeverCatchesUp) {
  FakeClock fake;
  Rate rate(10, fake.clock());
  const double start = fake.t;
  std::vector<double> wakes;
  // Work of 30 ms, 30 ms, a late 150 ms, then 30 ms again.
  for (const double work : {0.03, 0.03, 0.15, 0.03}) {
    // Work advances the time without being recorded as a sleep. The third cycle starts at 0.2 and
    // its work ends at 0.35, past the 0.3 deadline, so it doesn't sleep. The fourth then works
    // until 0.38 and sleeps 0.07 to reach 0.45.
    fake.t += work;
    rate.sleep();
    wakes.push_back(rate.last_time() - start);
  }
  ASSERT_EQ(fake.sleeps.size(), 3u);
  EXPECT_NEAR(fake.sleeps[0], 0.07, 1e-9);
  EXPECT_NEAR(fake.sleeps[1], 0.07, 1e-9);
  EXPECT_NEAR(fake.sleeps[2], 0.07, 1e-9);  // measured from the late cycle's end
  EXPECT_NEAR(wakes[0], 0.1, 1e-9);
  EXPECT_NEAR(wakes[1], 0.2, 1e-9);
  EXPECT_NEAR(wakes[2], 0.35, 1e-9);  // no sleep: the reference restarts
  EXPECT_NEAR(wakes[3], 0.45, 1e-9);
}

TEST(Rate, RealSleepsAndCtrlC) {
  Rate rate(200);
  for (int i = 0; i < 3; ++i) rate.sleep();
  // Must exist before the raise: under SIGINT's default action the signal would end the test
  // process.
  utils::InterruptHandler handler;
  Rate slow(0.01);  // 100 s periods: only the interrupt ends the sleep
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(slow.sleep(), utils::Interrupted);
}

// Polls `results` in turn, the last one for ever.
struct Script {
  std::vector<Value> results;
  int calls = 0;
  std::function<Value()> callback() {
    return [this] {
      // `results` must not be empty, since size() - 1 would wrap round and index 0 would be out of
      // range. `calls` keeps counting after the last result starts repeating.
      const auto& r = results[std::min<std::size_t>(calls, results.size() - 1)];
      ++calls;
      return r;
    };
  }
};

std::string spaces(int n) { return std::string(n, ' '); }
// Takes a string because the bar's block characters are several bytes each in UTF-8, which a
// single char can't hold.
std::string repeat(const char* piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(WaitForCondition, DisplayAndResults) {
  // The final text overwrites the progress line from its start, and the 40 spaces blank what
  // remains. At the default width up to 39 columns can follow the description ("| 100%" included),
  // and " -- done!" plus the padding covers 49.
  const std::string done = " -- done!" + spaces(40) + "\n";
  const std::string timeout = " -- timeout!" + spaces(40) + "\n";
  const struct {
    const char* what;
    std::vector<Value> results;
    WaitOptions options;
    // With 0, elapsed times are exact multiples of the interval. With 1e-6, the fifth poll, after
    // four half-second sleeps, falls just beyond a timeout of 2.
    double tick;
    Value expected;
    int calls;
    // Holds every redraw in order, each starting with "\r". Filled cells round down: 25 % of 30 is
    // 7.5, drawn as 7. Without a positive timeout the dots wrap: a width of 2 polled each half
    // second shows 0, 1, 0, 1.
    std::string output;
  } cases[] = {
      {"0 ends the wait", {0}, {}, 0, 0, 1, "\rWaiting: |" + spaces(30) + "|\rWaiting" + done},
      {"so does an empty text", {""}, {.desc = "Svc"}, 0, "", 1, "\rSvc: |" + spaces(30) + "|\rSvc" + done},
      {"None twice, then a list: dots grow by one per half second",
       {Value(), Value(), Value::list({1})}, {.desc = "等待服务"}, 0, Value::list({1}), 3,
       "\r等待服务: |" + spaces(30) + "|\r等待服务: |." + spaces(29) + "|\r等待服务: |.." + spaces(28) +
           "|\r等待服务" + done},
      {"bar at 0 %, then 25 % after 2.5 s of 10",
       {false, true}, {.timeout = 10, .interval = 2.5}, 0, true, 2,
       "\rWaiting: |" + repeat("░", 30) + "| 0%\rWaiting: |" + repeat("█", 7) + repeat("░", 23) +
           "| 25%\rWaiting" + done},
      {"timeout 2: five polls, false after the fifth",
       {false}, {.desc = "T", .timeout = 2, .bar_len = 4}, 1e-6, false, 5,
       "\rT: |░░░░| 0%\rT: |█░░░| 25%\rT: |██░░| 50%\rT: |███░| 75%\rT: |████| 100%\rT" + timeout},
      {"timeout 0: dots, false once any time has passed",
       {Value()}, {.desc = "Z", .timeout = 0, .bar_len = 3}, 1e-6, false, 1, "\rZ: |   |\rZ" + timeout},
      {"the dots field empties after bar_len / 2 seconds",
       {Value(), Value(), Value(), 1}, {.desc = "D", .interval = 0.5, .bar_len = 2}, 0, 1, 4,
       "\rD: |  |\rD: |. |\rD: |  |\rD: |. |\rD" + done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool quiet : {false, true}) {
      // Script and clock are made anew for each pass, as both carry state. The quiet pass must
      // give the same result after the same number of polls, with nothing printed.
      Script script{c.results};
      FakeClock fake;
      fake.tick = c.tick;
      WaitOptions options = c.options;
      options.quiet = quiet;
      StdoutCapture capture;
      const Value result = wait_for_condition(script.callback(), options, fake.clock());
      EXPECT_TRUE(identical(result, c.expected)) << result;
      EXPECT_EQ(script.calls, c.calls);
      EXPECT_EQ(capture.text(), quiet ? "" : c.output);
    }
  }
}

TEST(WaitForCondition, FailuresReachTheCaller) {
  FakeClock fake;
  StdoutCapture capture;
  EXPECT_THROW_MSG(wait_for_condition([]() -> Value { throw std::runtime_error("no peer"); }, {},
                                      fake.clock()),
                   std::runtime_error, "no peer");
  // The progress line stays without a line end.
  EXPECT_EQ(capture.text(), "\rWaiting: |" + spaces(30) + "|");
  EXPECT_THROW(wait_for_condition([] { return Value(true); }, {.bar_len = 0}), std::invalid_argument);
}

TEST(WaitForCondition, RealClockAndCtrlC) {
  int calls = 0;
  const Value got = wait_for_condition([&] { return ++calls == 3 ? Value("up") : Value(); },
                                       {.interval = 0.01, .quiet = true});
  EXPECT_TRUE(identical(got, Value("up")));
  utils::InterruptHandler handler;
  ASSERT_EQ(::raise(SIGINT), 0);
  // The callback never succeeds and the interval is 100 s, so only the pending interrupt can end
  // this promptly.
  EXPECT_THROW(wait_for_condition([] { return Value(); }, {.interval = 100, .quiet = true}),
               utils::Interrupted);
}

int openDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted too, which cancels out when two counts are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Bypasses stdio, so the text goes wherever descriptor 2 points at that moment.
void writeFd2(const std::string& text) {
  [[maybe_unused]] const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
}

TEST(SuppressStderr, HidesDescriptorTwoAndRestoresIt) {
  // Taken before the capture starts and compared after it has ended, so the capture's own
  // descriptors don't enter into the count.
  const int before = openDescriptors();
  testing::internal::CaptureStderr();
  writeFd2("a ");
  {
    suppress_stderr outer;
    writeFd2("hidden ");
    std::fprintf(stderr, "hidden too ");
    // Pushes out buffered text while the descriptor is still hidden; flushed later, it could land
    // in the capture.
    std::fflush(stderr);
    {
      suppress_stderr inner;
      writeFd2("hidden inner ");
    }
    // The end of the inner scope must bring back the outer redirection, not the original stderr.
    writeFd2("still hidden ");
  }
  writeFd2("b ");
  try {
    suppress_stderr guard;
    writeFd2("hidden ");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
    writeFd2("c");  // restored before the error arrives here
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a b c");
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tavixsdk::relayon
