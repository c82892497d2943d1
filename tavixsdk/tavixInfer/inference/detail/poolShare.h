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
// form of its session: each caller then gets its thread's share of the
// CPUs, whatever the others do.
//
// No run waits for another: a queue of turns was tried, and under load from
// other programs its waits cost more than they evened out (a third of the
// throughput, and a later median and tail for every sensor).

#include <atomic>

namespace tavixsdk::tavixInfer::detail {

class PoolShare {
 public:
  /// How a run is to be done.
  enum class Width {
    Whole,   ///< alone: on every thread of the pool
    Single,  ///< beside others: on the thread that runs it, alone
  };

  PoolShare() = default;
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;

  /// One run while it is under way (RAII): Whole when no other run was
  /// under way when it began, else Single. Never waits.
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
  int running() const { return running_.load(); }

 private:
  std::atomic<int> running_{0};
};

}  // namespace tavixsdk::tavixInfer::detail
