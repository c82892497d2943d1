#pragma once

// Small containers of the toolkit: the ordered set under the render groups,
// the newest-item ring of the cameras, the cyclic counter of the texture units
// and the id pool of the scene-item labels.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/vistane/functions/pytext.h"

namespace tavixsdk::vistane {

/// An integer type other than bool: what the counters take.
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ---------------------------------------------------------------------------
// SortedSet

template <typename T, typename K, typename Derived>
class SortedSet;

namespace detail {
template <typename T>
concept Hashable = requires(const T& value) {
  { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
};

// True for SortedSet and every class derived from one.
template <typename U>
concept SortedSetLike = requires(const U& u) {
  []<typename T, typename K, typename D>(const SortedSet<T, K, D>&) {}(u);
};
}  // namespace detail

/// Distinct items kept in ascending order of a key that `key_func` computes
/// from each item (the item itself when no key function is given). Items are
/// held as given (handles to the caller's objects) and compared with ==;
/// duplicates are removed through a hash set, so T must be hashable
/// consistently with ==. Keys are computed afresh at every sort: a key that
/// changes after insertion affects the order only at the next sort.
///
/// `Derived` names a subclass (CRTP) so that copy and the | and & operators
/// build objects of that class, from (items, key_func) as this class does.
/// No lock: callers guard a set that several threads use.
template <typename T, typename K = T, typename Derived = void>
class SortedSet {
 public:
  using value_type = T;
  using KeyFunc = std::function<K(const T&)>;
  using Self = std::conditional_t<std::is_void_v<Derived>, SortedSet, Derived>;
  using const_iterator = typename std::vector<T>::const_iterator;

  SortedSet() : SortedSet(std::vector<T>{}) {}

  /// The distinct items of `iterable`, sorted by key; the order of items with
  /// equal keys is not defined.
  /// \throws std::invalid_argument when no key function is given and the
  /// items cannot serve as their own keys.
  template <std::ranges::input_range R>
  explicit SortedSet(const R& iterable, KeyFunc key_func = {})
      : key_func_(identityIfEmpty(std::move(key_func))) {
    items_ =
        sortedDistinct(std::vector<T>(std::ranges::begin(iterable), std::ranges::end(iterable)));
  }
  SortedSet(std::initializer_list<T> iterable, KeyFunc key_func = {})
      : SortedSet(std::vector<T>(iterable), std::move(key_func)) {}

  const std::vector<T>& items() const { return items_; }
  const KeyFunc& key_func() const { return key_func_; }

  /// Appends `item` unless an equal item is present, then stable-sorts: items
  /// with equal keys keep their order and the new one comes last among them.
  /// A present item changes nothing, not even a stale order.
  void add(const T& item) {
    if (contains(item)) return;
    items_.push_back(item);
    stableSortByKey(items_);
  }

  /// Takes out the item equal to `item`, if any; nothing is sorted.
  void remove(const T& item) {
    const auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) items_.erase(it);
  }

  /// Removes every item; the key function stays.
  void clear() { items_.clear(); }

  /// Replaces the whole content by the distinct given items, sorted.
  void update(std::initializer_list<T> items) { items_ = sortedDistinct(std::vector<T>(items)); }
  template <std::ranges::input_range R>
  void update(const R& items) {
    items_ = sortedDistinct(std::vector<T>(std::ranges::begin(items), std::ranges::end(items)));
  }

  bool contains(const T& item) const {
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  /// "SortedSet([1, 2, 3])"; subclasses print their own class name.
  std::string repr() const {
    std::string out = "SortedSet([";
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += ", ";
      out += detail::pyRepr(items_[i]);
    }
    return out + "])";
  }

  /// A new set of the same class from these items and key function; the item
  /// objects are shared, the sets are independent afterwards.
  Self copy() const { return Self(items_, key_func_); }

  /// Union: the receiver's items followed by `other`'s, in a new set of the
  /// receiver's class with the receiver's key function. Only a list (vector)
  /// or a sorted set is accepted.
  Self operator|(const std::vector<T>& other) const {
    std::vector<T> all = items_;
    all.insert(all.end(), other.begin(), other.end());
    return Self(std::move(all), key_func_);
  }
  template <detail::SortedSetLike S>
  Self operator|(const S& other) const {
    return *this | std::vector<T>(other.items().begin(), other.items().end());
  }

  /// Intersection: the items present in both, in a new set of the receiver's
  /// class with the receiver's key function.
  template <typename R>
  requires std::ranges::input_range<R> || detail::SortedSetLike<R> Self
  operator&(const R& other) const {
    return Self(common(itemsOf(other)), key_func_);
  }

  /// In-place union; returns the receiver.
  template <typename R>
  requires std::ranges::input_range<R> || detail::SortedSetLike<R> Self& operator|=(
      const R& other) {
    std::vector<T> all = items_;
    for (const auto& item : itemsOf(other)) all.push_back(item);
    items_ = sortedDistinct(std::move(all));
    return static_cast<Self&>(*this);
  }

  /// In-place intersection; returns the receiver.
  template <typename R>
  requires std::ranges::input_range<R> || detail::SortedSetLike<R> Self& operator&=(
      const R& other) {
    items_ = sortedDistinct(common(itemsOf(other)));
    return static_cast<Self&>(*this);
  }

 protected:
  std::vector<T> items_;
  KeyFunc key_func_;

 private:
  static KeyFunc identityIfEmpty(KeyFunc key_func) {
    if (key_func) return key_func;
    if constexpr (std::is_convertible_v<const T&, K>) {
      return [](const T& item) -> K { return item; };
    } else {
      throw std::invalid_argument("SortedSet needs a key function for items that are not keys");
    }
  }

  template <typename R>
  static std::vector<T> itemsOf(const R& other) {
    if constexpr (detail::SortedSetLike<R>) {
      return std::vector<T>(other.items().begin(), other.items().end());
    } else {
      return std::vector<T>(std::ranges::begin(other), std::ranges::end(other));
    }
  }

  std::vector<T> common(const std::vector<T>& other) const {
    std::vector<T> out;
    for (const auto& item : items_) {
      if (std::find(other.begin(), other.end(), item) != other.end()) out.push_back(item);
    }
    return out;
  }

  static std::vector<T> distinct(std::vector<T> items) {
    std::vector<T> out;
    out.reserve(items.size());
    if constexpr (detail::Hashable<T>) {
      std::unordered_set<T> seen;
      for (auto& item : items) {
        if (seen.insert(item).second) out.push_back(std::move(item));
      }
    } else {
      for (auto& item : items) {
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
      }
    }
    return out;
  }

  // Each key is computed once per sort; a key function that throws leaves the
  // items untouched.
  void stableSortByKey(std::vector<T>& items) const {
    std::vector<std::pair<K, std::size_t>> keyed;
    keyed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key_func_(items[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& entry : keyed) sorted.push_back(items[entry.second]);
    items = std::move(sorted);
  }

  std::vector<T> sortedDistinct(std::vector<T> items) const {
    items = distinct(std::move(items));
    stableSortByKey(items);
    return items;
  }
};

// ---------------------------------------------------------------------------
// CircularBuffer

/// A ring of fixed capacity that keeps the newest items and hands out only the
/// newest. The empty entry (std::nullopt) marks "nothing put yet": a new or
/// cleared ring holds exactly that one entry, and it counts against the
/// capacity like any item.
///
/// A producer thread puts while consumer threads get and clear, without a
/// lock of their own: each operation is atomic with respect to the others.
/// Items are stored as given (a cv::Mat is its handle, never a pixel copy).
template <typename T>
class CircularBuffer {
 public:
  /// \throws std::invalid_argument "size must be non-negative" for a negative
  /// size. A size of 0 gives a ring that keeps nothing. Only integers.
  template <Integer I>
  explicit CircularBuffer(I size) : size_(checkedSize(static_cast<std::int64_t>(size))) {
    clearLocked();
  }

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  /// The capacity.
  std::size_t size() const { return size_; }

  /// Adds `item` as the newest entry, dropping the oldest when full.
  void put(T item) {
    std::scoped_lock lock(mutex_);
    if (size_ == 0) return;
    if (buffer_.size() == size_) buffer_.pop_front();
    buffer_.push_back(std::move(item));
  }

  /// The newest entry, not removed: the item of the latest put, or
  /// std::nullopt before the first put and after clear.
  /// \throws std::out_of_range "deque index out of range" for a ring of size 0.
  std::optional<T> get() const {
    std::scoped_lock lock(mutex_);
    if (buffer_.empty()) throw std::out_of_range("deque index out of range");
    return buffer_.back();
  }

  /// Empties the ring down to the single empty entry.
  void clear() {
    std::scoped_lock lock(mutex_);
    clearLocked();
  }

  /// A snapshot of the entries, oldest first.
  std::vector<std::optional<T>> buffer() const {
    std::scoped_lock lock(mutex_);
    return std::vector<std::optional<T>>(buffer_.begin(), buffer_.end());
  }

 private:
  static std::size_t checkedSize(std::int64_t size) {
    if (size < 0) throw std::invalid_argument("size must be non-negative");
    return static_cast<std::size_t>(size);
  }
  void clearLocked() {
    buffer_.clear();
    if (size_ > 0) buffer_.emplace_back(std::nullopt);
  }

  const std::size_t size_;
  mutable std::mutex mutex_;
  std::deque<std::optional<T>> buffer_;  // guarded by mutex_
};

// ---------------------------------------------------------------------------
// LoopRange

/// An endless cyclic counter: start, start + step, ... and back to start as
/// soon as the next value would reach or pass the exclusive bound. The first
/// value is always `start`, even when start >= bound (then every value is
/// start). The range is its own iterator: a second loop over it continues
/// where the first stopped, and no loop ends on its own.
///
/// Any number of threads may take values; each receives a value of the cycle
/// as if the calls had run one after the other.
///
/// The bound is read through stop(): a member named `end` would take the
/// place of the loop's end in a range-for.
class TAVIX_EXPORT LoopRange {
 public:
  /// A step below 1 becomes 1. Only integers are accepted.
  template <Integer A, Integer B, Integer C = std::int64_t>
  LoopRange(A start, B end, C step = 1)
      : start_(static_cast<std::int64_t>(start)),
        stop_(static_cast<std::int64_t>(end)),
        step_(std::max<std::int64_t>(static_cast<std::int64_t>(step), 1)),
        current_(start_) {}

  LoopRange(const LoopRange&) = delete;
  LoopRange& operator=(const LoopRange&) = delete;

  /// The next value of the cycle.
  std::int64_t next();

  std::int64_t start() const { return start_; }
  std::int64_t stop() const { return stop_; }
  std::int64_t step() const { return step_; }
  /// The value the next call hands out.
  std::int64_t current() const { return current_.load(); }

  class iterator {
   public:
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(LoopRange* range) : range_(range), value_(range->next()) {}
    std::int64_t operator*() const { return value_; }
    iterator& operator++() {
      value_ = range_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator&, std::default_sentinel_t) { return false; }

   private:
    LoopRange* range_ = nullptr;
    std::int64_t value_ = 0;
  };

  /// Takes the next value.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const std::int64_t start_;
  const std::int64_t stop_;
  const std::int64_t step_;
  std::atomic<std::int64_t> current_;
};

// ---------------------------------------------------------------------------
// NumberPool

/// Hands out the integer ids 0 to `cnt` (cnt + 1 ids), always the smallest
/// free one, and takes them back. Any thread may take or return ids.
///
/// free_num checks nothing: an id given back twice is handed out twice, and
/// an id outside 0..cnt becomes free like any other. Callers give back only
/// ids they were handed, each once.
class TAVIX_EXPORT NumberPool {
 public:
  /// A negative `cnt` gives an empty pool.
  template <Integer I>
  explicit NumberPool(I cnt) : NumberPool(static_cast<std::int64_t>(cnt), 0) {}

  NumberPool(const NumberPool&) = delete;
  NumberPool& operator=(const NumberPool&) = delete;

  /// Removes and returns the smallest free id.
  /// \throws std::runtime_error "No more numbers available" when none is
  /// free; the pool is unchanged.
  std::int64_t gen_num();

  /// Makes `num` free (again).
  void free_num(std::int64_t num);

  /// Makes every id 0..cnt free again; ids outside that range given back
  /// earlier are gone. Ids handed out before stay with their holders and may
  /// be handed out again.
  void free_all();

  /// The number of free ids.
  std::size_t available() const;

 private:
  NumberPool(std::int64_t cnt, int);

  mutable std::mutex _pool_lock;
  std::vector<std::int64_t> pool;              // min-heap, guarded by _pool_lock
  const std::vector<std::int64_t> _pool_copy;  // every id free, never changed
};

}  // namespace tavixsdk::vistane
