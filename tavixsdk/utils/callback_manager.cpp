#include "tavixsdk/utils/callback_manager.h"

namespace tavixsdk::utils {

void CallbackManager::register_callback(Callback callback) {
  std::scoped_lock lock(mutex_);
  callbacks.push_back(std::move(callback));
}

void CallbackManager::_notify_callbacks() {
  // Walk by position and compare with the current length before each step;
  // each entry is copied out under the lock and called without it, so a
  // callback may register further callbacks.
  for (std::size_t i = 0;; ++i) {
    Callback callback;
    {
      std::scoped_lock lock(mutex_);
      if (i >= callbacks.size()) return;
      callback = callbacks[i];
    }
    callback();
  }
}

std::size_t CallbackManager::size() const {
  std::scoped_lock lock(mutex_);
  return callbacks.size();
}

}  // namespace tavixsdk::utils
