#pragma once

// Instance-sharing wrappers and the deprecation warning.
//
//   singleton<T>(args...)        the one instance of T in the process; every
//                                construction initialises it again with its
//                                own arguments.
//   infer_singleton<T>(args...)  one shared instance per ordered argument
//                                list, initialised once.
//   deprecated{reason}           wraps an operation so each call warns first.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/utils/warnings.h"

namespace tavixsdk::utils {

namespace detail {

// One argument of an infer_singleton key, its type erased. Keys order by
// type first, then by value, so arguments of different types never compare
// their values.
class KeyPart {
 public:
  virtual ~KeyPart() = default;
  virtual const std::type_info& type() const = 0;
  // Called only with a part of the same type.
  virtual bool lessSameType(const KeyPart& other) const = 0;

  bool operator<(const KeyPart& other) const {
    if (type() != other.type()) return std::type_index(type()) < std::type_index(other.type());
    return lessSameType(other);
  }
};

template <typename V>
class KeyPartOf final : public KeyPart {
 public:
  explicit KeyPartOf(V value) : value_(std::move(value)) {}
  const std::type_info& type() const override { return typeid(V); }
  bool lessSameType(const KeyPart& other) const override {
    return value_ < static_cast<const KeyPartOf&>(other).value_;
  }

 private:
  V value_;
};

// What an argument is keyed by: its decayed value; C strings by their text,
// not their address.
template <typename A>
using KeyValue = std::conditional_t<std::is_same_v<std::decay_t<A>, const char*> ||
                                        std::is_same_v<std::decay_t<A>, char*>,
                                    std::string, std::decay_t<A>>;

struct ErasedKeyLess {
  bool operator()(const std::vector<std::unique_ptr<KeyPart>>& a,
                  const std::vector<std::unique_ptr<KeyPart>>& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const std::unique_ptr<KeyPart>& x, const std::unique_ptr<KeyPart>& y) {
          return *x < *y;
        });
  }
};

// The storage lives per class, not per argument-type combination: every
// call for T reaches the same records.
template <typename T>
struct SingletonRecord {
  static inline std::mutex mutex;
  static inline std::unique_ptr<T> instance;  // guarded by mutex
};
template <typename T>
struct InferSingletonRecord {
  using Key = std::vector<std::unique_ptr<KeyPart>>;
  static inline std::mutex mutex;
  static inline std::map<Key, std::shared_ptr<T>, ErasedKeyLess> instances;  // guarded by mutex
};

}  // namespace detail

/// The one instance of T. The first call constructs it from `args`; every
/// later call re-initialises the same object (same address) with its own
/// arguments, so the instance holds what the last construction set. The
/// instance is per class, whatever the arguments' types; a type derived
/// from T has its own instance.
template <typename T, typename... Args>
T& singleton(Args&&... args) {
  using Record = detail::SingletonRecord<T>;
  std::scoped_lock lock(Record::mutex);
  if (!Record::instance) {
    Record::instance = std::make_unique<T>(std::forward<Args>(args)...);
  } else {
    *Record::instance = T(std::forward<Args>(args)...);
  }
  return *Record::instance;
}

/// One shared instance of T per argument list: constructions with equal
/// arguments in the same order yield the same instance, constructed once,
/// however the arguments are passed (lvalue, rvalue, const, literal). The key
/// keeps the order and the decayed types of the arguments (C strings as
/// text), so (144, 240) and (240, 144) are different instances. A
/// constructor that throws stores nothing; the next call tries again.
/// Arguments must be ordered (operator<) and copyable, which is checked at
/// compile time.
template <typename T, typename... Args>
std::shared_ptr<T> infer_singleton(Args&&... args) {
  using Record = detail::InferSingletonRecord<T>;
  typename Record::Key key;
  key.reserve(sizeof...(Args));
  (key.push_back(std::make_unique<detail::KeyPartOf<detail::KeyValue<Args>>>(
       detail::KeyValue<Args>(args))),
   ...);
  std::scoped_lock lock(Record::mutex);
  if (auto it = Record::instances.find(key); it != Record::instances.end()) return it->second;
  auto instance = std::make_shared<T>(std::forward<Args>(args)...);
  Record::instances.emplace(std::move(key), instance);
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
