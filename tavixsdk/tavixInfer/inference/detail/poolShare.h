#pragma once

// How the runtime's one thread pool is shared among the threads that run
// networks at once (sensors on threads of their own, a recorder beside its
// application).
//
// A run alone has the whole pool: its parallel loops spread over every
// thread. Runs that met in the pool used to share it as its workers
// happened to pick up their loops: sensors doing the same work took up to
// 1.8 times as long as one another, and their frames had a long tail of
// latency, while the splitting of small layers across threads cost more
// than it gained once every thread had work. So a run that starts while
// another is under way runs on its own thread alone, in the single-threaded
// form of its session.
//
// Only so many runs are under way at once (turnsFor: the pool's threads and
// half as many again). With more callers than that (eight sensors on four
// CPUs), every run used to start at once, on its own thread, and the
// system's scheduler shared the CPUs among them as it placed the threads: a
// sensor that shared its CPU with two others got a third of one while
// another had one alone, and the same work took one sensor 1.3 to 1.6 times
// as long as another, with a tail of latency twice the median. A run that
// would be one too many now waits for a turn, in the order the runs asked
// for one: each caller is served once before any is served again, whatever
// the scheduler does. A caller's own requests keep their order. A turn is
// handed on by the run that ends, never taken in passing by one that just
// came, and nothing spins: a waiter sleeps until it is woken.
//
// Why more turns than threads: the CPUs also carry the callers' own work
// between their runs, and a turn handed on takes a while to reach a CPU (the
// waiter must wake). With one turn per thread the CPUs idled at every
// hand-over: eight sensors on four CPUs gave 169 frames a second where they
// gave 191 with no limit; with half as many turns again, 182, and each
// sensor still within 1.05 of another (1.21 with no limit).
//
// A wait is bounded (kLongestWait): a run that takes long (a large network
// of the user's, a caller the system does not schedule) would otherwise
// hold up every run behind it. A run whose wait ran out runs beside the
// others, as every run beside another once did.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavixsdk::tavixInfer::detail {

class PoolShare {
 public:
  /// How a run is to be done.
  enum class Width {
    Whole,   ///< alone: on every thread of the pool
    Single,  ///< beside others: on the thread that runs it, alone
  };

  /// The longest a run waits for its turn before it runs beside the others.
  static constexpr std::chrono::milliseconds kLongestWait{200};

  /// The turns a pool of `threads` threads is shared in (see above).
  static int turnsFor(int threads) { return threads + threads / 2; }

  /// A share of `turns` turns: at most that many runs at once (at least
  /// one), none waiting longer than `longest_wait`.
  explicit PoolShare(int turns = 1, std::chrono::milliseconds longest_wait = kLongestWait);
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  /// One run while it is under way (RAII): Whole when no other run was
  /// under way or waiting when it began, else Single, after its wait for a
  /// turn when every turn was taken.
  class Turn {
   public:
    explicit Turn(PoolShare& share);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Width width() const { return width_; }

   private:
    PoolShare& share_;
    Width width_;
  };

  /// Runs under way now.
  int running() const;
  /// Runs waiting for a turn now.
  int waiting() const;
  /// The runs that may be under way at once.
  int turns() const { return turns_; }

 private:
  // One run waiting: woken when a run that ends hands it the turn.
  struct Waiter {
    std::condition_variable woken;
    bool granted = false;  // under mutex_
  };

  Width begin();
  void end();

  const int turns_;
  const std::chrono::milliseconds longest_wait_;
  mutable std::mutex mutex_;
  int running_ = 0;              // under mutex_
  std::deque<Waiter*> waiting_;  // under mutex_; in the order they came
};

}  // namespace tavixsdk::tavixInfer::detail
