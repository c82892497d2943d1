#pragma once

// Instance-sharing wrappers, run-once methods and dispatch by the run-time
// class of an argument. These are the toolkit's own, distinct from
// tavixsdk::utils::singleton and tavixsdk::utils::infer_singleton.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace tavixsdk::vistane {

namespace detail {
// The records live per class, not per argument list: calls with arguments of
// other types reach the same instances.
template <typename T>
struct SingletonRecord {
  static inline std::mutex mutex;
  static inline std::unique_ptr<T> instance;  // guarded by mutex
};
template <typename T, long MaxInstances>
struct MultitonRecord {
  static inline std::mutex mutex;
  static inline std::vector<std::unique_ptr<T>> instances;  // guarded by mutex
};
}  // namespace detail

/// The one instance of T: the first call constructs it from `args`; every
/// later call returns it, ignoring its arguments. A constructor that throws
/// stores nothing, so the next call constructs again.
template <typename T, typename... Args>
T& singleton(Args&&... args) {
  using Record = detail::SingletonRecord<T>;
  std::scoped_lock lock(Record::mutex);
  if (!Record::instance) Record::instance = std::make_unique<T>(std::forward<Args>(args)...);
  return *Record::instance;
}

/// At most `MaxInstances` instances of T: each call constructs a new one from
/// `args` until there are that many, then every call returns the first one
/// made (not the newest, not in turn).
/// \throws std::out_of_range "list index out of range" for a bound of 0 or
/// less, which never constructs.
template <typename T, long MaxInstances, typename... Args>
T& multiton(Args&&... args) {
  using Record = detail::MultitonRecord<T, MaxInstances>;
  std::scoped_lock lock(Record::mutex);
  auto& instances = Record::instances;
  if (static_cast<long>(instances.size()) < MaxInstances) {
    instances.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return *instances.back();
  }
  if (instances.empty()) throw std::out_of_range("list index out of range");
  return *instances.front();
}

/// The per-object record of call_once: which of the object's run-once
/// methods have completed. A class with run-once methods holds one as its
/// member `_called_once`.
class CalledOnce {
 public:
  bool contains(const void* method) const {
    return std::find(done_.begin(), done_.end(), method) != done_.end();
  }
  void add(const void* method) { done_.push_back(method); }

 private:
  std::vector<const void*> done_;
};

namespace detail {
template <auto Method>
inline constexpr char kMethodTag = 0;
}  // namespace detail

/// Runs `Method` on `obj` at most once per object: the first completed call
/// returns its result, later calls return nothing without running it. A call
/// that throws is not recorded, so the next call runs the method again.
/// Methods without a result return nothing either way. Not locked: one thread
/// at a time per object.
///
///   struct Item { CalledOnce _called_once; int init(int); };
///   call_once<&Item::init>(item, 3);
template <auto Method, typename Obj, typename... Args>
auto call_once(Obj& obj, Args&&... args) {
  using R = std::invoke_result_t<decltype(Method), Obj&, Args...>;
  const void* key = &detail::kMethodTag<Method>;
  if constexpr (std::is_void_v<R>) {
    if (obj._called_once.contains(key)) return;
    std::invoke(Method, obj, std::forward<Args>(args)...);
    obj._called_once.add(key);
  } else {
    if (obj._called_once.contains(key)) return std::optional<R>();
    std::optional<R> result(std::invoke(Method, obj, std::forward<Args>(args)...));
    obj._called_once.add(key);
    return result;
  }
}

template <typename Root, typename Signature>
class dispatchmethod;

/// An overload set chosen by the run-time class of its deciding argument, for
/// values whose class is known only at run time (a reference to `Root`). Where
/// the class is known at compile time, plain C++ overloads do this job.
///
/// The default implementation is entered for `Root`; register_<T> enters an
/// implementation for class T (entering T again replaces it). A call runs the
/// implementation of the argument's own class, else of its nearest registered
/// base, so the default answers every class that matches nothing else. The
/// implementation receives the deciding argument (as `const Root&`) and all
/// further arguments unchanged. Registrations may come at any time, also after
/// calls; any thread may call.
template <typename Root, typename R, typename... Args>
class dispatchmethod<Root, R(Args...)> {
  static_assert(std::is_polymorphic_v<Root>,
                "dispatch on the run-time class needs a polymorphic root class");

 public:
  using Impl = std::function<R(const Root&, Args...)>;

  explicit dispatchmethod(Impl func) : func_(func) { enter<Root>(std::move(func)); }

  /// The default implementation.
  const Impl& func() const { return func_; }

  /// Enters `impl` for class T and hands it back unchanged.
  template <typename T>
  Impl register_(Impl impl) {
    static_assert(std::is_base_of_v<Root, T>, "only classes derived from the root class");
    enter<T>(impl);
    return impl;
  }

  /// The implementation for the run-time class of `value`.
  Impl dispatch(const Root& value) const {
    std::scoped_lock lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.matches(value)) return entry.impl;
    }
    return func_;  // unreachable: Root matches every value
  }

  R operator()(const Root& value, Args... args) const {
    return dispatch(value)(value, std::forward<Args>(args)...);
  }

 private:
  struct Entry {
    std::type_index type;
    Impl impl;
    bool (*matches)(const Root&);
    // Throws a null T*, so that another entry can test whether T is derived
    // from its own class: a handler for B* catches a thrown D* exactly when B
    // is an unambiguous public base of D. Used only when registering.
    void (*throw_null)();
    bool (*catches)(void (*)());
  };

  template <typename T>
  static Entry makeEntry(Impl impl) {
    return Entry{std::type_index(typeid(T)), std::move(impl),
                 [](const Root& value) { return dynamic_cast<const T*>(&value) != nullptr; },
                 [] { throw static_cast<T*>(nullptr); },
                 [](void (*thrower)()) {
                   try {
                     thrower();
                   } catch (const volatile T*) {
                     return true;
                   } catch (...) {
                   }
                   return false;
                 }};
  }

  // Keeps derived classes before their bases, so that the first matching
  // entry is the nearest registered class.
  template <typename T>
  void enter(Impl impl) {
    std::scoped_lock lock(mutex_);
    const std::type_index type(typeid(T));
    for (auto& entry : entries_) {
      if (entry.type == type) {
        entry.impl = std::move(impl);
        return;
      }
    }
    Entry fresh = makeEntry<T>(std::move(impl));
    const auto base = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.catches(fresh.throw_null);
    });
    entries_.insert(base, std::move(fresh));
  }

  Impl func_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace tavixsdk::vistane
