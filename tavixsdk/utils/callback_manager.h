#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "tavixsdk/export.h"

namespace tavixsdk::utils {

class CallbackManager;

/// The registration of one callback, made by the scoped form of
/// CallbackManager::register_callback. Dropping it (or disconnect) removes
/// the callback; from then on no walk starts it, and a call already running
/// on another thread is waited for, so whatever the callback uses may be
/// destroyed once the token is gone. From inside the callback itself (same
/// thread) disconnect does not wait. Move-only; an empty token (default or
/// moved-from) does nothing. A token may outlive its manager.
class TAVIX_EXPORT CallbackConnection {
 public:
  CallbackConnection() = default;
  CallbackConnection(CallbackConnection&& other) noexcept;
  /// Disconnects the callback this token held, then takes `other`'s.
  CallbackConnection& operator=(CallbackConnection&& other) noexcept;
  CallbackConnection(const CallbackConnection&) = delete;
  CallbackConnection& operator=(const CallbackConnection&) = delete;
  ~CallbackConnection();

  /// Removes the callback and waits for its calls running on other threads.
  void disconnect() noexcept;
  /// Whether the callback is still in its manager's list.
  bool connected() const;

 private:
  friend class CallbackManager;
  struct List;
  CallbackConnection(std::weak_ptr<List> list, std::uint64_t id)
      : list_(std::move(list)), id_(id) {}

  std::weak_ptr<List> list_;
  std::uint64_t id_ = 0;
};

/// An ordered list of functions without arguments, all called when the owner
/// reports an event.
///
/// Registration may come from any thread while the owner's background thread
/// walks the list: a function appended during a walk is called by that walk.
/// Entries registered without a token stay for the manager's life; scoped
/// ones leave with their token.
class TAVIX_EXPORT CallbackManager {
 public:
  using Callback = std::function<void()>;
  /// Selects the registration that returns a token.
  struct Scoped {};
  static constexpr Scoped scoped{};

  CallbackManager();
  ~CallbackManager();
  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  /// Appends `callback` at the end of the list (duplicates allowed).
  void register_callback(Callback callback);
  /// Appends `callback` like the form above, for as long as the returned
  /// token lives: `auto token = manager.register_callback(f, CallbackManager::scoped);`
  [[nodiscard]] CallbackConnection register_callback(Callback callback, Scoped);

  /// Calls every registered function once, in registration order, on the
  /// calling thread. The first exception ends the walk and reaches the caller.
  void _notify_callbacks();

  /// The number of registered functions.
  std::size_t size() const;

 private:
  std::shared_ptr<CallbackConnection::List> list_;
};

}  // namespace tavixsdk::utils
