#include "tavixsdk/utils/thread.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "tavixsdk/utils/log.h"

namespace tavixsdk::utils {

int allowedCpuCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::max(1, CPU_COUNT(&allowed));
}

struct ThreadHandle::State {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;                 // guarded by mutex
  std::thread::id id;                 // guarded by mutex; set before the body runs
};

ThreadHandle ThreadHandle::spawn(std::string name, std::function<void()> body) {
  ThreadHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  // The id is published under the mutex before the body can observe it, so
  // isCurrentThread() is right from the body's first instruction.
  std::unique_lock lock(state->mutex);
  std::thread thread([state, name = std::move(name), body = std::move(body)]() mutable {
    { std::scoped_lock started(state->mutex); }
    try {
      body();
    } catch (const std::exception& e) {
      Logger("tavixsdk.thread").error("Exception in thread {}: {}", name, e.what());
    } catch (...) {
      Logger("tavixsdk.thread").error("Exception in thread {}: unknown exception", name);
    }
    // Release what the body captured before announcing the end, so a joiner
    // sees the thread's resources gone.
    body = nullptr;
    std::scoped_lock done(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  });
  state->id = thread.get_id();
  thread.detach();
  return handle;
}

bool ThreadHandle::alive() const {
  if (!state_) return false;
  std::scoped_lock lock(state_->mutex);
  return !state_->ended;
}

bool ThreadHandle::isCurrentThread() const {
  if (!state_) return false;
  std::scoped_lock lock(state_->mutex);
  return state_->id == std::this_thread::get_id();
}

bool ThreadHandle::joinFor(std::chrono::duration<double> limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended_cv.wait_for(lock, limit, [&] { return state_->ended; });
}

void ThreadHandle::join() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
}

}  // namespace tavixsdk::utils
