#pragma once

// Instance-sharing wrappers and the deprecation warning.
//
//   singleton<T>(args...)        the one instance of T in the process; every
//                                construction initialises it again with its
//                                own arguments.
//   infer_singleton<T>(args...)  one shared instance per ordered argument
//                                list, initialised once.
//   deprecated{reason}           wraps an operation so each call warns first.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::utils {

/// The one instance of T. The first call constructs it from `args`; every
/// later call re-initialises the same object (same address) with its own
/// arguments, so the instance holds what the last construction set. A type
/// derived from T has its own instance.
template <typename T, typename... Args>
T& singleton(Args&&... args) {
  static std::mutex mutex;
  static std::unique_ptr<T> instance;
  std::scoped_lock lock(mutex);
  if (!instance) {
    instance = std::make_unique<T>(std::forward<Args>(args)...);
  } else {
    *instance = T(std::forward<Args>(args)...);
  }
  return *instance;
}

/// One shared instance of T per argument list: constructions with equal
/// arguments in the same order yield the same instance, constructed once.
/// The key keeps the order and the types of the arguments, so (144, 240) and
/// (240, 144) are different instances. A constructor that throws stores
/// nothing; the next call tries again. Arguments must be ordered
/// (operator<) and copyable, which is checked at compile time.
template <typename T, typename... Args>
std::shared_ptr<T> infer_singleton(Args&&... args) {
  using Key = std::tuple<std::decay_t<Args>...>;
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<T>> instances;
  Key key(args...);
  std::scoped_lock lock(mutex);
  if (auto it = instances.find(key); it != instances.end()) return it->second;
  auto instance = std::make_shared<T>(std::forward<Args>(args)...);
  instances.emplace(std::move(key), instance);
  return instance;
}

/// The text of a deprecation warning for the operation `name`:
/// "函数 <name> 已弃用", then "。" and the reason when one is given.
TAVIX_EXPORT std::string deprecationMessage(const std::string& name,
                                            const std::optional<std::string>& reason);

/// Emits the deprecation warning for `name`, attributed to `caller`. A
/// deprecated member function takes `caller` as a defaulted last parameter
/// and passes it here, so the warning points at the place of the call.
TAVIX_EXPORT void warnDeprecated(
    const std::string& name, const std::optional<std::string>& reason = std::nullopt,
    const std::source_location& caller = std::source_location::current());

/// Marks an operation deprecated: `deprecated{"reason"}("name", f)` returns a
/// callable with f's arguments and result that warns on every call, then
/// calls f; f's errors pass through unchanged.
class deprecated {
 public:
  explicit deprecated(std::optional<std::string> reason = std::nullopt)
      : reason_(std::move(reason)) {}

  template <typename F>
  auto operator()(std::string name, F f) const {
    return [reason = reason_, name = std::move(name), f = std::move(f)](auto&&... args) mutable
           -> decltype(auto) {
      warnDeprecated(name, reason);
      return f(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::optional<std::string> reason_;
};

}  // namespace tavixsdk::utils
