#include "tavixsdk/tavixInfer/inference/detail/poolShare.h"

#include <algorithm>

namespace tavixsdk::tavixInfer::detail {

PoolShare::PoolShare(int turns, std::chrono::milliseconds longest_wait)
    : turns_(std::max(1, turns)), longest_wait_(longest_wait) {}

PoolShare::Turn::Turn(PoolShare& share) : share_(share), width_(share.begin()) {}

PoolShare::Turn::~Turn() { share_.end(); }

PoolShare::Width PoolShare::begin() {
  std::unique_lock lock(mutex_);
  if (running_ == 0 && waiting_.empty()) {
    running_ = 1;
    return Width::Whole;
  }
  // Nobody passes the runs already waiting, even with a turn free.
  if (running_ < turns_ && waiting_.empty()) {
    ++running_;
    return Width::Single;
  }
  Waiter self;
  waiting_.push_back(&self);
  const bool granted = self.woken.wait_for(lock, longest_wait_, [&] { return self.granted; });
  if (!granted) {
    // Beside the others: counted among them, so the turns come back to the
    // limit as the runs end.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
    ++running_;
  }
  return Width::Single;
}

void PoolShare::end() {
  std::unique_lock lock(mutex_);
  --running_;
  // The turn goes to the run that has waited longest; it was counted here,
  // so no run that comes meanwhile takes it.
  if (running_ < turns_ && !waiting_.empty()) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    ++running_;
    next->woken.notify_one();
  }
}

int PoolShare::running() const {
  std::scoped_lock lock(mutex_);
  return running_;
}

int PoolShare::waiting() const {
  std::scoped_lock lock(mutex_);
  return static_cast<int>(waiting_.size());
}

}  // namespace tavixsdk::tavixInfer::detail
