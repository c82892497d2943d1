#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

/// An ordered list of functions without arguments, all called when the owner
/// reports an event. Entries are never removed.
///
/// Registration may come from any thread while the owner's background thread
/// walks the list: a function appended during a walk is called by that walk.
class TAVIX_EXPORT CallbackManager {
 public:
  using Callback = std::function<void()>;

  CallbackManager() = default;
  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  /// Appends `callback` at the end of the list (duplicates allowed).
  void register_callback(Callback callback);

  /// Calls every registered function once, in registration order, on the
  /// calling thread. The first exception ends the walk and reaches the caller.
  void _notify_callbacks();

  /// The number of registered functions.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Callback> callbacks;  // guarded by mutex_
};

}  // namespace tavixsdk::utils
